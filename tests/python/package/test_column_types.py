"""Column types of pandas, pyarrow and polars: string columns work wherever ``category``
columns do, and nullable numbers read pd.NA as missing."""

import pickle

import numpy as np
import pandas as pd
import pytest

import quorvel
from quorvel import QuorvelRegressor

pl = pytest.importorskip("polars")
pytest.importorskip("pyarrow")

FAST = dict(n_estimators=6, learning_rate=0.3, num_leaves=7, gate_num_leaves=7,
            min_child_samples=5, num_tokens=2, tier=1, verbose=0, random_state=0)
# The settings of FAST, the estimators' own defaults included.
PARAMS = {"objective": "regression", "num_iterations": 6, "learning_rate": 0.3, "tier": 1,
          "token_num_leaves": 7, "gate_num_leaves": 7, "min_data_in_leaf": 5, "num_tokens": 2,
          "feature_fraction": 0.8, "min_data_per_group": 50, "cat_smooth": 20.0}
WORDS = ["oak", "ash", "elm", "yew", "fir"]
N = 300


def data(seed=0):
    """x, a word per row (None for missing) and a small integer per row (None for missing)."""
    rng = np.random.default_rng(seed)
    words = rng.choice(WORDS, size=N).astype(object)
    words[rng.random(N) < 0.1] = None
    counts = rng.integers(0, 4, size=N).astype(object)
    counts[rng.random(N) < 0.1] = None
    x = rng.normal(size=N)
    y = (np.array([WORDS.index(w) if w else 2 for w in words])
         + np.array([c if c is not None else 1 for c in counts]) * 0.7 + x)
    return x, words, counts, y


def reference(x, words, counts, boolean=False):
    codes = np.array([np.nan if c is None else float(c > 1 if boolean else c) for c in counts])
    return pd.DataFrame({"x": x, "word": pd.Categorical(words, categories=sorted(WORDS)), "count": codes})


def arrow_dictionary(words):
    import pyarrow as pa

    return pd.Series(pa.array(list(words)).dictionary_encode(),
                     dtype=pd.ArrowDtype(pa.dictionary(pa.int32(), pa.string())))


# A word column and an integer column of the kinds a user meets; the reference is a
# `category` column and float codes with NaN. "auto" takes category-like columns only.
CASES = [
    ("pandas str (read_csv)", lambda w: pd.Series(w, dtype="str"), "Int64", ["word", "count"]),
    ("object", lambda w: pd.Series(w, dtype=object), "int64[pyarrow]", ["word", "count"]),
    ("string[python]", lambda w: pd.Series(w, dtype="string[python]"), "Float64", ["word", "count"]),
    ("string[pyarrow]", lambda w: pd.Series(w, dtype="string[pyarrow]"), "boolean", ["word", "count"]),
    ("pyarrow dictionary", arrow_dictionary, "Int64", "auto"),
]


@pytest.mark.parametrize("words_of,count_dtype,declared", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_pandas_columns_fit_and_predict_as_categories_and_codes(words_of, count_dtype, declared, tmp_path):
    x, words, counts, y = data()
    boolean = count_dtype == "boolean"
    count = pd.Series([None if c is None else (c > 1 if boolean else c) for c in counts], dtype=count_dtype)
    X = pd.DataFrame({"x": x, "word": words_of(words), "count": count})
    ref = reference(x, words, counts, boolean)
    ref_declared = "auto" if declared == "auto" else ["word", "count"]
    expected = QuorvelRegressor(**FAST, categorical_features=ref_declared).fit(ref, y).predict(ref)
    est = QuorvelRegressor(**FAST, categorical_features=declared).fit(X, y, eval_set=[(X, y)])
    np.testing.assert_array_equal(est.predict(X), expected)
    assert est.categories_[1].tolist() == sorted(WORDS)
    booster = quorvel.train(PARAMS, X, y, categorical_features=declared, verbose=0)
    np.testing.assert_array_equal(booster.predict(X), expected)
    est.booster_.save_model(tmp_path / "m.qvgb")
    np.testing.assert_array_equal(quorvel.Booster(tmp_path / "m.qvgb").predict(X), expected)


def test_polars_strings_and_categories(tmp_path):
    x, words, counts, y = data()
    ref = reference(x, words, counts)
    expected = QuorvelRegressor(**FAST, categorical_features=["word", "count"]).fit(ref, y).predict(ref)
    base = pl.DataFrame({"x": x, "word": pl.Series(list(words), dtype=pl.String),
                         "count": pl.Series(list(counts), dtype=pl.Int64)})
    for X in (base, base.with_columns(pl.col("word").cast(pl.Categorical))):
        est = QuorvelRegressor(**FAST, categorical_features=["word", "count"]).fit(X, y)
        np.testing.assert_array_equal(est.predict(X), expected)
        est.booster_.save_model(tmp_path / "m.qvgb")
        np.testing.assert_array_equal(quorvel.Booster(tmp_path / "m.qvgb").predict(X), expected)
        np.testing.assert_array_equal(pickle.loads(pickle.dumps(est)).predict(X), expected)
