"""Booster.continue_from, build_dataset, set_checkpoint and resume_from in the module."""

import numpy as np
import pytest

import _quorvel as q
from booster_cases import build, make_data, params


def test_continue_from_a_loaded_model_appends_blocks(tmp_path):
    X, y, _ = make_data("binary")
    p = params(objective="binary", tier=2, num_iterations=4)
    first = q.Booster(build(X, y, objective="binary", tier=2), p)
    first.train()
    first.save_model(str(tmp_path / "model.qvgb"))
    restored = q.Booster.from_file(str(tmp_path / "model.qvgb"))
    resumed = q.Booster(restored.build_dataset(X, y, params=p), {**p, "num_iterations": "3"})
    resumed.continue_from(restored)
    resumed.train()
    assert resumed.num_iterations() == 7
    assert resumed.truncated(4).model_to_bytes() == first.model_to_bytes()
    # Only the given run: a second train starts a fresh model.
    resumed.train()
    assert resumed.num_iterations() == 3


def test_a_dataset_binned_otherwise_is_refused():
    X, y, _ = make_data("regression")
    p = params(objective="regression", tier=0, num_iterations=2)
    first = q.Booster(build(X, y, tier=0), p)
    first.train()
    other = q.Booster(build(X * 2.0, y, tier=0), p)
    other.continue_from(first)
    with pytest.raises(RuntimeError, match="init_model: the training dataset is not binned with the model's bin mappers"):
        other.train()


def test_checkpoint_settings_are_checked(tmp_path):
    X, y, _ = make_data("regression")
    booster = q.Booster(build(X, y, tier=0), params(objective="regression", tier=0, num_iterations=4))
    with pytest.raises(RuntimeError, match="checkpoint every must be >= 0"):
        booster.set_checkpoint(str(tmp_path / "c"), -1)
    booster.set_checkpoint(str(tmp_path / "c"), 2)
    booster.train()
    base, done, train_history, valid_history, higher_is_better = booster.resume_from(str(tmp_path / "c"))
    assert (base, done, len(train_history), valid_history, higher_is_better) == (0, 4, 4, [], False)
    np.testing.assert_array_equal(train_history, booster.eval_history()[0])
