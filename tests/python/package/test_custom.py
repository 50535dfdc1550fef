"""Class weights of the classifier, and custom objectives and metrics."""

import numpy as np
import pytest
from sklearn.utils.class_weight import compute_sample_weight

import quorvel
from quorvel import QuorvelClassifier, QuorvelRegressor
from quorvel.callback import EarlyStopping

FAST = dict(n_estimators=8, learning_rate=0.3, num_leaves=7, gate_num_leaves=7,
            min_child_samples=5, num_tokens=4, verbose=0, random_state=0)


def classes(n=240, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5))
    # Unbalanced classes, so "balanced" weights differ from 1.
    y = np.where(X[:, 0] + 0.5 * rng.normal(size=n) > 0.8, "rare", np.where(X[:, 1] > 0, "a", "b"))
    return X, y


def model_bytes(clf):
    return clf.booster_.model_to_bytes()


@pytest.mark.parametrize("class_weight", ["balanced", {"rare": 5.0, "a": 0.5}])
@pytest.mark.parametrize("with_sample_weight", [False, True])
def test_class_weight_equals_the_sample_weights_it_stands_for(class_weight, with_sample_weight):
    X, y = classes()
    sw = np.random.default_rng(1).uniform(0.5, 2.0, size=y.size) if with_sample_weight else None
    weighted = QuorvelClassifier(class_weight=class_weight, **FAST).fit(X, y, sample_weight=sw)
    equivalent = compute_sample_weight(class_weight, y) * (1.0 if sw is None else sw)
    plain = QuorvelClassifier(**FAST).fit(X, y, sample_weight=equivalent)
    assert model_bytes(weighted) == model_bytes(plain)
    unweighted = QuorvelClassifier(**FAST).fit(X, y, sample_weight=sw)
    assert model_bytes(weighted) != model_bytes(unweighted)


def test_class_weight_none_changes_nothing():
    X, y = classes()
    assert model_bytes(QuorvelClassifier(class_weight=None, **FAST).fit(X, y)) == \
        model_bytes(QuorvelClassifier(**FAST).fit(X, y))
    assert QuorvelClassifier(class_weight="balanced").get_params()["class_weight"] == "balanced"


@pytest.mark.parametrize("class_weight, message", [
    ({"rare": 2.0, "zebra": 3.0}, r"class_weight has classes \['zebra'\] that are not in y"),
    ("balance", "class_weight must be 'balanced', a dict or None"),
])
def test_bad_class_weight_is_a_clear_error(class_weight, message):
    X, y = classes()
    with pytest.raises(ValueError, match=message):
        QuorvelClassifier(class_weight=class_weight, **FAST).fit(X, y)


# -- custom objectives and metrics ------------------------------------------------------
TRAIN = dict(num_iterations=8, learning_rate=0.3, token_num_leaves=7, gate_num_leaves=7,
             min_data_in_leaf=5, num_tokens=4)


def regression(n=256, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5))
    # Small integers: their mean over 256 rows is exact in any summation
    # order, so the built-in starting score is known to the bit.
    y = np.round(3 * X[:, 0] + X[:, 1] ** 2 + rng.normal(size=n))
    return X, y


def squared_error(y_true, raw_score):
    return raw_score - y_true, np.ones_like(raw_score)


def past_objective(booster, name):
    """The model bytes before the header's length and after the objective's name, checksum left out."""
    head, tail = booster.model_to_bytes().split(b'{"objective":"%s"' % name.encode(), 1)
    assert len(head) == 12  # magic, version, header length
    return head[:8], tail[:-4]


@pytest.mark.parametrize("tier", [0, 1, 2])
@pytest.mark.parametrize("weighted", [False, True])
def test_custom_squared_error_equals_built_in_regression(tier, weighted):
    X, y = regression()
    sw = np.random.default_rng(2).integers(1, 4, size=y.size).astype(float) if weighted else None
    built_in = quorvel.train({**TRAIN, "tier": tier, "objective": "regression"}, X, y, sample_weight=sw)
    start = np.sum(y * sw) / np.sum(sw) if weighted else y.mean()
    custom = quorvel.train({**TRAIN, "tier": tier, "objective": squared_error}, X, y, sample_weight=sw,
                           init_score=start)
    # The model file names the objective; every other byte is the same.
    assert past_objective(custom, "custom") == past_objective(built_in, "regression")
    np.testing.assert_array_equal(custom.predict(X), built_in.predict(X))
    assert custom.best_iteration == built_in.best_iteration == TRAIN["num_iterations"]
    # Without init_score a custom objective starts at 0: another model.
    zero = quorvel.train({**TRAIN, "tier": tier, "objective": squared_error}, X, y, sample_weight=sw)
    assert not np.array_equal(zero.predict(X), built_in.predict(X))


def test_estimator_fit_takes_init_score_for_a_custom_objective():
    X, y = regression()
    built_in = QuorvelRegressor(**FAST).fit(X, y)
    custom = QuorvelRegressor(objective=squared_error, **FAST).fit(X, y, init_score=y.mean())
    assert past_objective(custom.booster_, "custom") == past_objective(built_in.booster_, "regression")
    with pytest.raises(ValueError, match="init_score applies to a custom objective only"):
        QuorvelRegressor(**FAST).fit(X, y, init_score=1.0)


