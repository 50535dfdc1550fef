"""num_threads changes speed, never a bit: models, predictions, contributions, bins and token plans."""

import os
import signal
import subprocess
import sys
import time
import warnings

import numpy as np
import pytest

import _quorvel as q
from booster_cases import make_data, params

THREADS = ["1", "2", "3", "8"]  # 8: more threads than this machine has cores

# Enough rows that row loops split (2048 rows a range) and a batch of
# prediction rows per thread; bagging and feature sampling on.
N = 5000
COMMON = dict(num_iterations=3, bagging_fraction=0.7, bagging_freq=1, feature_fraction=0.8,
              min_data_in_leaf=20)

FAMILIES = {
    "regression": ("regression", {}),
    "huber": ("regression", {}),
    "quantile": ("regression", {"quantile_alpha": 0.3}),
    "mae": ("regression", {}),
    "binary": ("binary", {}),
    "multiclass": ("multiclass", {"num_class": 3}),
    "lambdarank": ("lambdarank", {"max_pairs_per_group": 30}),
}
SHAPES = [("0", "qk_leaf", "full"), ("1", "score_tree", "full"), ("2", "qk_leaf", "feature_local"),
          ("2", "score_tree", "full")]


def fingerprint(objective, tier, mode, mask, threads, tmp_path):
    """Model file bytes, raw scores, probabilities and contributions of one run."""
    family, extra = FAMILIES[objective]
    X, y, groups = make_data(family, n=N)
    p = params(objective=objective, tier=tier, attention_mode=mode, attn_mask=mask,
               num_threads=threads, **COMMON, **extra)
    booster = q.Booster(q.Dataset.build(X, y, groups=groups, params=p), p)
    booster.train()
    path = tmp_path / f"model_{threads}.qvgb"
    booster.save_model(str(path))
    scores, contrib = booster.predict_contrib(X)
    return path.read_bytes(), scores, booster.predict_proba(X), contrib


@pytest.mark.parametrize("tier,mode,mask", SHAPES, ids=lambda v: str(v))
@pytest.mark.parametrize("objective", list(FAMILIES))
def test_every_thread_count_gives_the_same_bits(objective, tier, mode, mask, tmp_path):
    model, scores, proba, contrib = fingerprint(objective, tier, mode, mask, "1", tmp_path)
    for threads in THREADS[1:]:
        got = fingerprint(objective, tier, mode, mask, threads, tmp_path)
        assert got[0] == model, f"model file differs with {threads} threads"
        # Bitwise: the byte views must be equal, NaNs and signed zeros included.
        for name, ref, new in zip(("scores", "proba", "contrib"), (scores, proba, contrib), got[1:]):
            assert new.tobytes() == ref.tobytes(), f"{name} differ with {threads} threads"


def test_dataset_bins_and_token_plan_do_not_depend_on_threads(tmp_path):
    # Wide enough for several column blocks and a correlation-clustered plan;
    # both datasets are trained on one thread, so only the build differs.
    rng = np.random.default_rng(5)
    n, f = 6000, 37
    X = rng.normal(size=(n, f)).astype(np.float32)
    X[:, 20:] += X[:, :17] * 0.8  # correlated pairs for the token plan
    X[rng.random(size=X.shape) < 0.1] = np.nan
    y = (np.nan_to_num(X[:, 0]) + np.nan_to_num(X[:, 25]) ** 2).astype(np.float32)
    files = []
    for threads in THREADS:
        build_params = params(objective="regression", num_threads=threads, num_tokens=8)
        train_params = params(objective="regression", num_threads="1", num_tokens=8, num_iterations=2)
        train = q.Dataset.build(X, y, params=build_params)
        valid = train.build_like(X[:1000], y[:1000])
        booster = q.Booster(train, train_params)
        booster.add_valid(valid)
        booster.train()
        path = tmp_path / f"m{threads}.qvgb"
        booster.save_model(str(path))
        files.append((path.read_bytes(), booster.predict(X).tobytes()))
    assert all(f == files[0] for f in files[1:])


def test_negative_num_threads_is_rejected():
    X, y, _ = make_data("regression")
    ds = q.Dataset.build(X, y, params=params(objective="regression"))
    with pytest.raises(RuntimeError, match=r"num_threads must be >= 0"):
        q.Booster(ds, params(objective="regression", num_threads=-1))


