"""Serving speed: single-row latency through libquorvel, and batch throughput of the C
interface beside the Python package, all on one thread.

    .venv/bin/python benchmarks/bench_deploy.py [--blocks 100 1000] [--tiers 0 2] [--calls 100000] [--tier2-calls 100000]
                                               [--batch-rows 200000] [--rounds 5]
                                               [--model-dir /tmp/quorvel_bench_deploy]

Per tier and block count it trains a binary model on bench_train's synthetic
rows (8 tokens and 2 heads at tier 2, 31 leaves), saves it in --model-dir
(reused by later runs) and compiles capi_latency.c against the installed
package's libquorvel. Single row: p50 and p99 microseconds of --calls calls
of QV_ModelPredict on one float64 row, beside XGBoost's inplace_predict on
one row (the same number of trees of 31 leaves) and onnxruntime on the
exported tier-0 model (when xgboost, onnx and onnxruntime are installed).
The peers are timed from Python, so at tier 0 QV_ModelPredict is also timed
from Python through ctypes: the column to set beside theirs. Batch: the best of --rounds
predictions of --batch-rows rows through the C interface and through
quorvel.Booster.predict, old and new interleaved.
"""

import os

os.environ["OMP_NUM_THREADS"] = "1"

import argparse
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np

import bench_train
import quorvel

HERE = Path(__file__).resolve().parent
PACKAGE = Path(quorvel.__file__).resolve().parent


def build_timer(workdir):
    exe = workdir / "capi_latency"
    subprocess.run(["cc", "-O2", "-std=c99", str(HERE / "capi_latency.c"), f"-I{PACKAGE / 'include'}",
                    f"-L{PACKAGE / 'lib'}", "-lquorvel", f"-Wl,-rpath,{PACKAGE / 'lib'}", "-o", str(exe)],
                   check=True)
    return exe


def model_for(args, tier, blocks, X, y):
    path = Path(args.model_dir) / f"tier{tier}_{blocks}.qvgb"
    if not path.exists():
        path.parent.mkdir(parents=True, exist_ok=True)
        params = dict(objective="binary", tier=tier, num_iterations=blocks, token_num_leaves=31,
                      learning_rate=0.05, num_threads=1)
        if tier > 0:
            params.update(num_tokens=8, num_heads=2)
        quorvel.train(params, X, y, verbose=0).save_model(path)
    return path


def percentiles(seconds):
    us = np.sort(np.asarray(seconds)) * 1e6
    return us[len(us) // 2], us[int(0.99 * len(us))]


def python_latency(call, rows, calls):
    seconds = np.empty(calls)
    for i in range(calls):
        row = rows[i % len(rows)]
        start = time.perf_counter()
        call(row)
        seconds[i] = time.perf_counter() - start
    return percentiles(seconds)


def ctypes_latency(path, rows, calls):
    import ctypes

    lib = ctypes.CDLL(str(PACKAGE / "lib" / "libquorvel.so"))
    model = ctypes.c_void_p()
    if lib.QV_ModelLoadFromFile(str(path).encode(), ctypes.byref(model)) != 0 or lib.QV_ModelSetNumThreads(model, 1) != 0:
        lib.QV_GetLastError.restype = ctypes.c_char_p
        raise RuntimeError(lib.QV_GetLastError().decode())
    out = np.empty(1)
    out_ptr = out.ctypes.data_as(ctypes.c_void_p)
    predict = lib.QV_ModelPredict
    predict.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_int,
                        ctypes.c_void_p, ctypes.c_size_t]
    cols = rows.shape[-1]
    pointers = [row.ctypes.data for row in rows]

    def call(i):
        if predict(model, pointers[i], 1, 1, cols, 0, out_ptr, 1) != 0:
            raise RuntimeError("QV_ModelPredict failed")

    try:
        return python_latency(call, np.arange(len(rows)), calls)
    finally:
        lib.QV_ModelFree(model)


