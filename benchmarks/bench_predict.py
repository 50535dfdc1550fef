"""Prediction speed of Quorvel at tiers 0, 1 and 2 on one thread.

    .venv/bin/python benchmarks/bench_predict.py [--train-rows 200000] [--blocks 30]
                                                [--predict-rows 200000] [--tiers 0 1 2]
                                                [--task regression] [--repeat 3]
                                                [--model-dir /tmp/quorvel_bench_predict]

Per tier it trains a model of --blocks blocks on synthetic data (train-rows
x 50 features, some NaN; 8 tokens, 2 heads, 31 leaves, one thread), saves
it in --model-dir and reuses the file in later runs, so two builds can be
timed on the same model (run one build with PYTHONPATH pointing at its
module). It then predicts --predict-rows fresh rows --repeat times and
prints the best wall and CPU seconds, rows per second by each, and a digest
of the predictions (equal digests: equal bits). --kind picks predict,
predict_proba (binary task) or predict_contrib.
"""

import os

os.environ["OMP_NUM_THREADS"] = "1"

import argparse
import hashlib
import time

import numpy as np

import _quorvel as qv
import bench_train

NUM_FEATURES = bench_train.NUM_FEATURES


def make_data(rows, task, seed):
    """bench_train's synthetic rows, all of them."""
    X_train, y_train, X_test, y_test = bench_train.make_data(rows, task, seed)
    return np.concatenate([X_train, X_test]), np.concatenate([y_train, y_test])


def model_path(args, tier):
    name = f"{args.task}_tier{tier}_{args.train_rows}rows_{args.blocks}blocks.qvgb"
    return os.path.join(args.model_dir, name)


def one_thread_booster(path, task):
    """The model in `path` on a booster set to one thread (a loaded model keeps the booster's num_threads)."""
    X, y = make_data(200, task, seed=2)
    params = {"objective": task, "num_threads": "1", "tier": "0"}
    booster = qv.Booster(qv.Dataset.build(X, y, params=params), params)
    booster.load_model(path)
    return booster


def load_or_train(args, tier):
    path = model_path(args, tier)
    seconds = 0.0
    if not os.path.exists(path):
        X, y = make_data(args.train_rows, args.task, seed=0)
        params = {"objective": args.task, "tier": str(tier), "num_iterations": str(args.blocks),
                  "learning_rate": "0.1", "num_tokens": "8", "num_heads": "2", "token_num_leaves": "31",
                  "gate_num_leaves": "31", "num_threads": "1"}
        start = time.perf_counter()
        booster = qv.Booster(qv.Dataset.build(X, y, params=params), params)
        booster.train()
        seconds = time.perf_counter() - start
        os.makedirs(args.model_dir, exist_ok=True)
        booster.save_model(path)
    return one_thread_booster(path, args.task), seconds


def timed(fn):
    wall, cpu = time.perf_counter(), time.process_time()
    out = fn()
    return time.perf_counter() - wall, time.process_time() - cpu, out


def digest(out):
    parts = out if isinstance(out, tuple) else (out,)
    h = hashlib.sha256()
    for a in parts:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()[:12]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--train-rows", type=int, default=200_000)
    ap.add_argument("--blocks", type=int, default=30)
    ap.add_argument("--predict-rows", type=int, default=200_000)
    ap.add_argument("--tiers", type=int, nargs="+", default=[0, 1, 2])
    ap.add_argument("--task", choices=["regression", "binary"], default="regression")
    ap.add_argument("--kind", choices=["predict", "predict_proba", "predict_contrib"], default="predict")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--model-dir", default="/tmp/quorvel_bench_predict")
    args = ap.parse_args()
    if args.kind == "predict_proba" and args.task != "binary":
        ap.error("--kind predict_proba needs --task binary")

    qv.Booster.set_log_level(2)  # warnings only: no line per model load
    X, _ = make_data(args.predict_rows, args.task, seed=1)
    print(f"module {qv.__file__}")
    print(f"{args.task}, {args.blocks} blocks trained on {args.train_rows:,} x {NUM_FEATURES}, "
          f"{args.kind} of {args.predict_rows:,} rows, one thread, best of {args.repeat}")
    print(f"{'tier':>4}{'train s':>9}{'wall s':>9}{'cpu s':>9}{'rows/s wall':>14}{'rows/s cpu':>14}  digest")
    for tier in args.tiers:
        booster, train_s = load_or_train(args, tier)
        predict = getattr(booster, args.kind)
        runs = [timed(lambda: predict(X)) for _ in range(args.repeat)]
        wall = min(r[0] for r in runs)
        cpu = min(r[1] for r in runs)
        rows = args.predict_rows
        print(f"{tier:>4}{train_s:>9.1f}{wall:>9.3f}{cpu:>9.3f}{rows / wall:>14,.0f}{rows / cpu:>14,.0f}"
              f"  {digest(runs[-1][2])}")


if __name__ == "__main__":
    main()