def test_thread_count_of_loaded_and_pickled_models():
    import pickle

    from quorvel import QuorvelRegressor

    X, y, _ = make_data("regression")
    model = QuorvelRegressor(n_estimators=3, n_jobs=1, verbose=0).fit(X, y)
    expected = model.predict(X)
    # The file holds no thread count: raw bytes load with every core until told otherwise.
    native = q.Booster.from_bytes(model.booster_.model_to_bytes())
    assert native.num_threads() == 0
    native.set_num_threads(3)
    assert native.num_threads() == 3
    with pytest.raises(RuntimeError, match=r"num_threads must be >= 0"):
        native.set_num_threads(-1)
    assert native.num_threads() == 3
    # A pickled estimator keeps its n_jobs; a later n_jobs applies at predict.
    loaded = pickle.loads(pickle.dumps(model))
    assert loaded.booster_._native.num_threads() == 1
    np.testing.assert_array_equal(loaded.set_params(n_jobs=2).predict(X), expected)
    assert loaded.booster_._native.num_threads() == 2
    assert pickle.loads(pickle.dumps(loaded.booster_))._native.num_threads() == 2
    assert loaded.booster_._model_for(2).num_threads() == 2
    with pytest.raises(ValueError, match="num_threads must be an integer >= 0"):
        loaded.booster_.set_num_threads(-2)


def test_forked_child_trains_and_predicts():
    X, y, _ = make_data("regression", n=N)
    p = params(objective="regression", num_threads="2", **COMMON)
    parent = q.Booster(q.Dataset.build(X, y, params=p), p)
    parent.train()
    expected = parent.predict(X)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork of a process with threads
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            child = q.Booster(q.Dataset.build(X, y, params=p), p)
            child.train()
            ok = child.predict(X).tobytes() == expected.tobytes()
            ok = ok and parent.predict(X).tobytes() == expected.tobytes()
            code = 0 if ok else 2
        finally:
            os._exit(code)
    deadline = time.monotonic() + 120
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("forked child hung")
        time.sleep(0.05)
    assert os.waitstatus_to_exitcode(status) == 0


def test_predictions_in_pieces_join_to_the_same_bits():
    # More rows than the binding predicts between two checks for Ctrl-C (2^15),
    # the last piece partial: each slice is predicted in one piece.
    X, y, _ = make_data("multiclass", n=N)
    p = params(objective="multiclass", num_class=3, num_iterations=2, num_threads=2)
    booster = q.Booster(q.Dataset.build(X, y, params=p), p)
    booster.train()
    rows = np.random.default_rng(3).normal(size=(70001, X.shape[1])).astype(np.float32)
    slices = [slice(a, a + 10000) for a in range(0, rows.shape[0], 10000)]
    for method in ("predict", "predict_proba", "predict_mean"):
        whole = getattr(booster, method)(rows)
        parts = np.concatenate([getattr(booster, method)(rows[s]) for s in slices])
        assert whole.tobytes() == parts.tobytes(), method
    scores, contrib = booster.predict_contrib(rows)
    parts = [booster.predict_contrib(rows[s]) for s in slices]
    assert scores.tobytes() == np.concatenate([s for s, _ in parts]).tobytes()
    assert contrib.tobytes() == np.concatenate([c for _, c in parts]).tobytes()
    assert booster.predict(rows[:0]).shape == (0, 3)
    with pytest.raises(RuntimeError, match="num_features=5 does not match"):
        booster.predict(rows[:0, :5])


def run_script(script, timeout=120):
    """Runs `script` in a fresh interpreter; returns (exit code, output)."""
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, env=env)
    try:
        out, _ = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail(f"no exit within {timeout} s")
    return child.returncode, out


PREAMBLE = """
import os
import numpy as np
import _quorvel as q
q.Booster.set_log_level(3)
rng = np.random.default_rng(0)
X = rng.normal(size=(2000, 2)).astype(np.float32)
p = {"objective": "regression", "num_iterations": "60", "num_tokens": "8", "min_data_in_leaf": "5"}
"""


def test_ctrl_c_stops_a_long_prediction():
    # Minutes of prediction on one thread: only a check between pieces ends it
    # within the timeout. The signal comes from another thread once predict
    # has released the interpreter lock, which nothing else here does.
    script = PREAMBLE + """
import signal, sys, threading
sys.setswitchinterval(1000)
p["num_threads"] = "1"
booster = q.Booster(q.Dataset.build(X, X[:, 0] - X[:, 1], params=p), p)
booster.train()
rows = np.repeat(X, 5000, axis=0)
started = threading.Event()
threading.Thread(target=lambda: started.wait() and os.kill(os.getpid(), signal.SIGINT)).start()
try:
    started.set()
    booster.predict(rows)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    os._exit(3)
print("returned", flush=True)
"""
    code, out = run_script(script, timeout=60)
    assert (code, out.strip()) == (3, "interrupted")


def test_a_huge_thread_count_starts_no_more_threads_than_are_useful():
    script = PREAMBLE + """
threads = lambda: len(os.listdir("/proc/self/task"))
before = threads()
p["num_threads"] = "1000"
p["num_iterations"] = "2"
wide = rng.normal(size=(3000, 1500)).astype(np.float32)
booster = q.Booster(q.Dataset.build(wide, wide[:, 0], params=p), p)
booster.train()
booster.predict(np.repeat(wide[:, :], 3, axis=0))
print(threads() - before)
"""
    code, out = run_script(script)
    assert code == 0, out
    cap = max(len(os.sched_getaffinity(0)), 8)
    # The pool's workers beside the calling thread.
    assert int(out.split()[-1]) <= cap - 1
