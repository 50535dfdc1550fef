"""Categorical columns of the estimators: which columns they are, and how values become codes.

The library reads a categorical column as non-negative integer codes (NaN for
missing). Columns of a pandas frame with the ``category`` dtype (or pyarrow's
dictionary type), of a polars frame with the ``Categorical`` or ``Enum``
dtype, or holding strings (object, ``str``, ``string``, pyarrow strings), are
turned into codes by their categories: code i is the i-th category seen at fit
(a pandas category column's or a polars Enum's own category list, otherwise
the sorted distinct values). The categories are kept with the fitted estimator, so new frames
are coded the same way and a category unseen at fit becomes NaN (missing).
Numeric columns are taken as codes as they are.
"""

from __future__ import annotations

import warnings
from collections.abc import Iterable
from typing import Any

import numpy as np

from . import _data

DECLARATION_HINT = ("categorical_features must be 'auto', None, a list of column indices or names, "
             "or a boolean mask over the columns")


def _is_polars(X: Any) -> bool:
    return type(X).__module__.split(".")[0] == "polars" and hasattr(X, "get_column")


def _is_frame(X: Any) -> bool:
    return (hasattr(X, "iloc") and hasattr(X, "dtypes")) or _is_polars(X)


def _is_category_dtype(dtype: Any) -> bool:
    import pandas as pd

    if isinstance(dtype, pd.CategoricalDtype):
        return True
    # pyarrow's own categorical: a dictionary-encoded column.
    if isinstance(dtype, pd.ArrowDtype):
        import pyarrow as pa

        return bool(pa.types.is_dictionary(dtype.pyarrow_dtype))
    module = type(dtype).__module__.split(".")[0]
    return module == "polars" and type(dtype).__name__ in ("Categorical", "Enum")


def _dtype(X: Any, c: int) -> Any:
    return X.dtypes[c] if _is_polars(X) else X.dtypes.iloc[c]


def _column(X: Any, c: int) -> Any:
    """Column c of a pandas frame as a Series; of a polars frame as a pandas Index of its values."""
    if _is_polars(X):
        import pandas as pd

        return pd.Index(X.to_series(c).to_list(), dtype=object)
    return X.iloc[:, c]


def _own_categories(X: Any, c: int) -> np.ndarray | None:
    """The category list a column's dtype fixes, if it fixes one."""
    if _is_polars(X):
        dtype = _dtype(X, c)
        return dtype.categories.to_numpy() if type(dtype).__name__ == "Enum" else None
    import pandas as pd

    column = X.iloc[:, c]
    return column.cat.categories.to_numpy() if isinstance(column.dtype, pd.CategoricalDtype) else None


def _is_numeric_column(X: Any, c: int) -> bool:
    dtype = _dtype(X, c)
    if _is_polars(X):
        return bool(dtype.is_numeric()) or type(dtype).__name__ == "Boolean"
    import pandas as pd

    # pandas' own test: its string dtype is no NumPy dtype at all.
    return bool(pd.api.types.is_numeric_dtype(dtype))


def columns_of(declared: Any, X: Any) -> list[int]:
    """Sorted indices of the categorical columns of X that `declared` names.

    "auto" takes the categorical columns of a pandas or polars frame (none otherwise).
    """
    n_features = X.shape[1] if hasattr(X, "shape") and len(X.shape) == 2 else None
    if isinstance(declared, str):
        if declared != "auto":
            raise ValueError(f"{DECLARATION_HINT}; got {declared!r}")
        if not _is_frame(X):
            return []
        return [i for i, dtype in enumerate(X.dtypes) if _is_category_dtype(dtype)]
    if declared is None:
        return []
    if not isinstance(declared, Iterable):
        raise ValueError(f"{DECLARATION_HINT}; got {declared!r}")
    items = list(declared)
    if not items:
        return []
    if n_features is None:
        raise ValueError("categorical_features: X must be 2-D")
    if all(isinstance(v, (bool, np.bool_)) for v in items):
        if len(items) != n_features:
            raise ValueError(f"categorical_features as a boolean mask must have one entry per "
                             f"column: got {len(items)} for X with {n_features} columns")
        return [i for i, v in enumerate(items) if v]
    names = list(X.columns) if _is_frame(X) else None
    columns = set()
    for v in items:
        index = _data.column_index("categorical_features", v, names, n_features,
                                   "needs X to be a pandas frame; give column indices for other inputs")
        if index is None:
            raise ValueError(f"{DECLARATION_HINT}; got the entry {v!r}")
        columns.add(index)
    return sorted(columns)


