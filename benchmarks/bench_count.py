"""Count targets: Quorvel's "poisson" objective against XGBoost's count:poisson.

The RAND Health Insurance Experiment table that statsmodels ships (20,190
rows, outpatient visits `mdvis` as the count) with a fixed 60/20/20 split;
both libraries grow 31-leaf trees at learning rate 0.05 on one thread and stop
early on the validation part. Prints the test Poisson deviance and fit time.

    pip install -r requirements-bench.txt statsmodels
    python benchmarks/bench_count.py [--tiers 0 2]
"""
import argparse
import time

import numpy as np
import statsmodels.datasets.randhie as randhie
import xgboost as xgb

from quorvel import QuorvelRegressor


def poisson_deviance(y, mu):
    y = np.asarray(y, dtype=np.float64)
    term = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0)
    return float(2.0 * np.mean(term - (y - mu)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tiers", type=int, nargs="+", default=[0])
    args = parser.parse_args()

    data = randhie.load_pandas().data
    y = data["mdvis"].to_numpy(dtype=np.float64)
    X = data.drop(columns=["mdvis"]).to_numpy(dtype=np.float64)
    order = np.random.default_rng(0).permutation(len(y))
    a, b = int(0.6 * len(y)), int(0.8 * len(y))
    tr, va, te = order[:a], order[a:b], order[b:]

    rows = []
    t = time.perf_counter()
    model = xgb.XGBRegressor(objective="count:poisson", n_estimators=2000, learning_rate=0.05,
                             max_leaves=31, grow_policy="lossguide", tree_method="hist",
                             min_child_weight=1e-3, n_jobs=1, early_stopping_rounds=50)
    model.fit(X[tr], y[tr], eval_set=[(X[va], y[va])], verbose=False)
    rows.append(("xgboost count:poisson", poisson_deviance(y[te], model.predict(X[te])),
                 time.perf_counter() - t))
    for tier in args.tiers:
        t = time.perf_counter()
        model = QuorvelRegressor(objective="poisson", tier=tier, n_estimators=2000, learning_rate=0.05,
                                 num_leaves=31, early_stopping_rounds=50, n_jobs=1, verbose=0)
        model.fit(X[tr], y[tr], eval_set=[(X[va], y[va])])
        rows.append((f"quorvel poisson tier {tier}", poisson_deviance(y[te], model.predict(X[te])),
                     time.perf_counter() - t))

    print(f"{'model':28s} {'test deviance':>14s} {'fit s':>8s}")
    for name, deviance, seconds in rows:
        print(f"{name:28s} {deviance:14.5f} {seconds:8.2f}")
    base = rows[0][1]
    for name, deviance, _ in rows[1:]:
        print(f"{name}: {deviance / base:.4f}x XGBoost's deviance")


if __name__ == "__main__":
    main()
