"""scikit-learn estimators: `QuorvelRegressor`, `QuorvelClassifier`, `QuorvelRanker`."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import (
    _assert_all_finite,
    _check_sample_weight,
    check_is_fitted,
    validate_data,
)

from . import _categories, _data
from ._params import LIBRARY_KEYS, check_value, field_of, library_params, numpydoc_entry, to_text
from .booster import Booster, Callback, _train_native, _validation, eval_pairs

# Estimator keyword -> library key; the type, default and description come
# from the library's parameter table.
_KEYWORDS: dict[str, str] = {
    "n_estimators": "num_iterations",
    "learning_rate": "learning_rate",
    "num_leaves": "token_num_leaves",
    "gate_num_leaves": "gate_num_leaves",
    "max_depth": "max_depth",
    "min_child_samples": "min_data_in_leaf",
    "subsample": "bagging_fraction",
    "subsample_freq": "bagging_freq",
    "colsample_bytree": "feature_fraction",
    "reg_alpha": "lambda_l1",
    "reg_lambda": "lambda_v",
    "max_bin": "max_bin",
    "early_stopping_rounds": "early_stopping_rounds",
    "tier": "tier",
    "num_tokens": "num_tokens",
    "num_heads": "num_heads",
    "d_attn": "d_attn",
    "eta_attn": "eta_attn",
    "attention_mode": "attention_mode",
    "attn_mask": "attn_mask",
}
# Fields the estimator sets itself.
_OWN_FIELDS = {"objective", "num_class", "seed", "num_threads"}

_CLASS_PARAMS_DOC = """
    Parameters
    ----------
