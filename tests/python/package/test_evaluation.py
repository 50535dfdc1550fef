"""Evaluation as users ask for it: several eval_set pairs, named and weighted
metrics, early stopping on them, iteration ranges and staged prediction, fresh
seeds, and importances by gain."""

import numpy as np
import pytest
from sklearn import metrics as skm

import quorvel
from quorvel import QuorvelClassifier, QuorvelRanker, QuorvelRegressor

FAST = dict(n_estimators=8, learning_rate=0.3, num_leaves=7, gate_num_leaves=7, min_child_samples=5,
            num_tokens=4, verbose=0, tier=0)


def regression(n=400, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5))
    y = 3.0 + 2.0 * X[:, 0] + X[:, 1] ** 2 + 0.3 * rng.normal(size=n)
    return X, y


def classes(k, n=400, seed=0):
    X, y = regression(n, seed)
    cuts = np.quantile(y, np.linspace(0, 1, k + 1)[1:-1])
    noise = np.random.default_rng(seed + 1).random(n) < 0.15  # some rows flipped, so no metric saturates
    codes = np.digitize(y, cuts)
    return X, np.where(noise, (codes + 1) % k, codes)


def softmax(raw):
    e = np.exp(raw - raw.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def ndcg_at(y, score, sizes, k, gains=lambda r: 2.0 ** r - 1):
    """Plain NDCG@k per query, mean over queries (0 for a query without relevant rows)."""
    values, start = [], 0
    for size in sizes:
        rel, s = y[start:start + size], score[start:start + size]
        start += size
        disc = 1 / np.log2(np.arange(2, k + 2))[: min(k, size)]
        dcg = np.sum(gains(rel[np.argsort(-s, kind="stable")][:k]) * disc)
        idcg = np.sum(gains(np.sort(rel)[::-1][:k]) * disc)
        values.append(dcg / idcg if idcg > 0 else 0.0)
    return np.asarray(values)


def map_at(y, score, sizes, k):
    values, start = [], 0
    for size in sizes:
        rel, s = y[start:start + size] > 0, score[start:start + size]
        start += size
        ranked = rel[np.argsort(-s, kind="stable")][:k]
        hits = [np.mean(ranked[: i + 1]) for i in range(ranked.size) if ranked[i]]
        values.append(sum(hits) / min(k, rel.sum()) if rel.any() else 0.0)
    return np.asarray(values)


# Each named metric and its direct computation from the predictions (scikit-learn where it has one).
REFERENCES = {
    "rmse": lambda y, raw, w: np.sqrt(skm.mean_squared_error(y, raw, sample_weight=w)),
    "mae": lambda y, raw, w: skm.mean_absolute_error(y, raw, sample_weight=w),
    "mape": lambda y, raw, w: skm.mean_absolute_percentage_error(y, raw, sample_weight=w),
    "logloss": lambda y, raw, w: skm.log_loss(y, 1 / (1 + np.exp(-raw)), sample_weight=w),
    "auc": lambda y, raw, w: skm.roc_auc_score(y, raw, sample_weight=w),
    "error": lambda y, raw, w: 1 - skm.accuracy_score(y, raw > 0, sample_weight=w),
    "mlogloss": lambda y, raw, w: skm.log_loss(y, softmax(raw), sample_weight=w, labels=[0, 1, 2]),
    "merror": lambda y, raw, w: 1 - skm.accuracy_score(y, np.argmax(raw, axis=1), sample_weight=w),
}
TASKS = {"rmse": "regression", "mae": "regression", "mape": "regression", "logloss": "binary",
         "auc": "binary", "error": "binary", "mlogloss": "multiclass", "merror": "multiclass"}


def task_data(task):
    if task == "regression":
        return regression()
    return classes(2 if task == "binary" else 3)


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
@pytest.mark.parametrize("name", list(REFERENCES))
def test_each_named_metric_equals_a_direct_computation_on_every_pair(name, weighted):
    X, y = task_data(TASKS[name])
    rng = np.random.default_rng(3)
    pairs = [(X[:150], y[:150]), (X[150:300], y[150:300])]
    weights = [rng.uniform(0.1, 3.0, 150), rng.uniform(0.1, 3.0, 150)] if weighted else None
    objective = {"regression": "regression", "binary": "binary", "multiclass": "multiclass"}[TASKS[name]]
    params = dict(objective=objective, num_iterations=5, token_num_leaves=7, tier=0, learning_rate=0.3,
                  **({"num_class": 3} if objective == "multiclass" else {}))
    booster = quorvel.train(params, X[300:], y[300:], eval_set=pairs, eval_sample_weight=weights,
                            eval_metric=name, verbose=0)
    assert list(booster.evals_result) == ["validation_0", "validation_1"]
    for index, (Xv, yv) in enumerate(pairs):
        history = booster.evals_result[f"validation_{index}"][name]
        assert len(history) == 5
        for n in (1, 5):
            raw = booster.predict(Xv, iteration_range=(0, n))
            w = None if weights is None else weights[index]
            labels = yv.astype(np.float32).astype(np.float64)  # the library holds float32 labels
            # Running validation scores and predictions round block outputs slightly differently.
            assert history[n - 1] == pytest.approx(REFERENCES[name](labels, raw, w), rel=1e-6, abs=1e-12)


def test_weighted_metrics_differ_from_unweighted_and_zero_weights_are_refused():
    X, y = regression()
    w = np.where(np.arange(150) % 2 == 0, 5.0, 0.2)
    fits = {}
    for key, weights in {"none": None, "ones": [np.ones(150)], "skewed": [w]}.items():
        model = QuorvelRegressor(**FAST, random_state=0)
        model.fit(X[150:], y[150:], eval_set=[(X[:150], y[:150])], eval_sample_weight=weights)
        fits[key] = model.evals_result_["validation_0"]["rmse"]
    # Without a metric named, weights bring the objective's metric, weighted.
    np.testing.assert_allclose(fits["ones"], fits["none"], rtol=1e-12)
    assert not np.allclose(fits["skewed"], fits["none"])
    raw, labels = model.predict(X[:150]), y[:150].astype(np.float32)
    assert fits["skewed"][-1] == pytest.approx(np.sqrt(np.average((raw - labels) ** 2, weights=w)), rel=1e-6)
    with pytest.raises(ValueError, match="eval_sample_weight of validation_0 is zero for every row"):
        QuorvelRegressor(**FAST).fit(X, y, eval_set=[(X, y)], eval_sample_weight=[np.zeros(len(y))])
    with pytest.raises(ValueError, match="objective 'poisson' needs eval_metric"):
        quorvel.train(dict(objective="poisson", num_iterations=2), X, np.abs(y), eval_set=[(X, np.abs(y))],
                      eval_sample_weight=[np.ones(len(y))], verbose=0)


@pytest.mark.parametrize("name, k", [("ndcg@3", 3), ("ndcg", None), ("map@2", 2), ("map", None)])
def test_ranking_metrics_equal_a_direct_computation(name, k):
    rng = np.random.default_rng(5)
    sizes = np.array([7, 5, 9, 4, 6] * 6)
    X = rng.normal(size=(sizes.sum(), 4))
    y = np.clip(np.round(X[:, 0] + 0.7 * rng.normal(size=sizes.sum()) + 1), 0, 3)
    y[:7] = 0  # a query without relevant rows scores 0
    cut = sizes[:15].sum()
    w = rng.uniform(0.5, 2.0, sizes.sum() - cut).astype(np.float32).astype(np.float64)  # as the library holds it
    model = QuorvelRanker(**FAST, random_state=0, eval_metric=name).fit(
        X[:cut], y[:cut], group=sizes[:15], eval_set=[(X[cut:], y[cut:])], eval_group=[sizes[15:]],
        eval_sample_weight=[w])
    score = model.predict(X[cut:])
    per_query = (ndcg_at if name.startswith("ndcg") else map_at)(y[cut:], score, sizes[15:],
                                                                 k if k is not None else 100)
    query_weight = [np.mean(part) for part in np.split(w, np.cumsum(sizes[15:])[:-1])]
    history = model.evals_result_["validation_0"][name]
    # predict uses the best iteration, which early stopping on the eval_set may put before the last.
    used = model.best_iteration_ or len(history)
    assert history[used - 1] == pytest.approx(np.average(per_query, weights=query_weight), rel=1e-12)
    if name == "ndcg@3":
        # Binary relevance: scikit-learn's NDCG (linear gain) agrees on every
        # query without tied scores (it averages over ties; ours keeps row order).
        rel, s = (y[cut:] > 0).astype(float), score
        ours = ndcg_at(rel, s, sizes[15:], 3)
        start = np.r_[0, np.cumsum(sizes[15:])]
        untied = [q for q, (a, b) in enumerate(zip(start[:-1], start[1:])) if np.unique(s[a:b]).size == b - a]
        assert len(untied) >= 5
        theirs = [skm.ndcg_score([rel[start[q]:start[q + 1]]], [s[start[q]:start[q + 1]]], k=3)
                  if rel[start[q]:start[q + 1]].any() else 0.0 for q in untied]
        np.testing.assert_allclose(ours[untied], theirs, rtol=1e-12)


def test_several_pairs_keep_their_order_and_the_training_pair_costs_no_prediction():
    X, y = classes(2, n=600)
    Xt, yt, Xa, ya, Xb, yb = X[:400], y[:400], X[400:500], y[400:500], X[500:], y[500:]
    model = QuorvelClassifier(**FAST, random_state=0, early_stopping=False, eval_metric=["logloss", "auc"])
    model.fit(Xt, yt, eval_set=[(Xt, yt), (Xa, ya), (Xb, yb)])
    record = model.evals_result_
    assert list(record) == ["validation_0", "validation_1", "validation_2"]
    for key, (Xs, ys) in zip(record, [(Xt, yt), (Xa, ya), (Xb, yb)]):
        assert list(record[key]) == ["logloss", "auc"]
        proba = model.predict_proba(Xs)[:, 1]
        assert record[key]["auc"][-1] == pytest.approx(skm.roc_auc_score(ys, proba), rel=1e-12)
        assert record[key]["logloss"][-1] == pytest.approx(skm.log_loss(ys, proba), rel=1e-9)
    # The same fit with one pair: the watched (last) pair alone decides the model.
    alone = QuorvelClassifier(**FAST, random_state=0, early_stopping=False, eval_metric=["logloss", "auc"]).fit(
        Xt, yt, eval_set=[(Xb, yb)])
    assert alone.booster_.model_to_bytes() == model.booster_.model_to_bytes()
    assert alone.evals_result_["validation_0"] == record["validation_2"]


def test_early_stopping_on_auc_follows_its_direction():
    X, y = classes(2, n=800, seed=4)
    model = QuorvelClassifier(**dict(FAST, n_estimators=60, learning_rate=0.5), random_state=0,
                              early_stopping_rounds=5, params={"metric": "auc"})
    model.fit(X[:400], y[:400], eval_set=[(X[400:], y[400:])])
    auc = model.evals_result_["validation_0"]["auc"]
    best = model.best_iteration_
    # The best iteration holds the highest auc (a lower one would be the loss's rule).
    assert auc[best - 1] == max(auc)
    assert len(auc) == best + 5 < 60
    assert model.n_iter_ == best
    # The callback stops at the same place.
    cb = quorvel.callback.EarlyStopping(5)
    again = QuorvelClassifier(**dict(FAST, n_estimators=60, learning_rate=0.5), random_state=0,
                              eval_metric="auc").fit(X[:400], y[:400], eval_set=[(X[400:], y[400:])], callbacks=[cb])
    assert cb.best_iteration == best and again.n_iter_ == best


@pytest.mark.parametrize("bad, error, message", [
    ("rmsle", ValueError, "unknown metric 'rmsle'"),
    ("ndcg@0", ValueError, "must be >= 1"),
    (3, TypeError, "eval_metric takes names and callables"),
])
def test_unknown_metrics_are_refused_at_fit(bad, error, message):
    X, y = regression()
    with pytest.raises(error, match=message):
        QuorvelRegressor(**FAST, eval_metric=bad).fit(X, y, eval_set=[(X, y)])
    with pytest.raises(ValueError, match="not both"):
        QuorvelRegressor(**FAST, eval_metric="rmse", params={"metric": "mae"}).fit(X, y, eval_set=[(X, y)])


def test_metric_mismatched_to_the_model_names_the_alternative():
    X, y = classes(3)
    with pytest.raises(ValueError, match="use 'mlogloss' or 'merror'|one score per row"):
        QuorvelClassifier(**FAST, eval_metric="auc").fit(X, y, eval_set=[(X, y)])


# -- prediction by blocks -------------------------------------------------------------------
@pytest.mark.parametrize("estimator, task", [(QuorvelRegressor, "regression"), (QuorvelClassifier, "binary"),
                                              (QuorvelClassifier, "multiclass")])
def test_iteration_range_and_staged_predict_agree_with_a_truncated_model(estimator, task):
    X, y = task_data(task)
    model = estimator(**dict(FAST, tier=2)).fit(X, y)
    native = model.booster_._native
    stages = list(model.staged_predict(X))
    assert len(stages) == model.n_iter_ == 8
    for n in (1, 3, 8):
        by_hand = quorvel.Booster.from_bytes(native.truncated(n).model_to_bytes())
        raw = by_hand.predict(X)
        np.testing.assert_array_equal(model.predict(X, raw_score=True, iteration_range=(0, n)), raw)
        np.testing.assert_array_equal(model.booster_.predict(X, iteration_range=(0, n)), raw)
        if estimator is QuorvelClassifier:
            np.testing.assert_array_equal(list(model.staged_predict_proba(X))[n - 1], by_hand.predict_proba(X))
            np.testing.assert_array_equal(stages[n - 1], model.classes_[np.argmax(by_hand.predict_proba(X), 1)])
        else:
            np.testing.assert_array_equal(stages[n - 1], by_hand.predict_mean(X))
    np.testing.assert_array_equal(stages[-1], model.predict(X))
    # Blocks 3..7 after the initial score add what blocks 0..7 add less what blocks 0..2 do.
    init = native.truncated(0).predict(X)
    later = model.booster_.predict(X, iteration_range=(3, 8))
    first_three = native.truncated(3).predict(X)
    np.testing.assert_allclose(later - init, (native.predict(X) - init) - (first_three - init), atol=1e-9)


def test_decision_function_and_raw_scores_of_the_classifier():
    X, y = classes(2)
    model = QuorvelClassifier(**FAST).fit(X, y)
    raw = model.decision_function(X)
    assert raw.shape == (len(y),)
    np.testing.assert_array_equal(raw, model.predict(X, raw_score=True))
    np.testing.assert_allclose(1 / (1 + np.exp(-raw)), model.predict_proba(X)[:, 1], rtol=1e-12)
    X3, y3 = classes(3)
    assert QuorvelClassifier(**FAST).fit(X3, y3).decision_function(X3).shape == (len(y3), 3)


@pytest.mark.parametrize("bad", [(2, 2), (-1, 3), (0, 9), (1.5, 3), "ab"])
def test_bad_iteration_ranges_are_refused(bad):
    X, y = regression()
    model = QuorvelRegressor(**FAST).fit(X, y)
    with pytest.raises(ValueError, match="iteration_range"):
        model.predict(X, iteration_range=bad)


# -- seeds and importances -------------------------------------------------------------------
def test_random_state_none_draws_a_fresh_seed_that_repeats_the_fit():
    X, y = regression()
    params = dict(FAST, subsample=0.6, subsample_freq=1, colsample_bytree=0.6)
    first = QuorvelRegressor(**params).fit(X, y)
    second = QuorvelRegressor(**params).fit(X, y)
    assert first.random_state_ != second.random_state_
    assert not np.array_equal(first.predict(X), second.predict(X))
    again = QuorvelRegressor(**params, random_state=first.random_state_).fit(X, y)
    assert again.random_state_ == first.random_state_
    assert again.booster_.model_to_bytes() == first.booster_.model_to_bytes()
    assert QuorvelRegressor(**params, random_state=7).fit(X, y).random_state_ == 7


def test_feature_importances_are_total_gain_by_default():
    X, y = regression()
    model = QuorvelRegressor(**FAST).fit(X, y)
    gain = model.booster_.feature_importance("gain")
    np.testing.assert_allclose(model.feature_importances_, gain / gain.sum())
    split = model.booster_.feature_importance("split")
    model.importance_type = "split"
    np.testing.assert_allclose(model.feature_importances_, split / split.sum())


def interleaved_queries(seed=6):
    """Ranking rows whose query ids interleave, so that fitting reorders them."""
    rng = np.random.default_rng(seed)
    ids = rng.permutation(np.repeat(np.arange(20), 8))
    X = rng.normal(size=(ids.size, 4))
    y = np.clip(np.round(X[:, 0] + 0.7 * rng.normal(size=ids.size) + 1), 0, 3)
    return X, y, ids


@pytest.mark.parametrize("task", ["regression", "ranking"])
def test_training_entry_on_request_scores_the_rows_fitted_and_changes_no_model_byte(task):
    if task == "regression":
        X, y = regression()
        fit = dict(X=X[:300], y=y[:300], eval_set=[(X[300:], y[300:])])
        make = lambda **kw: QuorvelRegressor(**FAST, random_state=0, early_stopping=False, **kw)  # noqa: E731
        metric = "rmse"
    else:
        X, y, ids = interleaved_queries()
        fit = dict(X=X, y=y, group=ids, eval_set=[(X[:40], y[:40])], eval_group=[np.full(5, 8)])
        make = lambda **kw: QuorvelRanker(**FAST, random_state=0, early_stopping=False, eval_metric="ndcg@3", **kw)  # noqa: E731
        metric = "ndcg@3"
    asked = make(params={"train_metric": True}).fit(**fit)
    plain = make().fit(**fit)
    assert asked.booster_.model_to_bytes() == plain.booster_.model_to_bytes()
    assert list(asked.evals_result_) == ["training", "validation_0"]
    assert plain.evals_result_ == {"validation_0": asked.evals_result_["validation_0"]}
    history = asked.evals_result_["training"][metric]
    assert len(history) == asked.n_iter_
    if task == "regression":
        expected = np.sqrt(np.mean((asked.predict(fit["X"]) - fit["y"]) ** 2))
    else:
        # Per query in order of first appearance, its rows in their given order.
        order = np.concatenate([np.flatnonzero(ids == q) for q in dict.fromkeys(ids)])
        expected = np.mean(ndcg_at(y[order], asked.predict(X[order]), np.full(20, 8), 3))
    assert history[-1] == pytest.approx(expected, rel=1e-6)


def test_training_entry_without_eval_set():
    X, y = regression()
    booster = quorvel.train(dict(objective="regression", num_iterations=5, train_metric=True), X, y, verbose=0)
    assert list(booster.evals_result) == ["training"]
    assert len(booster.evals_result["training"]["rmse"]) == 5
    assert quorvel.train(dict(objective="regression", num_iterations=5), X, y, verbose=0).evals_result == {}
