"""`Booster`, a Python owner of a trained `_quorvel.Booster` and its metadata, and `train`."""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np

import _quorvel

from . import _categories, _custom, _data, _feature_lists, _fit
from ._logging import log_level
from ._params import field_of, library_params
from .callback import EarlyStopping, Metrics

Callback = Callable[[int, Metrics], Any]


class Booster:
    """A trained model with its feature names, token plan and evaluation history.

    Made by :func:`train`, by the estimators (``booster_``), from a model file
    (:meth:`load_model`) or from model bytes (:meth:`from_bytes`). It pickles
    and deep-copies as the model file's bytes plus its metadata, so a copy
    predicts bit-identically.

    Parameters
    ----------
    model_file : str or os.PathLike, optional
        A binary model file to load.
    """

    def __init__(self, model_file: str | os.PathLike[str] | None = None) -> None:
        self._reset(None)
        if model_file is not None:
            self.load_model(model_file)

    def _reset(self, native: Any) -> None:
        self._native = native
        self.feature_names: list[str] | None = None
        self.token_features: list[list[int]] | None = None
        # Codes of the frame columns mapped at training: column -> its categories.
        self.categories: dict[int, np.ndarray] = {}
        # Threads for prediction (0 = all cores); a model file holds no thread count.
        self.num_threads = 0
        self.evals_result: dict[str, dict[str, list[float]]] = {}
        self.best_iteration = 0
        self._gain: np.ndarray | None = None
        self._truncated: dict[int, Any] = {}

    # -- construction -----------------------------------------------------------------
    @classmethod
    def from_bytes(cls, data: bytes) -> Booster:
        """A booster from the bytes of a model file (as :meth:`model_to_bytes` gives)."""
        if isinstance(data, (str, os.PathLike)):
            raise TypeError(
                f"from_bytes takes the bytes of a model file, not a path; "
                f"to load the file, use quorvel.Booster({os.fspath(data)!r})"
            )
        booster = cls()
        booster._reset(_quorvel.Booster.from_bytes(bytes(data)))
        return booster

    def load_model(self, path: str | os.PathLike[str]) -> Booster:
        """Replace the model by the one in a binary model file; metadata are cleared.

        Split gains are not part of the file, so ``"gain"`` importance is
        unavailable afterwards.
        """
        with log_level(0):
            native = _quorvel.Booster.from_file(os.fspath(path))
        self._reset(native)
        return self

    def save_model(self, path: str | os.PathLike[str]) -> None:
        """Write the binary model file."""
        with log_level(0):
            self._fitted().save_model(os.fspath(path))

    def model_to_bytes(self) -> bytes:
        """The binary model file as bytes."""
        return bytes(self._fitted().model_to_bytes())

    def _fitted(self) -> Any:
        if self._native is None:
            raise ValueError("this Booster holds no model yet")
        return self._native

    # -- pickling ----------------------------------------------------------------------
    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state["_native"] = None if self._native is None else self.model_to_bytes()
        state["_truncated"] = {}
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        model = state.pop("_native")
        self.num_threads = 0
        self.__dict__.update(state)
        self._native = None if model is None else _quorvel.Booster.from_bytes(model)
        if self._native is not None:
            self._native.set_num_threads(self.num_threads)

    def set_num_threads(self, num_threads: int) -> Booster:
        """Threads for prediction: 0 = every core, N = N threads; kept through pickling."""
        if isinstance(num_threads, bool) or not isinstance(num_threads, (int, np.integer)) or num_threads < 0:
            raise ValueError(f"num_threads must be an integer >= 0 (0 = all cores), got {num_threads!r}")
        self.num_threads = int(num_threads)
        self._truncated = {}
        if self._native is not None:
            self._native.set_num_threads(self.num_threads)
        return self

    # -- model facts -------------------------------------------------------------------
    def num_iterations(self) -> int:
        """Number of blocks in the model (after early stopping, the kept ones)."""
        return int(self._fitted().num_iterations())

    def num_features(self) -> int:
        """Number of features a row must have."""
        return int(self._fitted().num_features())

    def num_outputs(self) -> int:
        """Raw scores per row: 1, or the number of classes for multiclass models."""
        return int(self._fitted().num_outputs())

    def feature_importance(self, importance_type: str = "split") -> np.ndarray:
        """Per-feature importance over all token and gate trees.

        Parameters
        ----------
        importance_type : {"split", "gain"}
            ``"split"``: number of splits on the feature. ``"gain"``: total
            split gain, recorded while training; a model loaded from a file
            has none and raises ValueError.
        """
        if importance_type == "gain" and self._gain is not None:
            return self._gain.copy()
        return np.asarray(self._fitted().feature_importance(importance_type), dtype=np.float64)

    # -- prediction --------------------------------------------------------------------
    def _model_for(self, num_iteration: int | None) -> Any:
        native = self._fitted()
        if num_iteration is None or num_iteration >= native.num_iterations():
            return native
        if num_iteration < 1:
            raise ValueError(f"num_iteration must be >= 1, got {num_iteration}")
        if num_iteration not in self._truncated:
            truncated = native.truncated(num_iteration)
            truncated.set_num_threads(self.num_threads)
            self._truncated[num_iteration] = truncated
        return self._truncated[num_iteration]

    def predict(self, X: Any, raw_score: bool = True, num_iteration: int | None = None) -> np.ndarray:
        """Raw scores, shape (n,) or (n, K); probabilities when `raw_score` is False.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        raw_score : bool, default=True
            False returns what :meth:`predict_proba` returns.
        num_iteration : int, optional
            Use only the first `num_iteration` blocks.
        """
        model = self._model_for(num_iteration)
        rows = self._rows(X)
        return model.predict(rows) if raw_score else model.predict_proba(rows)

    def predict_proba(self, X: Any, num_iteration: int | None = None) -> np.ndarray:
        """Probabilities: (n, 2) logistic for one output, (n, K) softmax otherwise."""
        return self._model_for(num_iteration).predict_proba(self._rows(X))

    def predict_mean(self, X: Any, num_iteration: int | None = None) -> np.ndarray:
        """Predicted target means: exp of the raw score for the log-link objectives
        ("poisson", "tweedie", "gamma"), the raw score itself for the others."""
        return self._model_for(num_iteration).predict_mean(self._rows(X))

    def predict_contrib(self, X: Any, num_iteration: int | None = None) -> tuple[np.ndarray, np.ndarray]:
        """(raw scores, per-token contributions of shape (n, num_tokens))."""
        scores, contrib = self._model_for(num_iteration).predict_contrib(self._rows(X))
        return scores, contrib

    def _rows(self, X: Any) -> np.ndarray:
        _data.reject_sparse(X)
        _fit.check_column_names(X, self.feature_names)
        coded = _categories.encode(X, getattr(self, "categories", {}))
        _data.check_columns(coded)
        return _data.as_matrix(coded)

    def token_feature_names(self) -> list[list[str]] | None:
        """Features each token holds, by name (``x<i>`` without names); None when unknown."""
        if self.token_features is None:
            return None
        names = self.feature_names or [f"x{i}" for i in range(self.num_features())]
        return [[names[f] for f in token] for token in self.token_features]


