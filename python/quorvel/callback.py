"""Training callbacks: a progress bar, early stopping and checkpoints.

A callback is any callable ``callback(iteration, metrics)`` where `iteration`
is 1-based and `metrics` maps each eval_set pair (``"validation_0"``,
``"validation_1"``, ...) to ``{metric_name: value}``. Returning True stops training
after that iteration. Objects may also define ``on_train_begin(total)`` and
``on_train_end()``.
"""

from __future__ import annotations

import os
import sys
import time
from typing import IO, Any

import _quorvel

Metrics = dict[str, dict[str, float]]


class ProgressBar:
    """A live progress bar with the iteration, the latest metrics and the elapsed time.

    Uses ``tqdm`` when it is installed, else a plain one-line bar redrawn in place.

    Parameters
    ----------
    stream : file-like, optional
        Where the plain bar is written; standard error by default.
    use_tqdm : bool, default=True
        Use ``tqdm`` when available.
    """

    def __init__(self, stream: IO[str] | None = None, use_tqdm: bool = True) -> None:
        self.stream = stream
        self.use_tqdm = use_tqdm
        self._bar: Any = None
        self._total = 0
        self._start = 0.0

    def on_train_begin(self, total: int) -> None:
        """Start the bar for at most `total` iterations."""
        self._total = total
        self._start = time.perf_counter()
        self._bar = None
        if self.use_tqdm:
            try:
                from tqdm.auto import tqdm
            except ImportError:
                return
            self._bar = tqdm(total=total, file=self.stream, unit="it")

    def __call__(self, iteration: int, metrics: Metrics) -> bool:
        """Advance the bar to `iteration` and show `metrics`."""
        text = "  ".join(f"{data} {name}={value:.6g}"
                         for data, values in metrics.items() for name, value in values.items())
        if self._bar is not None:
            self._bar.set_postfix_str(text, refresh=False)
            self._bar.update(iteration - self._bar.n)
            return False
        stream = self.stream if self.stream is not None else sys.stderr
        width = 30
        done = int(width * iteration / self._total) if self._total else width
        elapsed = time.perf_counter() - self._start
        stream.write(f"\r[{'#' * done}{'.' * (width - done)}] {iteration}/{self._total} "
                     f"{text}  {elapsed:.1f}s")
        stream.flush()
        return False

    def on_train_end(self) -> None:
        """Close the bar."""
        if self._bar is not None:
            self._bar.close()
            self._bar = None
        else:
            stream = self.stream if self.stream is not None else sys.stderr
            stream.write("\n")
            stream.flush()


class EarlyStopping:
    """Stop when the validation metric has not improved for `stopping_rounds` iterations.

    It watches the last metric of the last eval_set pair. The rule is the
    library's own (``_quorvel._EarlyStopping``, the one behind
    ``early_stopping_rounds``): an improvement counts when it exceeds 1e-8. After training, the model is cut
    back to ``best_iteration``, also when every iteration ran.

    Parameters
    ----------
    stopping_rounds : int
        Iterations without improvement that end training (>= 1).
    """

    def __init__(self, stopping_rounds: int) -> None:
        if not isinstance(stopping_rounds, int) or isinstance(stopping_rounds, bool) or stopping_rounds < 1:
            raise ValueError(f"stopping_rounds must be an int >= 1, got {stopping_rounds!r}")
        self.stopping_rounds = stopping_rounds
        self.on_train_begin(0)

    @property
    def best_iteration(self) -> int:
        """1-based iteration of the best metric so far; 0 before the first iteration."""
        return int(self._rule.best_iteration)

    def on_train_begin(self, total: int) -> None:
        """Reset the record for a new run."""
        self._rule = _quorvel._EarlyStopping(self.stopping_rounds)
        self.has_validation = False
        # A metric that grows as the model improves (auc, ndcg) sets this; the rule wants lower is better.
        self.higher_is_better = False

    def __call__(self, iteration: int, metrics: Metrics) -> bool:
        """Track the best iteration; True once `stopping_rounds` passed without improvement."""
        self.has_validation = bool(metrics)
        if not metrics:
            return False
        value = list(list(metrics.values())[-1].values())[-1]
        return bool(self._rule.update(iteration, -value if self.higher_is_better else value))


class Checkpoint:
    """Write what training needs to go on after every `every` iterations.

    The file (replaced whole each time, never left half-written) holds the
    model so far and the training state: scores, attention state, the
    early-stopping record and the iteration count. ``quorvel.train(...,
    resume_from=path)`` with the same parameters and data then ends with the
    same model file, byte for byte, as a run that was never interrupted;
    so does an estimator's ``fit(..., resume_from=path)``. On Dask it goes
    to ``quorvel.dask.train(..., checkpoint=...)``, which writes one file
    per rank. The format is described in docs/continued_training.md.

    Parameters
    ----------
    path : str or os.PathLike
        Where the checkpoint is written.
    every : int, default=1
        Iterations between checkpoints (>= 1): one is written after every
        iteration whose number is a multiple of `every`.
    """

    def __init__(self, path: str | os.PathLike[str], every: int = 1) -> None:
        if not isinstance(every, int) or isinstance(every, bool) or every < 1:
            raise ValueError(f"every must be an int >= 1, got {every!r}")
        self.path = os.fspath(path)
        self.every = every

    def __call__(self, iteration: int, metrics: Metrics) -> bool:
        """The library writes the file itself, where the whole state is at hand."""
        return False
