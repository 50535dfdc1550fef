"""Checkpoint and resume_from: an interrupted fit ends with the model an uninterrupted one writes."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorvel
from quorvel.callback import Checkpoint, EarlyStopping

BASE = dict(objective="regression", num_iterations=12, learning_rate=0.3, token_num_leaves=7,
            gate_num_leaves=7, min_data_in_leaf=5, num_tokens=3)


def table(n=240, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 6)).astype(np.float32)
    y = X[:, 0] * 2 + np.sin(X[:, 1] * 3) + X[:, 2] * X[:, 3] + 0.3 * rng.normal(size=n)
    return X, y


def negative_l2(y_true, raw_score):
    return "negative_l2", -float(np.mean((raw_score - y_true) ** 2)), True


def fit(case, **extra):
    """The fit of one case, as the interrupted process and the test both run it."""
    X, y = table()
    params = {**BASE, **case["params"]}
    callbacks = [EarlyStopping(case["stopper"])] if case.get("stopper") else []
    eval_set = [table(seed=1)] if case.get("valid") else None
    metric = negative_l2 if case.get("higher_is_better") else None
    return quorvel.train(params, X, y, eval_set=eval_set, callbacks=callbacks + extra.pop("callbacks", []),
                         eval_metric=metric, verbose=0, **extra)


ESTIMATORS = {"regressor": quorvel.QuorvelRegressor, "classifier": quorvel.QuorvelClassifier,
              "ranker": quorvel.QuorvelRanker}


def estimator_fit(case, **extra):
    """An estimator's fit of one case: the model, best iteration and history."""
    X, y = table()
    fit_args = {}
    if case["estimator"] == "classifier":
        y = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    if case["estimator"] == "ranker":
        y = np.digitize(y, np.quantile(y, [0.5, 0.8]))
        fit_args["group"] = [24] * 10
    if case.get("valid"):
        Xv, yv = table(seed=1)
        fit_args["eval_set"] = [(Xv, np.digitize(yv, np.quantile(yv, [1 / 3, 2 / 3])) if case["estimator"] ==
                                 "classifier" else yv)]
    model = ESTIMATORS[case["estimator"]](verbose=0, random_state=0, **case["params"])
    model.fit(X, y, **fit_args, **extra)
    return model


KILLED = textwrap.dedent("""
    import json, os, signal, sys
    sys.path.insert(0, {here!r})
    from test_checkpoint_resume import {fit}
    from quorvel.callback import Checkpoint

    def kill(iteration, metrics):
        if iteration == {kill_at}:
            os.kill(os.getpid(), signal.SIGKILL)

    {fit}(json.loads({case!r}), callbacks=[Checkpoint({path!r}, every=3), kill])
""")


def killed_and_resumed(fit_function, case, path):
    """The case's fit uninterrupted, and resumed after a process running it
    (writing checkpoints every 3 iterations) was killed at iteration 8."""
    script = KILLED.format(here=os.path.dirname(__file__), fit=fit_function.__name__, kill_at=8,
                           case=json.dumps(case), path=str(path))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == -signal.SIGKILL, done.stderr
    whole = fit_function(case)
    ran = []
    resumed = fit_function(case, resume_from=path, callbacks=[lambda iteration, metrics: ran.append(iteration)])
    assert ran[0] == 7  # went on after the checkpoint of iteration 6, the last before the kill
    return whole, resumed

CASES = {
    "tier0": dict(params=dict(tier=0)),
    "tier0 bagging": dict(params=dict(tier=0, bagging_fraction=0.6, bagging_freq=2, feature_fraction=0.7)),
    # The bag of iteration 7 was drawn at 5, before the checkpoint of 6.
    "tier2 bagging": dict(params=dict(tier=2, bagging_fraction=0.7, bagging_freq=4, feature_fraction=0.7,
                                      attn_warmup=2)),
    # Stops after iteration 11 (best 8): resumed from the checkpoint of 6.
    "tier2 early stopping": dict(params=dict(tier=2, attn_warmup=1, early_stopping_rounds=3, learning_rate=1.0,
                                             num_iterations=20, token_num_leaves=15, min_data_in_leaf=2),
                                 valid=True),
    # The callback's record is rebuilt from the checkpoint's metrics: stops after 16 (best 14).
    "tier1 EarlyStopping callback": dict(params=dict(tier=1, attn_warmup=1, learning_rate=0.8, num_iterations=20,
                                                     token_num_leaves=15, min_data_in_leaf=2),
                                         valid=True, stopper=2),
    # The same with a metric that grows as the model improves: the rebuilt record negates it too.
    "tier1 higher-is-better metric": dict(params=dict(tier=1, attn_warmup=1, learning_rate=0.8, num_iterations=20,
                                                      token_num_leaves=15, min_data_in_leaf=2),
                                          valid=True, stopper=2, higher_is_better=True),
}


@pytest.mark.parametrize("name", CASES)
def test_a_killed_fit_resumes_to_the_same_model_bytes(name, tmp_path):
    case = CASES[name]
    whole, resumed = killed_and_resumed(fit, case, tmp_path / "fit.qvck")
    if case.get("valid"):
        run = len(next(iter(whole.evals_result["validation_0"].values())))
        assert 8 < run < case["params"]["num_iterations"] and whole.num_iterations() < run  # stopped, cut back
    assert resumed.model_to_bytes() == whole.model_to_bytes()
    assert resumed.best_iteration == whole.best_iteration
    assert resumed.evals_result == whole.evals_result


