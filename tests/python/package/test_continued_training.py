"""init_model: more blocks for a trained model."""

import numpy as np
import pandas as pd
import pytest

import quorvel
from quorvel import QuorvelClassifier, QuorvelRegressor

BASE = dict(objective="regression", learning_rate=0.3, token_num_leaves=7, gate_num_leaves=7,
            min_data_in_leaf=5, num_tokens=3)


def table(n=300, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 6)).astype(np.float32)
    y = X[:, 0] * 2 + np.sin(X[:, 1] * 3) + X[:, 2] * X[:, 3] + 0.1 * rng.normal(size=n)
    return X, y


def train(X, y, n, **extra):
    params = {**BASE, "num_iterations": n, **extra.pop("params", {})}
    return quorvel.train(params, X, y, verbose=0, **extra)


@pytest.mark.parametrize("params", [
    dict(tier=0),                                                            # plain boosting
    dict(tier=0, bagging_fraction=0.7, bagging_freq=3, feature_fraction=0.6),  # bag drawn at 1, 4, ...: kept over the join
    dict(tier=0, objective="binary"),                                        # another initial score
])
def test_tier0_continued_training_matches_one_call(params, tmp_path):
    X, y = table()
    if params.get("objective") == "binary":
        y = (y > 0).astype(float)
    whole = train(X, y, 8, params=params)
    first = train(X, y, 4, params=params)
    first.save_model(tmp_path / "first.qvgb")
    other = train(X, y, 8, params={**params, "seed": 5})
    for init in (tmp_path / "first.qvgb", first):
        more = train(X, y, 4, params=params, init_model=init)
        assert more.num_iterations() == 8
        assert more._native.truncated(4).model_to_bytes(covers=True) == first.model_to_bytes()
        # The same draws and bag as the single run: its blocks up to the last
        # bits of the scores, which training summed step by step.
        np.testing.assert_allclose(more.predict(X), whole.predict(X), rtol=0, atol=1e-6)
        if "bagging_fraction" in params:
            assert np.max(np.abs(other.predict(X) - whole.predict(X))) > 1e-3


def test_tier2_continuation_keeps_the_given_blocks_and_improves(tmp_path):
    X, y = table()
    first = train(X, y, 4, params=dict(tier=2))
    more = train(X, y, 4, params=dict(tier=2), init_model=first)
    assert more.num_iterations() == 8
    # The first four blocks are those of the given model: cut back, the bytes agree.
    assert more._native.truncated(4).model_to_bytes(covers=True) == first.model_to_bytes()
    mse = lambda b: float(np.mean((b.predict(X) - y) ** 2))  # noqa: E731
    assert mse(more) < mse(first)


def test_early_stopping_keeps_the_given_blocks():
    X, y = table()
    Xv, yv = table(seed=1)
    first = train(X, y, 3, params=dict(tier=0))
    # A learning rate this high overfits at once: only new blocks are cut back.
    more = train(X, y, 30, params=dict(tier=0, early_stopping_rounds=2), eval_set=[(Xv, yv)], init_model=first)
    assert 3 < more.num_iterations() < 33
    assert more.best_iteration == more.num_iterations()
    assert len(next(iter(more.evals_result["validation_0"].values()))) < 30


def test_estimator_fit_takes_init_model_and_frames():
    X, y = table()
    frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(6)])
    frame["colour"] = pd.Categorical(np.where(X[:, 4] > 0, "red", "blue"))
    fast = dict(n_estimators=3, learning_rate=0.3, num_leaves=7, min_child_samples=5, tier=0, verbose=0, random_state=0)
    first = QuorvelRegressor(**fast).fit(frame, y)
    more = QuorvelRegressor(**fast).fit(frame, y, init_model=first)
    whole = QuorvelRegressor(**{**fast, "n_estimators": 6}).fit(frame, y)
    assert more.n_iter_ == 6
    np.testing.assert_allclose(more.predict(frame), whole.predict(frame), rtol=0, atol=1e-6)
    with pytest.raises(ValueError, match="column names differ"):
        QuorvelRegressor(**fast).fit(frame.rename(columns={"f0": "g0"}), y, init_model=first)


def test_classifier_init_model_must_have_the_classes_of_y():
    X, y = table()
    labels = np.where(y > 0, "up", "down")
    fast = dict(n_estimators=2, num_leaves=7, tier=0, verbose=0)
    first = QuorvelClassifier(**fast).fit(X, labels)
    assert QuorvelClassifier(**fast).fit(X, labels, init_model=first).n_iter_ == 4
    with pytest.raises(ValueError, match=r"init_model was fitted on the classes \['down', 'up'\]"):
        QuorvelClassifier(**fast).fit(X, np.where(y > 0, "up", "flat"), init_model=first)


@pytest.mark.parametrize("change, message", [
    (dict(objective="huber"), "init_model: objective=huber differs from the given model's objective=regression"),
    (dict(tier=1), "init_model: tier=1 differs from the given model's tier=2"),
    (dict(num_tokens=4), "init_model: num_tokens=4 differs from the given model's num_tokens=3"),
    (dict(num_heads=1), "init_model: num_heads=1 differs"),
    (dict(d_attn=2), "init_model: d_attn=2 differs"),
    (dict(attention_mode="score_tree"), "init_model: attention_mode=score_tree differs"),
    (dict(learning_rate=0.1), "init_model: learning_rate=0.10000000000000001 differs from the given "
                              "model's learning_rate=0.29999999999999999"),
    (dict(objective="multiclass", num_class=3), "init_model: objective=multiclass differs"),
])
def test_incompatible_parameters_are_refused_naming_them(change, message):
    X, y = table()
    first = train(X, y, 2, params=dict(tier=2))
    if change.get("objective") == "multiclass":
        y = np.digitize(y, [-1, 1]).astype(float)
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(")):
        train(X, y, 2, params={"tier": 2, **change}, init_model=first)


@pytest.mark.parametrize("edit, message", [
    (lambda X: X[:, :5], "the model has 6 features but X has 5"),
    (lambda X: np.floor(np.abs(X) * 2), "column 2 is numerical in the model but categorical here"),
])
def test_other_features_are_refused(edit, message):
    X, y = table()
    first = train(X, y, 2, params=dict(tier=0))
    categorical = [2] if "categorical" in message else "auto"
    with pytest.raises(RuntimeError, match=message):
        train(edit(X), y, 2, params=dict(tier=0), init_model=first, categorical_features=categorical)


def test_init_model_of_a_wrong_kind_is_a_type_error():
    X, y = table()
    with pytest.raises(TypeError, match="init_model must be a model file's path, a quorvel.Booster"):
        train(X, y, 2, init_model=42)
