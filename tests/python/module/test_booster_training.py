"""The training loop seen from Python: schedule, early stopping, errors,
determinism, threads and model files."""

import re
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import _quorvel as q
from booster_cases import build, features, make_data, params, progress_lines, rmse, signal


@pytest.mark.parametrize("iterations,expected", [
    (25, [1] + list(range(2, 25, 2))),  # every max(1, 25 // 10) = 2nd, plus the first
    (5, [1, 2, 3, 4, 5]),               # max(1, 0) = 1: every iteration
])
def test_progress_line_schedule(iterations, expected, capfd):
    X, y, _ = make_data("regression", n=100)
    booster = q.Booster(build(X, y, tier=0), params(objective="regression", tier=0, num_iterations=iterations))
    capfd.readouterr()
    booster.train()
    err = capfd.readouterr().err
    assert [it for it, _, _ in progress_lines(err)] == expected
    assert err.rstrip().endswith(f"Training complete. Best iteration: {booster.best_iteration()}")
    # without a validation set nothing is cut and the best iteration follows the training metric
    assert booster.num_iterations() == iterations
    assert booster.best_iteration() == iterations


def overshooting_data():
    """Validation labels are half the training labels: the validation error
    falls while the model reaches half way, then rises again."""
    X = features(400, seed=3)
    y = signal(X).astype(np.float32)
    Xv = features(200, seed=4)
    yv = (0.5 * signal(Xv)).astype(np.float32)
    return X, y, Xv, yv


@pytest.mark.parametrize("tier", [0, 2])
def test_early_stopping_cuts_to_best_iteration(tier, capfd):
    X, y, Xv, yv = overshooting_data()
    # attn_warmup 1 keeps the warm-up length W the same for a shorter run
    p = params(objective="regression", tier=tier, num_iterations=60, learning_rate=0.1, early_stopping_rounds=5,
               attn_warmup=1)
    ds = build(X, y, tier=tier)
    booster = q.Booster(ds, p)
    booster.add_valid(ds.build_like(Xv, yv))
    capfd.readouterr()
    booster.train()
    err = capfd.readouterr().err
    best = booster.best_iteration()
    assert 1 < best < 50
    assert f"Early stopping at iteration {best + 5} (best={best})" in err
    assert booster.num_iterations() == best
    # The kept blocks are exactly the first `best` of the run: training does
    # not depend on the validation set.
    plain = q.Booster(ds, dict(p, num_iterations=str(best), early_stopping_rounds="0"))
    plain.train()
    np.testing.assert_array_equal(booster.predict(Xv), plain.predict(Xv))


def test_run_without_early_stop_is_still_cut_to_best(capfd):
    X, y, Xv, yv = overshooting_data()
    p = params(objective="regression", tier=0, num_iterations=30, learning_rate=0.1, early_stopping_rounds=50)
    ds = build(X, y, tier=0)
    booster = q.Booster(ds, p)
    booster.add_valid(ds.build_like(Xv, yv))
    capfd.readouterr()
    booster.train()
    err = capfd.readouterr().err
    assert "Early stopping" not in err
    lines = progress_lines(err)
    assert lines[-1][0] == 30 and all(v is not None for _, _, v in lines)
    assert 1 < booster.best_iteration() < 30
    assert booster.num_iterations() == booster.best_iteration()
    # the cut model scores the validation set at the best logged value or better
    assert rmse(booster.predict(Xv), yv.astype(np.float64)) <= min(v for _, _, v in lines) + 1e-6


def test_validation_metric_is_logged_from_validation_scores(capfd):
    X, y, Xv, yv = overshooting_data()
    p = params(objective="regression", tier=2, num_iterations=8)
    ds = build(X, y, tier=2)
    booster = q.Booster(ds, p)
    booster.add_valid(ds.build_like(Xv, yv))
    capfd.readouterr()
    booster.train()
    _, _, valid = progress_lines(capfd.readouterr().err)[-1]
    assert valid == pytest.approx(rmse(booster.predict(Xv), yv.astype(np.float64)), rel=1e-5)


