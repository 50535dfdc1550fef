"""`Booster`, a Python owner of a trained `_quorvel.Booster` and its metadata, and `train`."""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping, Sequence
from typing import Any

import numpy as np

import _quorvel

from . import _categories, _custom, _data, _evaluation, _feature_lists, _fit, _metrics
from ._logging import log_level
from ._params import field_of, library_params
from .callback import Checkpoint, EarlyStopping, Metrics

Callback = Callable[[int, Metrics], Any]

# What predict_contributions explains: tokens, features, or pairs of features.
CONTRIB_KINDS = ("token", "feature", "interaction")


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
        booster._loaded(_quorvel.Booster.from_bytes(bytes(data)))
        return booster

    def load_model(self, path: str | os.PathLike[str]) -> Booster:
        """Replace the model by the one in a binary model file.

        The file's feature names and category tables come with it; the other
        metadata are cleared. Split gains are not part of the file, so
        ``"gain"`` importance is unavailable afterwards.
        """
        with log_level(0):
            native = _quorvel.Booster.from_file(os.fspath(path))
        self._loaded(native)
        return self

    def _loaded(self, native: Any) -> None:
        self._reset(native)
        names = native.feature_names()
        self.feature_names = list(names) if names else None
        self.categories = _categories.from_tables(native.category_tables())

    def save_model(self, path: str | os.PathLike[str], *, covers: bool = True) -> None:
        """Write the binary model file, with the feature names and category tables.

        Parameters
        ----------
        path : str or os.PathLike
        covers : bool, default=True
            Also write the trees' training covers (8 bytes per leaf), which
            ``predict_contributions(kind="feature")`` needs on the loaded
            model. A model that has none (loaded from a file without them)
            is written without.
        """
        native = self._with_meaning()
        with log_level(0):
            native.save_model(os.fspath(path), covers=covers)

    def model_to_bytes(self, *, covers: bool = True) -> bytes:
        """The binary model file as bytes, as :meth:`save_model` writes it."""
        return bytes(self._with_meaning().model_to_bytes(covers=covers))

    def _with_meaning(self) -> Any:
        """The native booster, holding this booster's feature names and category tables."""
        native = self._fitted()
        names = self.feature_names or []
        labels: list[Any] = list(names) or list(range(native.num_features()))
        native.set_feature_meaning([str(n) for n in names],
                                   _categories.to_tables(getattr(self, "categories", {}), labels))
        return native

    def _fitted(self) -> Any:
        if self._native is None:
            raise ValueError("this Booster holds no model yet")
        return self._native

    # -- pickling ----------------------------------------------------------------------
    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        # The names and categories travel in the state: a pickle never fails on
        # categories that a model file cannot hold.
        state["_native"] = None if self._native is None else bytes(self._native.model_to_bytes(covers=True))
        state["_truncated"] = {}
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        model = state.pop("_native")
        # Pickles made before model files held covers carry them beside the bytes.
        covers = state.pop("_covers", None)
        self.num_threads = 0
        self.__dict__.update(state)
        self._native = None if model is None else _quorvel.Booster.from_bytes(model)
        if self._native is not None and covers is not None and len(covers) > 0:
            self._native.set_tree_covers(covers)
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
    def _model_for(self, num_iteration: int | None, iteration_range: tuple[int, int] | None = None) -> Any:
        """The model of the blocks asked for: the first `num_iteration`, or
        blocks ``begin .. end - 1`` of `iteration_range`; kept for the next call."""
        native = self._fitted()
        total = native.num_iterations()
        if iteration_range is not None:
            if num_iteration is not None:
                raise ValueError("give num_iteration or iteration_range, not both")
            begin, end = self.iteration_range(iteration_range)
        elif num_iteration is None or num_iteration >= total:
            return native
        elif num_iteration < 1:
            raise ValueError(f"num_iteration must be >= 1, got {num_iteration}")
        else:
            begin, end = 0, num_iteration
        if (begin, end) == (0, total):
            return native
        if (begin, end) not in self._truncated:
            self._truncated[(begin, end)] = self._sliced(begin, end)
        return self._truncated[(begin, end)]

    def _sliced(self, begin: int, end: int) -> Any:
        sliced = self._fitted().sliced(begin, end)
        sliced.set_num_threads(self.num_threads)
        return sliced

    def iteration_range(self, iteration_range: Any) -> tuple[int, int]:
        """`iteration_range` (begin, end) checked against the model: blocks begin
        .. end - 1, 0 <= begin < end <= the block count; end 0 means the last block."""
        total = self.num_iterations()
        try:
            begin, end = (int(v) for v in iteration_range)
            exact = [begin, end] == list(iteration_range)
        except (TypeError, ValueError):
            exact = False
        if not exact:
            raise ValueError(f"iteration_range must be a pair of ints (begin, end), got {iteration_range!r}")
        end = total if end == 0 else end
        if not 0 <= begin < end <= total:
            raise ValueError(f"iteration_range {tuple(iteration_range)!r} must have 0 <= begin < end <= "
                             f"{total} (the model's blocks; end 0 means all)")
        return begin, end

    def predict(self, X: Any, raw_score: bool = True, num_iteration: int | None = None,
                iteration_range: tuple[int, int] | None = None) -> np.ndarray:
        """Raw scores, shape (n,) or (n, K); probabilities when `raw_score` is False.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        raw_score : bool, default=True
            False returns what :meth:`predict_proba` returns.
        num_iteration : int, optional
            Use only the first `num_iteration` blocks.
        iteration_range : (int, int), optional
            Use blocks ``begin .. end - 1`` (0-based), after the initial
            score; ``(0, n)`` is the first n blocks, end 0 the last block.
        """
        model = self._model_for(num_iteration, iteration_range)
        rows = self._rows(X)
        return model.predict(rows) if raw_score else model.predict_proba(rows)

    def predict_proba(self, X: Any, num_iteration: int | None = None,
                      iteration_range: tuple[int, int] | None = None) -> np.ndarray:
        """Probabilities: (n, 2) logistic for one output, (n, K) softmax otherwise."""
        return self._model_for(num_iteration, iteration_range).predict_proba(self._rows(X))

    def predict_mean(self, X: Any, num_iteration: int | None = None,
                     iteration_range: tuple[int, int] | None = None) -> np.ndarray:
        """Predicted target means: exp of the raw score for the log-link objectives
        ("poisson", "tweedie", "gamma"), the raw score itself for the others."""
        return self._model_for(num_iteration, iteration_range).predict_mean(self._rows(X))

    def predict_contrib(self, X: Any, num_iteration: int | None = None) -> tuple[np.ndarray, np.ndarray]:
        """(raw scores, per-token contributions of shape (n, num_tokens))."""
        scores, contrib = self._model_for(num_iteration).predict_contrib(self._rows(X))
        return scores, contrib

    def predict_contributions(self, X: Any, kind: str = "token", num_iteration: int | None = None) -> np.ndarray:
        """Contributions of each row.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
        kind : {"token", "feature", "interaction"}, default="token"
            "token": each token's mean readout weight, shape (n, num_tokens).
            "feature": each feature's share of the raw score and a last bias
            column, shape (n, n_features + 1), or (n, K, n_features + 1)
            with K outputs; a row's values sum to its raw score (SHAP values
            at tier 0, see docs/contributions.md for tiers 1 and 2). Needs
            the training covers of the trees, which a model keeps from its
            training, through pickling and through a model file saved with
            them (the default of :meth:`save_model`).
            "interaction": pairwise SHAP interaction values, shape
            (n, n_features + 1, n_features + 1) or (n, K, ...): symmetric,
            row i sums to feature i's "feature" value, main effects on the
            diagonal, the bias in the last corner. Tier 0 only; needs the
            covers as "feature" does.
        num_iteration : int, optional
            Use only the first `num_iteration` blocks.
        """
        if kind not in CONTRIB_KINDS:
            raise ValueError(f'kind must be "token", "feature" or "interaction", got {kind!r}')
        _, contrib = self._model_for(num_iteration).predict_contrib(self._rows(X), kind)
        return contrib

    def count_covers(self, X: Any, sample_weight: Any = None) -> Booster:
        """Give the trees the covers of the rows of `X`: the weight of the rows
        that reach each leaf (`sample_weight`, or 1 per row).

        On the training rows and weights these are the covers training records,
        to the bits, so a model read from a file saved without covers gives its
        ``predict_contributions(kind="feature")`` again. Other rows give the
        contributions against those rows as the background.
        """
        native = self._fitted()
        rows = self._rows(X)
        weights = None if sample_weight is None else np.asarray(sample_weight, dtype=np.float32)
        native.count_covers(rows, weights)
        self._truncated = {}
        return self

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


