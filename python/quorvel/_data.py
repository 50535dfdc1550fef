"""Conversion of user inputs (arrays, lists, pandas and polars frames) to what `_quorvel` reads."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

SPARSE_HINT = (
    "sparse input is not supported: densify it first, e.g. X.toarray() for a SciPy matrix "
    "or df.sparse.to_dense() for a pandas frame with sparse columns")


def reject_sparse(X: Any, name: str = "X") -> None:
    """Raise TypeError for SciPy sparse matrices and arrays."""
    if hasattr(X, "tocsr") and hasattr(X, "nnz"):
        raise TypeError(f"{name}: {SPARSE_HINT}")


def feature_names_of(X: Any) -> np.ndarray | None:
    """Column names of a pandas or polars frame (all str), else None."""
    columns = getattr(X, "columns", None)
    if columns is None or isinstance(X, np.ndarray):
        return None
    names = [c for c in columns]
    if not names or not all(isinstance(c, str) for c in names):
        return None
    return np.asarray(names, dtype=object)


def column_index(what: str, column: Any, names: Sequence[Any] | None, n_features: int,
                 without_names: str) -> int | None:
    """The index in X of `column`, a name among `names` or an index; None for an entry
    that is neither. `without_names` ends the message for a name when X has none."""
    if isinstance(column, str):
        if names is None:
            raise ValueError(f"{what}: column name {column!r} {without_names}")
        if column not in names:
            raise ValueError(f"{what}: X has no column named {column!r}")
        return list(names).index(column)
    if isinstance(column, (int, np.integer)) and not isinstance(column, (bool, np.bool_)):
        if not 0 <= column < n_features:
            raise ValueError(f"{what}: column {int(column)} is out of range for X with {n_features} columns")
        return int(column)
    return None


def column_labels(X: Any, count: int) -> list[Any]:
    """What messages call the columns of X: a frame's names (or a list of them), else
    the column indices."""
    columns = X if isinstance(X, list) else getattr(X, "columns", None)
    if columns is None or isinstance(X, np.ndarray) or len(columns) != count:
        return list(range(count))
    return list(columns)


def _is_time(dtype: Any) -> bool:
    """numpy and pandas datetime64/timedelta64, polars Datetime, Duration, Date and Time."""
    return getattr(dtype, "kind", None) in ("m", "M") or str(dtype).split("(")[0] in (
        "Datetime", "Duration", "Date", "Time")


def reject_times(X: Any, name: str = "X") -> None:
    """Raise TypeError naming the first datetime or timedelta column of X.

    Cast as they are, times become nanoseconds in float32, which keeps about
    seven digits: timestamps seconds apart fall into one value.
    """
    hint = "convert times to numbers first, e.g. seconds since a reference time"
    dtypes = getattr(X, "dtypes", None)
    if dtypes is None or isinstance(X, np.ndarray):
        dtype = getattr(X, "dtype", None)
        if _is_time(dtype):
            raise TypeError(f"{name} holds {dtype} values: {hint}")
        return
    dtypes = list(dtypes)
    for label, dtype in zip(column_labels(X, len(dtypes)), dtypes):
        if _is_time(dtype):
            raise TypeError(f"{name} column {label!r} holds {dtype} values: {hint}")


def _numbers(arr: np.ndarray, X: Any, name: str) -> np.ndarray:
    """`arr` as float64, or an error naming the first column that holds no numbers."""
    try:
        return arr.astype(np.float64)
    except (TypeError, ValueError) as exc:
        if arr.ndim == 2:
            for label, column in zip(column_labels(X, arr.shape[1]), arr.T):
                try:
                    column.astype(np.float64)
                except (TypeError, ValueError) as column_exc:
                    # The type NumPy raised: TypeError for objects, ValueError for strings.
                    raise type(column_exc)(
                        f"{name} column {label!r} does not hold numbers ({column_exc}); a column of "
                        f"strings or categories must be listed in categorical_features") from None
        raise ValueError(f"{name} must hold numbers; got dtype {arr.dtype}: {exc}") from None


def check_columns(X: Any, name: str = "X") -> None:
    """Name the first column of X that holds times or no numbers, before any cast
    reports only a value ("could not convert string to float: 'z'")."""
    reject_sparse(X, name)
    reject_times(X, name)
    if isinstance(X, np.ndarray):
        if X.dtype == object:
            _numbers(X, X, name)
        return
    dtypes = getattr(X, "dtypes", None)
    if dtypes is None:
        return
    dtypes = list(dtypes)
    for c, (label, dtype) in enumerate(zip(column_labels(X, len(dtypes)), dtypes)):
        if getattr(dtype, "kind", None) in ("O", "U", "S") or str(dtype).split("(")[0] in (
                "string", "str", "String", "Utf8", "Categorical", "Enum", "category", "Object"):
            column = X[label] if not hasattr(X, "iloc") else X.iloc[:, c]
            values = column.to_numpy()
            if values.ndim == 1:
                _numbers(values[:, None], [label], name)


def _frame_values(X: Any) -> np.ndarray:
    """The values of a frame; pandas' nullable columns give NaN for pd.NA."""
    dtypes = getattr(X, "dtypes", None)
    if dtypes is not None and not callable(dtypes) and hasattr(X, "iloc"):
        import pandas as pd

        nullable = [isinstance(d, pd.api.extensions.ExtensionDtype)
                    and not isinstance(d, pd.CategoricalDtype) for d in dtypes]
        if any(nullable):
            # Only the nullable columns go through float64, which holds each of
            # their values exactly as the float32 cast that follows reads them.
            values = X.to_numpy(dtype=object)
            for c, is_nullable in enumerate(nullable):
                if is_nullable:
                    try:
                        values[:, c] = X.iloc[:, c].to_numpy(dtype=np.float64, na_value=np.nan)
                    except (TypeError, ValueError):
                        pass  # not numbers: the caller names the column
            return values
    return X.to_numpy()


