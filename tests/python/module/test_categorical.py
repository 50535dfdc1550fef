"""Categorical features: declaring them, bad codes, learning category sets, model files."""

import numpy as np
import pytest

import _quorvel as q

N, CATS = 1200, 20


def category_data(seed=0, n=N):
    """Column 0 numerical, column 1 a category code whose effect is an arbitrary map."""
    rng = np.random.default_rng(seed)
    effect = np.random.default_rng(42).permutation(np.linspace(-2.0, 2.0, CATS))
    codes = rng.integers(0, CATS, size=n)
    x0 = rng.normal(size=n)
    X = np.column_stack([x0, codes]).astype(np.float64)
    X[rng.random(n) < 0.05, 1] = np.nan
    y = effect[codes] * np.isfinite(X[:, 1]) + 0.5 * x0 + 0.1 * rng.normal(size=n)
    return X, y


def params(**extra):
    p = {"objective": "regression", "num_iterations": "20", "learning_rate": "0.3",
         "min_data_in_leaf": "5", "tier": "0", "seed": "1"}
    p.update({k: str(v) for k, v in extra.items()})
    return p


def train(X, y, p, categorical):
    booster = q.Booster(q.Dataset.build(X, y, params=p, categorical_features=categorical), p)
    booster.train()
    return booster


@pytest.mark.parametrize("value,shown", [(-1, "-1"), (2.5, "2.5"), (1e8, "100000000"),
                                         (np.inf, "inf")])
def test_bad_codes_name_the_column_and_value(value, shown):
    X, y = category_data()
    X[7, 1] = value
    message = f"categorical feature 1 has the value {shown} in row 7"
    with pytest.raises(ValueError, match=message):
        q.Dataset.build(X, y, categorical_features=[1])
    # The same check guards rows binned with a training dataset's mappers.
    train_ds = q.Dataset.build(*category_data(), categorical_features=[1])
    with pytest.raises(ValueError, match=message):
        train_ds.build_like(X, y)


@pytest.mark.parametrize("columns,message", [
    ([2], "column 2 is out of range for X with 2 columns"),
    ([-1], "column -1 is out of range"),
    (["a"], "must hold column indices, got 'a'"),
    ([True], "must hold column indices, got True"),
])
def test_bad_columns(columns, message):
    X, y = category_data()
    with pytest.raises(ValueError, match=message):
        q.Dataset.build(X, y, categorical_features=columns)


def test_declared_columns_are_reported():
    X, y = category_data()
    assert q.Dataset.build(X, y, categorical_features=np.array([1])).categorical_features() == [1]
    assert q.Dataset.build(X, y).categorical_features() == []
    # Column 0 is not made of codes, so declaring it fails.
    with pytest.raises(ValueError, match="categorical feature 0 has the value"):
        q.Dataset.build(X, y, categorical_features=[1, 0])


def test_no_declared_column_changes_nothing():
    X, y = category_data()
    p = params(tier=2, num_tokens=3)
    a, b = train(X, y, p, None), train(X, y, p, [])
    assert np.array_equal(a.predict(X), b.predict(X))


@pytest.mark.parametrize("tier", [0, 2])
def test_category_sets_beat_integer_codes(tier):
    X, y = category_data()
    Xt, yt = category_data(seed=1, n=2000)
    # Small trees and few iterations: integer codes need many splits to carve
    # out an arbitrary category map, a category set needs one.
    p = params(tier=tier, num_tokens=3, num_iterations=10, token_num_leaves=8, gate_num_leaves=8)
    native = train(X, y, p, [1])
    codes = train(X, y, p, None)
    mse = {name: float(np.mean((b.predict(Xt) - yt) ** 2)) for name, b in
           [("native", native), ("codes", codes)]}
    assert mse["native"] < 0.5 * mse["codes"], mse


@pytest.mark.parametrize("objective,extra", [
    ("regression", {"tier": 2, "num_tokens": 3}),
    ("multiclass", {"tier": 2, "num_tokens": 3, "num_class": 3}),
    ("multiclass", {"tier": 0, "num_class": 3}),
])
def test_model_file_round_trip_and_unseen_categories(tmp_path, objective, extra):
    X, y = category_data()
    if objective == "multiclass":
        y = np.digitize(y, [-0.7, 0.7]).astype(np.float64)
    p = params(objective=objective, **extra)
    booster = train(X, y, p, [1])
    path = str(tmp_path / "model.qvgb")
    booster.save_model(path)
    loaded = q.Booster(q.Dataset.build(X, y, params=p, categorical_features=[1]), p)
    loaded.load_model(path)

    Xt = X[:50].copy()
    Xt[:10, 1] = CATS + 5  # a code never seen in training
    for b in (booster, loaded):
        scores, contrib = b.predict_contrib(Xt)
        assert np.array_equal(scores, booster.predict_contrib(Xt)[0])
        assert np.array_equal(contrib, booster.predict_contrib(Xt)[1])
    # An unseen code is routed as a missing value.
    missing = Xt.copy()
    missing[:10, 1] = np.nan
    assert np.array_equal(loaded.predict(Xt), loaded.predict(missing))
    assert not np.array_equal(loaded.predict(Xt[:10]), loaded.predict(X[:10]))


@pytest.mark.parametrize("objective,extra", [
    ("regression", {"tier": 2, "num_tokens": 3}),
    ("multiclass", {"tier": 0, "num_class": 3}),
])
def test_category_sets_past_bin_63_round_trip(tmp_path, objective, extra):
    # 240 categories: sets of the most useful ones reach bins past 63.
    rng = np.random.default_rng(3)
    codes = rng.integers(0, 240, size=6000)
    effect = rng.normal(size=240)
    X = np.column_stack([rng.normal(size=codes.size), codes]).astype(np.float64)
    y = effect[codes] + 0.3 * X[:, 0]
    if objective == "multiclass":
        y = np.digitize(y, [-0.5, 0.5]).astype(np.float64)
    booster = train(X, y, params(objective=objective, **extra), [1])
    if extra["tier"] == 0:
        assert any(words for tree in booster.tree_ensemble()["trees"] for words in tree["cat_high"])
    raw = booster.model_to_bytes()
    assert raw[4] == 4, "a model with such sets is written as version 4"

    path = str(tmp_path / "model.qvgb")
    booster.save_model(path)
    Xt = X[:300].copy()
    Xt[:5, 1] = 500  # unseen, routed as missing
    expected = booster.predict_contrib(Xt)
    for loaded in (q.Booster.from_file(path), q.Booster.from_bytes(raw)):
        assert loaded.model_to_bytes() == raw
        scores, contrib = loaded.predict_contrib(Xt)
        assert np.array_equal(scores, expected[0]) and np.array_equal(contrib, expected[1])
        assert np.array_equal(loaded.predict(Xt), booster.predict(Xt))