def _metrics(name: str, train_value: float, valid_value: float | None) -> Metrics:
    metrics = {"training": {name: train_value}}
    if valid_value is not None:
        metrics["valid_0"] = {name: valid_value}
    return metrics


def train(params: Mapping[str, Any], X: Any, y: Any, *, sample_weight: Any = None,
          group: Any = None, eval_set: Sequence[tuple[Any, Any]] | None = None,
          eval_sample_weight: Sequence[Any] | None = None, eval_group: Sequence[Any] | None = None,
          callbacks: Sequence[Callback] | None = None, feature_names: Sequence[str] | None = None,
          categorical_features: Any = "auto", verbose: int | None = None,
          eval_metric: _custom.MetricFn | None = None, init_score: Any = None) -> Booster:
    """Train a :class:`Booster`.

    Parameters
    ----------
    params : dict
        Library parameters with Python values (``{"objective": "binary",
        "num_iterations": 100}``); aliases such as ``n_estimators`` apply.
        Unknown keys raise ValueError, wrong value types TypeError. The
        objective may be a callable ``objective(y_true, raw_score) -> (grad,
        hess)``: per-row gradient and Hessian of the loss at the raw scores,
        arrays shaped as `raw_score` ((n,), or (n, K) with ``num_class`` K),
        unweighted (the row weights are multiplied in); Hessians must be
        >= 0. The model then records the objective "custom".
    X : array-like of shape (n_samples, n_features)
        Features; NaN (or pandas' ``pd.NA``) marks a missing value. Pandas and
        polars frames give the feature names, which a frame given to
        ``eval_set`` or to prediction must then have, in the same order.
        Datetime and timedelta columns are refused: convert them to numbers.
    y : array-like of shape (n_samples,)
        Labels (classes as 0..K-1).
    sample_weight : array-like of shape (n_samples,), optional
        At least one weight must be positive.
    group : array-like, optional
        Ranking: query sizes, or one query id per row (no NaN).
    eval_set : list of one (X, y) pair, optional
        Validation data for the evaluation history and early stopping, which
        needs it (``early_stopping_rounds`` or an ``EarlyStopping`` callback).
    eval_sample_weight : list, optional
        Refused unless None: validation metrics are unweighted.
    eval_group : list, optional
        Groups of the validation data, one entry for the pair.
    callbacks : list of callables, optional
        ``callback(iteration, metrics)`` after each iteration; True stops.
    feature_names : list of str, optional
        Overrides the names taken from a frame.
    categorical_features : "auto", list of int or str, bool mask or None, default="auto"
        Columns split by category sets rather than by thresholds: "auto"
        takes the categorical columns of a pandas or polars frame, or give
        indices, names or a boolean mask. A frame's categorical or string
        columns are coded by their categories, kept in the booster's
        ``categories`` and applied at predict (an unseen category is
        missing); other categorical columns must hold non-negative integer
        codes.
    verbose : int, optional
        Library log level for this call: 0 silent, 1 info, 2 debug; None
        keeps the current level.
    eval_metric : callable, optional
        ``eval_metric(y_true, raw_score) -> (name, value, higher_is_better)``,
        recorded and used for early stopping in place of the objective's
        metric, on the training and the validation rows every iteration.
    init_score : float or sequence of float, optional
        Starting raw score (one per output) of a custom objective, which
        otherwise starts at 0; the built-in objectives compute their own.

    Returns
    -------
    Booster
    """
    names = list(feature_names) if feature_names is not None else None
    if names is None:
        found = _data.feature_names_of(X)
        names = None if found is None else [str(n) for n in found]
    _data.reject_sparse(X)
    categorical = _categories.columns_of(categorical_features, X)
    categories = _categories.fit_categories(X, categorical)
    checks = _fit.LibraryChecks()
    rows = _fit.prepare(X, y, sample_weight, group, checks=checks, categories=categories)
    if names is not None and len(names) != rows.X.shape[1]:
        raise ValueError(f"feature_names has {len(names)} names but X has {rows.X.shape[1]} columns")
    valid_input = _fit.validation_input(eval_set, eval_sample_weight, eval_group)
    valid = None
    if valid_input is not None:
        columns = _data.feature_names_of(X)
        checks = _fit.LibraryChecks(rows.X.shape[1], None if columns is None else [str(c) for c in columns])
        valid = _fit.prepare(*valid_input, checks=checks, categories=categories, names=_fit.VALIDATION)
    params = dict(params)
    objective = next((params.pop(key) for key in list(params)
                      if isinstance(key, str) and field_of(key) == "objective" and callable(params[key])), None)
    lib = _feature_lists.resolve(library_params(params), names, rows.X.shape[1])
    if objective is not None:
        lib["objective"] = "custom"
    if "objective" not in lib:
        raise ValueError("params must set 'objective'")
    booster = _train_local(lib, rows, valid, list(callbacks or []), names, verbose, categorical,
                           custom=(objective, eval_metric, init_score))
    booster.categories = categories
    return booster


