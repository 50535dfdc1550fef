"""scikit-learn estimators: `QuorvelRegressor`, `QuorvelClassifier`, `QuorvelRanker`."""

from __future__ import annotations

import inspect
import os
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils.class_weight import compute_sample_weight
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, column_or_1d, validate_data

from . import _categories, _data, _fit, _holdout
from ._params import LIBRARY_KEYS, check_value, field_of, library_params, numpydoc_entry, to_text
from .booster import Booster, Callback, _train_local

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
# Blocks of ``n_estimators=None``: up to 1,000 when stopping early (real tables
# kept improving past 500 at learning rate 0.1), and 100 without, where more
# blocks overfit small tables, as scikit-learn's HGB chooses.
_BLOCKS_STOPPING_EARLY = 1000
_BLOCKS = 100
# Fields the estimator sets itself.
_OWN_FIELDS = {"objective", "num_class", "seed", "num_threads"}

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

    def __init__(self, *, objective: str | Callable[..., Any] | None = None, n_estimators: int | None = None,
                 learning_rate: float = 0.1, num_leaves: int = 31, gate_num_leaves: int = 31,
                 max_depth: int = -1, min_child_samples: int = 20, subsample: float = 1.0,
                 subsample_freq: int = 0, colsample_bytree: float = 1.0, reg_alpha: float = 0.0,
                 reg_lambda: float = 1.0, max_bin: int = 255, early_stopping_rounds: int = 20,
                 tier: int = 0, num_tokens: int = 8, num_heads: int = 2, d_attn: int = 4,
                 eta_attn: float = 0.5, attention_mode: str = "qk_leaf", attn_mask: str = "full",
                 random_state: int | None = None, n_jobs: int | None = None, verbose: int = 0,
                 importance_type: str = "split", categorical_features: Any = "auto",
                 params: dict[str, Any] | None = None, eval_metric: Callable[..., Any] | None = None,
                 early_stopping: str | bool = "auto", validation_fraction: float = 0.1) -> None:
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
        self.eval_metric = eval_metric
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction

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
            if value is None and name == "n_estimators":
                continue  # set with the early stopping of the fit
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

    def _stopping(self, lib: dict[str, str], rows: int | None, has_eval_set: bool) -> _holdout.Plan:
        """Resolves ``early_stopping`` for this fit and sets the library's rounds to match."""
        rounds = int(lib["early_stopping_rounds"])
        plan = _holdout.plan(self.early_stopping, rounds, rows, has_eval_set)
        _holdout.check_fraction(self.validation_fraction)
        if rounds >= 0:  # a negative count is left for the library to refuse with its message
            lib["early_stopping_rounds"] = str(plan.rounds)
        if self.n_estimators is None:
            # A cap when the validation metric decides, a count when nothing stops the fit.
            lib["num_iterations"] = str(_BLOCKS_STOPPING_EARLY if plan.rounds > 0 else _BLOCKS)
        return plan

    # -- fitting -----------------------------------------------------------------------
    def _weights(self, y: Any, sample_weight: Any) -> Any:
        """The row weights a fit trains with: `sample_weight`, times a classifier's class weights."""
        return sample_weight

    def _class_labels(self, X: Any, y: Any, sample_weight: Any) -> tuple[_fit.ClassLabels | None, Any]:
        """The classes a classifier fits, and `y` as it checks it; None and `y` for the others."""
        return None, y

    def _task_params(self, labels: _fit.ClassLabels | None) -> dict[str, str]:
        """The library parameters, the objective and class count included."""
        requested = "custom" if callable(self.objective) else self.objective
        if labels is not None:
            objective, extra = labels.objective(requested)
        else:
            objective = requested if requested is not None else self._default_objective
            extra = {}
        check_value("objective", objective, str)
        return self._library_params(objective, extra)

    def _fit(self, X: Any, y: Any, sample_weight: Any, eval_set: Sequence[tuple[Any, Any]] | None,
             eval_sample_weight: Any, group: Any, eval_group: Any,
             callbacks: Sequence[Callback] | None) -> Any:
        # Checks run against a blank copy (`columns`); the estimator keeps its
        # previous state until `set_fitted` publishes the new one.
        labels, y = self._class_labels(X, y, sample_weight)
        sample_weight = self._weights(y, sample_weight)
        _data.reject_sparse(X)
        lib = self._task_params(labels)
        categorical = _categories.columns_of(self.categorical_features, X)
        categories = _categories.fit_categories(X, categorical)
        columns = _fit.fit_columns(self, X)
        train = _fit.prepare(X, y, sample_weight, group, checks=_fit.EstimatorChecks(columns, labels is None),
                             categories=categories, labels=labels)
        valid_input = _fit.validation_input(eval_set, eval_sample_weight, eval_group)
        stopping = self._stopping(lib, train.y.shape[0], valid_input is not None)
        valid = None
        if valid_input is not None:
            valid = _fit.prepare(*valid_input, checks=_fit.EstimatorChecks(columns, validation=True),
                                 categories=categories, labels=labels, names=_fit.VALIDATION)
        elif stopping.hold_out:
            train, valid = _holdout.split(train, fraction=self.validation_fraction,
                                          seed=int(lib.get("seed", "0")), stratify=labels is not None)
        custom = (self.objective if callable(self.objective) else None, self.eval_metric, None)
        booster = _train_local(lib, train, valid, list(callbacks or []), None, self.verbose, categorical, custom)
        _fit.set_fitted(self, columns, booster, categorical, categories, labels)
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


