"""A model carries its feature names and category tables: the estimator's booster,
and its copies through a model file, model bytes or a pickle, code frames exactly
as the estimator does."""

import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

import quorvel
from quorvel import QuorvelClassifier, QuorvelRegressor

FAST = dict(n_estimators=6, learning_rate=0.3, num_leaves=7, gate_num_leaves=7,
            min_child_samples=5, num_tokens=2, tier=1, verbose=0)
CITIES = ["Aarhus", "Bern", "Cork", "Dijon", "Essen", "Faro", "Graz"]
ZIPS = [10001, 10002, 10005, 60601, 94105, 94110]  # numeric categories: codes are not these


def frame(n=500, seed=0):
    """Strings, integer categories (zip codes) and real categories, with missing values;
    the target depends on each."""
    rng = np.random.default_rng(seed)
    city = rng.choice(CITIES, size=n).astype(object)
    city[rng.random(n) < 0.05] = None
    zips = rng.choice(ZIPS, size=n)
    grade = rng.choice([0.5, 1.5, 2.5, 4.0], size=n)
    x = rng.normal(size=n)
    y = (np.array([CITIES.index(c) % 3 if c else 1 for c in city]) + (zips > 50000) * 1.5
         + grade + 0.5 * x + 0.1 * rng.normal(size=n))
    df = pd.DataFrame({"x": x, "city": city, "zip": pd.Categorical(zips), "grade": pd.Categorical(grade)})
    return df, y


def copies(booster, tmp_path):
    """The booster through each way a model leaves a process."""
    booster.save_model(tmp_path / "model.qvgb")
    return {
        "booster_": booster,
        "save_model+Booster(path)": quorvel.Booster(tmp_path / "model.qvgb"),
        "model_to_bytes+from_bytes": quorvel.Booster.from_bytes(booster.model_to_bytes()),
        "pickle": pickle.loads(pickle.dumps(booster)),
    }


@pytest.fixture(scope="module")
def fitted():
    df, y = frame()
    reg = QuorvelRegressor(**FAST, categorical_features=["city", "zip", "grade"]).fit(df, y)
    clf = QuorvelClassifier(**FAST, categorical_features=["city", "zip", "grade"]).fit(df, y > np.median(y))
    return df, reg, clf


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_copies_predict_frames_as_the_estimator(fitted, kind, tmp_path):
    df, reg, clf = fitted
    est = reg if kind == "regressor" else clf
    test = frame(n=200, seed=1)[0]
    # Zip codes as a plain integer column, as read_csv gives them.
    plain = test.assign(zip=test["zip"].astype(np.int64), grade=test["grade"].astype(np.float64))
    _, contrib = est.booster_.predict_contrib(test)
    for way, copy in copies(est.booster_, tmp_path).items():
        assert copy.feature_names == ["x", "city", "zip", "grade"], way
        assert sorted(copy.categories) == [1, 2, 3], way
        for X in (test, plain):
            if kind == "regressor":
                np.testing.assert_array_equal(copy.predict(X), est.predict(X), err_msg=way)
            else:
                np.testing.assert_array_equal(copy.predict_proba(X), est.predict_proba(X), err_msg=way)
        np.testing.assert_array_equal(copy.predict_contrib(test)[1], contrib, err_msg=way)
        np.testing.assert_array_equal(copy.predict_contrib(test)[1],
                                      est.predict_contributions(test).to_numpy(), err_msg=way)
        with pytest.raises(ValueError, match="another order"):
            copy.predict(test[["city", "x", "zip", "grade"]])


def test_plot_contributions_codes_the_frame(fitted):
    pytest.importorskip("matplotlib")
    import matplotlib
    matplotlib.use("Agg")
    df, reg, _ = fitted
    ax = quorvel.plot_token_contributions(reg, df, rows=3)
    _, contrib = reg.booster_.predict_contrib(df.head(3))
    heights = [patch.get_height() for patch in ax.patches]
    np.testing.assert_allclose(heights, contrib.ravel(), rtol=0, atol=0)


def test_the_file_is_version_3_unless_the_model_has_names_categories_or_covers(fitted, tmp_path):
    df, reg, _ = fitted
    assert reg.booster_.model_to_bytes(covers=False)[4] == 4
    numeric = QuorvelRegressor(**FAST).fit(df[["x"]].to_numpy(), np.arange(len(df), dtype=float))
    assert numeric.booster_.model_to_bytes()[4] == 4
    plain = numeric.booster_.model_to_bytes(covers=False)
    assert plain[4] == 3
    copy = quorvel.Booster.from_bytes(plain)
    assert copy.feature_names is None and copy.categories == {}
    assert copy.model_to_bytes() == plain


@pytest.mark.parametrize("values,message", [
    (["a", 1, "b", 2], "categorical column 'c': its categories are of the types int, str"),
    ([True, False, True, False], "categorical column 'c': its categories are of the types bool"),
])
def test_categories_a_file_cannot_keep_are_refused_at_save_but_pickle(values, message, tmp_path):
    X = pd.DataFrame({"x": np.arange(40.0), "c": pd.Categorical(values * 10)})
    est = QuorvelRegressor(**FAST).fit(X, np.arange(40.0))
    with pytest.raises(ValueError, match=message):
        est.booster_.save_model(tmp_path / "m.qvgb")
    with pytest.raises(ValueError, match=message):
        est.booster_.model_to_bytes()
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(est)).predict(X), est.predict(X))


def test_codes_where_categories_were_learned_warn_in_every_copy(fitted, tmp_path):
    df, reg, _ = fitted
    as_codes = df.assign(zip=df["zip"].cat.codes, city=df["city"].map({c: i for i, c in enumerate(CITIES)}))
    for way, copy in copies(reg.booster_, tmp_path).items():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            copy.predict(as_codes)
        messages = sorted(str(w.message) for w in caught)
        assert len(messages) == 2, (way, messages)
        assert messages[0].startswith("categorical column 'city': 481 of 481 values are not among the 7 "), way
        assert messages[1].startswith("categorical column 'zip': 500 of 500 values are not among the 6 "), way
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            copy.predict(df)
