"""The parameters that list features: monotone constraints and feature groups.

The library reads them as text of column indices ("1,-1,0", "[[0,1],[2]]").
The package also takes Python values naming columns by index or by name: a
list per feature or a mapping for ``monotone_constraints``, a list of groups
for ``token_plan`` (alias ``interaction_constraints``). Names stay in the
text (as JSON) until a fit knows the columns and `resolve` turns them into
indices.
"""

from __future__ import annotations

import json
import numbers
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from . import _data

# The library keys whose values list features.
FIELDS = ("token_plan", "monotone_constraints")


def _plain(value: Any) -> Any:
    """`value` with NumPy scalars and arrays as Python ones, for JSON."""
    if isinstance(value, np.ndarray):
        return [_plain(v) for v in value.tolist()]
    if isinstance(value, Mapping):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"feature lists take column indices, names and -1/0/1, got {value!r}")
    if isinstance(value, numbers.Integral):
        return int(value)
    return value


def is_feature_list(value: Any) -> bool:
    """Whether `value` is a Python list value of these keys (rather than library text)."""
    return isinstance(value, (list, tuple, Mapping, np.ndarray))


def to_text(key: str, value: Any) -> str:
    """A list or mapping value as text; column names are resolved later by `resolve`."""
    if isinstance(value, Mapping):
        # A mapping's keys may be names or indices: JSON keeps the order of both.
        return json.dumps({"columns": [_plain(k) for k in value], "values": _plain(list(value.values()))})
    return json.dumps(_plain(value))


def _column(key: str, column: Any, names: Sequence[str] | None, n_features: int) -> int:
    index = _data.column_index(key, column, names, n_features, "needs X with column names (a DataFrame, "
                               "or feature_names)")
    if index is None:
        raise TypeError(f"{key}: columns are given by index or name, got {column!r}")
    return index


def _resolved(key: str, field: str, value: Any, names: Sequence[str] | None, n_features: int) -> str:
    if field == "monotone_constraints":
        if isinstance(value, dict):
            signs = [0] * n_features
            for column, sign in zip(value["columns"], value["values"]):
                signs[_column(key, column, names, n_features)] = sign
            value = signs
        # Entries other than -1, 0 and 1 are left for the library to name.
        return ",".join(str(v) for v in value)
    if not isinstance(value, list) or not all(isinstance(group, list) for group in value):
        raise TypeError(f"{key} takes a list of feature groups (lists of column indices or names), "
                        f"got {value!r}")
    groups = [[_column(key, c, names, n_features) for c in group] for group in value]
    return "[" + ",".join("[" + ",".join(map(str, g)) + "]" for g in groups) + "]"


def resolve(lib: dict[str, str], names: Sequence[str] | None, n_features: int) -> dict[str, str]:
    """`lib` with column names in these keys replaced by the indices of `names`
    (X's columns, or None without names) and the mapping form spelt out."""
    from ._params import field_of

    out = dict(lib)
    for key, text in lib.items():
        field = field_of(key)
        if field not in FIELDS or not text.lstrip().startswith(("[", "{")):
            continue
        try:
            value = json.loads(text)
        except ValueError:
            continue  # the library's own text; it reports what is wrong with it
        out[key] = _resolved(key, field, value, names, n_features)
    return out
