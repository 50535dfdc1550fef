"""Python-typed parameters turned into the library's string dictionary."""

from __future__ import annotations

import numbers
from collections.abc import Mapping
from typing import Any

import numpy as np

# Every key the library reads, with the type its value must have. Aliases
# (second group) name the field of the key they stand for.
LIBRARY_KEYS: dict[str, type] = {
    "objective": str, "num_class": int, "num_iterations": int, "learning_rate": float,
    "tier": int, "num_tokens": int, "num_heads": int, "attention_mode": str, "d_attn": int,
    "eta_attn": float, "attn_mask": str, "token_num_leaves": int, "gate_num_leaves": int,
    "token_feature_fraction": float, "token_plan": str, "missing_token": str,
    "prev_score_token": bool, "inner_refit_steps": int, "min_data_in_leaf": int, "max_depth": int,
    "min_sum_hessian_in_leaf": float, "huber_alpha": float, "quantile_alpha": float,
    "lambda_l1": float, "lambda_v": float, "lambda_q": float, "lambda_k": float,
    "lambda_z": float, "lambda_ent": float, "lambda_div": float, "min_gain_to_split": float,
    "h_min": float, "eps_damping": float, "max_bin": int, "bagging_fraction": float,
    "bagging_freq": int, "feature_fraction": float, "early_stopping_rounds": int,
    "sigma_rank": float, "ndcg_truncation": int, "max_pairs_per_group": int,
    "num_threads": int, "seed": int, "force_deterministic": bool, "attn_warmup": int,
    "beta_ls": float, "max_backtrack": int, "attn_step_clip": float,
    "beta_uniform_mix": float, "max_cat_to_onehot": int, "min_data_per_group": int,
    "cat_smooth": float, "max_cat_threshold": int,
}
ALIASES: dict[str, str] = {
    "subsample": "bagging_fraction", "colsample_bytree": "feature_fraction",
    "reg_alpha": "lambda_l1", "reg_lambda": "lambda_v",
    "min_child_weight": "min_sum_hessian_in_leaf", "min_child_samples": "min_data_in_leaf",
    "alpha": "quantile_alpha", "n_estimators": "num_iterations", "lr": "learning_rate",
}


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
    """
    out: dict[str, str] = {}
    for key, value in params.items():
        if not isinstance(key, str):
            raise TypeError(f"parameter names must be str, got {key!r}")
        field = field_of(key)
        if field not in LIBRARY_KEYS:
            raise ValueError(f"unknown parameter {key!r}")
        check_value(key, value, LIBRARY_KEYS[field])
        out[key] = to_text(value)
    return out
