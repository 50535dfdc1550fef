"""User feature groups (token_plan / interaction_constraints): the tokens above tier 0,
trees that keep each path to one group at tier 0."""

import numpy as np
import pytest

import _quorvel as q

N, F = 2000, 5
GROUPS = "[[0, 1], [3, 2]]"
TOKENS = [[0, 1], [2, 3], [4]]  # feature 4 is in no group: it gets a token of its own


def make_data(seed=0):
    """Products across the groups, which trees would gladly model."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(N, F))
    y = X[:, 0] * X[:, 2] + X[:, 1] * X[:, 3] + X[:, 0] * X[:, 4] + X[:, 1] + 0.1 * rng.normal(size=N)
    return X.astype(np.float32), y.astype(np.float32)


def params(**extra):
    p = {"objective": "regression", "num_iterations": "30", "learning_rate": "0.2", "tier": "0",
         "min_data_in_leaf": "10", "seed": "2", "token_num_leaves": "15"}
    p.update(extra)
    return p


def train(X, y, p):
    booster = q.Booster(q.Dataset.build(X, y, params=p), p)
    booster.train()
    return booster


def interaction(booster, X, a, b, seed=0):
    """max |f(a1 b1) + f(a2 b2) - f(a1 b2) - f(a2 b1)| over random rows, where the
    feature sets a and b are swapped between two rows: zero when no tree path
    joins a feature of a with one of b."""
    rng = np.random.default_rng(seed)
    r1, r2 = X[rng.integers(0, N, 500)], X[rng.integers(0, N, 500)]
    mixed_12, mixed_21 = r1.copy(), r2.copy()
    mixed_12[:, b] = r2[:, b]
    mixed_21[:, b] = r1[:, b]
    f = booster.predict
    return float(np.max(np.abs(f(r1) + f(r2) - f(mixed_12) - f(mixed_21))))


@pytest.mark.parametrize("key", ["token_plan", "interaction_constraints"])
def test_tier_zero_trees_join_no_two_groups(key):
    X, y = make_data()
    free = train(X, y, params())
    grouped = train(X, y, params(**{key: GROUPS}))
    across = [([0, 1], [2, 3]), ([0, 1], [4]), ([2, 3], [4])]
    for a, b in across:
        # An unconstrained model joins them; the grouped one, up to the rounding of its sums, not.
        assert interaction(free, X, a, b) > 1e-2
        assert interaction(grouped, X, a, b) < 1e-9, (a, b)


@pytest.mark.parametrize("tier", ["1", "2"])
def test_groups_are_the_tokens_above_tier_zero(tier):
    X, y = make_data()
    p = params(tier=tier, interaction_constraints=GROUPS, num_iterations="5")
    data = q.Dataset.build(X, y, params=p)
    assert data.token_plan() == TOKENS
    booster = q.Booster(data, p)
    booster.train()
    assert booster.num_tokens() == 3  # the groups set the token count, not num_tokens (8)
    _, contrib = booster.predict_contrib(X[:10])
    assert contrib.shape == (10, 3)
    # The alias and the key are one parameter.
    same = train(X, y, params(tier=tier, token_plan=GROUPS, num_iterations="5"))
    assert same.model_to_bytes() == booster.model_to_bytes()


@pytest.mark.parametrize("tier,value,message", [
    ("0", "[[0, 1], [1, 2]]", "feature 1 is in group 0 and in group 1; a feature may be in one group only"),
    ("1", "[[0], [7]]", "names feature 7 but the data has 5 features"),
    ("0", "[[0], [7]]", "names feature 7 but the data has 5 features"),
    ("1", "[[0, 1], []]", "group 1 is empty"),
    ("0", "[[0, 1]", "is malformed"),
    ("0", "greedy", "'greedy' is neither 'auto' nor a list of feature groups"),
])
def test_bad_groups_are_refused_naming_the_problem(tier, value, message):
    X, y = make_data()
    p = params(tier=tier, token_plan=value)
    with pytest.raises(RuntimeError, match=message.replace("[", r"\[")):
        q.Booster(q.Dataset.build(X, y, params=p), p)


def test_more_groups_than_tokens_are_refused_above_tier_zero():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 20)).astype(np.float32)
    y = X[:, 0].copy()
    p = params(tier="1", token_plan=str([[f] for f in range(17)]))
    with pytest.raises(RuntimeError, match=r"makes 18 groups \(counting the one of features in no group\); "
                                           "at most 16"):
        q.Dataset.build(X, y, params=p)
    # At tier 0 they are interaction groups, not tokens: any number.
    train(X, y, params(token_plan=str([[f] for f in range(17)]), num_iterations="2"))