ESTIMATOR_CASES = {
    "regressor tier2 bagging, eval_set": dict(
        estimator="regressor", valid=True,
        params=dict(n_estimators=14, tier=2, num_tokens=3, subsample=0.7, subsample_freq=2, colsample_bytree=0.7,
                    min_child_samples=5, params={"attn_warmup": 2})),
    # Early stopping on rows held out of X (the same rows again on resume): stops after 15, best 12.
    "classifier tier1 held-out rows": dict(
        estimator="classifier",
        params=dict(n_estimators=30, tier=1, num_tokens=3, num_leaves=15, learning_rate=0.15, early_stopping=True,
                    early_stopping_rounds=3, validation_fraction=0.25, min_child_samples=5,
                    params={"attn_warmup": 1})),
    "ranker tier0": dict(estimator="ranker", params=dict(n_estimators=12, tier=0, min_child_samples=5)),
}


@pytest.mark.parametrize("name", ESTIMATOR_CASES)
def test_a_killed_estimator_fit_resumes_to_the_same_model_bytes(name, tmp_path):
    case = ESTIMATOR_CASES[name]
    whole, resumed = killed_and_resumed(estimator_fit, case, tmp_path / "fit.qvck")
    if case["params"].get("early_stopping"):
        assert whole.n_iter_ < len(next(iter(whole.evals_result_["validation_0"].values()))) > 8
    assert resumed.booster_.model_to_bytes() == whole.booster_.model_to_bytes()
    assert resumed.best_iteration_ == whole.best_iteration_
    assert resumed.evals_result_ == whole.evals_result_
    np.testing.assert_array_equal(resumed.predict(table()[0]), whole.predict(table()[0]))


def test_resuming_a_continued_run(tmp_path):
    case = dict(params=dict(tier=2, attn_warmup=1))
    first = fit(dict(params=dict(tier=2, attn_warmup=1, num_iterations=4)))
    path = tmp_path / "fit.qvck"
    whole = fit(case, init_model=first, callbacks=[Checkpoint(path, every=5)])
    # The checkpoint of iteration 15 (the 11th new block) is the last one written.
    ran = []
    resumed = fit(case, init_model=first, resume_from=path, callbacks=[lambda iteration, metrics: ran.append(iteration)])
    assert ran == [16] and resumed.num_iterations() == 16
    assert resumed.model_to_bytes() == whole.model_to_bytes()


@pytest.fixture(scope="module")
def checkpoint(tmp_path_factory):
    path = tmp_path_factory.mktemp("ckpt") / "fit.qvck"
    fit(dict(params=dict(tier=2)), callbacks=[Checkpoint(path, every=5)])
    return path


@pytest.mark.parametrize("change, message", [
    (dict(params=dict(tier=2, learning_rate=0.1)),
     "resume_from: learning_rate=0.10000000000000001 differs from the checkpoint's learning_rate=0.29999999999999999"),
    (dict(params=dict(tier=2, seed=3)), "resume_from: seed=3 differs from the checkpoint's seed=0"),
    (dict(params=dict(tier=2), valid=True), "resume_from: the checkpoint was written without a validation set"),
])
def test_a_checkpoint_of_another_fit_is_refused(checkpoint, change, message):
    with pytest.raises(RuntimeError, match=message):
        fit(change, resume_from=checkpoint)


def test_other_data_are_refused(checkpoint):
    X, y = table()
    with pytest.raises(RuntimeError, match="resume_from: the training data differ from the checkpoint's"):
        quorvel.train({**BASE, "tier": 2}, X, y + 1.0, resume_from=checkpoint, verbose=0)


def test_damaged_files_are_refused(checkpoint, tmp_path):
    good = checkpoint.read_bytes()
    flipped = bytearray(good)
    flipped[len(good) // 2] ^= 1
    model = fit(dict(params=dict(tier=0, num_iterations=2)))
    for data, message in [(bytes(flipped), r"Checkpoint file CRC mismatch \(corrupted or truncated\)"),
                          (good[: len(good) // 3], r"Checkpoint file CRC mismatch"),
                          (model.model_to_bytes(), r"Invalid checkpoint file \(bad magic\)")]:
        bad = tmp_path / "bad.qvck"
        bad.write_bytes(data)
        with pytest.raises(RuntimeError, match=message):
            fit(dict(params=dict(tier=2)), resume_from=bad)
    with pytest.raises(RuntimeError, match="Cannot open checkpoint file"):
        fit(dict(params=dict(tier=2)), resume_from=tmp_path / "missing.qvck")
    with pytest.raises(RuntimeError, match="Checkpoint file is not a regular file: /dev/zero"):
        fit(dict(params=dict(tier=2)), resume_from="/dev/zero")


def test_checkpoint_arguments_are_checked(tmp_path):
    with pytest.raises(ValueError, match="every must be an int >= 1"):
        Checkpoint(tmp_path / "c", every=0)
    with pytest.raises(ValueError, match="one Checkpoint callback per fit"):
        fit(dict(params=dict(tier=0)), callbacks=[Checkpoint(tmp_path / "a"), Checkpoint(tmp_path / "b")])