def test_custom_softmax_takes_and_returns_one_column_per_class():
    X, _ = regression()
    y = (X[:, 0] > 0).astype(float) + (X[:, 1] > 0.5)
    seen = []

    def softmax_loss(y_true, raw_score):
        seen.append((y_true.dtype, raw_score.shape))
        p = np.exp(raw_score - raw_score.max(axis=1, keepdims=True))
        p /= p.sum(axis=1, keepdims=True)
        onehot = np.eye(3)[y_true.astype(int)]
        return p - onehot, np.maximum(2 * p * (1 - p), 1e-6)

    booster = quorvel.train({**TRAIN, "objective": softmax_loss, "num_class": 3}, X, y)
    assert len(seen) == TRAIN["num_iterations"]  # once per iteration
    assert seen[0] == (np.float32, (y.size, 3))
    assert np.mean(booster.predict_proba(X).argmax(axis=1) == y) > 0.8


def _shape(y, s):
    return s[:-1] - y[:-1], np.ones(s.size - 1)


def _nan(y, s):
    g = s - y
    g[7] = np.nan
    return g, np.ones_like(s)


def _negative_hess(y, s):
    h = np.ones_like(s)
    h[3] = -0.5
    return s - y, h


@pytest.mark.parametrize("objective, message", [
    (lambda y, s: s - y, r"objective must return a tuple \(grad, hess\), got ndarray"),
    (_shape, r"objective returned grad of shape \(255,\); the raw scores have shape \(256,\)"),
    (_nan, r"objective returned 1 non-finite grad value\(s\), the first at flat index 7: nan"),
    (_negative_hess, r"objective returned 1 negative hess value\(s\), the first at flat index 3: -0.5"),
])
def test_bad_objective_results_are_clear_errors(objective, message):
    X, y = regression()
    with pytest.raises(ValueError, match=message):
        quorvel.train({**TRAIN, "objective": objective}, X, y)


@pytest.mark.parametrize("metric, message", [
    (lambda y, s: 1.0, "eval_metric must return a tuple"),
    (lambda y, s: ("m", float("inf"), False), "eval_metric 'm' returned the value inf"),
    (lambda y, s: ("m", 1.0, "yes"), "eval_metric 'm': higher_is_better must be a bool"),
    (lambda y, s: ("", 1.0, False), "eval_metric's name must be a non-empty str"),
])
def test_bad_metric_results_are_clear_errors(metric, message):
    X, y = regression()
    with pytest.raises(ValueError, match=message):
        quorvel.train({**TRAIN, "objective": "regression"}, X, y, eval_set=[(X, y)], eval_metric=metric)


def test_error_in_the_callable_propagates_unchanged():
    X, y = regression()

    def broken(y_true, raw_score):
        raise KeyError("from the user")

    with pytest.raises(KeyError, match="from the user"):
        quorvel.train({**TRAIN, "objective": broken}, X, y)


def neg_rmse(y_true, raw_score):
    return "neg_rmse", -float(np.sqrt(np.mean((raw_score - y_true) ** 2))), True


def rmse(y_true, raw_score):
    return "my_rmse", float(np.sqrt(np.mean((raw_score - y_true) ** 2))), False


@pytest.mark.parametrize("stopper", ["library", "callback"])
def test_higher_is_better_metric_stops_where_its_negation_does(stopper):
    X, y = regression(n=400)
    Xv, yv = regression(n=200, seed=5)
    params = {**TRAIN, "objective": "regression", "num_iterations": 60, "learning_rate": 0.5}
    runs = {}
    for metric in (neg_rmse, rmse):
        if stopper == "library":
            run = dict(params=dict(params, early_stopping_rounds=3), callbacks=None)
        else:
            run = dict(params=params, callbacks=[EarlyStopping(3)])
        runs[metric] = quorvel.train(run["params"], X, y, eval_set=[(Xv, yv)], callbacks=run["callbacks"],
                                     eval_metric=metric)
    up, down = runs[neg_rmse], runs[rmse]
    assert up.best_iteration == down.best_iteration < 60
    assert up.model_to_bytes() == down.model_to_bytes()
    history = up.evals_result["validation_0"]["neg_rmse"]
    np.testing.assert_array_equal(history, -np.asarray(down.evals_result["validation_0"]["my_rmse"]))
    assert up.evals_result["validation_0"]["neg_rmse"][up.best_iteration - 1] == max(history)


def test_estimators_take_custom_objective_and_metric():
    X, y = regression()
    reg = QuorvelRegressor(objective=squared_error, eval_metric=rmse, **FAST).fit(X, y, eval_set=[(X, y)])
    assert list(reg.evals_result_["validation_0"]) == ["my_rmse"]
    assert reg.booster_.evals_result["validation_0"]["my_rmse"][-1] < np.std(y)
    labels = np.where(y > np.median(y), "hi", "lo")

    def logloss(y_true, raw_score):
        p = 1 / (1 + np.exp(-raw_score))
        return p - y_true, p * (1 - p)

    clf = QuorvelClassifier(objective=logloss, **FAST).fit(X, labels)
    assert np.mean(clf.predict(X) == labels) > 0.8
    assert clf.get_params()["objective"] is logloss


@pytest.mark.parametrize("params, kwargs, message", [
    ({"objective": "regression"}, {"init_score": 1.0}, "init_score applies to a custom objective only"),
    ({"objective": squared_error}, {"init_score": [1.0, 2.0]}, r"init_score has 2 values but the model has 1"),
    ({"objective": squared_error, "early_stopping_rounds": 2}, {}, "early_stopping_rounds needs a metric"),
    ({"objective": squared_error}, {"callbacks": [EarlyStopping(2)]}, "EarlyStopping needs a metric"),
])
def test_custom_objective_misuse_is_a_clear_error(params, kwargs, message):
    X, y = regression()
    with pytest.raises((ValueError, RuntimeError), match=message):
        quorvel.train({**TRAIN, **params}, X, y, eval_set=[(X, y)], **kwargs)