def train(params: Mapping[str, Any], X: Any, y: Any, *, sample_weight: Any = None,
          group: Any = None, eval_set: Sequence[tuple[Any, Any]] | None = None,
          eval_sample_weight: Sequence[Any] | None = None, eval_group: Sequence[Any] | None = None,
          callbacks: Sequence[Callback] | None = None, feature_names: Sequence[str] | None = None,
          categorical_features: Any = "auto", verbose: int | None = None,
          eval_metric: Any = None, init_score: Any = None, init_model: Any = None,
          resume_from: str | os.PathLike[str] | None = None) -> Booster:
    """Train a :class:`Booster`.

    Parameters
    ----------
    params : dict
        Library parameters with Python values (``{"objective": "binary",
        "num_iterations": 100}``); aliases such as ``n_estimators`` apply.
        ``"metric"`` means what `eval_metric` means.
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
    eval_set : list of (X, y) pairs, optional
        Data evaluated every iteration, recorded in ``evals_result`` as
        ``validation_0``, ``validation_1``, ... in order. Early stopping
        (``early_stopping_rounds`` or an ``EarlyStopping`` callback) needs a
        pair and watches the last one. A pair that is the training data itself
        (the same X and y objects, not last) is scored from the training
        scores. ``params={"train_metric": True}`` records the training rows'
        metrics under ``training`` too; otherwise they are not computed.
    eval_sample_weight : list, optional
        Row weights of each pair (None for an unweighted one); weighted pairs
        get weighted metrics.
    eval_group : list, optional
        Groups of each pair.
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
    eval_metric : str, callable or list of them, optional
        Metrics of the eval_set pairs in place of the objective's own:
        "rmse", "mae", "mape", "logloss", "mlogloss", "auc", "error",
        "merror", "ndcg", "ndcg@k", "map", "map@k", or a callable
        ``eval_metric(y_true, raw_score) -> (name, value, higher_is_better)``.
        Early stopping follows the last one, in its direction.
    init_score : float or sequence of float, optional
        Starting raw score (one per output) of a custom objective, which
        otherwise starts at 0; the built-in objectives compute their own.
    init_model : str, os.PathLike, Booster or fitted estimator, optional
        A model to train more blocks for: the new blocks follow its blocks,
        starting from its raw scores on `X` (and on `eval_set`), and `X` is
        binned with its bin mappers and coded with its categories. The
        parameters stored in the model (objective, classes, tier, attention
        shape, learning rate) must be the same; ``num_iterations`` counts the
        new blocks. See docs/continued_training.md.
    resume_from : str or os.PathLike, optional
        A checkpoint file written by :class:`quorvel.callback.Checkpoint`:
        training goes on from it, and with the same parameters and data
        (and the same `init_model`, if any) ends with the model an
        uninterrupted run gives, byte for byte.

    Returns
    -------
    Booster
    """
    names = list(feature_names) if feature_names is not None else None
    if names is None:
        found = _data.feature_names_of(X)
        names = None if found is None else [str(n) for n in found]
    _data.reject_sparse(X)
    init = init_booster(init_model)
    categorical = _categories.columns_of(categorical_features, X)
    if init is not None:
        _fit.check_column_names(X, init.feature_names)
        categories = init.categories
    else:
        categories = _categories.fit_categories(X, categorical)
    checks = _fit.LibraryChecks()
    rows = _fit.prepare(X, y, sample_weight, group, checks=checks, categories=categories)
    if names is not None and len(names) != rows.X.shape[1]:
        raise ValueError(f"feature_names has {len(names)} names but X has {rows.X.shape[1]} columns")
    columns = _data.feature_names_of(X)
    checks = _fit.LibraryChecks(rows.X.shape[1], None if columns is None else [str(c) for c in columns])
    pairs = _evaluation.prepare_pairs(
        _fit.validation_inputs(eval_set, eval_sample_weight, eval_group), X, y, group,
        lambda *pair: _fit.prepare(*pair, checks=checks, categories=categories, names=_fit.VALIDATION))
    params, metric = _metrics.split_params(params)
    metrics = _metrics.requested(eval_metric, metric)
    objective = next((params.pop(key) for key in list(params)
                      if isinstance(key, str) and field_of(key) == "objective" and callable(params[key])), None)
    lib = _feature_lists.resolve(library_params(params), names, rows.X.shape[1])
    if objective is not None:
        lib["objective"] = "custom"
    if "objective" not in lib:
        raise ValueError("params must set 'objective'")
    booster = _train_local(lib, rows, pairs, list(callbacks or []), names, verbose, categorical,
                           custom=(objective, metrics, init_score), init=init, resume_from=resume_from)
    booster.categories = categories
    return booster