# Stages a tier never runs stay at zero; with a validation set every other
# stage is timed. The split is written only at the debug level.
@pytest.mark.parametrize("tier,idle", [
    (0, {"refit_readout", "refit_self_attn", "refit_heads"}),
    (1, {"refit_self_attn"}),
    (2, set()),
])
def test_time_split_covers_the_stages_a_tier_runs(tier, idle, capfd):
    X, y, Xv, yv = overshooting_data()
    p = params(objective="regression", tier=tier, num_iterations=8, attn_warmup=1)
    ds = build(X, y, tier=tier)
    booster = q.Booster(ds, p)
    assert set(booster.time_split().values()) == {0.0}
    booster.add_valid(ds.build_like(Xv, yv))
    booster.train()
    assert "Time split" not in capfd.readouterr().err
    split = booster.time_split()
    assert set(split) == {"gradients", "trees", "forward", "refit_values", "refit_readout", "refit_self_attn",
                          "refit_heads", "line_search", "finish", "validation", "metrics"}
    assert {k for k, v in split.items() if v == 0.0} == idle
    assert all(v >= 0.0 for v in split.values())
    capfd.readouterr()
    level = q.Booster.log_level()
    q.Booster.set_log_level(0)
    try:
        booster.train()
    finally:
        q.Booster.set_log_level(level)
    assert "Time split: gradients=" in capfd.readouterr().err


def test_non_finite_scores_stop_training():
    X, y, _ = make_data("regression", n=100)
    y[3] = np.inf
    booster = q.Booster(build(X, y), params(objective="regression"))
    with pytest.raises(RuntimeError, match=r"^Non-finite score detected at iteration 1$"):
        booster.train()
    assert booster.num_iterations() == 0
    assert booster.predict(X).shape == (100,)  # still usable


@pytest.mark.parametrize("p,message", [
    ({"objective": "binary", "num_class": "3"}, r"num_class=3"),
    ({"objective": "lambda_rank"}, r"^Unknown objective: lambda_rank$"),
])
def test_objective_errors_come_when_training_starts(p, message):
    X, y, _ = make_data("binary", n=100)
    booster = q.Booster(build(X, y), params(**p))
    with pytest.raises(RuntimeError, match=message):
        booster.train()
    assert booster.num_iterations() == 0


def test_invalid_parameter_fails_at_construction():
    X, y, _ = make_data("regression", n=100)
    ds = build(X, y)
    with pytest.raises(RuntimeError, match="learning_rate"):
        q.Booster(ds, params(objective="regression", learning_rate=0))


def seeded_predictions(seed):
    X, y, _ = make_data("regression")
    p = params(objective="regression", tier=2, seed=seed, bagging_fraction=0.7, bagging_freq=1,
               feature_fraction=0.7)
    booster = q.Booster(q.Dataset.build(X, y, params=p), p)
    booster.train()
    return booster.predict(X)


def test_same_seed_is_bit_identical_and_other_seed_differs():
    first = seeded_predictions(5)
    np.testing.assert_array_equal(first, seeded_predictions(5))
    assert not np.array_equal(first, seeded_predictions(6))


def test_train_again_starts_a_fresh_model():
    X, y, _ = make_data("binary")
    booster = q.Booster(build(X, y, tier=1), params(objective="binary", tier=1))
    booster.train()
    first = booster.predict(X)
    booster.train()
    assert booster.num_iterations() == 10
    np.testing.assert_array_equal(booster.predict(X), first)


def test_training_thread_lets_python_threads_run():
    X, y, _ = make_data("regression", n=2000)
    booster = q.Booster(build(X, y, tier=2), params(objective="regression", tier=2, num_iterations=15))
    worker = threading.Thread(target=booster.train)
    worker.start()
    ticks = 0
    while worker.is_alive():
        ticks += 1
    worker.join()
    assert booster.num_iterations() == 15
    assert ticks > 1000


