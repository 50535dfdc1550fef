"""scikit-learn estimators: `QuorvelRegressor`, `QuorvelClassifier`, `QuorvelRanker`."""

from __future__ import annotations

import inspect
import os
from collections.abc import Callable, Iterator, Sequence
from typing import Any

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils import check_random_state
from sklearn.utils.class_weight import compute_sample_weight
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, column_or_1d, validate_data

import _quorvel

from . import _categories, _data, _evaluation, _feature_lists, _fit, _holdout, _metrics
from ._params import LIBRARY_KEYS, check_value, field_of, library_params, numpydoc_entry, to_text
from .booster import CONTRIB_KINDS, Booster, Callback, _train_local, init_booster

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
    "min_data_per_group": "min_data_per_group",
    "cat_smooth": "cat_smooth",
    "early_stopping_rounds": "early_stopping_rounds",
    "tier": "tier",
    "num_tokens": "num_tokens",
    "num_heads": "num_heads",
    "d_attn": "d_attn",
    "eta_attn": "eta_attn",
    "attention_mode": "attention_mode",
    "attn_mask": "attn_mask",
}
# Blocks of ``n_estimators=None``: up to 500 when stopping early (a table that
# kept improving to 1,000 took over 3 times HGB's default fit, which stops at
# 100), and 100 without, where more blocks overfit small tables, as
# scikit-learn's HGB chooses.
_BLOCKS_STOPPING_EARLY = 500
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
                 subsample_freq: int = 0, colsample_bytree: float = 0.8, reg_alpha: float = 0.0,
                 reg_lambda: float = 1.0, max_bin: int = 255, min_data_per_group: int = 50,
                 cat_smooth: float = 20.0, early_stopping_rounds: int = 20,
                 tier: int = 0, num_tokens: int = 8, num_heads: int = 2, d_attn: int = 4,
                 eta_attn: float = 0.5, attention_mode: str = "qk_leaf", attn_mask: str = "full",
                 random_state: int | None = None, n_jobs: int | None = None, verbose: int = 0,
                 importance_type: str = "gain", categorical_features: Any = "auto",
                 params: dict[str, Any] | None = None, eval_metric: Any = None,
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
        self.min_data_per_group = min_data_per_group
        self.cat_smooth = cat_smooth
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
        seed = self.random_state
        if seed is None or isinstance(seed, np.random.RandomState):
            seed = int(check_random_state(seed).randint(np.iinfo(np.int32).max))
        check_value("random_state", seed, int)
        if seed < 0:
            raise ValueError(f"random_state must be >= 0, got {seed}")
        lib["seed"] = str(int(seed))
        lib["num_threads"] = str(_num_threads(self.n_jobs))
        check_value("verbose", self.verbose, int)
        if self.importance_type not in ("gain", "split"):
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
            lib.update(library_params(_metrics.split_params(self.params)[0]))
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
             callbacks: Sequence[Callback] | None, init_model: Any = None, init_score: Any = None,
             resume_from: str | os.PathLike[str] | None = None) -> Any:
        # Checks run against a blank copy (`columns`); the estimator keeps its
        # previous state until `set_fitted` publishes the new one.
        given_y = y
        labels, y = self._class_labels(X, y, sample_weight)
        init = init_booster(init_model)
        init_classes = getattr(init_model, "classes_", None)
        if labels is not None and init_classes is not None and not np.array_equal(init_classes, labels.classes):
            raise ValueError(f"init_model was fitted on the classes {np.asarray(init_classes).tolist()} but y has "
                             f"{labels.classes.tolist()}")
        sample_weight = self._weights(y, sample_weight)
        _data.reject_sparse(X)
        lib = self._task_params(labels)
        categorical = _categories.columns_of(self.categorical_features, X)
        if init is not None:
            _fit.check_column_names(X, init.feature_names)
            # A fitted estimator keeps its categories itself, a Booster from train() on it.
            categories = getattr(init_model, "categories_", None) or init.categories
        else:
            categories = _categories.fit_categories(X, categorical)
        columns = _fit.fit_columns(self, X)
        train = _fit.prepare(X, y, sample_weight, group, checks=_fit.EstimatorChecks(columns, labels is None),
                             categories=categories, labels=labels)
        lib = _feature_lists.resolve(lib, getattr(columns, "feature_names_in_", None), train.X.shape[1])
        inputs = _fit.validation_inputs(eval_set, eval_sample_weight, eval_group)
        stopping = self._stopping(lib, train.y.shape[0], bool(inputs))
        if not inputs and stopping.hold_out:
            train, held_out = _holdout.split(train, fraction=self.validation_fraction, seed=int(lib["seed"]),
                                             stratify=labels is not None)
            pairs = [_evaluation.Pair("validation_0", held_out)]
        else:
            pairs = _evaluation.prepare_pairs(
                inputs, X, given_y, group,
                lambda *pair: _fit.prepare(*pair, checks=_fit.EstimatorChecks(columns, validation=True),
                                           categories=categories, labels=labels, names=_fit.VALIDATION))
        metrics = _metrics.requested(self.eval_metric, _metrics.split_params(self.params)[1])
        custom = (self.objective if callable(self.objective) else None, metrics, init_score)
        booster = _train_local(lib, train, pairs, list(callbacks or []), None, self.verbose, categorical, custom,
                               init=init, resume_from=resume_from)
        _fit.set_fitted(self, columns, booster, categorical, categories, labels, int(lib["seed"]))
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

    def _predict_with(self, X: Any, method: str, iteration_range: tuple[int, int] | None = None) -> np.ndarray:
        """`method` ("predict" for raw scores, "predict_mean", "predict_proba") of the
        blocks in `iteration_range` (begin, end), all of them by default."""
        rows = self._rows(X)
        return getattr(self.booster_._model_for(None, iteration_range), method)(rows)

    def _staged(self, X: Any, link: Callable[[np.ndarray], np.ndarray]) -> Iterator[np.ndarray]:
        """`link` of the raw scores of the first 1, 2, ... blocks. Each stage applies
        one block to the scores of the stage before, which are the bits of a
        model cut to those blocks."""
        rows = self._rows(X)
        scores = self.booster_._sliced(0, 0).predict(rows)
        for block in range(self.booster_.num_iterations()):
            scores = self.booster_._sliced(block, block + 1).predict_from(rows, scores)
            yield link(scores)

    def _mean(self, scores: np.ndarray) -> np.ndarray:
        return _quorvel.Booster.scores_to_means(self.booster_._fitted().objective(), scores)

    def _explain(self, X: Any, pairs: bool) -> Any:
        return self.predict_contributions(X, kind="interaction" if pairs else "feature")

    def predict_contributions(self, X: Any, kind: str = "token") -> Any:
        """Contributions of each row, by token or by feature.

        kind="token" (the default): each token's mean readout weight over the
        blocks, shape (n_samples, n_tokens); ``token_features_`` names the
        features each token holds. A pandas DataFrame with columns
        ``token_0``... when `X` was one.

        kind="feature": each feature's share of the raw score plus a last
        ``bias`` column, shape (n_samples, n_features + 1), or (n_samples,
        n_outputs, n_features + 1) for a multiclass model; each row sums to
        its raw score (``predict(X, pred_contrib=True)`` gives the same). A
        DataFrame with the feature names and ``bias`` when `X` was one and
        the model has one output.

        kind="interaction" (tier 0): pairwise SHAP interaction values, shape
        (n_samples, n_features + 1, n_features + 1), or (n_samples,
        n_outputs, ...) for a multiclass model: symmetric, row i sums to
        feature i's kind="feature" value, main effects on the diagonal, the
        bias in the last corner (``predict(X, pred_interactions=True)``).
        """
        if kind not in CONTRIB_KINDS:
            raise ValueError(f'kind must be "token", "feature" or "interaction", got {kind!r}')
        rows = self._rows(X)
        _, contrib = self.booster_._fitted().predict_contrib(rows, kind)
        if hasattr(X, "iloc") and contrib.ndim == 2:
            import pandas as pd

            if kind == "token":
                columns = [f"token_{p}" for p in range(contrib.shape[1])]
            else:
                columns = [str(c) for c in getattr(self, "feature_names_in_", [])] or \
                    [f"x{i}" for i in range(contrib.shape[1] - 1)]
                columns = columns + ["bias"]
            return pd.DataFrame(contrib, index=X.index, columns=columns)
        return contrib


