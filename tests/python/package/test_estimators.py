"""The quorvel package: estimators in scikit-learn tools, data inputs, persistence,
evaluation history, callbacks, importances, logging and plots."""

import copy
import io
import os
import pickle

import joblib
import numpy as np
import pandas as pd
import pytest
import scipy.sparse
from sklearn.base import clone
from sklearn.compose import ColumnTransformer
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

import quorvel
from quorvel import QuorvelClassifier, QuorvelRanker, QuorvelRegressor
from quorvel.callback import EarlyStopping, ProgressBar

FAST = dict(n_estimators=10, learning_rate=0.3, num_leaves=7, gate_num_leaves=7,
            min_child_samples=5, num_tokens=4, verbose=0, random_state=0)


def make_data(n=300, f=6, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, f))
    X[rng.random(size=X.shape) < 0.05] = np.nan
    Z = np.nan_to_num(X)
    y = 2.0 * Z[:, 0] + Z[:, 1] ** 2 - Z[:, 2] * Z[:, 3] + 0.3 * rng.normal(size=n)
    return X, y


def frame(X):
    return pd.DataFrame(X, columns=[f"feat_{c}" for c in "abcdefghij"[: X.shape[1]]])


def labels(y, names=("low", "mid", "high")):
    cuts = np.quantile(y, np.linspace(0, 1, len(names) + 1)[1:-1])
    return np.asarray(names, dtype=object)[np.digitize(y, cuts)]


# -- scikit-learn tools -------------------------------------------------------------


def test_pipeline_with_column_transformer_in_grid_search_and_cross_validation():
    X, y = make_data()
    df = frame(X)
    df["kind"] = np.where(y > 0, "up", "down")[np.random.default_rng(1).permutation(len(y))]
    prep = ColumnTransformer([("num", StandardScaler(), list(df.columns[:6])),
                              ("cat", OneHotEncoder(), ["kind"])])
    pipe = Pipeline([("prep", prep), ("model", QuorvelClassifier(**FAST))])
    y_cls = labels(y, ("a", "b"))
    search = GridSearchCV(pipe, {"model__tier": [0, 2], "model__learning_rate": [0.1, 0.3]}, cv=2)
    search.fit(df, y_cls)
    assert set(search.best_params_) == {"model__tier", "model__learning_rate"}
    assert search.best_score_ > 0.7
    assert set(search.predict(df.iloc[:20])) <= {"a", "b"}

    scores = cross_val_score(Pipeline([("prep", prep), ("model", QuorvelRegressor(**FAST))]),
                             df, y, cv=3)
    assert scores.shape == (3,) and np.all(scores > 0.3)


# -- persistence --------------------------------------------------------------------


def pickle_round_trip(obj, tmp_path):
    return pickle.loads(pickle.dumps(obj))


def joblib_round_trip(obj, tmp_path):
    joblib.dump(obj, tmp_path / "model.joblib")
    return joblib.load(tmp_path / "model.joblib")


def deepcopy_round_trip(obj, tmp_path):
    return copy.deepcopy(obj)


@pytest.mark.parametrize("round_trip", [pickle_round_trip, joblib_round_trip, deepcopy_round_trip])
@pytest.mark.parametrize("tier", [0, 1, 2])
def test_round_trips_predict_bit_identically_and_keep_metadata(round_trip, tier, tmp_path):
    X, y = make_data()
    unfitted = QuorvelClassifier(tier=tier, **FAST)
    restored_unfitted = round_trip(unfitted, tmp_path)
    assert restored_unfitted.get_params() == unfitted.get_params()
    assert not hasattr(restored_unfitted, "booster_")

    df = frame(X)
    y_cls = labels(y)
    model = QuorvelClassifier(tier=tier, **FAST).fit(df.iloc[:200], y_cls[:200],
                                                     eval_set=[(df.iloc[200:], y_cls[200:])])
    again = round_trip(model, tmp_path)
    np.testing.assert_array_equal(again.predict_proba(df), model.predict_proba(df))
    assert np.array_equal(again.predict(df), model.predict(df))
    np.testing.assert_array_equal(again.classes_, model.classes_)
    np.testing.assert_array_equal(again.feature_names_in_, model.feature_names_in_)
    assert again.evals_result_ == model.evals_result_
    assert again.token_features_ == model.token_features_
    for kind in ("split", "gain"):
        again.importance_type = model.importance_type = kind
        np.testing.assert_array_equal(again.feature_importances_, model.feature_importances_)

    booster = round_trip(model.booster_, tmp_path)
    np.testing.assert_array_equal(booster.predict(df), model.booster_.predict(df))

    cloned = clone(model)
    assert cloned.get_params() == model.get_params() and not hasattr(cloned, "booster_")


