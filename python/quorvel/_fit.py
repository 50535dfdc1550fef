"""The one fit path of `quorvel.train`, the estimators and every Dask rank.

Rows are prepared in one order of steps (categories, matrix, labels,
weights, query order), class labels have one encoder, and an estimator's
fitted attributes are set by one routine. A Dask rank preparing its
partition runs the same code as a local fit of the same rows, so the two
agree on every check, message and bit.
"""

from __future__ import annotations

import dataclasses
import threading
from collections.abc import Sequence
from typing import Any, NamedTuple

import numpy as np
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import (
    _assert_all_finite,
    _check_feature_names,
    _check_n_features,
    _check_sample_weight,
    column_or_1d,
    validate_data,
)

import _quorvel

from . import _categories, _data
from .callback import EarlyStopping


class Names(NamedTuple):
    """What the messages call the inputs."""

    X: str
    y: str
    weight: str
    group: str


TRAINING = Names("X", "y", "sample_weight", "group")
VALIDATION = Names("eval_set X", "eval_set y", "eval_sample_weight", "eval_group")


@dataclasses.dataclass
class Rows:
    """Rows as the library takes them: float32 features, labels and weights, and
    query sizes, the rows of each query contiguous."""

    X: np.ndarray
    y: np.ndarray
    weight: np.ndarray | None = None
    sizes: np.ndarray | None = None

    def dataset_args(self) -> tuple[np.ndarray, np.ndarray, np.ndarray | None, np.ndarray | None]:
        return self.X, self.y, self.weight, self.sizes


def in_query_order(rows: Rows, group: Any, name: str = "group") -> Rows:
    """`rows` with each query's rows contiguous: queries in the order of their first row."""
    if group is None:
        return rows
    sizes, order = _data.group_sizes(group, rows.X.shape[0], name)
    if order is None:
        return dataclasses.replace(rows, sizes=sizes)
    weight = None if rows.weight is None else rows.weight[order]
    return Rows(rows.X[order], rows.y[order], weight, sizes)


# -- checks of the input ------------------------------------------------------------------
class LibraryChecks:
    """`quorvel.train`'s checks, with the library's messages.

    `features` and `columns`, for validation rows, are the column count and the
    column names (None without names) of the training matrix.
    """

    def __init__(self, features: int | None = None, columns: Sequence[str] | None = None) -> None:
        self.features = features
        self.columns = columns

    def names(self, X: Any, name: str) -> None:
        check_column_names(X, self.columns, name)

    def matrix(self, X: Any, y: Any, name: str) -> tuple[np.ndarray, Any]:
        Xm = _data.as_matrix(X, name)
        if self.features is not None and Xm.shape[1] != self.features:
            raise ValueError(f"{name} has {Xm.shape[1]} features but X has {self.features}")
        return Xm, y

    def weights(self, weight: Any, Xm: np.ndarray, name: str) -> np.ndarray:
        return _data.as_vector(weight, name, Xm.shape[0])


class EstimatorChecks(LibraryChecks):
    """scikit-learn's checks, against the columns `fit_columns` gave the estimator.

    The training rows are checked with their labels; validation rows have
    their matrix checked by scikit-learn and the rest as `quorvel.train` does.
    """

    def __init__(self, estimator: Any, numeric_y: bool = True, validation: bool = False) -> None:
        super().__init__()
        self.estimator = estimator
        self.numeric_y = numeric_y
        self.validation = validation

    def names(self, X: Any, name: str) -> None:
        pass  # scikit-learn's validation compares them with feature_names_in_

    def matrix(self, X: Any, y: Any, name: str) -> tuple[np.ndarray, Any]:
        _data.reject_sparse(X, name)
        options = {"dtype": np.float32, "ensure_all_finite": "allow-nan", "reset": False}
        if self.validation:
            return super().matrix(validate_data(self.estimator, X, **options), y, name)
        return validate_data(self.estimator, X, y, y_numeric=self.numeric_y, order="C", **options)

    def weights(self, weight: Any, Xm: np.ndarray, name: str) -> np.ndarray:
        if self.validation:
            return super().weights(weight, Xm, name)
        return _check_sample_weight(weight, Xm, dtype=np.float32, ensure_non_negative=True)