@pytest.mark.parametrize("objective,extra", [("regression", {}), ("multiclass", {"num_class": 3})])
def test_concurrent_predictions_equal_serial_ones(objective, extra):
    X, y, _ = make_data(objective)
    booster = q.Booster(build(X, y, tier=2), params(objective=objective, tier=2, **extra))
    booster.train()
    chunks = np.array_split(features(4000, seed=9), 8)
    serial = [(booster.predict(c), booster.predict_contrib(c)) for c in chunks]

    def run(c):
        return booster.predict(c), booster.predict_contrib(c)

    with ThreadPoolExecutor(max_workers=4) as pool:
        parallel = list(pool.map(run, chunks))
    for (raw, (s, w)), (raw2, (s2, w2)) in zip(serial, parallel):
        np.testing.assert_array_equal(raw, raw2)
        np.testing.assert_array_equal(s, s2)
        np.testing.assert_array_equal(w, w2)


def test_predictions_wait_for_training_on_the_same_booster():
    X, y, _ = make_data("regression", n=1000)
    booster = q.Booster(build(X, y, tier=1), params(objective="regression", tier=1, num_iterations=12))
    worker = threading.Thread(target=booster.train)
    worker.start()
    # whatever moment it lands, a prediction sees no model or the whole one
    seen = booster.predict(X)
    worker.join()
    final = booster.predict(X)
    assert np.array_equal(seen, final) or not seen.any()


@pytest.mark.parametrize("tier", [0, 1, 2])
def test_save_and_load_round_trip(tier, tmp_path, capfd):
    X, y, _ = make_data("multiclass")
    p = params(objective="multiclass", num_class=3, tier=tier, learning_rate=0.123456789)
    ds = build(X, y, tier=tier)
    booster = q.Booster(ds, p)
    booster.train()
    path = str(tmp_path / "model.qvgb")
    booster.save_model(path)
    assert re.search(rf"Model saved to {re.escape(path)} \(\d+ bytes\)", capfd.readouterr().err)

    loaded = q.Booster(ds, params(objective="regression"))
    loaded.load_model(path)
    assert loaded.num_iterations() == booster.num_iterations()
    assert loaded.num_tokens() == booster.num_tokens()
    # learning_rate comes back rounded to 6 digits and scales the loaded blocks
    shown = booster.predict(X)
    again = loaded.predict(X)
    assert again.shape == shown.shape == (len(y), 3)
    np.testing.assert_allclose(again, shown, rtol=1e-5, atol=1e-6)


def test_round_trip_is_exact_with_a_six_digit_learning_rate(tmp_path):
    X, y, _ = make_data("regression")
    ds = build(X, y, tier=2)
    booster = q.Booster(ds, params(objective="regression", tier=2, learning_rate=0.25))
    booster.train()
    path = str(tmp_path / "m.qvgb")
    booster.save_model(path)
    loaded = q.Booster(ds, {"objective": "huber", "learning_rate": "0.9"})
    loaded.load_model(path)
    np.testing.assert_array_equal(loaded.predict(X), booster.predict(X))
    s1, c1 = booster.predict_contrib(X)
    s2, c2 = loaded.predict_contrib(X)
    np.testing.assert_array_equal(s1, s2)
    np.testing.assert_array_equal(c1, c2)


def test_failed_load_leaves_the_booster_as_it_was(tmp_path):
    X, y, _ = make_data("regression")
    booster = q.Booster(build(X, y, tier=1), params(objective="regression", tier=1))
    booster.train()
    before = booster.predict(X)
    bad = tmp_path / "bad.qvgb"
    bad.write_bytes(b"QVGB" + b"\0" * 20)
    for path in (str(bad), str(tmp_path / "missing.qvgb")):
        with pytest.raises(RuntimeError, match="model file|CRC"):
            booster.load_model(path)
        np.testing.assert_array_equal(booster.predict(X), before)
        assert booster.num_iterations() == 10
    with pytest.raises(RuntimeError, match="^Cannot open file for writing: "):
        booster.save_model(str(tmp_path / "no_dir" / "m.qvgb"))


# -- gradients and metrics from Python callables ----------------------------------------
def custom_booster(valid=False, **kw):
    X, y, _ = make_data("regression")
    train = build(X, y)
    booster = q.Booster(train, params(objective="custom", **kw))
    if valid:
        booster.add_valid(train.build_like(X[:100], y[:100]))
    return booster