def test_model_file_and_bytes_load_without_training_data(tmp_path):
    X, y = make_data()
    model = QuorvelRegressor(**FAST).fit(X, y)
    path = tmp_path / "model.qvgb"
    model.booster_.save_model(path)
    from_file = quorvel.Booster(path)
    from_bytes = quorvel.Booster.from_bytes(model.booster_.model_to_bytes())
    assert path.read_bytes() == model.booster_.model_to_bytes()
    for loaded in (from_file, from_bytes):
        np.testing.assert_array_equal(loaded.predict(X), model.predict(X))
        np.testing.assert_array_equal(loaded.feature_importance("split"),
                                      model.booster_.feature_importance("split"))
    with pytest.raises(ValueError, match="gains are recorded only while training"):
        from_file.feature_importance("gain")
    for wrong in (str(path), path):
        with pytest.raises(TypeError, match=r"not a path; to load the file, use quorvel\.Booster\('.*model\.qvgb'\)"):
            quorvel.Booster.from_bytes(wrong)


# -- data inputs --------------------------------------------------------------------


def test_pandas_names_are_kept_and_checked_at_predict():
    X, y = make_data()
    df = frame(X)
    model = QuorvelRegressor(tier=2, **FAST).fit(df, y)  # tokens: a tier above plain trees
    assert list(model.feature_names_in_) == list(df.columns)
    with pytest.warns(UserWarning, match="does not have valid feature names"):
        np.testing.assert_array_equal(model.predict(df), model.predict(X))
    with pytest.raises(ValueError, match="same order"):
        model.predict(df[df.columns[::-1]])
    with pytest.raises(ValueError, match="Feature names"):
        model.predict(df.rename(columns={"feat_a": "other"}))
    assert len(model.token_features_) == 4
    assert all(token and set(token) <= set(df.columns) for token in model.token_features_)
    contrib = model.predict_contributions(df.iloc[:5])
    assert isinstance(contrib, pd.DataFrame)
    assert list(contrib.index) == list(df.index[:5]) and contrib.shape == (5, 4)


def test_inputs_of_other_types_give_the_same_model_and_are_not_modified():
    X, y = make_data()
    X_before = X.copy()
    reference = QuorvelRegressor(**FAST).fit(X, y).predict(X)
    np.testing.assert_array_equal(X, X_before)
    from_lists = QuorvelRegressor(**FAST).fit(X.tolist(), list(y))
    np.testing.assert_array_equal(from_lists.predict(X), reference)
    ints = np.nan_to_num(np.round(X * 10)).astype(np.int32)
    np.testing.assert_array_equal(QuorvelRegressor(**FAST).fit(ints, y).predict(ints),
                                  QuorvelRegressor(**FAST).fit(ints.astype(np.float32), y).predict(ints))
    pl = pytest.importorskip("polars")
    pl_frame = pl.DataFrame(frame(X))
    from_polars = QuorvelRegressor(**FAST).fit(pl_frame, y)
    np.testing.assert_array_equal(from_polars.predict(pl_frame), reference)
    assert list(from_polars.feature_names_in_) == list(frame(X).columns)