def prepare(X: Any, y: Any, weight: Any = None, group: Any = None, *, checks: LibraryChecks,
            categories: dict[int, np.ndarray], labels: ClassLabels | None = None,
            names: Names = TRAINING) -> Rows:
    """Rows of one input: categories -> matrix -> labels -> weights -> query order."""
    checks.names(X, names.X)
    coded = _categories.encode(X, categories)
    _data.check_columns(coded, names.X)
    Xm, y = checks.matrix(coded, y, names.X)
    if labels is not None:
        y = labels.encode(y)
    rows = Rows(Xm, _data.as_vector(y, names.y, Xm.shape[0]))
    if weight is not None:
        rows.weight = checks.weights(weight, Xm, names.weight)
    return in_query_order(rows, group, names.group)


def per_pair(value: Any) -> list[Any] | None:
    """An eval_set companion (weights, groups) as one entry per (X, y) pair; a lone one is accepted."""
    if value is None:
        return None
    if isinstance(value, (list, tuple)) and len(value) and (value[0] is None or hasattr(value[0], "__len__")):
        return list(value)
    return [value]


def eval_pairs(eval_set: Sequence[tuple[Any, Any]] | tuple[Any, Any]) -> list[tuple[Any, Any]]:
    """`eval_set` as a list of (X, y) pairs; a lone pair is accepted too."""
    if isinstance(eval_set, tuple) and len(eval_set) == 2 and not isinstance(eval_set[0], tuple):
        return [eval_set]
    return list(eval_set)


def validation_inputs(eval_set: Any, eval_sample_weight: Any, eval_group: Any) -> list[tuple[Any, Any, Any, Any]]:
    """(X, y, weight, group) of each eval_set pair, in order; empty without pairs."""
    if eval_set is None or (isinstance(eval_set, (list, tuple)) and not eval_set):
        return []
    pairs = eval_pairs(eval_set)
    weights, groups = per_pair(eval_sample_weight), per_pair(eval_group)
    for name, values in (("eval_sample_weight", weights), ("eval_group", groups)):
        if values is not None and len(values) != len(pairs):
            raise ValueError(f"{name} has {len(values)} entries for the {len(pairs)} eval_set pairs")
    return [(X, y, None if weights is None else weights[i], None if groups is None else groups[i])
            for i, (X, y) in enumerate(pairs)]


def is_training_pair(pair: tuple[Any, Any, Any, Any], X: Any, y: Any, group: Any) -> bool:
    """Whether an eval_set pair is the training data itself (the same objects),
    which can be scored from the training scores. Ranking rows may be reordered
    by their queries, so a ranker's pairs always get rows of their own."""
    return pair[0] is X and pair[1] is y and group is None and pair[3] is None


def check_column_names(X: Any, expected: Sequence[str] | None, name: str = "X") -> None:
    """ValueError when X has column names and they are not `expected`, in order.

    Rows are read by position: a frame with its columns reordered would be
    predicted from the wrong features without a word.
    """
    found = _data.feature_names_of(X)
    if expected is None or found is None:
        return
    found = [str(n) for n in found]
    expected = list(expected)
    if found == expected:
        return
    if sorted(found) == sorted(expected):
        raise ValueError(f"{name} has the model's columns in another order: reorder them as at "
                         f"training, X[{expected!r}]")
    missing = [n for n in expected if n not in found]
    unknown = [n for n in found if n not in expected]
    raise ValueError(f"{name}'s column names differ from the ones at training: missing {missing}, "
                     f"not seen at training {unknown}")


def require_training_signal(lib: dict[str, str], callbacks: Sequence[Any], train: Rows | None,
                            has_validation: bool) -> None:
    """Refuse fits that would run without doing what they ask: all weights zero, or
    early stopping with no validation set to watch."""
    if train is not None and train.weight is not None and not np.any(train.weight > 0):
        raise ValueError("sample_weight is zero for every row: nothing to fit")
    if has_validation:
        return
    rounds = _quorvel.Config.from_dict(lib).early_stopping_rounds
    if rounds > 0 or any(isinstance(cb, EarlyStopping) for cb in callbacks):
        raise ValueError("early stopping needs a validation set: pass eval_set, or leave out "
                         "early_stopping_rounds and the EarlyStopping callback")


