"""Feature names and category tables on `_quorvel.Booster`: attached, saved, loaded, refused."""

import re

import numpy as np
import pytest

import _quorvel as q

TABLES = [(0, "str", ["", "b", "ä"]), (2, "int", [10001, -3, -2**63]), (4, "float", [0.1, -0.0, 1e300])]


@pytest.fixture(scope="module")
def booster():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 5)).astype(np.float32)
    p = {"objective": "regression", "num_iterations": "2", "tier": "0", "min_data_in_leaf": "5"}
    b = q.Booster(q.Dataset.build(X, X[:, 0].copy(), params=p), p)
    b.train()
    return b


def test_names_and_tables_travel_with_the_model_and_change_no_prediction(booster, tmp_path):
    X = np.random.default_rng(1).normal(size=(50, 5)).astype(np.float32)
    plain = booster.model_to_bytes()
    assert plain[4] == 3 and booster.feature_names() == [] and booster.category_tables() == []
    booster.set_feature_meaning(["a", "b", "Größe", "d", "e"], TABLES)
    try:
        saved = booster.model_to_bytes()
        assert saved[4] == 4
        # The version-4 file is the version-3 one with the sections before the checksum.
        assert saved[5:len(plain) - 4] == plain[5:-4]
        booster.save_model(str(tmp_path / "m.qvgb"))
        for copy in (q.Booster.from_bytes(saved), q.Booster.from_file(str(tmp_path / "m.qvgb"))):
            assert copy.feature_names() == ["a", "b", "Größe", "d", "e"]
            assert copy.category_tables() == TABLES
            np.testing.assert_array_equal(copy.predict(X), booster.predict(X))
            assert copy.truncated(1).category_tables() == TABLES
    finally:
        booster.set_feature_meaning([], [])
    assert booster.model_to_bytes() == plain


@pytest.mark.parametrize("names,tables,error,message", [
    (["a", "b"], [], ValueError, "2 feature names for a model with 5 features"),
    ([], [(5, "str", ["x"])], ValueError, "category table of feature 5: the model has 5 features"),
    ([], [(1, "str", ["x"]), (1, "int", [2])], ValueError, "category table of feature 1 is given twice"),
    ([], [(1, "str", ["x", "y", "x"])], ValueError, "holds the value 'x' twice"),
    ([], [(1, "float", [1.0, float("nan")])], ValueError, "holds NaN, which is no category"),
    ([], [(1, "bool", [True])], ValueError, "kind must be 'str', 'int' or 'float', got 'bool'"),
    ([], [(1, "str")], ValueError, "a category table is a (feature, kind, values) tuple"),
    ([], [(1, "int", ["x"])], RuntimeError, "Unable to cast"),
])
def test_meaning_that_does_not_fit_the_model_is_refused(booster, names, tables, error, message):
    with pytest.raises(error, match=re.escape(message)):
        booster.set_feature_meaning(names, tables)
    assert booster.feature_names() == [] and booster.category_tables() == []


def test_training_drops_the_names_of_a_loaded_model(booster, tmp_path):
    booster.set_feature_meaning(["a", "b", "c", "d", "e"], TABLES)
    try:
        booster.save_model(str(tmp_path / "m.qvgb"))
    finally:
        booster.set_feature_meaning([], [])
    X = np.random.default_rng(2).normal(size=(100, 3)).astype(np.float32)
    p = {"objective": "regression", "num_iterations": "2", "tier": "0", "min_data_in_leaf": "5"}
    other = q.Booster(q.Dataset.build(X, X[:, 0].copy(), params=p), p)
    other.load_model(str(tmp_path / "m.qvgb"))
    assert other.feature_names() == ["a", "b", "c", "d", "e"]
    other.train()  # three features now: the file's five names would not fit them
    assert other.feature_names() == [] and other.category_tables() == []
    assert other.model_to_bytes()[4] == 3
