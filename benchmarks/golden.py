"""Fingerprints of trained models, for checking that a speed change keeps every bit.

Run before and after a change and compare the printed lines:
    python benchmarks/golden.py > before.txt   ...   python benchmarks/golden.py | diff before.txt -
golden_fingerprints.txt beside this file holds the expected lines; --check
compares against it and fails on any difference (tests/python/test_golden.py
runs that with the vector paths on and off).
`--num-threads N` trains and predicts with N threads; the lines must not change.
"""
import argparse
import hashlib
import os
import sys
import tempfile

import numpy as np

import _quorvel as qv

CASES = [
    ("regression", {"tier": "0"}),
    ("regression", {"tier": "1"}),
    ("regression", {"tier": "2"}),
    ("regression", {"tier": "2", "attn_mask": "feature_local", "bagging_fraction": "0.7", "bagging_freq": "2"}),
    ("regression", {"tier": "2", "attention_mode": "score_tree", "feature_fraction": "0.8"}),
    ("huber", {"tier": "2"}),
    ("binary", {"tier": "2", "num_heads": "3", "d_attn": "3"}),
    ("multiclass", {"tier": "2", "num_class": "3"}),
    ("multiclass", {"tier": "0", "num_class": "3"}),
    ("lambdarank", {"tier": "2"}),
]


def data(objective, rng):
    n, m = 3000, 12
    X = rng.normal(size=(n, m)).astype(np.float32)
    X[rng.random(size=(n, m)) < 0.05] = np.nan
    X[:, 11] = rng.integers(0, 5, size=n)
    z = np.nan_to_num(X[:, 0]) * 2 + np.sin(np.nan_to_num(X[:, 1]) * 3) + np.nan_to_num(X[:, 2] * X[:, 3])
    if objective == "binary":
        y = (z + rng.normal(size=n) > 0).astype(np.float32)
    elif objective == "multiclass":
        y = np.digitize(z, [-1.0, 1.0]).astype(np.float32)
    elif objective == "lambdarank":
        y = np.clip(np.round(z + 2), 0, 4).astype(np.float32)
    else:
        y = (z + 0.3 * rng.normal(size=n)).astype(np.float32)
    return X, y


EXPECTED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden_fingerprints.txt")


def fingerprints(num_threads=None):
    """One line per case, as printed."""
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    for objective, extra in CASES:
        rng = np.random.default_rng(7)
        X, y = data(objective, rng)
        params = {"objective": objective, "num_iterations": "12", "learning_rate": "0.2",
                  "min_data_in_leaf": "10", "seed": "3", **extra}
        if num_threads is not None:
            params["num_threads"] = num_threads
        group = np.full(150, 20, dtype=np.int32) if objective == "lambdarank" else None
        train = qv.Dataset.build(X, y, None, group, params)
        booster = qv.Booster(train=train, params=params)
        booster.train()
        scores, contrib = booster.predict_contrib(X)
        digest = hashlib.sha256(np.ascontiguousarray(scores).tobytes() + contrib.tobytes()).hexdigest()[:16]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "model.qvgb")
            booster.save_model(path)
            with open(path, "rb") as f:
                file_digest = hashlib.sha256(f.read()).hexdigest()[:16]
        yield " ".join(map(str, (objective, sorted(extra.items()), booster.num_iterations(), digest, file_digest)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", action="store_true", help="compare with golden_fingerprints.txt")
    parser.add_argument("--num-threads", help="num_threads of every run (default: the library's)")
    args = parser.parse_args()
    check = args.check
    expected = open(EXPECTED).read().splitlines() if check else []
    lines = []
    for line in fingerprints(args.num_threads):
        print(line, flush=True)
        lines.append(line)
    if check and lines != expected:
        print(f"fingerprints differ from {EXPECTED}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
