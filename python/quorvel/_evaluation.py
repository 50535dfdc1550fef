"""What a training run evaluates: its eval_set pairs, metrics and history.

The library keeps running scores of every validation dataset and calls
`Evaluation` once per set and iteration with them; the metrics are computed
here and recorded under ``validation_0``, ``validation_1``, ... in the order of
the pairs. Early stopping follows the last metric on the last pair, as the
peers do. A pair that is the training data itself (the same X and y objects)
is scored from the training scores instead of a prediction of its own; so is
the ``training`` entry that ``train_metric=True`` asks for.

The library evaluates the training rows every iteration only when one of
these reads them (its ``train_metric`` key, which the package turns off
otherwise): a metric such as auc or ndcg on every training row can cost as
much as a tier-0 iteration.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

import _quorvel

from . import _custom, _fit, _metrics, _params
from ._fit import Rows
from .callback import EarlyStopping


@dataclasses.dataclass
class Pair:
    """One eval_set pair and its rows; `from_training` when the training scores serve."""

    name: str
    rows: Rows
    from_training: bool = False


def prepare_pairs(inputs: Sequence[tuple[Any, Any, Any, Any]], X: Any, y: Any, group: Any,
                  prepare: Callable[..., Rows]) -> list[Pair]:
    """The pairs of `_fit.validation_inputs`, their rows made by `prepare(X, y, weight, group)`.

    The watched (last) pair is always a validation dataset of its own, so the
    library's early stopping and log line follow it.
    """
    last = len(inputs) - 1
    return [Pair(f"validation_{i}", prepare(*pair), i != last and _fit.is_training_pair(pair, X, y, group))
            for i, pair in enumerate(inputs)]


TRAINING = "training"


def with_training(pairs: list[Pair], train: Rows, lib: dict[str, str]) -> tuple[list[Pair], dict[str, str]]:
    """The pairs with the ``training`` entry first when ``train_metric`` is set
    true, and the library parameters with ``train_metric`` on exactly when a
    pair is scored from the training scores.

    The entry scores the rows trained on (after a hold-out split), unweighted
    as an eval_set pair without weights is, so that asking for it changes no
    metric that early stopping watches.
    """
    if "train_metric" in lib and _quorvel.Config.from_dict(lib).train_metric:
        rows = dataclasses.replace(train, weight=None)
        pairs = [Pair(TRAINING, rows, from_training=True)] + pairs
    lib = {**lib, "train_metric": _params.to_text(any(p.from_training for p in pairs))}
    return pairs, lib


def library_order(pairs: Sequence[Pair]) -> list[int]:
    """Indices of the pairs the library gets as validation datasets, in the order
    it gets them: the watched (last) pair first, then the others not scored from
    the training scores."""
    own = [i for i, pair in enumerate(pairs) if not pair.from_training]
    return own[-1:] + own[:-1]


class Evaluation:
    """The library booster's metric: every metric of every pair, each iteration.

    `metrics` are names or callables; none means the objective's own metric
    (its weighted stand-in when a pair has weights).
    """

    def __init__(self, pairs: Sequence[Pair], metrics: Sequence[Any], objective: str, lib: dict[str, str],
                 stoppers: Sequence[EarlyStopping] = ()) -> None:
        self.pairs = list(pairs)
        self.objective = objective
        for pair in self.pairs:
            if pair.rows.weight is not None and not np.any(pair.rows.weight > 0):
                raise ValueError(f"eval_sample_weight of {pair.name} is zero for every row: nothing to evaluate")
        weighted = any(p.rows.weight is not None for p in self.pairs)
        if not metrics and weighted:
            metrics = [_metrics.objective_metric(objective, lib)]
        self.metrics = [_metrics.named(m) if isinstance(m, str) else _custom.Metric(m) for m in metrics]
        self.stoppers = list(stoppers)
        self.order = library_order(self.pairs)
        self.history: dict[str, dict[str, list[float]]] = {p.name: {} for p in self.pairs}
        self.latest: dict[str, dict[str, float]] = {}
        self._training_scored = False  # this iteration began with the training set

    def _score(self, pair: Pair, y: np.ndarray, raw: np.ndarray, own: tuple[str, float]) -> tuple[str, float, bool]:
        """Records every metric of one pair; returns the last one."""
        if not self.metrics:
            result = (*own, False)
            values = [result]
        else:
            scores = _metrics.Scores(raw, y, pair.rows.weight, pair.rows.sizes, self.objective)
            values = [m(y, raw) if isinstance(m, _custom.Metric) else (m.name, m.compute(scores), m.higher_is_better)
                      for m in self.metrics]
        record = self.latest.setdefault(pair.name, {})
        for name, value, _ in values:
            record[name] = value
            self.history[pair.name].setdefault(name, []).append(value)
        return values[-1]

    def __call__(self, y: np.ndarray, raw: np.ndarray, which: int, own_name: str,
                 own_value: float) -> tuple[str, float, bool]:
        own = (own_name, own_value)
        # An iteration begins with the training set where it is evaluated,
        # else with the watched set.
        if which == 0:
            self.latest = {}
            self._training_scored = True
            for pair in self.pairs:
                if pair.from_training:
                    self._score(pair, y, raw, own)
            # The training log line keeps the objective's own metric.
            return own_name, own_value, False
        if which == 1 and not self._training_scored:
            self.latest = {}
        self._training_scored = False
        result = self._score(self.pairs[self.order[which - 1]], y, raw, own)
        if which == 1:
            for stopper in self.stoppers:
                stopper.higher_is_better = result[2]
        return result

    def metrics_now(self) -> dict[str, dict[str, float]]:
        """This iteration's values, per pair in pair order."""
        return {p.name: dict(self.latest[p.name]) for p in self.pairs if p.name in self.latest}
