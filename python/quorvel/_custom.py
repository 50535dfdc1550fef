"""Custom objectives and metrics: Python callables checked at every call.

The library calls these wrappers with the interpreter lock held: the
objective once per iteration, the metric once per evaluated set. They pass
the user's callable the labels (float32, class codes for
a classifier) and the raw scores (float64, (n,) or (n, K)), and check what
comes back before a value reaches the training loop.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

import _quorvel

from .callback import EarlyStopping

ObjectiveFn = Callable[[np.ndarray, np.ndarray], tuple[Any, Any]]
MetricFn = Callable[[np.ndarray, np.ndarray], tuple[str, float, bool]]


class Objective:
    """``objective(y_true, raw_score) -> (grad, hess)``, checked: shapes, finite values, Hessians >= 0."""

    def __init__(self, fn: ObjectiveFn) -> None:
        self.fn = fn

    def __call__(self, y_true: np.ndarray, raw_score: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        result = self.fn(y_true, raw_score)
        if not isinstance(result, tuple) or len(result) != 2:
            raise ValueError(f"objective must return a tuple (grad, hess), got {type(result).__name__}")
        grad, hess = (np.asarray(a, dtype=np.float64) for a in result)
        for name, values in (("grad", grad), ("hess", hess)):
            if values.shape != raw_score.shape:
                raise ValueError(f"objective returned {name} of shape {values.shape}; the raw scores "
                                 f"have shape {raw_score.shape}")
            bad = np.flatnonzero(~np.isfinite(values))
            if bad.size:
                raise ValueError(f"objective returned {bad.size} non-finite {name} value(s), the first "
                                 f"at flat index {bad[0]}: {values.flat[bad[0]]}")
        negative = np.flatnonzero(hess < 0)
        if negative.size:
            raise ValueError(f"objective returned {negative.size} negative hess value(s), the first at "
                             f"flat index {negative[0]}: {hess.flat[negative[0]]}; Hessians must be >= 0")
        return grad, hess


class Metric:
    """``eval_metric(y_true, raw_score) -> (name, value, higher_is_better)``, checked."""

    def __init__(self, fn: MetricFn) -> None:
        self.fn = fn

    def __call__(self, y_true: np.ndarray, raw_score: np.ndarray) -> tuple[str, float, bool]:
        result = self.fn(y_true, raw_score)
        if not isinstance(result, tuple) or len(result) != 3:
            raise ValueError("eval_metric must return a tuple (name, value, higher_is_better), "
                             f"got {type(result).__name__}")
        name, value, higher_is_better = result
        if not isinstance(name, str) or not name:
            raise ValueError(f"eval_metric's name must be a non-empty str, got {name!r}")
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.number)) \
                or not np.isfinite(value):
            raise ValueError(f"eval_metric {name!r} returned the value {value!r}; it must be a finite number")
        if not isinstance(higher_is_better, (bool, np.bool_)):
            raise ValueError(f"eval_metric {name!r}: higher_is_better must be a bool, got {higher_is_better!r}")
        return name, float(value), bool(higher_is_better)


def install(native: Any, objective: ObjectiveFn | None, has_metric: bool, init_score: Any,
            callbacks: Sequence[Any], lib: dict[str, str]) -> None:
    """Set a custom objective on a library booster before it trains."""
    if objective is not None:
        if not has_metric and any(isinstance(cb, EarlyStopping) for cb in callbacks):
            raise ValueError("EarlyStopping needs a metric: pass eval_metric with a custom objective")
        if not has_metric and _quorvel.Config.from_dict(lib).early_stopping_rounds >= 1:
            raise ValueError("early_stopping_rounds needs a metric: pass eval_metric with a custom objective")
        scores = [] if init_score is None else np.atleast_1d(np.asarray(init_score, dtype=np.float64))
        if len(scores) and (scores.ndim != 1 or not np.all(np.isfinite(scores))):
            raise ValueError(f"init_score must be finite numbers, one per output, got {init_score!r}")
        native.set_objective(Objective(objective), [float(s) for s in scores])
    elif init_score is not None:
        raise ValueError("init_score applies to a custom objective only; the built-in objectives "
                         "compute their own starting score")