@pytest.mark.parametrize("change, error, message", [
    (lambda X, y: (scipy.sparse.csr_matrix(np.nan_to_num(X)), y), TypeError, "toarray"),
    (lambda X, y: (X, np.where(np.arange(len(y)) == 3, np.nan, y)), ValueError, "y contains NaN"),
    (lambda X, y: (X, np.where(np.arange(len(y)) == 3, np.inf, y)), ValueError, "y contains infinity"),
    (lambda X, y: (X[:, 0], y), ValueError, "2D array"),
    (lambda X, y: (X, y[:-1]), ValueError, "inconsistent numbers of samples"),
])
def test_bad_inputs_are_clear_errors(change, error, message):
    X, y = make_data()
    X2, y2 = change(X, y)
    with pytest.raises(error, match=message):
        QuorvelRegressor(**FAST).fit(X2, y2)


@pytest.mark.parametrize("params, error, message", [
    (dict(params={"no_such_key": 1}), ValueError, "unknown parameter 'no_such_key'"),
    (dict(params={"lambda_q": "0.2"}), TypeError, "'lambda_q' must be float"),
    (dict(params={"num_iterations": 5}), ValueError, "set the keyword 'n_estimators'"),
    (dict(n_estimators=2.5), TypeError, "'n_estimators' must be int"),
    (dict(tier=5), RuntimeError, "tier must be 0, 1, or 2"),
    (dict(n_jobs=0), ValueError, "n_jobs == 0 has no meaning"),
    (dict(n_jobs=2.0), TypeError, "'n_jobs' must be int"),
])
def test_bad_parameters_are_clear_errors_at_fit(params, error, message):
    X, y = make_data()
    model = QuorvelRegressor(**{**FAST, **params})
    with pytest.raises(error, match=message):
        model.fit(X, y)


def test_n_jobs_follows_scikit_learn_and_never_changes_a_bit():
    from quorvel.sklearn import _num_threads

    cores = len(os.sched_getaffinity(0))
    assert [_num_threads(n) for n in (None, -1, 1, 3)] == [0, 0, 1, 3]
    assert _num_threads(-2) == max(1, cores - 1)
    assert _num_threads(-cores - 5) == 1
    X, y = make_data(n=3000)
    fits = [QuorvelRegressor(**FAST, n_jobs=n).fit(X, y) for n in (1, None, -1, 3)]
    reference = fits[0].booster_.model_to_bytes(), fits[0].predict(X).tobytes()
    for model in fits[1:]:
        assert (model.booster_.model_to_bytes(), model.predict(X).tobytes()) == reference


def test_classifier_takes_string_and_bool_labels():
    X, y = make_data()
    for y_cls, objective_outputs in ((labels(y), 3), (y > 0, 1)):
        model = QuorvelClassifier(**FAST).fit(X, y_cls)
        assert model.booster_.num_outputs() == objective_outputs
        np.testing.assert_array_equal(model.classes_, np.unique(y_cls))
        assert model.score(X, y_cls) > 0.8
        assert model.predict_proba(X).shape == (len(y), len(model.classes_))
    with pytest.raises(ValueError, match="one class"):
        QuorvelClassifier(**FAST).fit(X, np.full(len(y), "same"))
    with pytest.raises(ValueError, match="Unknown label type"):
        QuorvelClassifier(**FAST).fit(X, y)