def _native_booster(lib: dict[str, str], train: _fit.Rows, valid: _fit.Rows | None,
                    categorical: list[int] | None = None, reference: Any = None) -> tuple[Any, Any]:
    """The library's booster on prepared rows, and its training dataset.

    `reference`, a dataset of sample rows, fixes the bin bounds and the token
    plan (a Dask rank's); without one the training rows fit them.
    """
    if reference is None:
        train_set = _quorvel.Dataset.build(*train.dataset_args(), lib,
                                           categorical_features=categorical or None)
    else:
        train_set = reference.build_like(*train.dataset_args())
    native = _quorvel.Booster(train_set, lib)
    if valid is not None:
        native.add_valid((train_set if reference is None else reference).build_like(*valid.dataset_args()))
    return native, train_set


def _train_local(lib: dict[str, str], train: _fit.Rows, valid: _fit.Rows | None, callbacks: list[Callback],
                 names: list[str] | None, verbose: int | None, categorical: list[int] | None,
                 custom: tuple[Any, Any, Any] = (None, None, None)) -> Booster:
    """Build, train with the callbacks and wrap, in this process.

    `custom`: the custom objective, metric and initial score, or Nones."""
    _fit.require_training_signal(lib, callbacks, train, valid is not None)
    with log_level(verbose):
        native, train_set = _native_booster(lib, train, valid, categorical)
        _custom.install(native, *custom, callbacks)
        return _train_native(lib, native, train_set, valid, callbacks, names)


