"""Categorical columns of the estimators: declaring them, pandas categories, unseen values, pickling."""

import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

import quorvel
from quorvel import QuorvelClassifier, QuorvelRegressor

FAST = dict(n_estimators=15, learning_rate=0.3, num_leaves=7, gate_num_leaves=7,
            min_child_samples=5, num_tokens=2, tier=0, verbose=0)
CATS = [f"k{i:02d}" for i in range(12)]


def category_frame(n=600, seed=0):
    """A numerical column and a string category column with NaN; the target follows an
    arbitrary category-to-effect map."""
    rng = np.random.default_rng(seed)
    effect = dict(zip(CATS, np.random.default_rng(7).permutation(np.linspace(-2, 2, len(CATS)))))
    names = rng.choice(CATS, size=n).astype(object)
    names[rng.random(n) < 0.05] = None
    x = rng.normal(size=n)
    y = np.array([effect.get(v, 0.0) for v in names]) + 0.5 * x + 0.1 * rng.normal(size=n)
    return pd.DataFrame({"x": x, "kind": pd.Categorical(names)}), y


def test_pandas_categories_round_trip(tmp_path):
    df, y = category_frame()
    model = QuorvelRegressor(**FAST).fit(df, y, eval_set=[(df.iloc[:100], y[:100])])
    assert model.categorical_features_.tolist() == [1]
    assert model.categories_[1].tolist() == CATS
    expected = model.predict(df)
    # Codes come from the values, not from the frame's own category order.
    shuffled = df.assign(kind=df["kind"].cat.set_categories(["new"] + CATS[::-1]))
    np.testing.assert_array_equal(model.predict(shuffled), expected)
    # A category unseen at fit is missing; so is one the frame lacks as a category.
    unseen = df.head(6).assign(kind=pd.Categorical(["new", "k03", None, "zzz", "k00", "k11"]))
    as_missing = df.head(6).assign(kind=pd.Categorical([None, "k03", None, None, "k00", "k11"],
                                                       categories=CATS))
    np.testing.assert_array_equal(model.predict(unseen), model.predict(as_missing))
    # The categories travel with a pickled estimator.
    path = tmp_path / "model.pkl"
    path.write_bytes(pickle.dumps(model))
    loaded = pickle.loads(path.read_bytes())
    assert loaded.categories_[1].tolist() == CATS
    np.testing.assert_array_equal(loaded.predict(unseen), model.predict(unseen))
    np.testing.assert_array_equal(loaded.predict(df), expected)


def test_category_splits_beat_the_same_codes_as_numbers():
    df, y = category_frame(n=1500)
    test_df, test_y = category_frame(n=1500, seed=1)
    codes = df.assign(kind=df["kind"].cat.codes.replace(-1, np.nan))
    test_codes = test_df.assign(kind=test_df["kind"].cat.codes.replace(-1, np.nan))
    as_numbers = QuorvelRegressor(**FAST, categorical_features=None).fit(codes, y)
    native = QuorvelRegressor(**FAST).fit(df, y)
    rmse = lambda p: np.sqrt(np.mean((p - test_y) ** 2))
    assert rmse(native.predict(test_df)) < 0.8 * rmse(as_numbers.predict(test_codes))


@pytest.mark.parametrize("estimator", [QuorvelRegressor, QuorvelClassifier])
def test_every_way_of_declaring_gives_the_same_model(estimator):
    df, y = category_frame()
    if estimator is QuorvelClassifier:
        y = np.where(y > 0, "up", "down")
    codes = df["kind"].cat.codes.to_numpy().astype(np.float64)
    codes[codes < 0] = np.nan
    numeric = np.column_stack([df["x"], codes])
    expected = estimator(**FAST).fit(df, y).predict(df)  # "auto"
    fits = [
        (df, ["kind"]), (df, [1]), (df, [False, True]),
        (df.assign(kind=df["kind"].astype(object)), ["kind"]),  # strings coded by sorted value
        (numeric, [1]), (numeric, np.array([1])),
    ]
    try:
        import polars as pl
    except ImportError:
        pl = None
    if pl is not None:
        names = pl.Series("kind", [None if pd.isna(v) else v for v in df["kind"]], dtype=pl.String)
        polars = pl.DataFrame({"x": df["x"].to_numpy()}).with_columns(names)
        fits += [
            (polars.with_columns(pl.col("kind").cast(pl.Categorical)), "auto"),  # sorted values
            (polars.with_columns(pl.col("kind").cast(pl.Enum(CATS))), "auto"),  # the Enum's order
            (polars, ["kind"]),
        ]
    for X, declared in fits:
        model = estimator(**FAST, categorical_features=declared).fit(X, y)
        assert model.categorical_features_.tolist() == [1], declared
        np.testing.assert_array_equal(model.predict(X), expected, err_msg=str(declared))
    # "auto" declares nothing for arrays, and nothing declared is a numerical model.
    auto = estimator(**FAST).fit(numeric, y)
    assert auto.categorical_features_.tolist() == []
    np.testing.assert_array_equal(
        auto.predict(numeric),
        estimator(**FAST, categorical_features=None).fit(numeric, y).predict(numeric))
    assert not np.array_equal(auto.predict(numeric), expected)


