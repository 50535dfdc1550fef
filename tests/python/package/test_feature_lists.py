"""Monotone constraints and feature groups given as Python lists, by index or column name."""

import numpy as np
import pytest

import quorvel
from quorvel import QuorvelRegressor

pd = pytest.importorskip("pandas")

N = 1500
COLUMNS = ["price", "quality", "age", "noise"]


def frame(seed=0):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame(rng.uniform(-2, 2, size=(N, 4)), columns=COLUMNS)
    y = X["quality"] + np.sin(3 * X["quality"]) - X["age"] + X["price"] * X["noise"] + 0.2 * rng.normal(size=N)
    return X, y.to_numpy()


BASE = {"objective": "regression", "num_iterations": 30, "learning_rate": 0.2, "tier": 0,
        "min_data_in_leaf": 10, "seed": 1}


def test_monotone_by_name_holds_on_a_grid():
    X, y = frame()
    model = QuorvelRegressor(n_estimators=30, tier=0, verbose=0,
                             params={"monotone_constraints": {"quality": 1, "age": -1}}).fit(X, y)
    probes = pd.concat([X.iloc[:50]] * 40, ignore_index=True)
    for column, sign in [("quality", 1), ("age", -1)]:
        grid = np.repeat(np.linspace(-2.5, 2.5, 40), 50)
        raw = model.predict(probes.assign(**{column: grid})).reshape(40, 50)
        assert np.all(sign * np.diff(raw, axis=0) >= 0), column


# The same constraint written four ways gives one model.
@pytest.mark.parametrize("value", [
    {"quality": 1, "age": -1},
    {1: 1, "age": -1},
    [0, 1, -1, 0],
    np.array([0, 1, -1, 0]),
])
def test_monotone_forms_agree(value):
    X, y = frame()
    expected = quorvel.train({**BASE, "monotone_constraints": "0,1,-1,0"}, X, y, verbose=0)
    got = quorvel.train({**BASE, "monotone_constraints": value}, X, y, verbose=0)
    assert got.model_to_bytes() == expected.model_to_bytes()


@pytest.mark.parametrize("key", ["token_plan", "interaction_constraints"])
def test_groups_by_name_are_the_tokens(key):
    X, y = frame()
    model = QuorvelRegressor(n_estimators=5, tier=1, verbose=0, random_state=0,
                             params={key: [["price", "noise"], ["quality"]]}).fit(X, y)
    assert model.token_features_ == [["price", "noise"], ["quality"], ["age"]]
    by_index = QuorvelRegressor(n_estimators=5, tier=1, verbose=0, random_state=0,
                                params={key: [[0, 3], [1]]}).fit(X, y)
    assert by_index.booster_.model_to_bytes() == model.booster_.model_to_bytes()


@pytest.mark.parametrize("key,value,X_kind,error,message", [
    ("monotone_constraints", {"size": 1}, "frame", ValueError, "monotone_constraints: X has no column named 'size'"),
    ("token_plan", [["price"], ["size"]], "frame", ValueError, "token_plan: X has no column named 'size'"),
    ("monotone_constraints", {"price": 1}, "array", ValueError, "column name 'price' needs X with column names"),
    ("interaction_constraints", [[0, 9]], "array", ValueError, "column 9 is out of range for X with 4 columns"),
    ("interaction_constraints", [0, 1], "frame", TypeError, "takes a list of feature groups"),
    ("monotone_constraints", [1, 0], "frame", RuntimeError, "has 2 values but the data has 4 features"),
    ("monotone_constraints", [1, 0, 0, 3], "frame", RuntimeError, "feature 3 has 3; each value must be -1"),
    ("interaction_constraints", [["price"], ["price", "age"]], "frame", RuntimeError,
     "feature 0 is in group 0 and in group 1"),
])
def test_bad_lists_are_refused_naming_the_problem(key, value, X_kind, error, message):
    X, y = frame()
    data = X if X_kind == "frame" else X.to_numpy()
    with pytest.raises(error, match=message.replace("(", r"\(")):
        quorvel.train({**BASE, key: value}, data, y, verbose=0)
