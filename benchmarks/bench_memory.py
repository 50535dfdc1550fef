"""Peak resident memory of tier-0 and tier-2 fits, each in a fresh process.

    .venv/bin/python benchmarks/bench_memory.py [--rows 1000000 200000] [--iterations 3]
                                                [--tiers 0 2] [--num-threads 1]
                                                [--cache-mb 256 0] [--repeats 1]

Regression on synthetic float32 data (50 features, some NaN), 31 leaves, 255
bins, default attention settings (8 tokens, 2 heads) without warm-up
iterations, so that every tier-2 iteration fits attention. Each case runs in its
own subprocess, which reports its peak resident set (ru_maxrss: data,
dataset, fit and everything else the process touched) and the CPU seconds of
its fit. Prints MiB per case and the ratio of every tier to tier 0. Tiers 1
and 2 run once per tier-2 cache budget (attn_cache_mb) given; with
--repeats, the cases of one row count run that many rounds, alternated, and
the least CPU time of each is printed (the machine's speed drifts).
"""

import argparse
import json
import os
import subprocess
import sys

NUM_FEATURES = 50


def run_case(rows, tier, iterations, num_threads, cache_mb):
    """Runs in the child: data, dataset and fit, then reports peak RSS and CPU time."""
    os.environ["OMP_NUM_THREADS"] = "1"
    import resource
    import time

    import numpy as np

    import _quorvel as qv

    rng = np.random.default_rng(0)
    X = rng.standard_normal((rows, NUM_FEATURES), dtype=np.float32)
    y = (2.0 * X[:, 0] + X[:, 1] ** 2 - X[:, 2] * X[:, 3] + rng.standard_normal(rows, dtype=np.float32)).astype(
        np.float32)
    for c in range(0, NUM_FEATURES, 7):
        X[rng.random(rows) < 0.05, c] = np.nan
    params = {"objective": "regression", "tier": str(tier), "num_iterations": str(iterations),
              "learning_rate": "0.1", "token_num_leaves": "31", "gate_num_leaves": "31", "max_bin": "255",
              "num_threads": str(num_threads), "verbosity": "-1", "attn_warmup": "0",
              "attn_cache_mb": str(cache_mb)}
    booster = qv.Booster(qv.Dataset.build(X, y, params=params), params)
    cpu = time.process_time()
    booster.train()
    cpu = time.process_time() - cpu
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB on Linux
    print(json.dumps({"peak_mib": peak_kib / 1024, "fit_cpu_s": cpu}))


def measure(rows, tier, iterations, num_threads, cache_mb):
    out = subprocess.run([sys.executable, __file__, "--child", str(rows), str(tier), str(iterations),
                          str(num_threads), str(cache_mb)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, nargs="+", default=[1_000_000, 200_000])
    parser.add_argument("--iterations", type=int, default=3)
    parser.add_argument("--tiers", type=int, nargs="+", default=[0, 2], choices=[0, 1, 2])
    parser.add_argument("--num-threads", type=int, default=1)
    parser.add_argument("--cache-mb", type=int, nargs="+", default=[256])
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--child", nargs=5, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run_case(*args.child)
        return

    print(f"regression, {NUM_FEATURES} features, {args.iterations} iterations, {args.num_threads} thread(s)")
    print(f"{'rows':>10}{'tier':>6}{'cache MiB':>11}{'peak MiB':>11}{'vs tier 0':>11}{'fit CPU s':>11}"
          f"{'CPU s/iter':>12}")
    for rows in args.rows:
        cases = [(tier, cache_mb) for tier in args.tiers for cache_mb in (args.cache_mb if tier else [0])]
        results = {case: [] for case in cases}
        for _ in range(args.repeats):
            for case in cases:
                results[case].append(measure(rows, case[0], args.iterations, args.num_threads, case[1]))
        base = None
        for (tier, cache_mb), runs in results.items():
            peak = max(r["peak_mib"] for r in runs)
            cpu = min(r["fit_cpu_s"] for r in runs)
            if tier == 0:
                base = peak
            ratio = f"{peak / base:.2f}x" if base else "-"
            budget = str(cache_mb) if tier else "-"
            print(f"{rows:>10,}{tier:>6}{budget:>11}{peak:>11.1f}{ratio:>11}{cpu:>11.2f}"
                  f"{cpu / args.iterations:>12.3f}", flush=True)


if __name__ == "__main__":
    main()