# -- class labels ---------------------------------------------------------------------
def label_facts(y: Any, weight: Any) -> tuple[np.ndarray, np.ndarray | None]:
    """The distinct labels of `y`, and of its rows of positive weight (None without weights).

    A Dask fit takes these per partition and merges them.
    """
    y = np.asarray(y.to_numpy() if hasattr(y, "to_numpy") else y)
    if y.ndim == 2 and y.shape[1] == 1:
        y = column_or_1d(y, warn=True)
    if y.dtype.kind in "fc":
        _assert_all_finite(y, input_name="y")
    check_classification_targets(y)
    weighted = None
    if weight is not None:
        w = np.asarray(weight, dtype=np.float64)
        if w.shape == y.shape:
            weighted = np.unique(y[w > 0])
    return np.unique(y), weighted


class ClassLabels:
    """The classes of a classifier and their codes 0..K-1, which the library trains on."""

    def __init__(self, distinct: np.ndarray, weighted: np.ndarray | None) -> None:
        classes = np.unique(distinct)
        present = classes if weighted is None else np.unique(weighted)
        if weighted is not None and present.size == 0:
            raise ValueError("sample_weight is zero for every row: nothing to fit")
        if present.size < 2:
            raise ValueError("y has only one class (with positive weight): a classifier needs "
                             f"at least two classes; got {present.tolist()}")
        self.classes = classes

    def objective(self, requested: str | None) -> tuple[str, dict[str, str]]:
        """The objective (the requested one, else binary or multiclass) and the class count key."""
        k = self.classes.size
        objective = requested if requested is not None else ("binary" if k == 2 else "multiclass")
        return objective, ({"num_class": str(k)} if k > 2 else {})

    def encode(self, labels: Any) -> np.ndarray:
        """Codes of `labels`; ValueError for a label that is not a class."""
        labels = np.asarray(labels)
        if labels.ndim == 2 and labels.shape[1] == 1:
            labels = labels[:, 0]
        k = self.classes.size
        codes = np.clip(np.searchsorted(self.classes, labels), 0, k - 1)
        unknown = self.classes[codes] != labels
        if np.any(unknown):
            raise ValueError(f"labels {np.unique(labels[unknown]).tolist()} are not among the "
                             f"classes of y {self.classes.tolist()}")
        return codes.astype(np.float32)


# -- fitted attributes ----------------------------------------------------------------
def fit_columns(estimator: Any, X: Any) -> Any:
    """A blank estimator with the class (the local one, for a Dask estimator) and the
    parameters of `estimator`, holding ``n_features_in_`` and ``feature_names_in_``
    of `X` as scikit-learn's own validation sets them at fit.

    The checks of the fit run against it; `estimator` itself keeps its previous
    state until `set_fitted` publishes the new one.
    """
    columns = getattr(estimator, "_local_class", type(estimator))(**estimator.get_params(deep=False))
    _check_feature_names(columns, X, reset=True)
    _check_n_features(columns, X, reset=True)
    return columns


# One estimator fitted in two threads at once ends with the state of one fit,
# never parts of both.
_publish = threading.Lock()


def set_fitted(estimator: Any, columns: Any, booster: Any, categorical: list[int],
               categories: dict[int, np.ndarray], labels: ClassLabels | None, seed: int) -> None:
    """Publishes the fitted attributes of a trained estimator, its columns from
    `fit_columns` and the seed it trained with, in one step."""
    names = getattr(columns, "feature_names_in_", None)
    booster.feature_names = None if names is None else [str(n) for n in names]
    # The booster codes frames as the estimator does, also once saved and loaded.
    booster.categories = categories
    state = {
        "n_features_in_": columns.n_features_in_,
        "booster_": booster,
        "categorical_features_": np.asarray(categorical, dtype=np.intp),
        "categories_": categories,
        "n_iter_": booster.num_iterations(),
        "best_iteration_": booster.best_iteration,
        "evals_result_": booster.evals_result,
        "token_features_": booster.token_feature_names(),
        "random_state_": seed,
    }
    if names is not None:
        state["feature_names_in_"] = names
    if labels is not None:
        state["classes_"] = labels.classes
    with _publish:
        if names is None:
            estimator.__dict__.pop("feature_names_in_", None)
        vars(estimator).update(state)
