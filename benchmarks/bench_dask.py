"""Training on a local Dask cluster against single-machine training.

    .venv/bin/python benchmarks/bench_dask.py [--rows 1000000] [--tiers 0 2]

Regression on synthetic data (50 features, some NaN), 31 leaves. For each
tier (0: 50 iterations, 2: 5 iterations) it prints the wall seconds of
single-machine single-thread training with the bins the cluster uses (fitted
on the same evenly spaced sample of rows, so both train the same model); the
ideal split (two processes started together, each training single-machine
on half the rows with no communication: the bound that two workers on this
machine can reach, since two busy cores of a virtual machine need not each
run at one busy core's speed); then of `quorvel.dask.train` on a
LocalCluster: 1 worker with the data in one partition (one rank), 1 worker
with two partitions (two ranks as threads of its process), 2 single-threaded
worker processes with two partitions (the same model as the run before it),
and 2 workers with 4 and 8 partitions (ranks as threads, two or four to a
core). Each run prints the collective bytes per iteration of the busiest rank
(sent plus received) and of the mean rank, and each rank's time split. Then
the ratios the targets are stated in: 1 worker over single machine, and 2
workers over the ideal split; and the traffic table for 2, 4 and 8 ranks.
The partitions are loaded into the workers before the clock starts; the Dask
times include the binning sample and the rendezvous, the single-machine time
its binning. --quantized trains on quantized gradients (integer
histograms, reduced in narrow integers).
"""

import argparse
import functools
import multiprocessing
import time

import numpy as np

import _quorvel
import quorvel
import quorvel._fit
import quorvel._logging
import quorvel._params
import quorvel.dask as qd

NUM_FEATURES = 50


