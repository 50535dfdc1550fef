"""Trees on quantized gradients against the exact ones: time per iteration and test metric.

    .venv/bin/python benchmarks/bench_quantized.py [--rows 200000] [--iterations 30]
                                                  [--tiers 0 2] [--tasks regression binary]
                                                  [--levels 16] [--repeats 2]

One thread, the synthetic data of bench_train.py (50 features, some NaN;
80% train, 20% test), 31 leaves, learning rate 0.1, a fixed number of
iterations. Exact and quantized fits (one per entry of --levels) alternate,
--repeats times each, so the machine's drift falls on both alike; the best
time of each is printed as milliseconds per iteration (training only, the
dataset is built first) with the test metric (rmse or log loss) and its
change against the exact fit.
"""

import os

os.environ["OMP_NUM_THREADS"] = "1"

import argparse
import time

import numpy as np

import _quorvel as qv
from bench_train import make_data, quiet_stderr, test_metric


def fit(tier, task, levels, iterations, X, y, Xt, yt):
    params = {"objective": task, "tier": str(tier), "num_iterations": str(iterations), "learning_rate": "0.1",
              "token_num_leaves": "31", "gate_num_leaves": "31", "num_threads": "1"}
    if levels:
        params.update(quantized_gradients="true", quantized_levels=str(levels))
    with quiet_stderr():
        train = qv.Dataset.build(X, y, params=params)
        booster = qv.Booster(train, params)
        start = time.perf_counter()
        booster.train()
        seconds = time.perf_counter() - start
    pred = booster.predict_proba(Xt)[:, 1] if task == "binary" else booster.predict(Xt)
    return seconds / iterations, test_metric(task, np.asarray(pred, dtype=np.float64), yt)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=200000)
    parser.add_argument("--iterations", type=int, default=30)
    parser.add_argument("--tiers", type=int, nargs="+", default=[0, 2])
    parser.add_argument("--tasks", nargs="+", default=["regression", "binary"], choices=["regression", "binary"])
    parser.add_argument("--levels", type=int, nargs="+", default=[16])
    parser.add_argument("--repeats", type=int, default=2)
    args = parser.parse_args()
    for task in args.tasks:
        X, y, Xt, yt = make_data(args.rows, task)
        for tier in args.tiers:
            runs = [0] + args.levels  # 0: exact
            best = {levels: (float("inf"), None) for levels in runs}
            for _ in range(args.repeats):
                for levels in runs:
                    seconds, metric = fit(tier, task, levels, args.iterations, X, y, Xt, yt)
                    best[levels] = (min(best[levels][0], seconds), metric)
            exact_s, exact_metric = best[0]
            print(f"{task} tier {tier}, {args.rows} rows x {X.shape[1]}, {args.iterations} iterations")
            for levels in runs:
                seconds, metric = best[levels]
                name = "exact" if levels == 0 else f"quantized {levels}"
                print(f"  {name:<14} {1000 * seconds:8.2f} ms/iter ({seconds / exact_s:.2f}x)  "
                      f"metric {metric:.5f} ({100 * (metric / exact_metric - 1):+.2f}%)")


if __name__ == "__main__":
    main()
