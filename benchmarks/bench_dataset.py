"""Times Dataset.build on a tall and a wide float32 matrix and prints cells per second.

    .venv/bin/python benchmarks/bench_dataset.py [--repeat N] [--scale S]

The wide case (100,000 x 512) runs the correlation clustering of all 512
features; the tall one (1,000,000 x 50) is dominated by fitting and binning.
"""

import argparse
import time

import numpy as np

import _quorvel as qv


def make_matrix(rows, cols, rng):
    X = rng.standard_normal((rows, cols), dtype=np.float32)
    # Some columns with 5% missing values, one of them shifted and discretised.
    for c in range(0, cols, 5):
        X[rng.random(rows) < 0.05, c] = np.nan
    X[:, 1] = np.round(X[:, 1] * 3)
    return X, rng.standard_normal(rows).astype(np.float32)


def bench(name, rows, cols, repeat, rng):
    X, y = make_matrix(rows, cols, rng)
    cells = rows * cols

    def timed(call):
        # Wall time, and this process's CPU time, which a busy shared machine
        # inflates less.
        best_wall = best_cpu = float("inf")
        for _ in range(repeat):
            wall, cpu = time.perf_counter(), time.process_time()
            result = call()
            best_wall = min(best_wall, time.perf_counter() - wall)
            best_cpu = min(best_cpu, time.process_time() - cpu)
        return result, (f"{best_wall:7.3f} s wall ({cells / best_wall / 1e6:6.1f} M cells/s), "
                        f"{best_cpu:7.3f} s cpu ({cells / best_cpu / 1e6:6.1f} M cells/s)")

    ds, build = timed(lambda: qv.Dataset.build(X, y))
    assert (ds.num_data(), ds.num_features()) == (rows, cols)
    like, build_like = timed(lambda: ds.build_like(X, y))
    assert like.num_data() == rows
    print(f"{name}\n  build      {build}\n  build_like {build_like}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=1, help="builds per case; the best is shown")
    parser.add_argument("--scale", type=float, default=1.0, help="row-count multiplier for quick runs")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    for rows, cols in ((1_000_000, 50), (100_000, 512)):
        rows = max(2, int(rows * args.scale))
        bench(f"{rows} x {cols}", rows, cols, args.repeat, rng)


if __name__ == "__main__":
    main()
