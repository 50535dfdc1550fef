"""Fit time at four data sizes with early stopping, beside XGBoost and scikit-learn's HGB.

    .venv/bin/python -m pip install -r requirements-bench.txt   # XGBoost, for this benchmark only
    .venv/bin/python benchmarks/bench_sizes.py [--sizes 10000x10 50000x10 200000x50 1000000x50]
                                               [--tasks regression binary] [--no-peers] [--tier2]
                                               [--predict] [--memory]

Regression and binary classification on synthetic data (some NaN) with a
validation set a quarter the size of the training set, early stopping after
20 rounds without improvement, at most 300 iterations, learning rate 0.1,
31 leaves, 255 bins, one thread for every library. Fit time includes
binning. Per model it prints wall and CPU seconds of the fit, the
iterations trained, the fit's CPU time per iteration, the prediction time on
the validation rows and the validation metric; then Quorvel's fit (CPU time)
and prediction time as ratios to the faster peer's, and where a Quorvel
iteration goes (Booster.time_split, in milliseconds per iteration). Tier 0
always runs; --tier2 adds the default tier. --predict adds prediction rows/s
of 30-block models at tiers 0-2 (bench_predict.py) and --memory the peak
resident memory of tier-0 and tier-2 fits on 1,000,000 x 50, each in a fresh
process (bench_memory.py). The machine's load average is
printed at the start and the end: wall times are only as good as it is low.
To time another build of the module, put its directory first with PYTHONPATH.
"""

import os

os.environ["OMP_NUM_THREADS"] = "1"  # before numpy, scikit-learn and XGBoost start their pools

import argparse
import subprocess
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

import _quorvel as qv
from bench_train import quiet_stderr

ITERATIONS = 300
PATIENCE = 20


def make_data(rows, features, task, seed=0):
    """Training rows and a validation set a quarter the size."""
    rng = np.random.default_rng(seed)
    total = rows + rows // 4
    X = rng.standard_normal((total, features), dtype=np.float32)
    signal = 2.0 * X[:, 0] + X[:, 1] ** 2 - X[:, 2] * X[:, 3] + np.sin(3 * X[:, 4])
    signal += 0.5 * X[:, 5:10].sum(axis=1)
    for c in range(0, features, 3):
        X[rng.random(total) < 0.05, c] = np.nan
    noisy = signal + rng.standard_normal(total)
    y = (noisy > np.median(noisy)).astype(np.float32) if task == "binary" else noisy.astype(np.float32)
    return X[:rows], y[:rows], X[rows:], y[rows:]


def metric(task, pred, y):
    y = y.astype(np.float64)
    if task == "regression":
        return float(np.sqrt(np.mean((pred - y) ** 2)))
    p = np.clip(pred, 1e-15, 1 - 1e-15)
    return float(np.mean(-(y * np.log(p) + (1 - y) * np.log(1 - p))))


def fit_quorvel(tier, task, X, y, Xv, yv):
    params = {"objective": task, "tier": str(tier), "num_iterations": str(ITERATIONS), "learning_rate": "0.1",
              "token_num_leaves": "31", "gate_num_leaves": "31", "max_bin": "255", "num_threads": "1",
              "early_stopping_rounds": str(PATIENCE)}
    with quiet_stderr():
        train = qv.Dataset.build(X, y, params=params)
        booster = qv.Booster(train, params)
        booster.add_valid(train.build_like(Xv, yv))
        booster.train()
    predict = (lambda Z: booster.predict_proba(Z)[:, 1]) if task == "binary" else booster.predict
    iterations = len(booster.eval_history()[0])
    # Builds from before the split have no time_split.
    split = booster.time_split() if hasattr(booster, "time_split") else None
    return predict, iterations, split


def fit_sklearn(task, X, y, Xv, yv):
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    cls = HistGradientBoostingClassifier if task == "binary" else HistGradientBoostingRegressor
    model = cls(max_iter=ITERATIONS, learning_rate=0.1, max_leaf_nodes=31, max_bins=255, min_samples_leaf=20,
                early_stopping=True, n_iter_no_change=PATIENCE, scoring="loss", tol=0.0)
    model.fit(X, y, X_val=Xv, y_val=yv)
    predict = (lambda Z: model.predict_proba(Z)[:, 1]) if task == "binary" else model.predict
    return predict, model.n_iter_, None


def fit_xgboost(task, X, y, Xv, yv):
    import xgboost

    common = dict(n_estimators=ITERATIONS, learning_rate=0.1, tree_method="hist", grow_policy="lossguide",
                  max_leaves=31, max_depth=0, max_bin=255, n_jobs=1, early_stopping_rounds=PATIENCE)
    if task == "binary":
        model = xgboost.XGBClassifier(objective="binary:logistic", **common)
    else:
        model = xgboost.XGBRegressor(objective="reg:squarederror", **common)
    model.fit(X, y, eval_set=[(Xv, yv)], verbose=False)
    predict = (lambda Z: model.predict_proba(Z)[:, 1]) if task == "binary" else model.predict
    return predict, model.get_booster().num_boosted_rounds(), None


