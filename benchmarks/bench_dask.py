"""Training on a local Dask cluster against single-machine training.

    .venv/bin/python benchmarks/bench_dask.py [--rows 1000000] [--tiers 0 2]

Regression on synthetic data (50 features, some NaN), 31 leaves. For each
tier (0: 50 iterations, 2: 5 iterations) it prints the wall seconds of
single-machine single-thread training, then of `quorvel.dask.train` on a
LocalCluster of 1 and of 2 single-threaded worker processes with the data in
two partitions (so both runs train the same model), the speed-up of 2 workers
over 1, and the collective bytes per iteration (sent plus received by rank 0,
the star's hub). The Dask times include loading the partitions into the
workers, the binning sample and the rendezvous; the single-machine time
includes binning. Several ranks across partitions train tier 0 only, so a
tier-2 run uses one partition (one rank).
"""

import argparse
import time

import numpy as np

import quorvel
import quorvel.dask as qd

NUM_FEATURES = 50


def make_data(rows, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((rows, NUM_FEATURES), dtype=np.float32)
    y = 2.0 * X[:, 0] + X[:, 1] ** 2 - X[:, 2] * X[:, 3] + 0.5 * X[:, 5:10].sum(axis=1)
    for c in range(0, NUM_FEATURES, 7):
        X[rng.random(rows) < 0.05, c] = np.nan
    return X, (y + rng.standard_normal(rows)).astype(np.float32)


def main():
    import dask.array as da
    import distributed

    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--tiers", type=int, nargs="+", default=[0, 2])
    args = parser.parse_args()
    X, y = make_data(args.rows)
    for tier in args.tiers:
        iterations = 50 if tier == 0 else 5
        params = {"objective": "regression", "tier": tier, "num_iterations": iterations,
                  "token_num_leaves": 31, "learning_rate": 0.1, "num_threads": 1}
        start = time.perf_counter()
        local = quorvel.train(params, X, y, verbose=0)
        single = time.perf_counter() - start
        print(f"tier {tier}, {args.rows} x {NUM_FEATURES}, {iterations} iterations: "
              f"single machine, 1 thread {single:.2f} s")
        parts = 2 if tier == 0 else 1
        chunks = ((args.rows // parts,) * (parts - 1) + (args.rows - (parts - 1) * (args.rows // parts)),)
        Xd = da.from_array(X, chunks=chunks + ((NUM_FEATURES,),))
        yd = da.from_array(y, chunks=chunks)
        seconds = {}
        for workers in (1, 2):
            with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                          dashboard_address=None, silence_logs=40) as cluster, \
                    distributed.Client(cluster) as client:
                start = time.perf_counter()
                booster, stats = qd._train(client, quorvel._params.library_params(params), Xd, yd, None,
                                           None, None, None, None, None, [], 600.0,
                                           qd.DEFAULT_SAMPLE_ROWS, 0, sorted(client.scheduler_info()["workers"]))
                seconds[workers] = time.perf_counter() - start
                per_iter = (stats["bytes_sent"][0] + stats["bytes_received"][0]) / booster.num_iterations()
                same = booster.model_to_bytes() == local.model_to_bytes()
                print(f"  dask, {workers} worker(s), {stats['world_size']} rank(s): {seconds[workers]:.2f} s "
                      f"({seconds[workers] / single:.2f}x single machine), "
                      f"{per_iter / 1e6:.2f} MB per iteration through rank 0"
                      + ("; model equals single machine" if same else ""))
        print(f"  speed-up of 2 workers over 1: {seconds[1] / seconds[2]:.2f}x")


if __name__ == "__main__":
    main()