# The estimators' defaults, read off the signature for their documentation.
_DEFAULTS = {name: p.default for name, p in inspect.signature(_QuorvelModel.__init__).parameters.items()}

_CLASS_PARAMS_DOC = """
    Parameters
    ----------
""" + "".join(numpydoc_entry(name, key, _DEFAULTS[name]) for name, key in _KEYWORDS.items()) + """\
    random_state : int or None, default=None
        Seed of every random choice (None is the library's seed 0).
    n_jobs : int or None, default=None
        Threads for ``fit`` and prediction (``num_threads``), as in
        scikit-learn: -1 uses every core the process may run on, -2 all but
        one and so on, a positive value that many threads. None is the
        library's default, every core, as the peers do. The thread count never
        changes a result: models and predictions are the same bits for any
        value.
    early_stopping : "auto" or bool, default="auto"
        Stop adding blocks once the validation metric has not improved for
        ``early_stopping_rounds`` blocks, and keep the best ones. The
        validation rows are ``eval_set`` when given; otherwise a
        ``validation_fraction`` of the training rows is held out (a
        classifier's stratified by class, a ranker's by whole queries, drawn
        from ``random_state``). "auto" stops early when ``eval_set`` is given
        or the training set has more than 10,000 rows, as scikit-learn's
        HistGradientBoosting does; True always, False never (an ``eval_set``
        then only records its history). ``early_stopping_rounds=0`` turns
        "auto" off. With ``n_estimators=None`` a fit that stops early runs up
        to 1,000 blocks, one that does not runs 100.
    validation_fraction : float, default=0.1
        Share of the training rows held out for early stopping when no
        ``eval_set`` is given.
    verbose : int, default=0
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
    eval_metric : callable or None, default=None
        ``eval_metric(y_true, raw_score) -> (name, value, higher_is_better)``
        in place of the objective's metric (see :func:`quorvel.train`).
    objective : str or callable
        A callable ``objective(y_true, raw_score) -> (grad, hess)`` is a
        custom loss (see :func:`quorvel.train`); its raw scores start at 0.
"""



