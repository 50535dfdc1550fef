"""The estimators' defaults: early stopping as HGB does it, on held-out rows or an
eval_set, and silence."""

import numpy as np
import pytest
from sklearn.model_selection import GroupShuffleSplit, train_test_split

from quorvel import QuorvelClassifier, QuorvelRanker, QuorvelRegressor

SMALL = dict(n_estimators=40, learning_rate=0.3, num_leaves=7, min_child_samples=5, tier=0,
             early_stopping_rounds=3)


def make_data(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    y = X[:, 0] + np.sin(2 * X[:, 1]) + rng.normal(scale=1.0, size=n)  # noisy: the metric turns
    return X, y


@pytest.fixture(scope="module")
def data():
    return make_data(10_001)


@pytest.mark.parametrize("rows, early_stopping, with_eval_set, watched", [
    (10_001, "auto", False, "held out"),   # above the threshold
    (10_000, "auto", False, None),         # at it: every row trains
    (10_000, "auto", True, "eval_set"),    # an eval_set is watched at any size
    (10_001, "auto", True, "eval_set"),    # ... and replaces the held-out rows
    (500, True, False, "held out"),
    (10_001, False, False, None),
    (10_001, False, True, None),           # the eval_set only records its history
])
def test_auto_early_stopping_follows_the_row_count_and_the_eval_set(data, rows, early_stopping, with_eval_set,
                                                                     watched):
    X, y = data[0][:rows], data[1][:rows]
    Xv, yv = make_data(300, seed=1)
    fit = dict(eval_set=[(Xv, yv)]) if with_eval_set else {}
    # One seed for both fits: the default column sampling draws from it.
    model = QuorvelRegressor(early_stopping=early_stopping, random_state=0, **SMALL).fit(X, y, **fit)
    history = model.evals_result_.get("validation_0")
    assert (history is not None) == (watched is not None or with_eval_set)
    if watched is None:
        assert model.n_iter_ == SMALL["n_estimators"]
        return
    (values,) = history.values()
    # Stopped early: the best block and the stale rounds after it.
    assert model.n_iter_ == model.best_iteration_ < SMALL["n_estimators"]
    assert len(values) == model.best_iteration_ + SMALL["early_stopping_rounds"]
    assert values[model.best_iteration_ - 1] == min(values)
    if watched == "eval_set":
        on_eval_set = QuorvelRegressor(**SMALL, early_stopping=False, random_state=0).fit(X, y, eval_set=[(Xv, yv)])
        full = on_eval_set.evals_result_["validation_0"]
        assert {k: v[:len(values)] for k, v in full.items()} == history


def held_out_fit(cls, X, y, seed, fraction=0.1, stratify=False, group=None):
    """The fit the estimator makes on held-out rows, made by hand."""
    index = np.arange(len(y))
    if group is not None:
        fit_rows, held = next(GroupShuffleSplit(1, test_size=fraction, random_state=seed).split(index, groups=group))
    else:
        fit_rows, held = train_test_split(index, test_size=fraction, random_state=seed,
                                          stratify=y if stratify else None)
    fit_rows, held = np.sort(fit_rows), np.sort(held)
    extra = {} if group is None else dict(group=group[fit_rows], eval_group=group[held])
    model = cls(**SMALL, random_state=seed, early_stopping=True)
    return model.fit(X[fit_rows], y[fit_rows], eval_set=[(X[held], y[held])], **extra), held


@pytest.mark.parametrize("kind", ["regressor", "classifier", "ranker"])
def test_held_out_rows_are_drawn_from_random_state_stratified_or_by_query(kind):
    X, y = make_data(2000)
    group = None
    if kind == "classifier":
        y = np.where(y > 1.5, "rare", "common")  # about one row in six: stratification shows
    elif kind == "ranker":
        y = np.clip(np.round(y + 1), 0, 3)
        group = np.repeat(np.arange(100), 20)
    cls = {"regressor": QuorvelRegressor, "classifier": QuorvelClassifier, "ranker": QuorvelRanker}[kind]
    extra = {} if group is None else dict(group=group)
    fits = {}
    for seed in (3, 4):
        model = cls(**SMALL, random_state=seed, early_stopping=True).fit(X, y, **extra)
        by_hand, held = held_out_fit(cls, X, y, seed, stratify=kind == "classifier", group=group)
        np.testing.assert_array_equal(model.predict(X), by_hand.predict(X))
        assert model.evals_result_ == by_hand.evals_result_
        assert model.predict(X).tobytes() == cls(**SMALL, random_state=seed, early_stopping=True) \
            .fit(X, y, **extra).predict(X).tobytes()
        fits[seed] = model.predict(X)
        if kind == "classifier":
            assert np.sum(y[held] == "rare") == round(0.1 * np.sum(y == "rare"))
        if kind == "ranker":
            assert set(group[held]).isdisjoint(set(np.delete(group, held)))
    assert not np.array_equal(fits[3], fits[4])  # another seed holds out other rows


def test_validation_fraction_sets_the_share_held_out():
    X, y = make_data(2000)
    model = QuorvelRegressor(**SMALL, random_state=0, early_stopping=True, validation_fraction=0.3).fit(X, y)
    by_hand, held = held_out_fit(QuorvelRegressor, X, y, 0, fraction=0.3)
    assert held.size == 600
    np.testing.assert_array_equal(model.predict(X), by_hand.predict(X))


@pytest.mark.parametrize("settings, message", [
    (dict(early_stopping="yes"), "early_stopping must be 'auto', True or False, got 'yes'"),
    (dict(early_stopping=1), "early_stopping must be 'auto', True or False, got 1"),
    (dict(early_stopping=True, early_stopping_rounds=0), "early_stopping=True needs early_stopping_rounds >= 1"),
    (dict(early_stopping=True, validation_fraction=1.0), r"validation_fraction must be a float in \(0, 1\)"),
    (dict(validation_fraction=0), r"validation_fraction must be a float in \(0, 1\), got 0"),
])
def test_early_stopping_settings_are_checked(settings, message):
    X, y = make_data(200)
    with pytest.raises(ValueError, match=message):
        QuorvelRegressor(**{**SMALL, **settings}).fit(X, y)


def test_zero_rounds_turn_auto_off(data):
    model = QuorvelRegressor(**{**SMALL, "early_stopping_rounds": 0}).fit(*data)
    assert model.n_iter_ == SMALL["n_estimators"] and "validation_0" not in model.evals_result_


@pytest.mark.parametrize("cls", [QuorvelRegressor, QuorvelClassifier])
def test_a_default_fit_prints_nothing(data, cls, capfd):
    X, y = data
    target = y if cls is QuorvelRegressor else y > 0
    cls(n_estimators=5).fit(X, target)  # above the threshold: held out and stopping early too
    captured = capfd.readouterr()
    assert captured.out == "" and captured.err == ""


@pytest.mark.parametrize("early_stopping, blocks_run", [(False, 100), (True, 500)])
def test_default_block_count_is_a_cap_when_stopping_early(early_stopping, blocks_run):
    X, y = make_data(300)
    # Rounds beyond the cap: the metric never stops the fit, so every block allowed runs.
    model = QuorvelRegressor(num_leaves=2, early_stopping=early_stopping, early_stopping_rounds=5000).fit(X, y)
    if early_stopping:
        (history,) = model.evals_result_["validation_0"].values()  # the held-out rows
        assert len(history) == blocks_run
    else:
        assert model.evals_result_ == {} and model.n_iter_ == blocks_run