def xgboost_latency(blocks, X, y, rows, calls):
    try:
        import xgboost as xgb
    except ImportError:
        return None
    booster = xgb.train(dict(objective="binary:logistic", max_leaves=31, grow_policy="lossguide",
                             tree_method="hist", eta=0.05, nthread=1),
                        xgb.DMatrix(X, label=y), num_boost_round=blocks)
    booster.set_param({"nthread": 1})
    return python_latency(lambda row: booster.inplace_predict(row, predict_type="margin"), rows, calls)


def onnx_latency(path, rows, calls):
    try:
        import onnxruntime as ort
        from quorvel.export import to_onnx
    except ImportError:
        return None
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    session = ort.InferenceSession(to_onnx(quorvel.Booster(path)).SerializeToString(), options,
                                   providers=["CPUExecutionProvider"])
    rows32 = rows.astype(np.float32)
    return python_latency(lambda row: session.run(None, {"X": row}), rows32, calls)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--blocks", type=int, nargs="+", default=[100, 1000])
    parser.add_argument("--tiers", type=int, nargs="+", default=[0, 2])
    parser.add_argument("--train-rows", type=int, default=20000)
    parser.add_argument("--calls", type=int, default=100000)
    parser.add_argument("--tier2-calls", type=int, default=100000, help="single-row calls at tiers 1 and 2")
    parser.add_argument("--batch-rows", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--model-dir", default="/tmp/quorvel_bench_deploy")
    args = parser.parse_args()

    X, y, _, _ = bench_train.make_data(args.train_rows, "binary", seed=0)
    rows = bench_train.make_data(4000, "binary", seed=1)[0].astype(np.float64)
    rows_single = rows.reshape(len(rows), 1, -1)
    batch = bench_train.make_data(int(args.batch_rows / 0.8) + 1, "binary", seed=2)[0][: args.batch_rows]
    batch = batch.astype(np.float64)
    cols = X.shape[1]
    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        timer = build_timer(workdir)
        rows.tofile(workdir / "rows.f64")
        batch.tofile(workdir / "batch.f64")
        print("single row, one thread: p50 / p99 microseconds")
        for tier in args.tiers:
            for blocks in args.blocks:
                path = model_for(args, tier, blocks, X, y)
                calls = args.calls if tier == 0 else args.tier2_calls
                out = subprocess.run([timer, path, workdir / "rows.f64", str(cols), "single", str(calls)],
                                     capture_output=True, text=True, check=True).stdout.split()
                line = f"  tier {tier}, {blocks:5d} blocks, {calls} calls: C API {float(out[0]):8.2f} / {float(out[1]):8.2f}"
                if tier == 0:
                    via = ctypes_latency(path, rows_single, args.calls)
                    line += f"   C API from Python {via[0]:8.2f} / {via[1]:8.2f}"
                    xgb = xgboost_latency(blocks, X, y, rows_single, args.calls)
                    if xgb is not None:
                        line += f"   XGBoost inplace_predict {xgb[0]:8.2f} / {xgb[1]:8.2f}"
                    onnx = onnx_latency(path, rows_single, args.calls)
                    if onnx is not None:
                        line += f"   onnxruntime {onnx[0]:8.2f} / {onnx[1]:8.2f}"
                print(line, flush=True)

        print(f"batch of {args.batch_rows} rows, one thread, best of {args.rounds}: seconds")
        for tier in args.tiers:
            for blocks in args.blocks:
                path = model_for(args, tier, blocks, X, y)
                booster = quorvel.Booster(path).set_num_threads(1)
                c_best, py_best = np.inf, np.inf
                for _ in range(args.rounds):
                    out = subprocess.run([timer, path, workdir / "batch.f64", str(cols), "batch", "2"],
                                         capture_output=True, text=True, check=True).stdout
                    c_best = min(c_best, float(out))
                    start = time.perf_counter()
                    booster.predict(batch)
                    py_best = min(py_best, time.perf_counter() - start)
                print(f"  tier {tier}, {blocks:5d} blocks: C API {c_best:.4f}  Python {py_best:.4f}  "
                      f"C/Python {c_best / py_best:.3f}", flush=True)


if __name__ == "__main__":
    main()
