"""Speed-up from threads: Quorvel with 1 and 2 threads beside XGBoost and scikit-learn HGB with 2.

    .venv/bin/python -m pip install -r requirements-bench.txt   # XGBoost, for this benchmark only
    .venv/bin/python benchmarks/bench_threads.py [--rows 1000000] [--threads 1 2] [--no-peers]

Regression on rows x 50 features (some NaN), 31 leaves, learning rate 0.1,
255 bins. Per thread count it times Dataset.build, tier-0 training (100
iterations), tier-2 training (10 iterations) and prediction of all rows by
each model, and prints seconds and the speed-up over the first thread count.
The peers train 100 trees on the same data with 2 threads (XGBoost nthread,
HGB through threadpoolctl) and predict the same rows. The model files of every
thread count must be byte-identical; the script checks it.
"""

import argparse
import hashlib
import os
import tempfile
import time

import numpy as np

import _quorvel as qv

NUM_FEATURES = 50


def make_data(rows, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((rows, NUM_FEATURES), dtype=np.float32)
    y = 2.0 * X[:, 0] + X[:, 1] ** 2 - X[:, 2] * X[:, 3] + np.sin(3 * X[:, 4]) + 0.5 * X[:, 5:10].sum(axis=1)
    for c in range(0, NUM_FEATURES, 7):
        X[rng.random(rows) < 0.05, c] = np.nan
    return X, (y + rng.standard_normal(rows)).astype(np.float32)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def model_digest(booster):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.qvgb")
        booster.save_model(path)
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()[:16]


def quorvel_run(X, y, threads, iters0, iters2):
    base = {"objective": "regression", "learning_rate": "0.1", "token_num_leaves": "31", "gate_num_leaves": "31",
            "min_data_in_leaf": "20", "max_bin": "255", "num_threads": str(threads)}
    times, digests = {}, []
    times["Dataset.build"], train = timed(lambda: qv.Dataset.build(X, y, params=base))
    for tier, iters in (("0", iters0), ("2", iters2)):
        params = {**base, "tier": tier, "num_iterations": str(iters)}
        booster = qv.Booster(train, params)
        times[f"tier {tier} train ({iters} it)"], _ = timed(booster.train)
        times[f"tier {tier} predict"], pred = timed(lambda: booster.predict(X))
        digests.append((model_digest(booster), hashlib.sha256(pred.tobytes()).hexdigest()[:16]))
    return times, digests


def peers(X, y, threads, iters):
    out = {}
    try:
        import xgboost as xgb

        model = xgb.XGBRegressor(n_estimators=iters, learning_rate=0.1, max_leaves=31, max_depth=0,
                                 grow_policy="lossguide", tree_method="hist", max_bin=255,
                                 min_child_weight=0.0, nthread=threads)
        out[f"XGBoost train ({iters} trees)"], _ = timed(lambda: model.fit(X, y))
        out["XGBoost predict"], _ = timed(lambda: model.predict(X))
    except ImportError:
        print("(XGBoost not installed: pip install -r requirements-bench.txt)")
    from sklearn.ensemble import HistGradientBoostingRegressor
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=threads, user_api="openmp"):
        model = HistGradientBoostingRegressor(max_iter=iters, learning_rate=0.1, max_leaf_nodes=31,
                                              min_samples_leaf=20, max_bins=255, early_stopping=False)
        out[f"HGB train ({iters} trees)"], _ = timed(lambda: model.fit(X, y))
        out["HGB predict"], _ = timed(lambda: model.predict(X))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--tier0-iterations", type=int, default=100)
    parser.add_argument("--tier2-iterations", type=int, default=10)
    parser.add_argument("--no-peers", action="store_true")
    args = parser.parse_args()

    X, y = make_data(args.rows)
    print(f"{args.rows} x {NUM_FEATURES}, regression; {os.cpu_count()} CPUs, "
          f"{len(os.sched_getaffinity(0))} usable")
    results, digests = {}, {}
    for threads in args.threads:
        results[threads], digests[threads] = quorvel_run(X, y, threads, args.tier0_iterations,
                                                         args.tier2_iterations)
    first = args.threads[0]
    same = all(d == digests[first] for d in digests.values())
    header = f"{'Quorvel':28s}" + "".join(f"{f'{t} thr (s)':>12s}{'speed-up':>10s}" for t in args.threads)
    print(header)
    for key in results[first]:
        row = f"{key:28s}"
        for t in args.threads:
            row += f"{results[t][key]:12.2f}{results[first][key] / results[t][key]:9.2f}x"
        print(row)
    print(f"model files and predictions identical across thread counts: {same}")
    if not args.no_peers:
        threads = max(args.threads)
        peer = peers(X, y, threads, args.tier0_iterations)
        ours = results[threads]
        print(f"\nPeers with {threads} threads")
        for key, seconds in peer.items():
            ref = ours[f"tier 0 train ({args.tier0_iterations} it)"] if "train" in key else ours["tier 0 predict"]
            print(f"{key:28s}{seconds:12.2f}   Quorvel tier 0 / peer: {ref / seconds:.2f}")
    if not same:
        raise SystemExit("thread counts gave different models")


if __name__ == "__main__":
    main()