def _train_native(lib: dict[str, str], native: Any, train_set: Any, valid: _fit.Rows | None,
                  callbacks: list[Callback], names: list[str] | None, collective: Any = None) -> Booster:
    """Train a built booster with the callbacks (and a Dask rank's collective) and wrap the result."""
    total = int(_quorvel.Config.from_dict(lib).num_iterations)
    for cb in callbacks:
        if hasattr(cb, "on_train_begin"):
            cb.on_train_begin(total)
    hook = None
    if callbacks:

        def hook(iteration: int, metric: str, train_value: float, valid_value: float | None) -> bool:
            metrics = _metrics(metric, train_value, valid_value)
            stop = False
            for cb in callbacks:
                stop = bool(cb(iteration, metrics)) or stop
            return stop

    try:
        native.train(hook, collective=collective)
    finally:
        for cb in callbacks:
            if hasattr(cb, "on_train_end"):
                cb.on_train_end()

    booster = Booster()
    booster._native = native
    booster.num_threads = int(_quorvel.Config.from_dict(lib).num_threads)
    booster.feature_names = names
    booster.token_features = [list(t) for t in train_set.token_plan()]
    booster.best_iteration = int(native.best_iteration())
    train_hist, valid_hist = native.eval_history()
    name = native.metric_name()
    booster.evals_result = {"training": {name: list(train_hist)}}
    if valid is not None:
        booster.evals_result["valid_0"] = {name: list(valid_hist)}
    booster._gain = np.asarray(native.feature_importance("gain"), dtype=np.float64)
    stopper = next((cb for cb in callbacks if isinstance(cb, EarlyStopping)), None)
    if stopper is not None and stopper.has_validation and stopper.best_iteration >= 1:
        booster.best_iteration = stopper.best_iteration
        if stopper.best_iteration < native.num_iterations():
            booster._native = native.truncated(stopper.best_iteration)
            booster._gain = np.asarray(booster._native.feature_importance("gain"), dtype=np.float64)
    return booster