def init_booster(init_model: Any) -> Booster | None:
    """The :class:`Booster` an ``init_model`` argument names: a model file, a Booster or a fitted estimator."""
    if init_model is None:
        return None
    if isinstance(init_model, (str, os.PathLike)):
        return Booster(init_model)
    if isinstance(init_model, Booster):
        init_model._fitted()
        return init_model
    booster = getattr(init_model, "booster_", None)
    if isinstance(booster, Booster):
        return booster
    raise TypeError(f"init_model must be a model file's path, a quorvel.Booster or a fitted estimator, "
                    f"got {type(init_model).__name__}")


def _native_booster(lib: dict[str, str], train: _fit.Rows, valid: Sequence[_fit.Rows],
                    categorical: list[int] | None = None, reference: Any = None,
                    init: Booster | None = None) -> tuple[Any, Any]:
    """The library's booster on prepared rows, and its training dataset.

    `valid` are the validation rows, the watched ones first. `reference`, a
    dataset of sample rows, fixes the bin bounds and the token plan (a Dask
    rank's); without one the training rows fit them, binned with the mappers
    of `init`, the model the booster goes on from, when given. The training
    rows are evaluated every iteration only when `lib` sets ``train_metric``.
    """
    lib = {"train_metric": "false", **lib}
    if init is not None and reference is None:
        train_set = init._fitted().build_dataset(*train.dataset_args(), lib,
                                                 categorical_features=categorical or None)
    elif reference is None:
        train_set = _quorvel.Dataset.build(*train.dataset_args(), lib,
                                           categorical_features=categorical or None)
    else:
        train_set = reference.build_like(*train.dataset_args())
    native = _quorvel.Booster(train_set, lib)
    binned_like = train_set if reference is None else reference
    for index, rows in enumerate(valid):
        dataset = binned_like.build_like(*rows.dataset_args())
        native.append_valid(dataset) if index else native.add_valid(dataset)
    if init is not None:
        native.continue_from(init._fitted())
    return native, train_set


