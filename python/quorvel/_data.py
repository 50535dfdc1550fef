"""Conversion of user inputs (arrays, lists, pandas and polars frames) to what `_quorvel` reads."""

from __future__ import annotations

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


def as_matrix(X: Any, name: str = "X") -> np.ndarray:
    """A float32 C-contiguous 2-D array of X; never a view that writes back into X."""
    reject_sparse(X, name)
    if hasattr(X, "to_numpy") and not isinstance(X, np.ndarray):
        X = X.to_numpy()
    arr = np.asarray(X)
    if arr.dtype == object or not (np.issubdtype(arr.dtype, np.number) or arr.dtype == bool):
        try:
            arr = arr.astype(np.float64)
        except (TypeError, ValueError) as exc:
            raise ValueError(f"{name} must hold numbers; got dtype {arr.dtype}: {exc}") from None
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
