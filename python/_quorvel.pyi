"""Quorvel: Attentive GBDT Python bindings"""

from collections.abc import Callable, Iterable, Mapping
from typing import Any

import numpy as np
import numpy.typing as npt

class Config:
    """Training parameters, as parsed from a parameter dictionary."""

    objective: str
    num_class: int
    num_iterations: int
    learning_rate: float
    tier: int
    num_tokens: int
    num_heads: int
    attention_mode: str
    d_attn: int
    eta_attn: float
    attn_mask: str
    token_num_leaves: int
    gate_num_leaves: int
    inner_refit_steps: int
    min_data_in_leaf: int
    lambda_v: float
    lambda_q: float
    lambda_k: float
    lambda_z: float
    lambda_ent: float
    lambda_div: float
    max_bin: int
    early_stopping_rounds: int
    num_threads: int
    seed: int
    max_cat_to_onehot: int
    min_data_per_group: int
    cat_smooth: float
    max_cat_threshold: int
    token_feature_fraction: float
    token_plan: str
    missing_token: str
    prev_score_token: bool
    max_depth: int
    min_sum_hessian_in_leaf: float
    huber_alpha: float
    quantile_alpha: float
    lambda_l1: float
    min_gain_to_split: float
    h_min: float
    eps_damping: float
    bagging_fraction: float
    bagging_freq: int
    feature_fraction: float
    sigma_rank: float
    ndcg_truncation: int
    max_pairs_per_group: int
    force_deterministic: bool
    attn_warmup: int
    beta_ls: float
    max_backtrack: int
    attn_step_clip: float
    beta_uniform_mix: float
    def __init__(self) -> None: ...
    @staticmethod
    def from_dict(params: Mapping[str, str]) -> Config: ...
    @staticmethod
    def parameters() -> list[dict[str, Any]]: ...

class Dataset:
    @staticmethod
    def build(
        X: npt.NDArray[np.generic],
        y: npt.NDArray[np.generic],
        weights: object = None,
        groups: object = None,
        params: Mapping[str, str] = {},
        *,
        categorical_features: Iterable[int] | None = None,
    ) -> Dataset: ...
    def build_like(
        self,
        X: npt.NDArray[np.generic],
        y: npt.NDArray[np.generic],
        weights: object = None,
        groups: object = None,
    ) -> Dataset: ...
    def num_data(self) -> int: ...
    def num_features(self) -> int: ...
    def token_plan(self) -> list[list[int]]: ...
    def categorical_features(self) -> list[int]: ...

class Booster:
    def __init__(self, train: Dataset, params: Mapping[str, str] = {}) -> None: ...
    def add_valid(self, arg0: Dataset, /) -> None: ...
    def train(
        self,
        callback: Callable[[int, str, float, float | None], object] | None = None,
        *,
        collective: _TcpCollective | None = None,
    ) -> None: ...
    def set_num_threads(self, arg0: int, /) -> None: ...
    def num_threads(self) -> int: ...
    def predict(self, arg0: object, /) -> npt.NDArray[np.float64]: ...
    def predict_proba(self, arg0: object, /) -> npt.NDArray[np.float64]: ...
    def predict_contrib(
        self, arg0: object, /
    ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float32]]: ...
    def num_tokens(self) -> int: ...
    def save_model(self, arg0: str, /) -> None: ...
    def load_model(self, arg0: str, /) -> None: ...
    def best_iteration(self) -> int: ...
    def num_iterations(self) -> int: ...
    def num_features(self) -> int: ...
    def num_outputs(self) -> int: ...
    def metric_name(self) -> str: ...
    def eval_history(self) -> tuple[list[float], list[float]]: ...
    def time_split(self) -> dict[str, float]: ...
    def model_to_bytes(self) -> bytes: ...
    @staticmethod
    def from_bytes(arg0: bytes, /) -> Booster: ...
    def truncated(self, arg0: int, /) -> Booster: ...
    @staticmethod
    def from_file(arg0: str, /) -> Booster: ...
    def feature_importance(self, importance_type: str = "split") -> npt.NDArray[np.float64]: ...
    @staticmethod
    def set_log_level(arg0: int, /) -> None: ...
    @staticmethod
    def log_level() -> int: ...

class _TcpCollective:
    @staticmethod
    def listen(host: str, world_size: int, secret: str, timeout: float) -> _TcpCollective: ...
    def accept_peers(self) -> None: ...
    @staticmethod
    def connect(
        host: str, port: int, rank: int, world_size: int, secret: str, timeout: float
    ) -> _TcpCollective: ...
    @property
    def port(self) -> int: ...
    @property
    def rank(self) -> int: ...
    @property
    def world_size(self) -> int: ...
    @property
    def bytes_sent(self) -> int: ...
    @property
    def bytes_received(self) -> int: ...
    @property
    def calls(self) -> int: ...
    @property
    def call_seconds(self) -> float: ...
    def close(self) -> None: ...
