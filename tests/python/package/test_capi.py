"""libquorvel as installed with the package: tests/capi/capi_test.c, compiled
against the installed header and library, predicts what the package predicts,
bit for bit."""

import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import quorvel

ROOT = Path(__file__).resolve().parents[3]
PACKAGE = Path(quorvel.__file__).resolve().parent
COMPILER = shutil.which("cc")


@pytest.fixture(scope="module")
def capi_test(tmp_path_factory):
    if COMPILER is None:
        pytest.skip("no C compiler (cc) to build the C test program")
    exe = tmp_path_factory.mktemp("capi") / "capi_test"
    subprocess.run([COMPILER, "-std=c99", "-Wall", "-Wextra", "-Werror", str(ROOT / "tests/capi/capi_test.c"),
                    f"-I{PACKAGE / 'include'}", f"-L{PACKAGE / 'lib'}", "-lquorvel",
                    f"-Wl,-rpath,{PACKAGE / 'lib'}", "-pthread", "-o", str(exe)], check=True)
    return exe


def rows(n, features, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, features))
    X[rng.random(X.shape) < 0.1] = np.nan
    # Values that float32 rounds: the C side must round as the package does.
    X[:, 0] += 1e-9
    return X


@pytest.mark.parametrize("params", [
    dict(objective="binary", tier=0),  # plain boosting, the logistic link
    dict(objective="multiclass", num_class=3, tier=2, num_tokens=3),  # self-attention, softmax
    dict(objective="poisson", tier=1, num_tokens=2),  # readout attention, a log link for the means
    # 200 categories in column 5: category sets past bin 63.
    dict(objective="regression", tier=0, categorical_features=[5]),
], ids=["tier0-binary", "tier2-multiclass", "tier1-poisson", "tier0-wide-categories"])
def test_c_program_predicts_as_the_package(capi_test, tmp_path, params):
    params = dict(params)
    categorical = params.pop("categorical_features", None)
    X = rows(300, 6, seed=1)
    score = np.nan_to_num(X[:, 0]) + np.nan_to_num(X[:, 1])
    if categorical:
        effect = np.random.default_rng(4).normal(size=200)
        X[:, 5] = np.arange(300) % 200
        score = effect[X[:, 5].astype(int)]
    if params["objective"] == "binary":
        y = (score > 0).astype(float)
    elif params["objective"] == "multiclass":
        y = np.digitize(score, [-0.5, 0.5]).astype(float)
    else:
        y = np.random.default_rng(2).poisson(np.exp(0.5 * score)).astype(float)
    booster = quorvel.train(dict(params, num_iterations=8, token_num_leaves=5, gate_num_leaves=3,
                                 min_data_in_leaf=5, min_data_per_group=1), X, y, verbose=0,
                            categorical_features=categorical)
    booster.save_model(tmp_path / "model.qvgb")
    X_new = rows(40, 6, seed=3)
    if categorical:
        assert (tmp_path / "model.qvgb").read_bytes()[4] == 4  # its sets reach past bin 63
        X_new[:, 5] = np.arange(40) * 5 % 210  # ten codes unseen in training
    raw = booster.predict(X_new)
    scores, contrib = booster.predict_contrib(X_new)
    np.testing.assert_array_equal(scores, raw)
    outputs = 1 if raw.ndim == 1 else raw.shape[1]
    tokens = booster._native.num_tokens()
    (tmp_path / "shape.txt").write_text(
        f"{len(X_new)} {X_new.shape[1]} {outputs} {params['tier']} 8 {tokens}\n")
    X_new.astype(np.float64).tofile(tmp_path / "x.f64")
    raw.astype(np.float64).tofile(tmp_path / "raw.f64")
    booster.predict_proba(X_new).astype(np.float64).tofile(tmp_path / "proba.f64")
    booster.predict_mean(X_new).astype(np.float64).tofile(tmp_path / "mean.f64")
    contrib.astype(np.float32).tofile(tmp_path / "contrib.f32")
    booster.predict_contributions(X_new, kind="feature").astype(np.float64).tofile(tmp_path / "features.f64")
    booster.save_model(tmp_path / "bare.qvgb", covers=False)

    run = subprocess.run([capi_test, tmp_path], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.strip().endswith(" 0 failed")
    assert run.stderr == ""  # the library prints nothing


def test_failures_without_a_model(capi_test):
    run = subprocess.run([capi_test], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout
    assert run.stdout.strip().endswith(" 0 failed")


def test_names_and_categories_reach_the_c_interface(tmp_path):
    import ctypes

    import pandas as pd

    lib = ctypes.CDLL(str(PACKAGE / "lib" / "libquorvel.so"))
    rng = np.random.default_rng(4)
    n = 300
    frame = pd.DataFrame({"size": rng.normal(size=n),
                          "city": pd.Categorical(rng.choice(["oslo", "lima", "pune"], size=n)),
                          "zip": pd.Categorical(rng.choice([10001, 94110], size=n))})
    y = frame["size"].to_numpy() + (frame["city"] == "lima").to_numpy()
    booster = quorvel.train(dict(objective="regression", tier=0, num_iterations=3, min_data_in_leaf=5), frame, y,
                            categorical_features=["city", "zip"], verbose=0)
    path = tmp_path / "model.qvgb"
    booster.save_model(path)
    model = ctypes.c_void_p()
    assert lib.QV_ModelLoadFromFile(str(path).encode(), ctypes.byref(model)) == 0
    try:
        name = ctypes.c_char_p()
        names = []
        for i in range(3):
            assert lib.QV_ModelFeatureName(model, ctypes.c_int64(i), ctypes.byref(name)) == 0
            names.append(name.value.decode())
        assert names == ["size", "city", "zip"]

        kind, count = ctypes.c_int(), ctypes.c_int64()
        assert lib.QV_ModelCategories(model, ctypes.c_int64(1), ctypes.byref(kind), ctypes.byref(count)) == 0
        assert (kind.value, count.value) == (0, 3)
        cities = []
        for code in range(count.value):
            assert lib.QV_ModelCategoryString(model, ctypes.c_int64(1), ctypes.c_int64(code), ctypes.byref(name)) == 0
            cities.append(name.value.decode())
        assert cities == [str(c) for c in booster.categories[1]]
        assert lib.QV_ModelCategories(model, ctypes.c_int64(2), ctypes.byref(kind), ctypes.byref(count)) == 0
        value = ctypes.c_int64()
        assert kind.value == 1
        zips = []
        for code in range(count.value):
            assert lib.QV_ModelCategoryInteger(model, ctypes.c_int64(2), ctypes.c_int64(code), ctypes.byref(value)) == 0
            zips.append(value.value)
        assert zips == [int(z) for z in booster.categories[2]]

        lib.QV_GetLastError.restype = ctypes.c_char_p
        # A numerical feature has no table; a code out of range and the wrong kind are refused.
        assert lib.QV_ModelCategories(model, ctypes.c_int64(0), ctypes.byref(kind), ctypes.byref(count)) == 6
        assert b"no categories for feature 0" in lib.QV_GetLastError()
        assert lib.QV_ModelCategoryString(model, ctypes.c_int64(1), ctypes.c_int64(3), ctypes.byref(name)) == 1
        assert b"out of range" in lib.QV_GetLastError()
        assert lib.QV_ModelCategoryString(model, ctypes.c_int64(2), ctypes.c_int64(0), ctypes.byref(name)) == 1
        assert b"another kind" in lib.QV_GetLastError()
    finally:
        lib.QV_ModelFree(model)