class QuorvelRegressor(RegressorMixin, _QuorvelModel):
    __doc__ = """Attentive gradient-boosted trees for regression.

    `objective` is "regression" (squared error, the default), "huber",
    "quantile" (with ``params={"alpha": q}``), "mae", or, for counts and
    positive targets, "poisson", "tweedie" (with
    ``params={"tweedie_variance_power": p}``, p in (1, 2)) or "gamma": these
    three model the log of the mean, and ``predict`` returns the mean.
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
        return self._fit(X, y, sample_weight, eval_set, eval_sample_weight, None, None, callbacks)

    def predict(self, X: Any) -> np.ndarray:
        """Predicted targets (means under a log link), shape (n_samples,)."""
        rows = self._rows(X)
        return self.booster_._fitted().predict_mean(rows)


class QuorvelClassifier(ClassifierMixin, _QuorvelModel):
    __doc__ = """Attentive gradient-boosted trees for classification.

    Any labels (strings, integers, booleans): two classes train the "binary"
    objective, more the "multiclass" one.
    """ + _CLASS_PARAMS_DOC + """\
    class_weight : "balanced", dict or None, default=None
        Weights of the classes, as scikit-learn defines them: "balanced"
        weighs each class by n_samples / (n_classes * its count), a dict maps
        class labels to weights (classes left out weigh 1). Multiplied into
        ``sample_weight`` at ``fit``.

    Attributes
    ----------
    classes_ : ndarray
        The class labels, sorted.
    booster_, n_features_in_, feature_names_in_, n_iter_, best_iteration_,
    evals_result_, feature_importances_, token_features_, categorical_features_,
    categories_
        As for :class:`QuorvelRegressor`.
    """

    def __init__(self, *, class_weight: str | dict[Any, float] | None = None, **params: Any) -> None:
        super().__init__(**params)
        self.class_weight = class_weight

    # scikit-learn reads the parameters off the signature: the shared ones and class_weight.
    __init__.__signature__ = inspect.signature(_QuorvelModel.__init__).replace(  # type: ignore[attr-defined]
        parameters=[*inspect.signature(_QuorvelModel.__init__).parameters.values(),
                    inspect.Parameter("class_weight", inspect.Parameter.KEYWORD_ONLY, default=None)])

    def fit(self, X: Any, y: Any, sample_weight: Any = None,
            eval_set: Sequence[tuple[Any, Any]] | None = None, eval_sample_weight: Any = None,
            callbacks: Sequence[Callback] | None = None) -> QuorvelClassifier:
        """Fit to features `X` and class labels `y`; `class_weight` multiplies `sample_weight`."""
        return self._fit(X, y, sample_weight, eval_set, eval_sample_weight, None, None, callbacks)

    def _class_labels(self, X: Any, y: Any, sample_weight: Any) -> tuple[_fit.ClassLabels | None, Any]:
        if y is None:
            validate_data(self, X, y)  # scikit-learn's message for a missing y
        y = np.asarray(y)
        if y.ndim == 2 and y.shape[1] == 1:
            y = column_or_1d(y, warn=True)
        return _fit.ClassLabels(*_fit.label_facts(y, sample_weight)), y

    def _weights(self, y: Any, sample_weight: Any) -> Any:
        if self.class_weight is None:
            return sample_weight
        classes = np.unique(y)
        if isinstance(self.class_weight, dict):
            unknown = [c for c in self.class_weight if not np.isin(c, classes)]
            if unknown:
                raise ValueError(f"class_weight has classes {unknown} that are not in y {classes.tolist()}")
        elif self.class_weight != "balanced":
            raise ValueError(f"class_weight must be 'balanced', a dict or None, got {self.class_weight!r}")
        weight = compute_sample_weight(self.class_weight, y)
        if sample_weight is not None:
            weight = weight * _check_sample_weight(sample_weight, y, dtype=np.float64)
        return weight

    def predict_proba(self, X: Any) -> np.ndarray:
        """Class probabilities, shape (n_samples, n_classes), in the order of ``classes_``."""
        rows = self._rows(X)
        return self.booster_._fitted().predict_proba(rows)

    def predict(self, X: Any) -> np.ndarray:
        """Most probable class label of each row."""
        proba = self.predict_proba(X)
        return self.classes_[np.argmax(proba, axis=1)]


class QuorvelRanker(_QuorvelModel):
    _default_objective = "lambdarank"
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
        self._require_groups(group, eval_set, eval_group)
        return self._fit(X, y, sample_weight, eval_set, eval_sample_weight, group, eval_group, callbacks)

    # What `group` takes, for the message when it is missing.
    _group_forms = "query sizes or one query id per row"

    def _require_groups(self, group: Any, eval_set: Any, eval_group: Any) -> None:
        if group is None:
            raise ValueError(f"group is required: {self._group_forms}")
        if eval_set and eval_group is None:
            raise ValueError("eval_group is required with eval_set")

    def predict(self, X: Any) -> np.ndarray:
        """Ranking scores, shape (n_samples,); higher ranks first."""
        return self._raw(X)

