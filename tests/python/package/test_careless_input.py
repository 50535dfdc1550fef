"""Careless input is refused with a message naming what is wrong, the same way by
`quorvel.train`, the estimators and the library's own `Booster`."""

import re

import numpy as np
import pandas as pd
import pytest

import _quorvel
import quorvel
from quorvel import QuorvelClassifier, QuorvelRanker, QuorvelRegressor, _params
from quorvel.callback import EarlyStopping
from quorvel.sklearn import _KEYWORDS

FAST = {"num_iterations": 3, "tier": 0, "min_data_in_leaf": 5}


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(120, 3)).astype(np.float32)
    y = (X[:, 0] + 0.5 * X[:, 1] > 0).astype(np.float32)
    return X, y


def frame(X, names=("a", "b", "c")):
    return pd.DataFrame(X, columns=list(names))


# -- parameter values ---------------------------------------------------------------
@pytest.mark.parametrize("key, value, message", [
    ("learning_rate", float("nan"), "learning_rate/lr must be a finite number, got nan"),
    ("eta_attn", float("nan"), "eta_attn must be a finite number, got nan"),
    ("alpha", float("nan"), "quantile_alpha/alpha must be a finite number, got nan"),
    ("reg_lambda", float("inf"), "lambda_v/reg_lambda must be a finite number, got inf"),
    ("min_gain_to_split", float("-inf"), "min_gain_to_split must be a finite number, got -inf"),
    ("cat_smooth", float("nan"), "cat_smooth must be a finite number, got nan"),
    # A value a range already refused keeps its message.
    ("learning_rate", float("inf"), "learning_rate must be in (0, 1]"),
    ("min_child_samples", -1, "min_data_in_leaf must be >= 0"),
    ("early_stopping_rounds", -2, "early_stopping_rounds must be >= 0 (0 = off)"),
    ("bagging_freq", -1, "bagging_freq must be >= 0"),
])
def test_non_finite_reals_and_negative_counts_are_refused_naming_the_key(data, key, value, message):
    X, y = data
    params = dict(FAST, objective="regression", **{key: value})
    keyword = {field: name for name, field in _KEYWORDS.items()}.get(_params.field_of(key))
    setting = {keyword: value} if keyword else {"params": {key: value}}
    fits = [
        lambda: quorvel.train(params, X, y),
        lambda: QuorvelRegressor(**{"n_estimators": 3, "tier": 0, **setting}).fit(X, y),
        lambda: _quorvel.Booster(_quorvel.Dataset.build(X, y, None, None, {"tier": "0"}),
                                 _params.library_params(params)),
    ]
    for fit in fits:
        with pytest.raises(RuntimeError, match=re.escape(message)):
            fit()


def test_a_denormal_learning_rate_parses_and_passes_its_range(data):
    X, y = data
    config = _quorvel.Config.from_dict({"learning_rate": "1e-320"})
    assert config.learning_rate == 1e-320
    booster = quorvel.train(dict(FAST, objective="regression", learning_rate=1e-320), X, y)
    assert np.all(np.isfinite(booster.predict(X)))


# -- column names ------------------------------------------------------------------------
@pytest.mark.parametrize("columns, message", [
    (("b", "a", "c"), "another order"),
    (("a", "b", "d"), r"missing \['c'\], not seen at training \['d'\]"),
])
def test_booster_predict_and_train_eval_set_check_column_names(data, columns, message):
    X, y = data
    booster = quorvel.train(dict(FAST, objective="binary"), frame(X), y)
    other = frame(X, columns)
    for predict in (booster.predict, booster.predict_proba, booster.predict_contrib):
        with pytest.raises(ValueError, match=message):
            predict(other)
    with pytest.raises(ValueError, match="eval_set X" + ".*" + message):
        quorvel.train(dict(FAST, objective="binary"), frame(X), y, eval_set=[(other, y)])
    # Arrays carry no names: read by position, as before.
    np.testing.assert_array_equal(booster.predict(X), booster.predict(frame(X)))


def test_a_refit_failing_on_bad_y_keeps_the_previous_fit_whole(data):
    X, y = data
    model = QuorvelRegressor(n_estimators=3, tier=0).fit(frame(X), y)
    before = model.predict(frame(X))
    bad_y = y.copy()
    bad_y[3] = np.nan
    with pytest.raises(ValueError):
        model.fit(frame(X, ("p", "q", "r")), bad_y)
    assert list(model.feature_names_in_) == ["a", "b", "c"] and model.n_features_in_ == 3
    np.testing.assert_array_equal(model.predict(frame(X)), before)
    with pytest.raises(ValueError):
        model.fit(X[:, :2], bad_y)  # no names, other width: restored as well
    assert list(model.feature_names_in_) == ["a", "b", "c"] and model.n_features_in_ == 3