@pytest.mark.parametrize("result, error, message", [
    (lambda y, s: (s - y,), ValueError, r"objective must return \(grad, hess\)"),
    (lambda y, s: (s[1:] - y[1:], np.ones_like(s)), ValueError, "objective: grad has 299 values; expected 300"),
    (lambda y, s: (s - y, "x"), TypeError, "objective: hess must be a numeric array"),
])
def test_binding_refuses_gradients_it_cannot_copy(result, error, message):
    booster = custom_booster()
    booster.set_objective(result)
    with pytest.raises(error, match=message):
        booster.train()


def test_custom_objective_needs_its_callable():
    booster = custom_booster()
    with pytest.raises(RuntimeError, match="Unknown objective: custom"):
        booster.train()


def test_metric_callable_sees_each_set_and_is_recorded():
    booster = custom_booster(valid=True, num_iterations=4)
    X, y, _ = make_data("regression")
    booster.append_valid(build(X, y).build_like(X[:50], y[:50]))
    calls = []

    def metric(y_true, raw_score, which, own_name, own_value):
        calls.append((y_true.size, which, own_name, np.isnan(own_value)))
        return "count", float(len(calls)), True

    booster.set_objective(lambda y, s: (s - y, np.ones_like(s)), [0.5])
    booster.set_metric(metric)
    booster.train()
    # The training set, then each validation set in the order added; a custom
    # objective has no metric of its own.
    assert calls == [(300, 0, "none", True), (100, 1, "none", True), (50, 2, "none", True)] * 4
    assert booster.metric_name() == "count"
    assert booster.eval_history() == ([1.0, 4.0, 7.0, 10.0], [2.0, 5.0, 8.0, 11.0])
    assert booster.valid_histories() == [[2.0, 5.0, 8.0, 11.0], [3.0, 6.0, 9.0, 12.0]]
    # Higher is better and each value beats the last: the best is the last.
    assert booster.best_iteration() == 4


def test_appended_validation_sets_keep_their_own_running_scores():
    X, y, _ = make_data("regression")
    train = build(X, y)
    alone = q.Booster(train, params(objective="regression", num_iterations=6, early_stopping_rounds=2))
    alone.add_valid(train.build_like(X[:100], y[:100]))
    alone.train()
    both = q.Booster(train, params(objective="regression", num_iterations=6, early_stopping_rounds=2))
    both.add_valid(train.build_like(X[:100], y[:100]))
    both.append_valid(train.build_like(X[100:], y[100:]))
    both.train()
    # The first set alone decides: the same model and record as without the second.
    assert both.model_to_bytes() == alone.model_to_bytes()
    assert both.eval_history() == alone.eval_history()
    first, second = both.valid_histories()
    assert first == alone.eval_history()[1]
    # The second set's record is its own metric of the model as it grew.
    for n, value in enumerate(second[:both.num_iterations()], start=1):
        raw = both.truncated(n).predict(X[100:])
        assert value == pytest.approx(np.sqrt(np.mean((raw - y[100:]) ** 2)), rel=1e-6)
    # add_valid replaces every earlier set.
    both.add_valid(train.build_like(X[:100], y[:100]))
    both.train()
    assert len(both.valid_histories()) == 1


@pytest.mark.parametrize("num_class", [1, 3])
def test_predict_from_resumes_a_cut_model_and_checks_its_start(num_class):
    X, y, _ = make_data("multiclass" if num_class > 1 else "binary")
    objective = {"objective": "multiclass", "num_class": num_class} if num_class > 1 else {"objective": "binary"}
    booster = q.Booster(build(X, y), params(num_iterations=4, **objective))
    booster.train()
    first_two = booster.truncated(2).predict(X)
    resumed = booster.sliced(2, 4).predict_from(X, first_two)
    np.testing.assert_array_equal(resumed, booster.predict(X))
    np.testing.assert_array_equal(q.Booster.scores_to_probabilities(resumed), booster.predict_proba(X))
    with pytest.raises(ValueError, match=rf"start has {first_two.size - num_class} values; expected {first_two.size}"):
        booster.predict_from(X, first_two[:-1])