def make_data(rows, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((rows, NUM_FEATURES), dtype=np.float32)
    y = 2.0 * X[:, 0] + X[:, 1] ** 2 - X[:, 2] * X[:, 3] + 0.5 * X[:, 5:10].sum(axis=1)
    for c in range(0, NUM_FEATURES, 7):
        X[rng.random(rows) < 0.05, c] = np.nan
    return X, (y + rng.standard_normal(rows)).astype(np.float32)


def _train_half(rows, part, parts, lib, barrier, results):
    """One process of the ideal split: part `part` of `parts`, timed from the barrier."""
    X, y = make_data(rows)
    sample = np.ascontiguousarray(X[qd._sample_positions(rows, qd.DEFAULT_SAMPLE_ROWS)])
    first, stop = part * rows // parts, (part + 1) * rows // parts
    X, y = np.ascontiguousarray(X[first:stop]), y[first:stop].copy()
    barrier.wait()
    start = time.perf_counter()
    with quorvel._logging.log_level(0):
        reference = _quorvel.Dataset.build_reference(sample, lib)
        _quorvel.Booster(reference.build_like(X, y, None, None), lib).train(None)
    results.put(time.perf_counter() - start)


def ideal_split(rows, lib, parts=2):
    """Seconds until `parts` processes, started together, have each trained
    single-machine on their share of the rows, with no communication: what
    `parts` workers on this machine could reach at best (their cores may not
    run side by side at full speed)."""
    context = multiprocessing.get_context("spawn")
    barrier, results = context.Barrier(parts), context.Queue()
    procs = [context.Process(target=_train_half, args=(rows, p, parts, lib, barrier, results))
             for p in range(parts)]
    for proc in procs:
        proc.start()
    seconds = [results.get() for _ in procs]
    for proc in procs:
        proc.join()
    return max(seconds)


def main():
    import dask.array as da
    import distributed

    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--tiers", type=int, nargs="+", default=[0, 2])
    parser.add_argument("--quantized", action="store_true", help="quantized_gradients on")
    args = parser.parse_args()
    X, y = make_data(args.rows)
    # Each partition prepared as a fit prepares its rows, with the library's checks.
    prepare = functools.partial(quorvel._fit.prepare, checks=quorvel._fit.LibraryChecks(), categories={})
    for tier in args.tiers:
        iterations = 50 if tier == 0 else 5
        params = {"objective": "regression", "tier": tier, "num_iterations": iterations,
                  "token_num_leaves": 31, "learning_rate": 0.1, "num_threads": 1}
        if args.quantized:
            params["quantized_gradients"] = True
        lib = quorvel._params.library_params(params)
        start = time.perf_counter()
        sample = np.ascontiguousarray(X[qd._sample_positions(args.rows, qd.DEFAULT_SAMPLE_ROWS)])
        with quorvel._logging.log_level(0):
            reference = _quorvel.Dataset.build_reference(sample, lib)
            native = _quorvel.Booster(reference.build_like(X, y, None, None), lib)
            native.train(None)
        local = bytes(native.model_to_bytes())
        single = time.perf_counter() - start
        print(f"tier {tier}, {args.rows} x {NUM_FEATURES}, {iterations} iterations: "
              f"single machine, 1 thread {single:.2f} s")
        ideal = ideal_split(args.rows, lib)
        print(f"  ideal split: each half alone in its own process, both at once, no communication: "
              f"{ideal:.2f} s ({single / ideal:.2f}x; the most 2 workers can gain on this machine)")
        seconds = {}
        models = {}
        traffic = {}
        # (workers, partitions): one rank alone, two ranks as threads of one
        # worker, two ranks in two worker processes, then 4 and 8 ranks on
        # those two workers.
        for workers, parts in ((1, 1), (1, 2), (2, 2), (2, 4), (2, 8)):
            sizes = [args.rows // parts] * (parts - 1)
            sizes.append(args.rows - sum(sizes))
            Xd = da.from_array(X, chunks=(tuple(sizes), (NUM_FEATURES,)))
            yd = da.from_array(y, chunks=(tuple(sizes),))
            with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                          dashboard_address=None, silence_logs=40) as cluster, \
                    distributed.Client(cluster) as client:
                # The data live in the cluster before the clock starts, as a
                # user's do: the time is binning, rendezvous and training.
                Xd, yd = client.persist([Xd, yd])
                distributed.wait([Xd, yd])
                start = time.perf_counter()
                booster, stats = qd._train(client, lib, Xd, yd, None,
                                           None, None, None, None, (prepare, prepare), [], 600.0,
                                           qd.DEFAULT_SAMPLE_ROWS, 0, sorted(client.scheduler_info()["workers"]))
                seconds[workers, parts] = time.perf_counter() - start
                models[workers, parts] = booster.model_to_bytes()
                per_rank = [s + r for s, r in zip(stats["bytes_sent_per_iteration"],
                                                  stats["bytes_received_per_iteration"])]
                traffic[workers, parts] = (max(per_rank), sum(per_rank) / len(per_rank))
                collective = [split["collective"] / split["train"] for split in stats["seconds"]]
                print(f"  dask, {workers} worker(s), {parts} partition(s): {seconds[workers, parts]:.2f} s "
                      f"({seconds[workers, parts] / single:.2f}x single machine); per iteration "
                      f"{max(per_rank) / 1e6:.3f} MB on the busiest rank, {sum(per_rank) / len(per_rank) / 1e6:.3f} "
                      f"MB on the mean; collective calls {max(collective):.0%} of the busiest rank's training")
                for rank, split in enumerate(stats["seconds"]):
                    busy = ", ".join(f"{k} {v:.2f}" for k, v in split.items() if v >= 0.01)
                    print(f"    rank {rank} seconds: {busy}")
        print(f"  same model from 1 and 2 workers: {models[1, 2] == models[2, 2]}; one partition equals "
              f"single machine: {models[1, 1] == local}")
        target = 1.2 if tier == 0 else 1.05
        print(f"  1 worker, 1 partition over single machine: {seconds[1, 1] / single:.2f}x (target 1.1x); "
              f"2 workers over the ideal split: {seconds[2, 2] / ideal:.2f}x (target {target}x; ideal split "
              f"{ideal:.2f} s, {single / ideal:.2f}x faster than single machine)")
        print("  ranks  MB/iteration busiest  MB/iteration mean  ratio to 2 ranks  seconds")
        for parts in (2, 4, 8):
            busiest, mean = traffic[2, parts]
            print(f"  {parts:5d}  {busiest / 1e6:21.3f}  {mean / 1e6:17.3f}  "
                  f"{busiest / traffic[2, 2][0]:16.2f}  {seconds[2, parts]:7.2f}")


if __name__ == "__main__":
    main()