# -- runs that would do nothing or not what they ask ---------------------------------------
def test_all_zero_sample_weight_is_refused_by_train_as_by_the_estimators(data):
    X, y = data
    zeros = np.zeros(len(y))
    for fit in (lambda: quorvel.train(dict(FAST, objective="regression"), X, y, sample_weight=zeros),
                lambda: QuorvelRegressor(n_estimators=3, tier=0).fit(X, y, sample_weight=zeros),
                lambda: QuorvelClassifier(n_estimators=3, tier=0).fit(X, y, sample_weight=zeros)):
        # The regressor keeps scikit-learn's message, checked first.
        with pytest.raises(ValueError, match="sample_weight is zero for every row|at least one non-zero"):
            fit()


@pytest.mark.parametrize("how", ["param", "callback", "estimator"])
def test_early_stopping_without_a_validation_set_is_refused(data, how):
    X, y = data
    with pytest.raises(ValueError, match="early stopping needs a validation set"):
        if how == "param":
            quorvel.train(dict(FAST, objective="binary", early_stopping_rounds=2), X, y)
        elif how == "callback":
            quorvel.train(dict(FAST, objective="binary"), X, y, callbacks=[EarlyStopping(2)])
        else:
            # The estimator holds rows out only for its own early stopping, not for a callback's.
            QuorvelClassifier(n_estimators=3, tier=0, early_stopping=False).fit(X, y, callbacks=[EarlyStopping(2)])
    # With a validation set both run.
    quorvel.train(dict(FAST, objective="binary", early_stopping_rounds=2), X, y, eval_set=[(X, y)],
                  callbacks=[EarlyStopping(2)])


@pytest.mark.parametrize("column", [
    pd.Series(pd.date_range("2024-01-01", periods=120, freq="s")),
    pd.Series(pd.to_timedelta(np.arange(120), unit="s")),
    pd.Series(pd.date_range("2024-01-01", periods=120, freq="s", tz="UTC")),
], ids=["datetime", "timedelta", "datetime-tz"])
def test_time_columns_are_refused_naming_the_column(data, column):
    X, y = data
    df = frame(X).assign(when=column)
    message = "X column 'when' holds .* values: convert times to numbers first"
    with pytest.raises(TypeError, match=message):
        quorvel.train(dict(FAST, objective="binary"), df, y)
    with pytest.raises(TypeError, match=message):
        QuorvelClassifier(n_estimators=3, tier=0).fit(df, y)
    booster = quorvel.train(dict(FAST, objective="binary"), frame(X).assign(when=0.0), y)
    with pytest.raises(TypeError, match=message):
        booster.predict(df)


@pytest.mark.parametrize("group", [
    np.r_[np.zeros(60), np.ones(59), np.nan],
    np.array([0] * 60 + [1] * 59 + [None], dtype=object),
], ids=["nan", "none"])
def test_a_missing_query_id_is_refused(data, group):
    X, y = data
    with pytest.raises(ValueError, match="group holds missing query ids"):
        quorvel.train(dict(FAST, objective="lambdarank"), X, y, group=group)
    with pytest.raises(ValueError, match="group holds missing query ids"):
        QuorvelRanker(n_estimators=3, tier=0).fit(X, y, group=group)


# -- messages and pandas dtypes ----------------------------------------------------------
def test_a_string_column_not_declared_categorical_is_named(data):
    X, y = data
    df = frame(X).assign(colour=np.where(y > 0, "red", "z"))
    message = "X column 'colour' does not hold numbers .*categorical_features"
    with pytest.raises(ValueError, match=message):
        quorvel.train(dict(FAST, objective="binary"), df, y, categorical_features=None)
    with pytest.raises(ValueError, match=message):
        QuorvelClassifier(n_estimators=3, tier=0, categorical_features=None).fit(df, y)
    with pytest.raises(ValueError, match="X column 3 does not hold numbers"):
        quorvel.train(dict(FAST, objective="binary"), df.to_numpy(), y)
    # Declared, it trains.
    quorvel.train(dict(FAST, objective="binary"), df, y, categorical_features=["colour"])


@pytest.mark.parametrize("dtype", ["Float64", "Int64", "boolean"])
def test_pandas_nullable_columns_with_na_train_as_in_the_estimators(data, dtype):
    X, y = data
    # + 0.0: Int64 has no -0.0, so the plain column must not hold one either.
    values = {"Float64": X[:, 0], "Int64": np.round(X[:, 0] * 3) + 0.0, "boolean": X[:, 0] > 0}[dtype]
    column = pd.array(values, dtype=dtype)
    column[::7] = pd.NA
    df = frame(X).assign(c=column)
    plain = frame(X).assign(c=np.where(pd.isna(column), np.nan, values).astype(np.float64))
    booster = quorvel.train(dict(FAST, objective="binary"), df, y)
    reference = quorvel.train(dict(FAST, objective="binary"), plain, y)
    assert booster.model_to_bytes() == reference.model_to_bytes()
    np.testing.assert_array_equal(booster.predict(df), reference.predict(plain))
    estimator = QuorvelClassifier(n_estimators=3, tier=0, random_state=0).fit(df, y)
    reference = QuorvelClassifier(n_estimators=3, tier=0, random_state=0).fit(plain, y)
    assert estimator.booster_.model_to_bytes() == reference.booster_.model_to_bytes()
