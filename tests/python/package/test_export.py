"""ONNX export of tier-0 models, checked against onnxruntime."""

import numpy as np
import pytest

import quorvel
from quorvel.export import ExportError, to_onnx

onnx = pytest.importorskip("onnx", reason="ONNX export needs the optional dependency onnx")
ort = pytest.importorskip("onnxruntime", reason="the parity tests run the exported model in onnxruntime")

TREES = dict(num_iterations=30, tier=0, token_num_leaves=15, learning_rate=0.2, min_data_in_leaf=5)


def data(n, seed, missing=0.1):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5))
    X[:, 4] = rng.integers(0, 4, size=n)  # few distinct values: bounds at the values themselves
    X[rng.random(X.shape) < missing] = np.nan
    score = np.nan_to_num(X[:, 0]) - np.nan_to_num(X[:, 1]) ** 2 + 0.5 * np.nan_to_num(X[:, 4])
    return X, score


def run(model, X):
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    return session.run(None, {"X": X.astype(np.float32)})


@pytest.mark.parametrize("objective", ["regression", "binary", "multiclass"])
def test_onnxruntime_agrees_to_float32_rounding(tmp_path, objective):
    X, score = data(800, seed=0)
    if objective == "binary":
        y = (score > 0).astype(float)
    elif objective == "multiclass":
        y = np.digitize(score, [-1.0, 0.5]).astype(float)
    else:
        y = score
    params = dict(TREES, objective=objective, **({"num_class": 3} if objective == "multiclass" else {}))
    booster = quorvel.train(params, X, y, verbose=0)
    X_new, _ = data(500, seed=1)
    # Values on the bin bounds themselves, and beyond the training range.
    X_new[:50, 4] = np.arange(50) % 6 - 1
    X_new[50:60, 0] = [np.inf, -np.inf] * 5
    path = tmp_path / "model.onnx"
    to_onnx(booster, path)
    outputs = run(onnx.load(path), X_new)
    if objective == "regression":
        np.testing.assert_allclose(outputs[0][:, 0], booster.predict(X_new), rtol=1e-5, atol=1e-5)
    else:
        proba = booster.predict_proba(X_new)
        np.testing.assert_allclose(outputs[1], proba, rtol=1e-5, atol=1e-6)
        np.testing.assert_array_equal(outputs[0], proba.argmax(axis=1))


def test_estimators_export_too():
    X, score = data(300, seed=2)
    model = quorvel.QuorvelClassifier(n_estimators=10, tier=0, verbose=0).fit(X, score > 0)
    outputs = run(to_onnx(model), X)
    np.testing.assert_allclose(outputs[1], model.predict_proba(X), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("params, message", [
    (dict(tier=2, num_tokens=2), "one token tree per block"),  # attention mixes the token trees per row
    (dict(tier=1, num_tokens=3), "one token tree per block"),
])
def test_what_onnx_cannot_express_is_refused(params, message):
    X, score = data(300, seed=3)
    booster = quorvel.train(dict(dict(TREES, num_iterations=3), objective="regression", **params), X, score,
                            verbose=0)
    with pytest.raises(ExportError, match=message):
        to_onnx(booster)


def test_categorical_splits_are_refused_by_name():
    X, score = data(300, seed=4)
    booster = quorvel.train(dict(TREES, objective="regression", num_iterations=3), X, score + np.nan_to_num(X[:, 4]) ** 2,
                            categorical_features=[4], verbose=0)
    with pytest.raises(ExportError, match="feature 4 is categorical"):
        to_onnx(booster)