def _train_local(lib: dict[str, str], train: _fit.Rows, pairs: list[_evaluation.Pair], callbacks: list[Callback],
                 names: list[str] | None, verbose: int | None, categorical: list[int] | None,
                 custom: tuple[Any, list[Any], Any] = (None, [], None), init: Booster | None = None,
                 resume_from: str | os.PathLike[str] | None = None) -> Booster:
    """Build, train with the callbacks and wrap, in this process.

    `pairs`: the eval_set pairs. `custom`: the custom objective (or None),
    the requested metrics and the initial score (or None); `init`: the model
    to go on from; `resume_from`: a checkpoint file."""
    _fit.require_training_signal(lib, callbacks, train, bool(pairs))
    objective, metrics, init_score = custom
    if resume_from is not None and (len(metrics) > 1 or len(pairs) > 1):
        raise ValueError("resume_from takes one eval_set pair and one metric: a checkpoint records one history")
    has_valid = bool(pairs)
    pairs, lib = _evaluation.with_training(pairs, train, lib)
    with log_level(verbose):
        valid = [pairs[i].rows for i in _evaluation.library_order(pairs)]
        native, train_set = _native_booster(lib, train, valid, categorical, init=init)
        _custom.install(native, objective, bool(metrics), init_score, callbacks, lib)
        evaluation = None
        if pairs:
            stoppers = [cb for cb in callbacks if isinstance(cb, EarlyStopping)]
            evaluation = _evaluation.Evaluation(pairs, metrics, _quorvel.Config.from_dict(lib).objective, lib,
                                                stoppers)
            native.set_metric(evaluation)
        resumed = None if resume_from is None else native.resume_from(os.fspath(resume_from))
        return _train_native(lib, native, train_set, has_valid, callbacks, names, evaluation=evaluation,
                             resumed=resumed, base_blocks=0 if init is None else init.num_iterations())


