"""Per-feature contributions: Quorvel at tier 0 against XGBoost's pred_contribs and
pred_interactions, and the cost at tiers 1 and 2.

    .venv/bin/python benchmarks/bench_contrib.py [--train-rows 20000] [--blocks 50] [--leaves 31]
                                                [--rows 5000] [--interaction-rows 500]
                                                [--tier-rows 200] [--tiers 0 1 2]
                                                [--threads 1] [--repeat 3] [--capi]

Trains on bench_train's synthetic regression data (50 features, some NaN)
a tier-0 Quorvel model and an XGBoost model of the same size (--blocks
trees of at most --leaves leaves, grown leaf-wise on 255 bins), then times
Quorvel's predict_contrib(X, kind="feature") and XGBoost's
predict(pred_contribs=True) on --rows fresh rows, interleaved, --repeat
times each, and prints the best wall seconds and their ratio. Both outputs
are checked to sum to their model's raw scores. The same for the pairwise
interaction values (kind="interaction" against pred_interactions=True) on
--interaction-rows rows (0: not timed). For --tiers above 0 it
trains Quorvel models with the default attention shape (8 tokens, 2 heads)
and times --tier-rows rows. With --capi it also times the tier-0 model's
per-feature contributions through libquorvel (QV_PREDICT_FEATURE_CONTRIB,
from a file saved with covers) beside quorvel.Booster.predict_contributions
on the same --rows rows, interleaved, on one thread (bit identity is the C
test program's to check). Needs xgboost (requirements-bench.txt).
"""

import os

os.environ["OMP_NUM_THREADS"] = "1"

import argparse
import time

import numpy as np

import _quorvel as qv
import bench_train


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def quorvel_booster(X, y, tier, args):
    params = {"objective": "regression", "tier": str(tier), "num_iterations": str(args.blocks),
              "learning_rate": "0.1", "token_num_leaves": str(args.leaves), "gate_num_leaves": "31",
              "num_threads": str(args.threads)}
    booster = qv.Booster(qv.Dataset.build(X, y, params=params), params)
    booster.train()
    return booster


def capi_beside_python(native, rows, args):
    import subprocess
    import tempfile
    from pathlib import Path

    import bench_deploy
    import quorvel

    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        native.save_model(str(workdir / "model.qvgb"), covers=True)
        booster = quorvel.Booster(workdir / "model.qvgb").set_num_threads(1)  # as capi_latency
        x = rows.astype(np.float64)
        x.tofile(workdir / "rows.f64")
        timer = bench_deploy.build_timer(workdir)
        c_s = py_s = float("inf")
        for _ in range(args.repeat):
            out = subprocess.run([timer, workdir / "model.qvgb", workdir / "rows.f64", str(x.shape[1]), "contrib",
                                  "1"], capture_output=True, text=True, check=True).stdout
            c_s = min(c_s, float(out))
            py, _ = best_of(lambda: booster.predict_contributions(x, kind="feature"), 1)
            py_s = min(py_s, py)
        print(f"tier 0 feature contributions, {len(x):,} rows: C API {c_s:.3f} s, Python {py_s:.3f} s: "
              f"C/Python {c_s / py_s:.3f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--train-rows", type=int, default=20_000)
    ap.add_argument("--blocks", type=int, default=50)
    ap.add_argument("--leaves", type=int, default=31)
    ap.add_argument("--rows", type=int, default=5_000)
    ap.add_argument("--interaction-rows", type=int, default=500)
    ap.add_argument("--tier-rows", type=int, default=200)
    ap.add_argument("--tiers", type=int, nargs="+", default=[0, 1, 2])
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--capi", action="store_true")
    args = ap.parse_args()

    import xgboost as xgb

    qv.Booster.set_log_level(2)
    parts = bench_train.make_data(args.train_rows + args.rows, "regression", 0)
    X_all, y_all = np.concatenate([parts[0], parts[2]]), np.concatenate([parts[1], parts[3]])
    X, y, rows = X_all[: args.train_rows], y_all[: args.train_rows], X_all[args.train_rows:]
    print(f"module {qv.__file__}; xgboost {xgb.__version__}")
    print(f"{args.blocks} trees of <= {args.leaves} leaves on {len(X):,} x {X.shape[1]}, "
          f"{args.threads} thread(s), best of {args.repeat}")

    if 0 in args.tiers:
        booster = quorvel_booster(X, y, 0, args)
        model = xgb.train({"tree_method": "hist", "grow_policy": "lossguide", "max_leaves": args.leaves,
                           "max_depth": 0, "max_bin": 255, "eta": 0.1, "nthread": args.threads,
                           "min_child_weight": 1e-3},
                          xgb.DMatrix(X, label=y), num_boost_round=args.blocks)
        dm = xgb.DMatrix(rows, nthread=args.threads)
        q_s = x_s = float("inf")
        for _ in range(args.repeat):  # interleaved: the machine's speed drifts
            q, (scores, q_out) = best_of(lambda: booster.predict_contrib(rows, kind="feature"), 1)
            x, x_out = best_of(lambda: model.predict(dm, pred_contribs=True), 1)
            q_s, x_s = min(q_s, q), min(x_s, x)
        assert np.allclose(q_out.sum(axis=1), scores, rtol=1e-6, atol=1e-6)
        assert np.allclose(x_out.sum(axis=1), model.predict(dm, output_margin=True), rtol=1e-4, atol=1e-4)
        print(f"tier 0: quorvel {q_s:.3f} s, xgboost {x_s:.3f} s for {len(rows):,} rows: "
              f"ratio {q_s / x_s:.2f}")
        if args.interaction_rows > 0:
            part = rows[: args.interaction_rows]
            dm_part = xgb.DMatrix(part, nthread=args.threads)
            q_s = x_s = float("inf")
            for _ in range(args.repeat):
                q, (scores, q_out) = best_of(lambda: booster.predict_contrib(part, kind="interaction"), 1)
                x, x_out = best_of(lambda: model.predict(dm_part, pred_interactions=True), 1)
                q_s, x_s = min(q_s, q), min(x_s, x)
            assert np.allclose(q_out.sum(axis=(1, 2)), scores, rtol=1e-6, atol=1e-6)
            assert np.allclose(x_out.sum(axis=(1, 2)), model.predict(dm_part, output_margin=True), rtol=1e-4,
                               atol=1e-4)
            print(f"tier 0 interactions: quorvel {q_s:.3f} s, xgboost {x_s:.3f} s for {len(part):,} rows: "
                  f"ratio {q_s / x_s:.2f}")
        if args.capi:
            capi_beside_python(booster, rows, args)
    for tier in [t for t in args.tiers if t > 0]:
        booster = quorvel_booster(X, y, tier, args)
        part = rows[: args.tier_rows]
        plain, _ = best_of(lambda: booster.predict(part), args.repeat)
        seconds, (scores, out) = best_of(lambda: booster.predict_contrib(part, kind="feature"), args.repeat)
        assert np.allclose(out.sum(axis=1), scores, rtol=1e-6, atol=1e-6)
        print(f"tier {tier}: {seconds:.3f} s for {len(part):,} rows ({seconds / len(part) / args.blocks * 1e6:.0f} "
              f"us per row and block; predict {plain:.4f} s)")


if __name__ == "__main__":
    main()
