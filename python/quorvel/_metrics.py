"""Named evaluation metrics, spelt as the peers spell them.

Each metric reads the raw scores of one evaluated set, its labels (class
codes for a classifier), its row weights (None: every row weighs 1) and its
query sizes (None: the set is one query), and returns one number. Weighted
means are sum(w * loss) / sum(w). Ranking metrics weigh a query by the mean
weight of its rows; a query without relevant documents scores 0, as the
library's own "ndcg" metric counts it.
"""

from __future__ import annotations

import re
from collections.abc import Callable
from typing import Any, NamedTuple

import numpy as np

import _quorvel

# The smallest |y| mape divides by, as scikit-learn's mean_absolute_percentage_error.
_MAPE_EPS = np.finfo(np.float64).eps
# Probabilities are clipped to [eps, 1 - eps] before a log.
_LOG_EPS = 1e-15


class Scores(NamedTuple):
    """One evaluated set as the metrics see it."""

    raw: np.ndarray            # (n,) or (n, K) raw scores
    y: np.ndarray              # (n,) labels
    weight: np.ndarray | None  # (n,) or None
    sizes: np.ndarray | None   # query sizes, or None
    objective: str


class Named(NamedTuple):
    name: str
    higher_is_better: bool
    compute: Callable[[Scores], float]


def _mean(values: np.ndarray, weight: np.ndarray | None) -> float:
    if weight is None:
        return float(np.mean(values))
    total = float(np.sum(weight, dtype=np.float64))
    if total <= 0:
        raise ValueError("eval_sample_weight is zero for every row of an evaluated set")
    return float(np.sum(weight * values, dtype=np.float64) / total)


def _means(s: Scores) -> np.ndarray:
    return np.asarray(_quorvel.Booster.scores_to_means(s.objective, s.raw))


def _one_output(s: Scores, name: str) -> np.ndarray:
    if s.raw.ndim != 1:
        raise ValueError(f"metric {name!r} takes one score per row; this model has {s.raw.shape[1]} "
                         "(for classes use 'mlogloss' or 'merror')")
    return s.raw


def _probability(s: Scores, name: str) -> np.ndarray:
    return 1.0 / (np.exp(-_one_output(s, name)) + 1.0)