def _gains(native: Any) -> np.ndarray | None:
    """Split gains per feature; None when some blocks came from a file, which holds none."""
    try:
        return np.asarray(native.feature_importance("gain"), dtype=np.float64)
    except ValueError:
        return None


def _train_native(lib: dict[str, str], native: Any, train_set: Any, has_valid: bool,
                  callbacks: list[Callback], names: list[str] | None, collective: Any = None,
                  evaluation: _evaluation.Evaluation | None = None,
                  resumed: tuple[int, int, list[float], list[float], bool] | None = None,
                  base_blocks: int = 0) -> Booster:
    """Train a built booster with the callbacks (and a Dask rank's collective) and wrap the result.

    Without an `evaluation` (a Dask rank) the history is the library's own
    metric of its one validation set. Iterations are numbered on from
    `base_blocks`, the blocks of the model it goes on from. `resumed` is what
    ``resume_from`` answered: the checkpoint's blocks and metrics, which the
    history and the EarlyStopping callbacks take up again."""
    if resumed is not None:
        base_blocks = resumed[0]
    total = base_blocks + int(_quorvel.Config.from_dict(lib).num_iterations)
    checkpoints = [cb for cb in callbacks if isinstance(cb, Checkpoint)]
    if len(checkpoints) > 1:
        raise ValueError("one Checkpoint callback per fit: each writes the whole training state")
    if checkpoints:
        native.set_checkpoint(os.fspath(checkpoints[0].path), checkpoints[0].every)
    for cb in callbacks:
        if hasattr(cb, "on_train_begin"):
            cb.on_train_begin(total)
    if resumed is not None:
        # The history and the early-stopping callbacks' records are rebuilt
        # from the metrics so far, so they stop where the interrupted run would have.
        _, done, train_hist, valid_hist, higher_is_better = resumed
        name = native.metric_name()
        for cb in callbacks:
            if isinstance(cb, EarlyStopping):
                cb.higher_is_better = higher_is_better
        for i, valid_value in enumerate(valid_hist):
            for cb in callbacks:
                if isinstance(cb, EarlyStopping):
                    cb(base_blocks + i + 1, {"validation_0": {name: valid_value}})
    hook = None
    if callbacks:

        def hook(iteration: int, metric: str, train_value: float, valid_value: float | None) -> bool:
            if evaluation is not None:
                metrics = evaluation.metrics_now()
            else:
                metrics = {} if valid_value is None else {"validation_0": {metric: valid_value}}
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
    if evaluation is not None:
        if resumed is not None and resumed[3]:
            # The checkpoint's record comes first; the metric's name is the one it was recorded under.
            record = evaluation.history[evaluation.pairs[-1].name]
            key = next(iter(record), native.metric_name())
            record[key] = list(resumed[3]) + record.get(key, [])
        booster.evals_result = evaluation.history
    elif has_valid:
        booster.evals_result = {"validation_0": {native.metric_name(): list(native.eval_history()[1])}}
    booster._gain = _gains(native)
    stopper = next((cb for cb in callbacks if isinstance(cb, EarlyStopping)), None)
    if stopper is not None and stopper.has_validation and stopper.best_iteration >= 1:
        booster.best_iteration = stopper.best_iteration
        if stopper.best_iteration < native.num_iterations():
            booster._native = native.truncated(stopper.best_iteration)
            booster._gain = _gains(booster._native)
    return booster