def as_matrix(X: Any, name: str = "X") -> np.ndarray:
    """A float32 C-contiguous 2-D array of X; never a view that writes back into X."""
    reject_sparse(X, name)
    reject_times(X, name)
    frame = X
    if hasattr(X, "to_numpy") and not isinstance(X, np.ndarray):
        X = _frame_values(X)
    arr = np.asarray(X)
    if arr.dtype == object or not (np.issubdtype(arr.dtype, np.number) or arr.dtype == bool):
        arr = _numbers(arr, frame, name)
    if np.iscomplexobj(arr):
        raise ValueError(f"{name}: complex data are not supported")
    if arr.ndim != 2:
        raise ValueError(f"{name} must be 2-D (rows x features); got shape {arr.shape}")
    if arr.shape[0] < 1 or arr.shape[1] < 1:
        raise ValueError(f"{name} must have at least one row and one column; got shape {arr.shape}")
    return np.ascontiguousarray(arr, dtype=np.float32)


def as_vector(v: Any, name: str, rows: int, dtype: Any = np.float32) -> np.ndarray:
    """A 1-D array of `rows` finite values."""
    reject_sparse(v, name)
    arr = np.asarray(v)
    if arr.ndim == 2 and arr.shape[1] == 1:
        arr = arr[:, 0]
    if arr.ndim != 1:
        raise ValueError(f"{name} must be 1-D; got shape {arr.shape}")
    if arr.shape[0] != rows:
        raise ValueError(f"{name} has {arr.shape[0]} entries but X has {rows} rows")
    try:
        arr = np.ascontiguousarray(arr, dtype=dtype)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{name} must hold numbers: {exc}") from None
    if not np.all(np.isfinite(arr)):
        raise ValueError(f"{name} contains NaN or infinity")
    return arr


def group_sizes(group: Any, rows: int, name: str = "group") -> tuple[np.ndarray, np.ndarray | None]:
    """Query sizes, plus the row order that makes each query contiguous.

    `group` is either query sizes (summing to `rows`) or, when it has one entry
    per row, a query id per row. The order is None when rows are already contiguous.
    """
    arr = np.asarray(group)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be 1-D (query sizes or one query id per row)")
    if arr.shape[0] == rows:
        import pandas as pd

        # np.unique would make each NaN a query of its own.
        if np.any(pd.isna(arr)):
            raise ValueError(f"{name} holds missing query ids (NaN or None): give every row a query")
        _, first, codes = np.unique(arr, return_index=True, return_inverse=True)
        # Queries keep the order of their first row; rows keep theirs within a query.
        rank = np.argsort(np.argsort(first))[codes]
        order = np.argsort(rank, kind="stable")
        sizes = np.bincount(rank).astype(np.int32)
        if np.array_equal(order, np.arange(rows)):
            return sizes, None
        return sizes, order
    if not np.issubdtype(arr.dtype, np.integer):
        raise ValueError(f"{name} as query sizes must hold integers")
    if np.any(arr <= 0) or int(arr.sum()) != rows:
        raise ValueError(
            f"{name} must be positive query sizes summing to the {rows} rows of X, "
            f"or one query id per row; got {arr.shape[0]} entries summing to {int(arr.sum())}")
    return arr.astype(np.int32), None
