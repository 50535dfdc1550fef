"""Monotone constraints: at tier 0 predictions never move against a constrained feature."""

import numpy as np
import pytest

import _quorvel as q

N, F = 3000, 4
SIGNS = [1, -1, 0, 1]


def make_data(objective, seed=0):
    """Effects that wiggle against the constraints, so an unconstrained model breaks them."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, size=(N, F))
    X[rng.random(N) < 0.05, 0] = np.nan  # missing values in a constrained feature
    x0 = np.nan_to_num(X[:, 0])
    f = (x0 + np.sin(3 * x0) - X[:, 1] + 0.8 * np.cos(3 * X[:, 1]) + X[:, 2] ** 2
         + 0.5 * np.sin(4 * X[:, 3]) + 0.2 * X[:, 3])
    if objective == "binary":
        y = (rng.random(N) < 1 / (1 + np.exp(-f))).astype(np.float64)
    elif objective == "poisson":
        y = rng.poisson(np.exp(0.4 * f)).astype(np.float64)
    else:
        y = f + 0.3 * rng.normal(size=N)
    return X.astype(np.float32), y.astype(np.float32)


def params(objective, **extra):
    p = {"objective": objective, "num_iterations": "60", "learning_rate": "0.2", "tier": "0",
         "min_data_in_leaf": "10", "seed": "3", "token_num_leaves": "15"}
    p.update(extra)
    return p


def train(X, y, p, categorical=None):
    booster = q.Booster(q.Dataset.build(X, y, params=p, categorical_features=categorical), p)
    booster.train()
    return booster


def grid_probes(X, feature, seed, rows=100, steps=100):
    """rows x steps = 10,000 probes: random rows of X, `feature` swept over a random
    ascending grid reaching past the data on both sides."""
    rng = np.random.default_rng(seed)
    base = X[rng.integers(0, X.shape[0], rows)]
    grid = np.sort(rng.uniform(-3, 3, steps))
    probes = np.repeat(base, steps, axis=0)
    probes[:, feature] = np.tile(grid, rows)
    return probes.astype(np.float32)


def steps_against(booster, X, feature, sign, seed):
    """The number of grid steps along which the raw score moves against `sign`."""
    raw = booster.predict(grid_probes(X, feature, seed)).reshape(100, 100)
    return int(np.sum(sign * np.diff(raw, axis=1) < 0))


@pytest.mark.parametrize("objective,extra", [
    ("regression", {}),
    # Bagged rows and an L1 penalty change the learner's leaf estimates, not the guarantee.
    ("regression", {"bagging_fraction": "0.7", "bagging_freq": "1", "lambda_l1": "0.5",
                    "feature_fraction": "0.75"}),
    ("binary", {}),
    ("poisson", {}),
])
def test_predictions_follow_every_constrained_feature(objective, extra):
    X, y = make_data(objective)
    p = params(objective, monotone_constraints=",".join(map(str, SIGNS)), **extra)
    booster = train(X, y, p)
    for feature, sign in enumerate(SIGNS):
        if sign == 0:
            continue
        assert steps_against(booster, X, feature, sign, seed=feature) == 0, f"feature {feature}"
    # The model still learns: the free feature's bowl shows up.
    raw = booster.predict(grid_probes(X, 2, seed=9)).reshape(100, 100)
    assert np.ptp(raw, axis=1).mean() > 0.2


def test_without_constraints_the_same_data_breaks_the_order():
    """The probes can fail: an unconstrained model of this data moves against them."""
    X, y = make_data("regression")
    booster = train(X, y, params("regression"))
    assert steps_against(booster, X, 0, 1, seed=0) > 0
    assert steps_against(booster, X, 1, -1, seed=1) > 0


def test_all_free_features_change_no_bit():
    X, y = make_data("regression")
    plain = train(X, y, params("regression", num_iterations="10"))
    free = train(X, y, params("regression", num_iterations="10", monotone_constraints="0,0,0,0"))
    assert plain.model_to_bytes() == free.model_to_bytes()


@pytest.mark.parametrize("tier", ["1", "2"])
def test_attention_tiers_are_refused(tier):
    X, y = make_data("regression")
    p = params("regression", tier=tier, monotone_constraints="1,0,0,0")
    with pytest.raises(RuntimeError, match=f"monotone_constraints need tier=0, got tier={tier}"):
        q.Booster(q.Dataset.build(X, y, params=p), p)


@pytest.mark.parametrize("value,categorical,message", [
    ("1,-1", None, "monotone_constraints has 2 values but the data has 4 features"),
    ("1,0,2,0", None, "monotone_constraints: feature 2 has 2; each value must be -1"),
    ("1,0,x,0", None, "monotone_constraints='1,0,x,0' is malformed"),
    ("0,1,0,0", [1], "monotone_constraints: feature 1 is categorical"),
])
def test_bad_constraints_are_refused_naming_the_problem(value, categorical, message):
    X, y = make_data("regression")
    if categorical:
        X[:, 1] = np.floor(np.abs(X[:, 1]) * 3)
    p = params("regression", monotone_constraints=value)
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(").replace("[", r"\[")):
        q.Booster(q.Dataset.build(X, y, params=p, categorical_features=categorical), p)


def test_multiclass_is_refused():
    X, y = make_data("regression")
    y = np.digitize(y, [-1, 1]).astype(np.float32)
    p = params("multiclass", num_class="3", monotone_constraints="1,0,0,0")
    with pytest.raises(RuntimeError, match=r"need one output per row \(not multiclass\), got num_class=3"):
        q.Booster(q.Dataset.build(X, y, params=p), p)
