"""The tier-2 cache budget (attn_cache_mb) changes time and memory, never a model byte."""

import numpy as np

import _quorvel as q
from booster_cases import features, signal

ROWS = 5000


def model_bytes(cache_mb, num_threads=1):
    X = features(ROWS, f=8, seed=2, nan_share=0.02)
    y = (signal(X) + 0.3 * np.random.default_rng(3).normal(size=ROWS)).astype(np.float32)
    # The default shape (8 tokens, 2 heads): beta takes 512 bytes a row, the
    # self-attention gradients and curvatures 1 KiB.
    p = {"objective": "regression", "tier": "2", "num_iterations": "3", "attn_warmup": "0",
         "token_num_leaves": "15", "gate_num_leaves": "7", "lambda_div": "0.01",
         "num_threads": str(num_threads), "attn_cache_mb": str(cache_mb)}
    booster = q.Booster(q.Dataset.build(X, y, params=p), p)
    booster.train()
    return booster.model_to_bytes()


def test_every_budget_gives_the_same_model():
    # 0: nothing kept; 1: beta of the first 2,048 rows; 3: all beta and the
    # gradients of the first 572 rows (within the first sweep block of 4,096);
    # 256: everything.
    default = model_bytes(256)
    for cache_mb in (0, 1, 3):
        assert model_bytes(cache_mb) == default, cache_mb
    assert model_bytes(3, num_threads=2) == default
