"""The train_metric key: where the training rows are evaluated, and that it changes no model byte."""

import math

import numpy as np
import pytest

import _quorvel as q
from booster_cases import build, make_data, params, progress_lines


@pytest.fixture
def log_level():
    """Sets the library's log level for one test and restores it."""
    before = q.Booster.log_level()
    yield q.Booster.set_log_level
    q.Booster.set_log_level(before)


def run(train_metric, valid, tier=0, objective="binary", iterations=12, **extra):
    """A trained booster and what its callback saw: [(iteration, train value, valid value)]."""
    X, y, _ = make_data(objective, n=300)
    p = params(objective=objective, tier=tier, num_iterations=iterations, train_metric=train_metric, attn_warmup=1,
               **extra)
    ds = build(X, y, tier=tier)
    booster = q.Booster(ds, p)
    if valid:
        Xv, yv, _ = make_data(objective, n=200, seed=5)
        booster.add_valid(ds.build_like(Xv, yv))
    seen = []
    booster.train(lambda it, name, train, valid: seen.append((it, train, valid)))
    return booster, seen


@pytest.mark.parametrize("valid,tier", [(True, 0), (True, 2), (False, 0)])
def test_off_evaluates_no_training_row_and_changes_no_model_byte(valid, tier, log_level):
    log_level(2)  # no progress line asks for the training metric
    on, seen_on = run("true", valid, tier, early_stopping_rounds=3 if valid else 0)
    off, seen_off = run("false", valid, tier, early_stopping_rounds=3 if valid else 0)
    assert off.model_to_bytes() == on.model_to_bytes()
    assert [s[2] for s in seen_off] == [s[2] for s in seen_on]  # the validation metric every iteration
    assert all(s[1] is None for s in seen_off) and all(s[1] is not None for s in seen_on)
    assert all(math.isnan(v) for v in off.eval_history()[0])
    assert len(off.eval_history()[0]) == len(on.eval_history()[0])
    if valid:
        assert off.best_iteration() == on.best_iteration()
    else:
        # Without a validation set nothing follows the training metric: the last iteration is the best.
        assert off.best_iteration() == off.num_iterations() == 12


def test_off_evaluates_the_training_rows_for_the_progress_lines_only(log_level, capfd):
    log_level(1)
    _, seen_on = run("true", True, iterations=30)
    lines_on = progress_lines(capfd.readouterr().err)
    _, seen_off = run("false", True, iterations=30)
    lines_off = progress_lines(capfd.readouterr().err)
    assert lines_off == lines_on
    logged = [it for it, _, _ in lines_off]
    assert logged == [1] + list(range(3, 31, 3))
    computed = {it: train for it, train, _ in seen_off if train is not None}
    assert sorted(computed) == logged
    assert all(computed[it] == train for it, train, _ in seen_on if it in computed)
