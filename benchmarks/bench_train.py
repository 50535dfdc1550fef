"""Training and prediction against scikit-learn's HistGradientBoosting and XGBoost.

    .venv/bin/python -m pip install -r requirements-bench.txt   # XGBoost, for this benchmark only
    .venv/bin/python benchmarks/bench_train.py [--rows 100000 1000000] [--iterations 50]
                                              [--tasks regression binary] [--tiers 0 1 2]

Everything runs single-threaded in one process on the same synthetic data
(50 features, some NaN; 80% train, 20% test), with 31 leaves, learning rate
0.1, 255 bins and the same number of iterations. Per model it prints fit
seconds (binning included), seconds per tree (per block for Quorvel), predict
rows per second, the peak resident memory added during the fit, and the test
metric (rmse or log loss), then ratios against each peer. For tier 2 a second
run with inner_refit_steps=1 (default 2) splits the fit: one refit pass costs
t(2) - t(1), so fitting attention (values, readout, self-attention, heads,
line search) takes 2 * (t(2) - t(1)) and growing trees with the rest of the
iteration (gradients, leaf assignment, forward pass) takes what remains.
"""

import os

os.environ["OMP_NUM_THREADS"] = "1"  # before numpy, scikit-learn and XGBoost start their pools

import argparse
import contextlib
import time

import numpy as np

import _quorvel as qv

NUM_FEATURES = 50


def make_data(rows, task, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((rows, NUM_FEATURES), dtype=np.float32)
    signal = 2.0 * X[:, 0] + X[:, 1] ** 2 - X[:, 2] * X[:, 3] + np.sin(3 * X[:, 4]) + 0.5 * X[:, 5:10].sum(axis=1)
    for c in range(0, NUM_FEATURES, 7):
        X[rng.random(rows) < 0.05, c] = np.nan
    noisy = signal + rng.standard_normal(rows)
    y = (noisy > np.median(noisy)).astype(np.float32) if task == "binary" else noisy.astype(np.float32)
    cut = int(rows * 0.8)
    return X[:cut], y[:cut], X[cut:], y[cut:]


def test_metric(task, pred, y):
    if task == "regression":
        return float(np.sqrt(np.mean((pred - y) ** 2)))
    p = np.clip(pred, 1e-15, 1 - 1e-15)
    return float(np.mean(-(y * np.log(p) + (1 - y) * np.log(1 - p))))


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


@contextlib.contextmanager
def peak_memory(out):
    """Peak resident memory added inside the block, in MiB (Linux)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak to the current resident size
    except OSError:
        pass
    base = rss_kib("VmRSS")
    yield
    out["peak_mib"] = max(0, rss_kib("VmHWM") - base) / 1024


@contextlib.contextmanager
def quiet_stderr():
    """Quorvel logs on the process's stderr; keep the table readable."""
    saved = os.dup(2)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 2)
        try:
            yield
        finally:
            os.dup2(saved, 2)
            os.close(saved)


def fit_quorvel(task, tier, iterations, X, y, extra=None):
    params = {"objective": task, "tier": str(tier), "num_iterations": str(iterations), "learning_rate": "0.1",
              "token_num_leaves": "31", "gate_num_leaves": "31", "max_bin": "255", "num_threads": "1"}
    params.update(extra or {})
    with quiet_stderr():
        booster = qv.Booster(qv.Dataset.build(X, y, params=params), params)
        booster.train()
    if task == "binary":
        return lambda Z: booster.predict_proba(Z)[:, 1]
    return booster.predict


def fit_sklearn(task, iterations, X, y):
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    cls = HistGradientBoostingClassifier if task == "binary" else HistGradientBoostingRegressor
    model = cls(max_iter=iterations, learning_rate=0.1, max_leaf_nodes=31, max_bins=255, early_stopping=False,
                min_samples_leaf=20)
    model.fit(X, y)
    return (lambda Z: model.predict_proba(Z)[:, 1]) if task == "binary" else model.predict