def measure(name, fit, task, Xv, yv):
    start, cpu = time.perf_counter(), time.process_time()
    predict, iterations, split = fit()
    row = {"name": name, "fit_s": time.perf_counter() - start, "cpu_s": time.process_time() - cpu,
           "iterations": iterations, "split": split}
    start = time.perf_counter()
    pred = predict(Xv)
    row["predict_s"] = time.perf_counter() - start
    row["metric"] = metric(task, np.asarray(pred, dtype=np.float64), yv)
    return row


def print_split(row):
    split = row["split"]
    n = max(1, row["iterations"])
    parts = [f"{k} {1000 * v / n:.2f}" for k, v in split.items() if v > 0]
    print(f"{'':<18}ms per iteration: " + ", ".join(parts) + f" (total {1000 * sum(split.values()) / n:.2f})")


def parse_size(text):
    rows, features = text.lower().split("x")
    return int(rows), int(features)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", nargs="+", default=["10000x10", "50000x10", "200000x50", "1000000x50"],
                        help="ROWSxFEATURES of the training set")
    parser.add_argument("--tasks", nargs="+", default=["regression", "binary"], choices=["regression", "binary"])
    parser.add_argument("--no-peers", action="store_true", help="Quorvel only")
    parser.add_argument("--tier2", action="store_true", help="also fit at tier 2")
    parser.add_argument("--predict", action="store_true", help="also time prediction at tiers 0-2")
    parser.add_argument("--memory", action="store_true", help="also measure peak memory on 1,000,000 x 50")
    args = parser.parse_args()
    peers = {}
    if not args.no_peers:
        peers["sklearn-HGB"] = fit_sklearn
        try:
            import xgboost  # noqa: F401

            peers["xgboost"] = fit_xgboost
        except ImportError:
            print("note: xgboost is not installed (pip install -r requirements-bench.txt); skipping that peer")
    tiers = [0, 2] if args.tier2 else [0]
    print(f"module {qv.__file__}; load average {os.getloadavg()[0]:.2f} at the start")

    with threadpool_limits(limits=1):
        for size in args.sizes:
            rows, features = parse_size(size)
            for task in args.tasks:
                X, y, Xv, yv = make_data(rows, features, task)
                print(f"\n== {task}, {rows:,} x {features} (+{len(Xv):,} validation rows), 1 thread")
                results = []
                for tier in tiers:
                    results.append(measure(f"quorvel tier {tier}", lambda: fit_quorvel(tier, task, X, y, Xv, yv),
                                           task, Xv, yv))
                for name, fit in peers.items():
                    results.append(measure(name, lambda: fit(task, X, y, Xv, yv), task, Xv, yv))
                print(f"{'model':<18}{'fit s':>8}{'cpu s':>8}{'iters':>7}{'cpu ms/it':>11}{'predict ms':>12}"
                      f"{'metric':>9}")
                for r in results:
                    print(f"{r['name']:<18}{r['fit_s']:>8.2f}{r['cpu_s']:>8.2f}{r['iterations']:>7}"
                          f"{1000 * r['cpu_s'] / max(1, r['iterations']):>11.2f}{1000 * r['predict_s']:>12.1f}"
                          f"{r['metric']:>9.4f}")
                    if r["split"] is not None:
                        print_split(r)
                peer_rows = [r for r in results if r["name"] in peers]
                if peer_rows:
                    fastest = min(peer_rows, key=lambda r: r["cpu_s"])
                    fastest_predict = min(peer_rows, key=lambda r: r["predict_s"])
                    for r in results:
                        if r["name"].startswith("quorvel"):
                            print(f"{r['name']:<18}fit x{r['cpu_s'] / fastest['cpu_s']:.2f} of {fastest['name']} "
                                  f"(CPU time), predict x{r['predict_s'] / fastest_predict['predict_s']:.2f} "
                                  f"of {fastest_predict['name']}")
    # The other benchmarks run as they are, in processes of their own (memory
    # figures need a fresh process each).
    here = os.path.dirname(os.path.abspath(__file__))
    if args.predict:
        print("\n== prediction, 30-block models on 200,000 x 50, 1 thread", flush=True)
        subprocess.run([sys.executable, os.path.join(here, "bench_predict.py")], check=True)
    if args.memory:
        print("\n== peak memory, 1,000,000 x 50, 1 thread", flush=True)
        subprocess.run([sys.executable, os.path.join(here, "bench_memory.py"), "--rows", "1000000"], check=True)
    print(f"\nload average {os.getloadavg()[0]:.2f} at the end")


if __name__ == "__main__":
    main()