def _softmax(raw: np.ndarray) -> np.ndarray:
    e = np.exp(raw - raw.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def _logloss(s: Scores) -> float:
    if s.raw.ndim == 2:
        p = np.clip(_softmax(s.raw)[np.arange(s.y.size), s.y.astype(np.intp)], _LOG_EPS, 1.0)
        return _mean(-np.log(p), s.weight)
    p = np.clip(_probability(s, "logloss"), _LOG_EPS, 1 - _LOG_EPS)
    y = s.y.astype(np.float64)
    return _mean(-(y * np.log(p) + (1 - y) * np.log(1 - p)), s.weight)


def _mlogloss(s: Scores) -> float:
    if s.raw.ndim != 2:
        raise ValueError("metric 'mlogloss' needs a multiclass model; use 'logloss' for two classes")
    return _logloss(s)


def _auc(s: Scores) -> float:
    """Area under the ROC curve: the weighted share of (positive, negative) pairs
    ordered right, tied scores counting one half."""
    score = _one_output(s, "auc")
    positive = s.y > 0.5
    w = np.ones(score.size) if s.weight is None else s.weight.astype(np.float64)
    order = np.argsort(score, kind="mergesort")
    score, positive, w = score[order], positive[order], w[order]
    # Per distinct score: the weights of its positives and negatives.
    starts = np.flatnonzero(np.r_[True, score[1:] != score[:-1]])
    pos = np.add.reduceat(np.where(positive, w, 0.0), starts)
    neg = np.add.reduceat(np.where(positive, 0.0, w), starts)
    below = np.cumsum(neg) - neg  # negatives scored strictly lower
    pairs = pos.sum() * neg.sum()
    if pairs <= 0:
        raise ValueError("metric 'auc' needs both classes, with positive weight, in every evaluated set")
    return float(np.sum(pos * (below + 0.5 * neg)) / pairs)


def _error(s: Scores) -> float:
    return _mean(((_one_output(s, "error") > 0) != (s.y > 0.5)).astype(np.float64), s.weight)


def _merror(s: Scores) -> float:
    if s.raw.ndim != 2:
        raise ValueError("metric 'merror' needs a multiclass model; use 'error' for two classes")
    return _mean((np.argmax(s.raw, axis=1) != s.y.astype(np.intp)).astype(np.float64), s.weight)


def _per_query(s: Scores, name: str, k: int | None, score_query: Callable[[np.ndarray, int], float]) -> float:
    """Weighted mean over queries of `score_query(labels sorted by score, k)`."""
    raw = _one_output(s, name)
    sizes = np.array([raw.size]) if s.sizes is None else np.asarray(s.sizes)
    bounds = np.r_[0, np.cumsum(sizes)]
    values = np.empty(sizes.size)
    weights = None if s.weight is None else np.empty(sizes.size)
    for q in range(sizes.size):
        a, b = bounds[q], bounds[q + 1]
        # Highest score first; ties keep row order.
        order = np.argsort(-raw[a:b], kind="stable")
        values[q] = score_query(s.y[a:b][order].astype(np.float64), b - a if k is None else k)
        if weights is not None:
            weights[q] = np.mean(s.weight[a:b], dtype=np.float64)
    return _mean(values, weights)


def _ndcg_query(ranked: np.ndarray, k: int) -> float:
    discount = 1.0 / np.log2(np.arange(min(k, ranked.size)) + 2.0)
    dcg = np.sum((2.0 ** ranked[:k] - 1) * discount)
    idcg = np.sum((2.0 ** np.sort(ranked)[::-1][:k] - 1) * discount)
    return float(dcg / idcg) if idcg > 0 else 0.0


def _map_query(ranked: np.ndarray, k: int) -> float:
    relevant = ranked > 0
    if not relevant.any():
        return 0.0
    hits = relevant[:k]
    precision = np.cumsum(hits) / np.arange(1, hits.size + 1)
    return float(np.sum(precision[hits]) / min(k, int(relevant.sum())))


_FIXED: dict[str, Named] = {
    "rmse": Named("rmse", False, lambda s: float(np.sqrt(_mean((_means(s) - s.y) ** 2, s.weight)))),
    "mae": Named("mae", False, lambda s: _mean(np.abs(_means(s) - s.y), s.weight)),
    "mape": Named("mape", False, lambda s: _mean(np.abs(_means(s) - s.y) / np.maximum(np.abs(s.y), _MAPE_EPS),
                                                 s.weight)),
    "logloss": Named("logloss", False, _logloss),
    "mlogloss": Named("mlogloss", False, _mlogloss),
    "auc": Named("auc", True, _auc),
    "error": Named("error", False, _error),
    "merror": Named("merror", False, _merror),
}
_RANKING = {"ndcg": _ndcg_query, "map": _map_query}
_RANKING_NAME = re.compile(r"^(ndcg|map)(?:@(\d+))?$")

# The weighted stand-in for each objective's own metric, when eval_sample_weight
# is given without a metric.
_OBJECTIVE_METRIC = {"regression": "rmse", "regression_l2": "rmse", "mse": "rmse", "huber": "mae",
                     "binary": "logloss", "binary_crossentropy": "logloss", "multiclass": "mlogloss",
                     "softmax": "mlogloss"}

NAMES = (*_FIXED, "ndcg@k", "map@k")


def named(name: str) -> Named:
    """The metric called `name`; ValueError naming the known ones otherwise."""
    if name in _FIXED:
        return _FIXED[name]
    match = _RANKING_NAME.match(name)
    if match is None:
        raise ValueError(f"unknown metric {name!r}; known: {', '.join(NAMES)}, or a callable "
                         "f(y_true, raw_score) -> (name, value, higher_is_better)")
    query = _RANKING[match.group(1)]
    k = None if match.group(2) is None else int(match.group(2))
    if k == 0:
        raise ValueError(f"metric {name!r}: the cut-off after '@' must be >= 1")
    return Named(name, True, lambda s: _per_query(s, name, k, query))


def objective_metric(objective: str, lib: dict[str, str]) -> str:
    """The named metric standing for `objective`'s own when rows are weighted."""
    if objective in ("lambdarank", "rank"):
        return f"ndcg@{_quorvel.Config.from_dict(lib).ndcg_truncation}"
    if objective not in _OBJECTIVE_METRIC:
        raise ValueError(f"eval_sample_weight with objective {objective!r} needs eval_metric: the "
                         "objective's own metric takes no weights")
    return _OBJECTIVE_METRIC[objective]


def split_params(params: Any) -> tuple[dict[str, Any], Any]:
    """`params` without its "metric" key (which only the Python layer reads), and that key's value."""
    rest = dict(params) if params is not None else {}
    return rest, rest.pop("metric", None)


def requested(eval_metric: Any, in_params: Any) -> list[Any]:
    """The metrics asked for by `eval_metric` or ``params["metric"]`` (a name, a
    callable, or a list of them), in order."""
    if eval_metric is not None and in_params is not None:
        raise ValueError("give the metric once: eval_metric or params['metric'], not both")
    given = eval_metric if eval_metric is not None else in_params
    if given is None:
        return []
    metrics = list(given) if isinstance(given, (list, tuple)) else [given]
    if not metrics:
        raise ValueError("eval_metric is an empty list")
    for m in metrics:
        if isinstance(m, str):
            named(m)
        elif not callable(m):
            raise TypeError(f"eval_metric takes names and callables, got {type(m).__name__} {m!r}")
    return metrics