# The estimators' defaults, read off the signature for their documentation.
_DEFAULTS = {name: p.default for name, p in inspect.signature(_QuorvelModel.__init__).parameters.items()}

_CLASS_PARAMS_DOC = """
    Parameters
    ----------
""" + "".join(numpydoc_entry(name, key, _DEFAULTS[name]) for name, key in _KEYWORDS.items()) + """\
    random_state : int, RandomState or None, default=None
        Seed of every random choice. None draws a fresh seed at each ``fit``
        (from NumPy's global generator), kept in ``random_state_``: passing it
        back repeats the fit.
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
        to 500 blocks, one that does not runs 100.
    validation_fraction : float, default=0.1
        Share of the training rows held out for early stopping when no
        ``eval_set`` is given.
    verbose : int, default=0
        Library log level during ``fit``: 0 silent, 1 info, 2 debug.
    importance_type : {"gain", "split"}, default="gain"
        What ``feature_importances_`` measures: the total gain of the splits
        on each feature, or their count.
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
    eval_metric : str, callable, list of them, or None, default=None
        Metrics of the ``eval_set`` pairs in place of the objective's own
        ("rmse", "mae", "mape", "logloss", "mlogloss", "auc", "error",
        "merror", "ndcg@k", "map@k", or ``f(y_true, raw_score) -> (name,
        value, higher_is_better)``; see :func:`quorvel.train`); early
        stopping follows the last. ``params={"metric": ...}`` means the same.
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
        ``{"validation_0": {metric: [...]}, "validation_1": ...}``, one entry
        per ``eval_set`` pair (the held-out rows are ``validation_0``), one
        value per iteration run. The training rows' metrics appear only when
        asked for: under ``validation_i`` when ``eval_set`` pair i is ``(X,
        y)`` itself, or under ``training`` with ``params={"train_metric":
        True}``; otherwise they are not computed.
    random_state_ : int
        The seed the fit used (drawn when ``random_state`` is None).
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
            callbacks: Sequence[Callback] | None = None, init_model: Any = None,
            init_score: Any = None, resume_from: str | os.PathLike[str] | None = None) -> QuorvelRegressor:
        """Fit to features `X` and targets `y`; see :func:`quorvel.train` for the arguments.

        `init_model` (a model file, a Booster or a fitted estimator) is a model
        to train more blocks for; `init_score` is the starting raw score of a
        custom objective (the built-in ones compute their own). `resume_from`
        is a file written by a :class:`quorvel.callback.Checkpoint` callback
        of an interrupted fit: the same call with it goes on from there and
        ends with the model an uninterrupted fit gives, byte for byte.
        """
        return self._fit(X, y, sample_weight, eval_set, eval_sample_weight, None, None, callbacks,
                         init_model, init_score, resume_from)

    def predict(self, X: Any, raw_score: bool = False, iteration_range: tuple[int, int] | None = None,
                pred_contrib: bool = False, pred_interactions: bool = False) -> Any:
        """Predicted targets (means under a log link), shape (n_samples,); the raw
        scores with `raw_score`. `iteration_range` (begin, end) predicts with blocks
        begin .. end - 1 only.

        ``pred_contrib=True`` returns the per-feature contributions to the
        raw score instead (``predict_contributions(X, kind="feature")``),
        ``pred_interactions=True`` the pairwise interaction values
        (``kind="interaction"``).
        """
        if pred_contrib or pred_interactions:
            return self._explain(X, pred_interactions)
        return self._predict_with(X, "predict" if raw_score else "predict_mean", iteration_range)

    def staged_predict(self, X: Any) -> Iterator[np.ndarray]:
        """``predict(X)`` after each block, in order."""
        return self._staged(X, self._mean)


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
            callbacks: Sequence[Callback] | None = None, init_model: Any = None,
            init_score: Any = None, resume_from: str | os.PathLike[str] | None = None) -> QuorvelClassifier:
        """Fit to features `X` and class labels `y`; `class_weight` multiplies `sample_weight`.

        `init_model`, `init_score` and `resume_from` as for
        :meth:`QuorvelRegressor.fit`; a fitted classifier as `init_model` must have the classes of `y`.
        """
        return self._fit(X, y, sample_weight, eval_set, eval_sample_weight, None, None, callbacks,
                         init_model, init_score, resume_from)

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

    def predict_proba(self, X: Any, iteration_range: tuple[int, int] | None = None) -> np.ndarray:
        """Class probabilities, shape (n_samples, n_classes), in the order of ``classes_``."""
        return self._predict_with(X, "predict_proba", iteration_range)

    def predict(self, X: Any, raw_score: bool = False, iteration_range: tuple[int, int] | None = None,
                pred_contrib: bool = False, pred_interactions: bool = False) -> Any:
        """Most probable class label of each row; the raw scores with `raw_score`
        (as :meth:`decision_function`).

        ``pred_contrib=True`` returns the per-feature contributions to the
        raw score instead (``predict_contributions(X, kind="feature")``),
        ``pred_interactions=True`` the pairwise interaction values
        (``kind="interaction"``).
        """
        if pred_contrib or pred_interactions:
            return self._explain(X, pred_interactions)
        if raw_score:
            return self._predict_with(X, "predict", iteration_range)
        proba = self.predict_proba(X, iteration_range)
        return self.classes_[np.argmax(proba, axis=1)]

    def decision_function(self, X: Any) -> np.ndarray:
        """Raw scores: shape (n_samples,) with two classes (the logit of
        ``classes_[1]``), (n_samples, n_classes) with more."""
        return self._predict_with(X, "predict")

    def staged_predict_proba(self, X: Any) -> Iterator[np.ndarray]:
        """``predict_proba(X)`` after each block, in order."""
        return self._staged(X, _quorvel.Booster.scores_to_probabilities)

    def staged_predict(self, X: Any) -> Iterator[np.ndarray]:
        """``predict(X)`` after each block, in order."""
        for proba in self.staged_predict_proba(X):
            yield self.classes_[np.argmax(proba, axis=1)]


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
            eval_group: Any = None, callbacks: Sequence[Callback] | None = None, init_model: Any = None,
            init_score: Any = None, resume_from: str | os.PathLike[str] | None = None) -> QuorvelRanker:
        """Fit to features `X`, relevance `y` and query `group`; `init_model`,
        `init_score` and `resume_from` as for :meth:`QuorvelRegressor.fit`."""
        self._require_groups(group, eval_set, eval_group)
        return self._fit(X, y, sample_weight, eval_set, eval_sample_weight, group, eval_group, callbacks,
                         init_model, init_score, resume_from)

    # What `group` takes, for the message when it is missing.
    _group_forms = "query sizes or one query id per row"

    def _require_groups(self, group: Any, eval_set: Any, eval_group: Any) -> None:
        if group is None:
            raise ValueError(f"group is required: {self._group_forms}")
        if eval_set and eval_group is None:
            raise ValueError("eval_group is required with eval_set")

    def predict(self, X: Any, iteration_range: tuple[int, int] | None = None, pred_contrib: bool = False,
                pred_interactions: bool = False) -> Any:
        """Ranking scores (raw), shape (n_samples,); higher ranks first.

        ``pred_contrib=True`` returns the per-feature contributions to the
        raw score instead (``predict_contributions(X, kind="feature")``),
        ``pred_interactions=True`` the pairwise interaction values
        (``kind="interaction"``).
        """
        if pred_contrib or pred_interactions:
            return self._explain(X, pred_interactions)
        return self._predict_with(X, "predict", iteration_range)

    def staged_predict(self, X: Any) -> Iterator[np.ndarray]:
        """``predict(X)`` after each block, in order."""
        return self._staged(X, np.asarray)