@pytest.mark.parametrize("use_frame,declared,message", [
    (True, "yes", "categorical_features must be 'auto', None"),
    (True, ["nope"], "X has no column named 'nope'"),
    (True, [2], "column 2 is out of range for X with 2 columns"),
    (True, [-1], "column -1 is out of range"),
    (True, [1.0], "got the entry 1.0"),
    (True, [True], "one entry per column: got 1 for X with 2 columns"),
    (False, ["kind"], "column name 'kind' needs X to be a pandas frame"),
    # Raw .cat.codes mark missing with -1, which is no code; a fraction is none either.
    (False, [1], r"categorical feature 1 has the value -1 in row \d+: category codes must be"),
    (False, [0], "categorical feature 0 has the value 0.672007143 in row 0"),
])
def test_bad_declarations_and_codes(use_frame, declared, message):
    df, y = category_frame()
    X = df if use_frame else np.column_stack([df["x"], df["kind"].cat.codes])
    with pytest.raises(ValueError, match=message):
        QuorvelRegressor(**FAST, categorical_features=declared).fit(X, y)


def test_train_codes_frames_and_keeps_the_categories():
    df, y = category_frame()
    params = {"objective": "regression", "num_iterations": 15, "learning_rate": 0.3, "tier": 0,
              "token_num_leaves": 7, "gate_num_leaves": 7, "min_data_in_leaf": 5, "num_tokens": 2}
    codes = df["kind"].cat.codes.to_numpy().astype(np.float64)
    codes[codes < 0] = np.nan
    numeric = np.column_stack([df["x"], codes])
    from_frame = quorvel.train(params, df, y, eval_set=[(df.head(100), y[:100])], verbose=0)
    from_codes = quorvel.train(params, numeric, y, categorical_features=[1],
                               eval_set=[(numeric[:100], y[:100])], verbose=0)
    assert from_frame.categories[1].tolist() == CATS
    np.testing.assert_array_equal(from_frame.predict(df), from_codes.predict(numeric))
    assert from_frame.evals_result == from_codes.evals_result
    unseen = df.head(3).assign(kind=pd.Categorical(["new", "k03", None]))
    loaded = pickle.loads(pickle.dumps(from_frame))
    np.testing.assert_array_equal(loaded.predict(unseen), from_codes.predict(
        np.array([[unseen["x"].iloc[0], np.nan], [unseen["x"].iloc[1], 3.0], [unseen["x"].iloc[2], np.nan]])))
    as_numbers = quorvel.train(params, numeric, y, categorical_features=None, verbose=0)
    assert not np.array_equal(as_numbers.predict(numeric), from_codes.predict(numeric))


def test_codes_for_a_column_fitted_on_its_categories_warn():
    df, y = category_frame()
    params = {"objective": "regression", "num_iterations": 3, "tier": 0, "num_tokens": 2}
    codes = df.assign(kind=df["kind"].cat.codes.replace(-1, np.nan))
    numeric = codes.to_numpy()
    estimator, booster = QuorvelRegressor(**FAST).fit(df, y), quorvel.train(params, df, y, verbose=0)
    for model, X, column in ((estimator, codes, "'kind'"), (booster, codes, "'kind'"), (booster, numeric, "1")):
        with pytest.warns(UserWarning, match=rf"categorical column {column}: 573 of 573 values are "
                          r"not among the 12 categories seen at fit \(such as \d+\.0\)"):
            model.predict(X)
    for model in (estimator, booster):
        # Seen values, missing ones, and a few unseen ones are no cause.
        few_unseen = df.head(6).assign(kind=pd.Categorical(["new", "k03", None, "zzz", "k00", "k11"]))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            model.predict(df)
            model.predict(few_unseen)
            model.predict(df.assign(kind=pd.Categorical([None] * len(df), categories=CATS)))


@pytest.mark.parametrize("estimator", [QuorvelRegressor, QuorvelClassifier])
def test_unseen_categories_follow_most_rows_when_training_had_none_missing(estimator):
    # One rare category with a strong effect and no missing values at fit: a
    # category never seen must not take the rare one's effect.
    rng = np.random.default_rng(3)
    n = 1200
    kinds = rng.choice(["a", "b", "c", "d", "rare"], p=[0.24, 0.24, 0.24, 0.24, 0.04], size=n)
    score = np.where(kinds == "rare", 4.0, 0.0) + 0.1 * rng.normal(size=n)
    y = score if estimator is QuorvelRegressor else (score > 2.0).astype(int)
    df = pd.DataFrame({"kind": pd.Categorical(kinds)})
    model = estimator(**FAST).fit(df, y)
    probe = pd.DataFrame({"kind": pd.Categorical(["a", "rare", "never-seen", None])})
    out = model.predict(probe) if estimator is QuorvelRegressor else model.predict_proba(probe)[:, 1]
    common, rare, unseen, missing = out
    assert abs(unseen - common) < 0.1 * abs(rare - common)
    assert missing == unseen


def test_wide_category_sets_survive_pickling():
    # 240 string categories: the useful sets reach past bin 63 (bins follow
    # frequency, not the effect), which feature contributions must route too.
    rng = np.random.default_rng(5)
    names = np.array([f"c{i:03d}" for i in range(240)], dtype=object)
    effect = rng.normal(size=240)
    codes = rng.integers(0, 240, size=5000)
    df = pd.DataFrame({"x": rng.normal(size=codes.size), "kind": pd.Categorical(names[codes])})
    y = effect[codes] + 0.3 * df["x"].to_numpy()
    # About 21 rows a category: below the estimators' default of 50 per group.
    model = QuorvelRegressor(**FAST, min_data_per_group=5).fit(df, y)
    trees = model.booster_._fitted().tree_ensemble()["trees"]
    assert any(words for tree in trees for words in tree["cat_high"])
    loaded = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(loaded.predict(df), model.predict(df))
    contrib = model.booster_.predict_contributions(df, kind="feature")
    np.testing.assert_array_equal(loaded.booster_.predict_contributions(df, kind="feature"), contrib)
    # The contributions add up to the scores, so each row took its own path.
    np.testing.assert_allclose(contrib.sum(axis=1), model.predict(df), rtol=1e-6, atol=1e-6)