def test_ranker_takes_query_ids_in_any_order():
    X, y = make_data(n=240)
    rel = np.digitize(y, np.quantile(y, [0.5, 0.8])).astype(float)
    sizes = np.full(12, 20)
    by_sizes = QuorvelRanker(**FAST).fit(X, rel, group=sizes)
    ids = np.repeat(np.arange(100, 112), 20)
    by_ids = QuorvelRanker(**FAST).fit(X, rel, group=ids)
    np.testing.assert_array_equal(by_ids.predict(X), by_sizes.predict(X))
    # Interleaved rows (first row of every query, then every second row...) are
    # gathered per query in the order of first appearance: the same data again.
    rows = np.arange(240)
    interleaved = np.argsort((rows % 20) * 12 + rows // 20, kind="stable")
    mixed = QuorvelRanker(**FAST).fit(X[interleaved], rel[interleaved], group=ids[interleaved])
    np.testing.assert_array_equal(mixed.predict(X), by_sizes.predict(X))
    assert mixed.evals_result_ == {}  # nothing evaluated without eval_set
    with pytest.raises(ValueError, match="query sizes summing"):
        QuorvelRanker(**FAST).fit(X, rel, group=[100, 100])


# -- evaluation history and callbacks ------------------------------------------------


def rmse(pred, y):
    # Training scores and predictions round block outputs slightly differently.
    return float(np.sqrt(np.mean((pred - y.astype(np.float32).astype(np.float64)) ** 2)))


@pytest.mark.parametrize("tier", [0, 2])
def test_evals_result_equals_metric_of_truncated_model(tier):
    X, y = make_data()
    Xt, yt = X[:200], y[:200]
    # The training pair is scored from the training scores, the other predicted block by block.
    model = QuorvelRegressor(tier=tier, **FAST).fit(Xt, yt, eval_set=[(Xt, yt), (X[200:], y[200:])])
    record = model.evals_result_
    assert list(record) == ["validation_0", "validation_1"]
    assert len(record["validation_0"]["rmse"]) == len(record["validation_1"]["rmse"]) == FAST["n_estimators"]
    for iteration in (1, FAST["n_estimators"]):
        for data, (Xs, ys) in {"validation_0": (Xt, yt), "validation_1": (X[200:], y[200:])}.items():
            pred = model.booster_.predict(Xs, num_iteration=iteration)
            assert record[data]["rmse"][iteration - 1] == pytest.approx(rmse(pred, ys), rel=1e-6)


def test_callback_sees_every_iteration_and_stops_training():
    X, y = make_data()
    seen = []

    def stop_at_four(iteration, metrics):
        seen.append((iteration, metrics))
        return iteration == 4

    model = QuorvelRegressor(**FAST).fit(X[:200], y[:200], eval_set=[(X[200:], y[200:])],
                                         callbacks=[stop_at_four])
    assert [i for i, _ in seen] == [1, 2, 3, 4]
    assert model.n_iter_ == 4
    assert [m["validation_0"]["rmse"] for _, m in seen] == model.evals_result_["validation_0"]["rmse"]

    def fails(iteration, metrics):
        raise KeyError("from the callback")

    with pytest.raises(KeyError, match="from the callback"):
        QuorvelRegressor(**FAST).fit(X, y, callbacks=[fails])


@pytest.mark.parametrize("rounds", [
    5,    # stops early
    100,  # runs every iteration, then is cut back to the best one
])
def test_early_stopping_callback_equals_the_library_rule(rounds):
    X, y = make_data()
    y = y + np.random.default_rng(5).normal(scale=3.0, size=len(y))  # noisy: the metric turns
    kw = dict(FAST, n_estimators=60, learning_rate=0.5)
    fit = dict(eval_set=[(X[200:], y[200:])])
    library = QuorvelRegressor(early_stopping_rounds=rounds, **kw).fit(X[:200], y[:200], **fit)
    stopper = EarlyStopping(rounds)
    python = QuorvelRegressor(early_stopping=False, **kw).fit(X[:200], y[:200], callbacks=[stopper], **fit)
    assert library.n_iter_ < kw["n_estimators"]
    assert python.n_iter_ == library.n_iter_ == library.best_iteration_ == python.best_iteration_
    # One metric per iteration run: both stopped after the same one.
    assert python.evals_result_ == library.evals_result_
    (history,) = library.evals_result_["validation_0"].values()
    assert len(history) == (kw["n_estimators"] if rounds == 100 else library.best_iteration_ + rounds)
    np.testing.assert_array_equal(python.predict(X), library.predict(X))


@pytest.mark.parametrize("duplicate", [copy.deepcopy, lambda cb: pickle.loads(pickle.dumps(cb))])
def test_early_stopping_copies_carry_the_record(duplicate):
    def metrics(value):
        return {"validation_0": {"l2": 9.0}, "validation_1": {"l2": value}}

    stopper = EarlyStopping(2)
    assert not stopper(1, metrics(3.0)) and not stopper(2, metrics(3.5))
    copied = duplicate(stopper)
    assert copied.best_iteration == 1
    assert copied(3, metrics(4.0))  # the second stale round, counted from the original's
    assert stopper.best_iteration == 1 and not stopper(3, metrics(2.0))  # the original is its own


def test_progress_bar_without_tqdm_draws_one_line():
    X, y = make_data()
    out = io.StringIO()
    QuorvelRegressor(**FAST).fit(X, y, eval_set=[(X, y)], callbacks=[ProgressBar(stream=out, use_tqdm=False)])
    text = out.getvalue()
    assert text.endswith("\n") and text.count("\n") == 1
    assert f"{FAST['n_estimators']}/{FAST['n_estimators']} validation_0 rmse=" in text.split("\r")[-1]


@pytest.mark.parametrize("verbose, silent", [(0, True), (1, False)])
def test_verbose_controls_the_library_log(verbose, silent, capfd):
    X, y = make_data()
    QuorvelRegressor(**{**FAST, "verbose": verbose}).fit(X, y, eval_set=[(X, y)])
    err = capfd.readouterr().err
    assert (err == "") is silent
    if not silent:
        assert "Training complete" in err


# -- importances and plots -----------------------------------------------------------


def test_importances_count_splits_and_sum_gain():
    X, y = make_data()
    X[:, 5] = 0.0  # a constant feature is never split on
    model = QuorvelRegressor(**FAST).fit(X, y)
    split = model.booster_.feature_importance("split")
    gain = model.booster_.feature_importance("gain")
    assert split[5] == 0 and gain[5] == 0 and split[0] > 0 and gain[0] > 0
    assert np.all(split == np.round(split)) and np.all(gain >= 0)
    assert model.feature_importances_.sum() == pytest.approx(1.0)
    model.importance_type = "gain"
    np.testing.assert_allclose(model.feature_importances_, gain / gain.sum())


def test_plots_return_axes_and_render(tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    X, y = make_data()
    df = frame(X)
    model = QuorvelRegressor(tier=2, **FAST).fit(df[:200], y[:200], eval_set=[(df[:100], y[:100]), (df[200:], y[200:])])
    ax = quorvel.plot_importance(model)
    assert [t.get_text() for t in ax.get_yticklabels()][-1] == df.columns[np.argmax(model.feature_importances_)]
    ax = quorvel.plot_metric(model)
    assert [line.get_label() for line in ax.get_lines()] == ["validation_0", "validation_1"]
    ax = quorvel.plot_token_contributions(model, df, rows=3)
    assert len(ax.patches) == 3 * 4
    assert all(t.get_text().startswith("token") for t in ax.get_xticklabels())
    ax.figure.savefig(tmp_path / "contrib.png")
    assert (tmp_path / "contrib.png").stat().st_size > 0
    plt.close("all")


@pytest.mark.parametrize("objective, params", [
    ("poisson", {}),
    ("tweedie", {"tweedie_variance_power": 1.4}),
    ("gamma", {}),
])
def test_log_link_regressors_predict_positive_means(objective, params):
    X, s = make_data()
    rng = np.random.default_rng(3)
    mu = np.exp(0.4 * np.clip(s, -4, 4))
    y = rng.poisson(mu) if objective != "gamma" else rng.gamma(2.0, mu / 2.0)
    model = QuorvelRegressor(objective=objective, tier=0, params=params, **FAST).fit(X, y)
    mean = model.predict(X)
    np.testing.assert_allclose(mean, np.exp(model.booster_.predict(X)), rtol=1e-15)
    assert (mean > 0).all()
    # The fitted means follow the target: far better than the constant mean.
    assert np.corrcoef(mean, mu)[0, 1] > 0.8
    with pytest.raises(RuntimeError, match=rf"{objective} labels must be"):
        QuorvelRegressor(objective=objective, **FAST).fit(X, np.full(len(X), -1.0))