def fit_xgboost(task, iterations, X, y):
    import xgboost

    common = dict(n_estimators=iterations, learning_rate=0.1, tree_method="hist", grow_policy="lossguide",
                  max_leaves=31, max_depth=0, max_bin=255, n_jobs=1)
    if task == "binary":
        model = xgboost.XGBClassifier(objective="binary:logistic", **common)
        model.fit(X, y)
        return lambda Z: model.predict_proba(Z)[:, 1]
    model = xgboost.XGBRegressor(objective="reg:squarederror", **common)
    model.fit(X, y)
    return model.predict


def measure(name, fit, iterations, X_test, y_test, task):
    row = {"name": name}
    with peak_memory(row):
        start = time.perf_counter()
        predict = fit()
        row["fit_s"] = time.perf_counter() - start
    start = time.perf_counter()
    pred = predict(X_test)
    row["predict_rows_s"] = len(X_test) / max(time.perf_counter() - start, 1e-9)
    row["per_tree_s"] = row["fit_s"] / iterations
    row["metric"] = test_metric(task, np.asarray(pred, dtype=np.float64), y_test.astype(np.float64))
    return row


def available_peers(wanted):
    peers = {}
    if "sklearn" in wanted:
        peers["sklearn-HGB"] = fit_sklearn
    if "xgboost" in wanted:
        try:
            import xgboost  # noqa: F401

            peers["xgboost"] = fit_xgboost
        except ImportError:
            print("note: xgboost is not installed (pip install -r requirements-bench.txt); skipping that peer")
    return peers


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--iterations", type=int, default=50)
    parser.add_argument("--tasks", nargs="+", default=["regression", "binary"], choices=["regression", "binary"])
    parser.add_argument("--tiers", type=int, nargs="+", default=[0, 1, 2], choices=[0, 1, 2])
    parser.add_argument("--peers", nargs="+", default=["sklearn", "xgboost"], choices=["sklearn", "xgboost"])
    args = parser.parse_args()
    peers = available_peers(args.peers)
    n = args.iterations

    for rows in args.rows:
        for task in args.tasks:
            X, y, X_test, y_test = make_data(rows, task)
            print(f"\n== {task}, {rows:,} rows x {NUM_FEATURES} features, {n} iterations, 1 thread")
            results = []
            for tier in args.tiers:
                results.append(measure(f"quorvel tier {tier}", lambda: fit_quorvel(task, tier, n, X, y), n,
                                       X_test, y_test, task))
                if tier == 2:
                    one = measure("  tier 2, 1 refit", lambda: fit_quorvel(task, 2, n, X, y,
                                                                             {"inner_refit_steps": "1"}),
                                  n, X_test, y_test, task)
                    refit = 2 * max(0.0, results[-1]["fit_s"] - one["fit_s"])
                    results[-1]["split"] = (results[-1]["fit_s"] - refit, refit)
            for name, fit in peers.items():
                results.append(measure(name, lambda: fit(task, n, X, y), n, X_test, y_test, task))

            print(f"{'model':<20}{'fit s':>9}{'s/tree':>10}{'predict rows/s':>16}{'peak MiB':>10}{'metric':>10}")
            for r in results:
                print(f"{r['name']:<20}{r['fit_s']:>9.2f}{r['per_tree_s']:>10.4f}{r['predict_rows_s']:>16,.0f}"
                      f"{r['peak_mib']:>10.1f}{r['metric']:>10.4f}")
                if "split" in r:
                    grow, attend = r["split"]
                    print(f"{'':<20}split: growing trees and the rest {grow:.2f} s ({grow / r['fit_s']:.0%}), "
                          f"fitting attention {attend:.2f} s ({attend / r['fit_s']:.0%})")
            tier0 = next((r for r in results if r["name"] == "quorvel tier 0"), None)
            peer_rows = [r for r in results if r["name"] in peers]
            for r in results:
                if not r["name"].startswith("quorvel"):
                    continue
                ratios = [f"fit/tree x{r['per_tree_s'] / p['per_tree_s']:.2f} predict x"
                          f"{r['predict_rows_s'] / p['predict_rows_s']:.2f} vs {p['name']}" for p in peer_rows]
                if tier0 is not None and r is not tier0:
                    ratios.append(f"fit/tree x{r['per_tree_s'] / tier0['per_tree_s']:.2f} vs tier 0")
                if ratios:
                    print(f"{r['name']:<20}" + "; ".join(ratios))


if __name__ == "__main__":
    main()