""" + "".join(numpydoc_entry(name, key) for name, key in _KEYWORDS.items()) + """\
    random_state : int or None, default=None
        Seed of every random choice (None is the library's seed 0).
    n_jobs : int or None, default=None
        Threads for ``fit`` and prediction (``num_threads``), as in
        scikit-learn: -1 uses every core the process may run on, -2 all but
        one and so on, a positive value that many threads. None is the
        library's default, every core, as the peers do. The thread count never
        changes a result: models and predictions are the same bits for any
        value.
    verbose : int, default=1
        Library log level during ``fit``: 0 silent, 1 info, 2 debug.
    importance_type : {"split", "gain"}, default="split"
        What ``feature_importances_`` measures.
    categorical_features : "auto", list of int or str, bool mask or None, default="auto"
        Columns split by category sets rather than by thresholds. "auto"
        takes the ``category`` columns of a pandas frame (none for other
        inputs); otherwise column indices, column names of a frame, or a
        boolean mask. A frame's ``category`` or string columns are coded by
        their categories at fit, kept in ``categories_``: at predict a
        category unseen at fit is missing. Other categorical columns must
        hold non-negative integer codes (NaN for missing).
    params : dict or None, default=None
        Any other library parameter with a Python value, e.g.
        ``{"lambda_q": 0.2}``. Unknown keys raise ValueError at ``fit``.
"""


def _num_threads(n_jobs: int | None) -> int:
    """The ``num_threads`` of scikit-learn's `n_jobs` (0 is every core)."""
    if n_jobs is None:
        return 0
    check_value("n_jobs", n_jobs, int)
    if n_jobs == 0:
        raise ValueError("n_jobs == 0 has no meaning; use None, -1 or a positive count")
    if n_jobs > 0:
        return int(n_jobs)
    if n_jobs == -1:
        return 0
    # The cores the library counts for 0: this process's CPU affinity.
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    return max(1, cores + 1 + int(n_jobs))


class _QuorvelModel(BaseEstimator):
    """Shared parameters, fitting and inspection of the estimators."""

    _default_objective = "regression"

    def __init__(self, *, objective: str | None = None, n_estimators: int = 1000,
                 learning_rate: float = 0.05, num_leaves: int = 31, gate_num_leaves: int = 31,
                 max_depth: int = -1, min_child_samples: int = 20, subsample: float = 1.0,
                 subsample_freq: int = 0, colsample_bytree: float = 1.0, reg_alpha: float = 0.0,
                 reg_lambda: float = 1.0, max_bin: int = 255, early_stopping_rounds: int = 0,
                 tier: int = 2, num_tokens: int = 8, num_heads: int = 2, d_attn: int = 4,
                 eta_attn: float = 0.5, attention_mode: str = "qk_leaf", attn_mask: str = "full",
                 random_state: int | None = None, n_jobs: int | None = None, verbose: int = 1,
                 importance_type: str = "split", categorical_features: Any = "auto",
                 params: dict[str, Any] | None = None) -> None:
        self.objective = objective
        self.n_estimators = n_estimators
        self.learning_rate = learning_rate
        self.num_leaves = num_leaves
        self.gate_num_leaves = gate_num_leaves
        self.max_depth = max_depth
        self.min_child_samples = min_child_samples
        self.subsample = subsample
        self.subsample_freq = subsample_freq
        self.colsample_bytree = colsample_bytree
        self.reg_alpha = reg_alpha
        self.reg_lambda = reg_lambda
        self.max_bin = max_bin
        self.early_stopping_rounds = early_stopping_rounds
        self.tier = tier
        self.num_tokens = num_tokens
        self.num_heads = num_heads
        self.d_attn = d_attn
        self.eta_attn = eta_attn
        self.attention_mode = attention_mode
        self.attn_mask = attn_mask
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.importance_type = importance_type
        self.categorical_features = categorical_features
        self.params = params

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.sparse = False
        return tags

    # -- parameters --------------------------------------------------------------------
    def _library_params(self, objective: str, extra: dict[str, str]) -> dict[str, str]:
        lib = {"objective": objective, **extra}
        for name, key in _KEYWORDS.items():
            value = getattr(self, name)
            check_value(name, value, LIBRARY_KEYS[key])
            lib[key] = to_text(value)
        if self.random_state is not None:
            seed = self.random_state
            if isinstance(seed, np.random.RandomState):
                seed = int(seed.randint(np.iinfo(np.int32).max))
            check_value("random_state", seed, int)
            if seed < 0:
                raise ValueError(f"random_state must be >= 0, got {seed}")
            lib["seed"] = str(int(seed))
        lib["num_threads"] = str(_num_threads(self.n_jobs))
        check_value("verbose", self.verbose, int)
        if self.importance_type not in ("split", "gain"):
            raise ValueError(f"importance_type must be 'split' or 'gain', got {self.importance_type!r}")
        if self.params is not None:
            if not isinstance(self.params, dict):
                raise TypeError(f"params must be a dict or None, got {type(self.params).__name__}")
            keyword_of = {key: name for name, key in _KEYWORDS.items()}
            for key in self.params:
                field = field_of(key) if isinstance(key, str) else key
                if field in keyword_of:
                    raise ValueError(f"params[{key!r}]: set the keyword {keyword_of[field]!r} instead")
                if field in _OWN_FIELDS:
                    raise ValueError(f"params[{key!r}] is set by the estimator itself "
                                     "(objective, classes, random_state, n_jobs)")
            lib.update(library_params(self.params))
        return lib

    # -- fitting -----------------------------------------------------------------------
    def _fit(self, X: Any, y: Any, objective: str, extra: dict[str, str], sample_weight: Any,
             eval_set: Sequence[tuple[Any, Any]] | None, eval_sample_weight: Any,
             group: Any, eval_group: Any, callbacks: Sequence[Callback] | None,
             encode_y: Any = None) -> Any:
        _data.reject_sparse(X)
        lib = self._library_params(objective, extra)
        categorical = _categories.columns_of(self.categorical_features, X)
        categories = _categories.fit_categories(X, categorical)
        X = _categories.encode(X, categories)
        X, y = validate_data(self, X, y, dtype=np.float32, ensure_all_finite="allow-nan",
                             y_numeric=encode_y is None, order="C")
        if encode_y is not None:
            y = encode_y(y)
        y = np.ascontiguousarray(y, dtype=np.float32)
        if not np.all(np.isfinite(y)):
            raise ValueError("y contains NaN or infinity")
        weights = None
        if sample_weight is not None:
            weights = _check_sample_weight(sample_weight, X, dtype=np.float32, ensure_non_negative=True)
        sizes = None
        if group is not None:
            sizes, order = _data.group_sizes(group, X.shape[0])
            if order is not None:
                X, y = X[order], y[order]
                weights = None if weights is None else weights[order]
        valid = None
        if eval_set:
            checked = []
            for Xv, yv in eval_pairs(eval_set):
                _data.reject_sparse(Xv, "eval_set X")
                Xv = _categories.encode(Xv, categories)
                Xv = validate_data(self, Xv, dtype=np.float32, ensure_all_finite="allow-nan", reset=False)
                yv = encode_y(np.asarray(yv)) if encode_y is not None else yv
                checked.append((Xv, yv))
            valid = _validation(X, checked, eval_sample_weight, eval_group)
        names = None if not hasattr(self, "feature_names_in_") else [str(n) for n in self.feature_names_in_]
        self.booster_ = _train_native(lib, X, y, weights, sizes, valid, list(callbacks or []),
                                      names, self.verbose, categorical)
        self.categorical_features_ = np.asarray(categorical, dtype=np.intp)
        self.categories_ = categories
        self.n_iter_ = self.booster_.num_iterations()
        self.best_iteration_ = self.booster_.best_iteration
        self.evals_result_ = self.booster_.evals_result
        self.token_features_ = self.booster_.token_feature_names()
        return self

    # -- inspection --------------------------------------------------------------------
    @property
    def feature_importances_(self) -> np.ndarray:
        """Normalised importance per feature (``importance_type``: "split" or "gain")."""
        check_is_fitted(self, "booster_")
        values = self.booster_.feature_importance(self.importance_type)
        values = np.pad(values, (0, max(0, self.n_features_in_ - values.size)))
        total = values.sum()
        return values / total if total > 0 else values

    def _rows(self, X: Any) -> np.ndarray:
        check_is_fitted(self, "booster_")
        _data.reject_sparse(X)
        X = _categories.encode(X, getattr(self, "categories_", {}))
        # n_jobs may have been set after fit; prediction follows it.
        threads = _num_threads(self.n_jobs)
        if self.booster_.num_threads != threads:
            self.booster_.set_num_threads(threads)
        return validate_data(self, X, dtype=np.float32, ensure_all_finite="allow-nan",
                             reset=False, order="C")

    def _raw(self, X: Any) -> np.ndarray:
        rows = self._rows(X)
        return self.booster_._fitted().predict(rows)

    def predict_contributions(self, X: Any) -> Any:
        """Per-token contributions: each token's mean readout weight over the blocks.

        Returns an array of shape (n_samples, n_tokens), or a pandas DataFrame
        with columns ``token_0``... when `X` was one; ``token_features_``
        names the features each token holds.
        """
        rows = self._rows(X)
        _, contrib = self.booster_._fitted().predict_contrib(rows)
        if hasattr(X, "iloc"):
            import pandas as pd

            return pd.DataFrame(contrib, index=X.index,
                                columns=[f"token_{p}" for p in range(contrib.shape[1])])
        return contrib


class QuorvelRegressor(RegressorMixin, _QuorvelModel):
    __doc__ = """Attentive gradient-boosted trees for regression.

    `objective` is "regression" (squared error, the default), "huber",
    "quantile" (with ``params={"alpha": q}``) or "mae".
    """ + _CLASS_PARAMS_DOC + """
    Attributes
    ----------
    booster_ : Booster
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Only when ``fit`` got column names.
    n_iter_ : int
        Blocks kept in the model.
    best_iteration_ : int
    evals_result_ : dict
        ``{"training": {metric: [...]}, "valid_0": {metric: [...]}}``, one
        value per iteration run.
    feature_importances_ : ndarray of shape (n_features,)
    token_features_ : list of list of str
        The features each token holds.
    categorical_features_ : ndarray of int
        Indices of the categorical columns.
    categories_ : dict of int to ndarray
        For each column coded at fit, its categories: code i is entry i.
    """

    def fit(self, X: Any, y: Any, sample_weight: Any = None,
            eval_set: Sequence[tuple[Any, Any]] | None = None, eval_sample_weight: Any = None,
            callbacks: Sequence[Callback] | None = None) -> QuorvelRegressor:
        """Fit to features `X` and targets `y`; see :func:`quorvel.train` for the arguments."""
        objective = self.objective if self.objective is not None else "regression"
        check_value("objective", objective, str)
        return self._fit(X, y, objective, {}, sample_weight, eval_set, eval_sample_weight,
                         None, None, callbacks)

    def predict(self, X: Any) -> np.ndarray:
        """Predicted targets, shape (n_samples,)."""
        return self._raw(X)


class QuorvelClassifier(ClassifierMixin, _QuorvelModel):
    __doc__ = """Attentive gradient-boosted trees for classification.

    Any labels (strings, integers, booleans): two classes train the "binary"
    objective, more the "multiclass" one.
    """ + _CLASS_PARAMS_DOC + """
    Attributes
    ----------
    classes_ : ndarray
        The class labels, sorted.
    booster_, n_features_in_, feature_names_in_, n_iter_, best_iteration_,
    evals_result_, feature_importances_, token_features_, categorical_features_,
    categories_
        As for :class:`QuorvelRegressor`.
    """

    def fit(self, X: Any, y: Any, sample_weight: Any = None,
            eval_set: Sequence[tuple[Any, Any]] | None = None, eval_sample_weight: Any = None,
            callbacks: Sequence[Callback] | None = None) -> QuorvelClassifier:
        """Fit to features `X` and class labels `y`."""
        if y is None:
            validate_data(self, X, y)  # scikit-learn's message for a missing y
        y_arr = np.asarray(y)
        if y_arr.ndim == 2 and y_arr.shape[1] == 1:
            from sklearn.utils.validation import column_or_1d

            y_arr = column_or_1d(y_arr, warn=True)
        if y_arr.dtype.kind in "fc":
            _assert_all_finite(y_arr, input_name="y")
        check_classification_targets(y_arr)
        classes = np.unique(y_arr)
        present = classes
        if sample_weight is not None:
            w = np.asarray(sample_weight, dtype=np.float64)
            if w.shape == y_arr.shape:
                if not np.any(w > 0):
                    raise ValueError("sample_weight is zero for every row: nothing to fit")
                present = np.unique(y_arr[w > 0])
        if present.size < 2:
            raise ValueError("y has only one class (with positive weight): a classifier needs "
                             f"at least two classes; got {present.tolist()}")
        k = classes.size
        objective = self.objective if self.objective is not None else ("binary" if k == 2 else "multiclass")
        check_value("objective", objective, str)
        extra = {"num_class": str(k)} if k > 2 else {}

        def encode(labels: Any) -> np.ndarray:
            labels = np.asarray(labels)
            if labels.ndim == 2 and labels.shape[1] == 1:
                labels = labels[:, 0]
            codes = np.searchsorted(classes, labels)
            codes = np.clip(codes, 0, k - 1)
            unknown = classes[codes] != labels
            if np.any(unknown):
                raise ValueError(f"labels {np.unique(labels[unknown]).tolist()} are not among the "
                                 f"classes of y {classes.tolist()}")
            return codes.astype(np.float32)

        self._fit(X, y_arr, objective, extra, sample_weight, eval_set, eval_sample_weight,
                  None, None, callbacks, encode_y=encode)
        self.classes_ = classes
        return self

    def predict_proba(self, X: Any) -> np.ndarray:
        """Class probabilities, shape (n_samples, n_classes), in the order of ``classes_``."""
        rows = self._rows(X)
        return self.booster_._fitted().predict_proba(rows)

    def predict(self, X: Any) -> np.ndarray:
        """Most probable class label of each row."""
        proba = self.predict_proba(X)
        return self.classes_[np.argmax(proba, axis=1)]


class QuorvelRanker(_QuorvelModel):
    __doc__ = """Attentive gradient-boosted trees for learning to rank ("lambdarank").

    ``fit`` takes ``group`` as query sizes or as one query id per row (rows
    of a query need not be contiguous). `y` holds relevance grades.
    """ + _CLASS_PARAMS_DOC + """
    Attributes
    ----------
    booster_, n_features_in_, feature_names_in_, n_iter_, best_iteration_,
    evals_result_, feature_importances_, token_features_, categorical_features_,
    categories_
        As for :class:`QuorvelRegressor`. The recorded metric "ndcg" holds
        1 - NDCG, so lower is better.
    """

    def fit(self, X: Any, y: Any, group: Any = None, sample_weight: Any = None,
            eval_set: Sequence[tuple[Any, Any]] | None = None, eval_sample_weight: Any = None,
            eval_group: Any = None, callbacks: Sequence[Callback] | None = None) -> QuorvelRanker:
        """Fit to features `X`, relevance `y` and query `group`."""
        if group is None:
            raise ValueError("group is required: query sizes or one query id per row")
        if eval_set and eval_group is None:
            raise ValueError("eval_group is required with eval_set")
        if eval_group is not None and not (isinstance(eval_group, (list, tuple)) and eval_group
                                           and hasattr(eval_group[0], "__len__")):
            eval_group = [eval_group]
        objective = self.objective if self.objective is not None else "lambdarank"
        check_value("objective", objective, str)
        return self._fit(X, y, objective, {}, sample_weight, eval_set, eval_sample_weight,
                         group, eval_group, callbacks)

    def predict(self, X: Any) -> np.ndarray:
        """Ranking scores, shape (n_samples,); higher ranks first."""
        return self._raw(X)

