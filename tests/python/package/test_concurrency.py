"""Estimators used from several threads: fitted state and the library's log level."""

import threading

import numpy as np
import pandas as pd
import pytest

import _quorvel
from quorvel import QuorvelRegressor
from quorvel._logging import level_for, log_level

FAST = dict(n_estimators=4, learning_rate=0.3, num_leaves=7, gate_num_leaves=7,
            min_child_samples=5, num_tokens=2, verbose=0, random_state=0)


def frame(columns, n=200, seed=0):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame(rng.normal(size=(n, len(columns))), columns=columns)
    return X, X.iloc[:, 0] - X.iloc[:, 1]


def test_a_fit_overlapping_another_publishes_its_state_whole():
    X1, y1 = frame(["a", "b", "c"])
    X2, y2 = frame(["w", "x", "y", "z"], seed=1)
    model = QuorvelRegressor(**FAST)
    first_training, second_done = threading.Event(), threading.Event()
    errors = []

    def hold(iteration, metrics):
        first_training.set()
        second_done.wait(60)
        return False

    def first():
        try:
            model.fit(X1, y1, callbacks=[hold])
        except Exception as error:  # reported below
            errors.append(error)
            first_training.set()

    thread = threading.Thread(target=first)
    thread.start()
    first_training.wait(60)
    # The whole second fit runs while the first one trains; the first ends last.
    model.fit(X2, y2)
    second_done.set()
    thread.join(60)
    assert not errors
    alone = QuorvelRegressor(**FAST).fit(X1, y1)
    assert model.n_features_in_ == 3
    assert model.feature_names_in_.tolist() == ["a", "b", "c"]
    assert model.booster_.feature_names == ["a", "b", "c"]
    assert model.booster_.model_to_bytes() == alone.booster_.model_to_bytes()
    np.testing.assert_array_equal(model.predict(X1), alone.predict(X1))


def test_a_failed_refit_keeps_the_previous_state():
    X, y = frame(["a", "b", "c"])
    model = QuorvelRegressor(**FAST).fit(X, y)
    before = dict(vars(model))
    with pytest.raises(ValueError):
        model.fit(X.to_numpy()[:, :2], np.full(len(X), np.nan))
    assert vars(model).keys() == before.keys()
    assert all(vars(model)[k] is v for k, v in before.items())


# Two overlapping calls A and B, in every order of ending.
@pytest.mark.parametrize("verbose_a,verbose_b", [(0, 0), (2, 0), (0, 1)])
@pytest.mark.parametrize("a_ends_first", [True, False])
def test_overlapping_calls_restore_the_log_level(verbose_a, verbose_b, a_ends_first):
    outer = _quorvel.Booster.log_level()
    _quorvel.Booster.set_log_level(1)
    try:
        a, b = log_level(verbose_a), log_level(verbose_b)
        a.__enter__()
        b.__enter__()
        # The latest call still running sets the level.
        assert _quorvel.Booster.log_level() == level_for(verbose_b)
        first, second = (a, b) if a_ends_first else (b, a)
        first.__exit__(None, None, None)
        still_running = verbose_b if a_ends_first else verbose_a
        assert _quorvel.Booster.log_level() == level_for(still_running)
        second.__exit__(None, None, None)
        assert _quorvel.Booster.log_level() == 1
    finally:
        _quorvel.Booster.set_log_level(outer)
