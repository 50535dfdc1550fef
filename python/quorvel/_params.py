"""Python-typed parameters turned into the library's string dictionary."""

from __future__ import annotations

import numbers
import textwrap
from collections.abc import Mapping
from typing import Any

import _quorvel
import numpy as np

from . import _feature_lists

# The library's own parameter table: every key, its type and its aliases.
PARAMETERS: list[dict[str, Any]] = _quorvel.Config.parameters()
_PYTHON_TYPES: dict[str, type] = {"int32": int, "uint64": int, "double": float, "bool": bool, "string": str}

# Every key the library reads, with the Python type its value must have.
LIBRARY_KEYS: dict[str, type] = {p["name"]: _PYTHON_TYPES[p["type"]] for p in PARAMETERS}
# Alias -> the key it stands for.
ALIASES: dict[str, str] = {alias: p["name"] for p in PARAMETERS for alias in p["aliases"]}
# Key -> its table row.
BY_KEY: dict[str, dict[str, Any]] = {p["name"]: p for p in PARAMETERS}


def field_of(key: str) -> str:
    """The library field a key sets."""
    return ALIASES.get(key, key)


def check_value(name: str, value: Any, kind: type) -> None:
    """Raise TypeError when `value` is not of the Python type the parameter takes."""
    if kind is bool:
        ok = isinstance(value, (bool, np.bool_))
    elif kind is int:
        ok = isinstance(value, numbers.Integral) and not isinstance(value, bool)
    elif kind is float:
        ok = isinstance(value, numbers.Real) and not isinstance(value, bool)
    else:
        ok = isinstance(value, str)
    if not ok:
        raise TypeError(
            f"parameter {name!r} must be {kind.__name__}, got {type(value).__name__} {value!r}")


def to_text(value: Any) -> str:
    """The string the library parses back to the same value (repr keeps every float bit)."""
    if isinstance(value, (bool, np.bool_)):
        return "true" if value else "false"
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        return repr(float(value))
    return str(value)


def library_params(params: Mapping[str, Any]) -> dict[str, str]:
    """Check keys and value types of a Python parameter dict and turn it into strings.

    Unknown keys raise ValueError (the library itself would ignore them silently).
    Feature lists (``monotone_constraints``, ``token_plan``) may be Python lists;
    their column names wait for `_feature_lists.resolve`.
    """
    out: dict[str, str] = {}
    for key, value in params.items():
        if not isinstance(key, str):
            raise TypeError(f"parameter names must be str, got {key!r}")
        field = field_of(key)
        if field not in LIBRARY_KEYS:
            raise ValueError(f"unknown parameter {key!r}")
        if field in _feature_lists.FIELDS and _feature_lists.is_feature_list(value):
            out[key] = _feature_lists.to_text(key, value)
            continue
        check_value(key, value, LIBRARY_KEYS[field])
        out[key] = to_text(value)
    return out


def numpydoc_entry(name: str, key: str, default: Any) -> str:
    """The numpydoc entry of an estimator keyword `name` that sets library key `key`,
    with the estimator's `default`."""
    row = BY_KEY[key]
    kind = _PYTHON_TYPES[row["type"]].__name__
    allowed = row["range"]
    if default is None:
        kind += " or None"
    if row["type"] == "string" and row["values"] is not None:
        kind = "{" + ", ".join(f'"{v}"' for v in row["values"]) + "}"
        allowed = None
    text = row["doc"]
    if name != key:
        text += f" Sets ``{key}``."
    if allowed:
        text += f" Allowed: {allowed}."
    shown = f'"{default}"' if isinstance(default, str) else repr(default)
    body = textwrap.fill(text, width=88, initial_indent=" " * 8, subsequent_indent=" " * 8)
    return f"    {name} : {kind}, default={shown}\n{body}\n"