def fit_categories(X: Any, columns: list[int]) -> dict[int, np.ndarray]:
    """The categories of each frame column that needs a mapping: categorical dtype or non-numeric."""
    if not _is_frame(X):
        return {}
    categories = {}
    for c in columns:
        own = _own_categories(X, c)
        if own is not None:
            categories[c] = own
        elif _is_category_dtype(_dtype(X, c)) or not _is_numeric_column(X, c):
            values = _column(X, c).dropna().unique()
            if hasattr(values, "compute"):  # a Dask frame's column
                values = values.compute()
            try:
                values = np.sort(values)
            except TypeError:
                pass  # values that do not sort keep their order of appearance
            categories[c] = np.asarray(values)
    return categories


def encode(X: Any, categories: dict[int, np.ndarray]) -> Any:
    """X with each mapped column replaced by its codes: NaN for missing and unseen values.

    Warns when most of a column's values are unseen, as when integer codes
    are given for a column fitted on its categories.
    """
    if not categories:
        return X
    import pandas as pd

    if _is_polars(X):
        import polars as pl

        names = X.columns
        return X.with_columns([pl.Series(names[c], _codes(_column(X, c), cats, names[c]))
                               for c, cats in categories.items() if c < len(names)])
    if _is_frame(X):
        out = X.copy(deep=False)
        for c, cats in categories.items():
            out.isetitem(c, _codes(pd.Index(X.iloc[:, c]), cats, X.columns[c]))
        return out
    arr = np.array(X, dtype=object)
    if arr.ndim != 2:
        return X  # the shape check that follows reports it
    for c, cats in categories.items():
        if c < arr.shape[1]:
            arr[:, c] = _codes(pd.Index(arr[:, c]), cats, c)
    return arr


def _codes(values: Any, categories: np.ndarray, column: Any) -> np.ndarray:
    import pandas as pd

    codes = pd.Index(categories).get_indexer(values).astype(np.float64)
    unseen = (codes < 0) & ~np.asarray(pd.isna(values), dtype=bool)
    present = len(values) - int(np.count_nonzero(pd.isna(values)))
    if 2 * int(np.count_nonzero(unseen)) > present:
        example = values[int(np.argmax(unseen))]
        example = example.item() if isinstance(example, np.generic) else example
        warnings.warn(f"categorical column {column!r}: {int(np.count_nonzero(unseen))} of {present} "
                      f"values are not among the {len(categories)} categories seen at fit (such as "
                      f"{example!r}) and are read as missing; give the column's categories, not "
                      "their codes", UserWarning, stacklevel=4)
    codes[codes < 0] = np.nan
    return codes


def _kind_of(values: np.ndarray) -> str | None:
    """'str', 'int' or 'float' when every category is of that kind, else None."""
    if values.dtype.kind in "iu":
        return "int"
    if values.dtype.kind == "f":
        return "float"
    if values.dtype.kind == "U":
        return "str"
    items = values.tolist()
    if all(isinstance(v, str) for v in items):
        return "str"
    if all(isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_)) for v in items):
        return "int"
    if all(isinstance(v, (float, np.floating)) for v in items):
        return "float"
    return None


def to_tables(categories: dict[int, np.ndarray], labels: list[Any]) -> list[tuple[int, str, list[Any]]]:
    """The categories as the model file keeps them: (column, kind, values) per column.

    `labels` name the columns in the message for categories of no single kind.
    """
    tables = []
    for c, values in sorted(categories.items()):
        values = np.asarray(values)
        kind = _kind_of(values)
        label = labels[c] if c < len(labels) else c
        if kind is None:
            found = sorted({type(v).__name__ for v in values.tolist()})
            raise ValueError(f"categorical column {label!r}: its categories are of the types "
                             f"{', '.join(found)}; a model file keeps strings, integers or reals: "
                             "cast the column to one of them before fitting (pickling keeps any)")
        items = values.tolist()
        if kind == "int" and any(not -2**63 <= v < 2**63 for v in items):
            raise ValueError(f"categorical column {label!r}: a category exceeds the 64-bit integers "
                             "a model file keeps")
        tables.append((c, kind, [float(v) if kind == "float" else v for v in items]))
    return tables


def from_tables(tables: list[tuple[int, str, list[Any]]]) -> dict[int, np.ndarray]:
    """The categories of the tables a model file kept: column -> its categories."""
    dtype = {"str": object, "int": np.int64, "float": np.float64}
    return {int(c): np.asarray(values, dtype=dtype[kind]) for c, kind, values in tables}
