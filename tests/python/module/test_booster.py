"""End to end: every objective family at every tier and attention mode."""

import numpy as np
import pytest

import _quorvel as q
from booster_cases import OBJECTIVES, build, make_data, ndcg_bounds, params, progress_lines

# (tier, attention_mode, attn_mask); the mode means nothing at tier 0. The
# feature-local case checks that warm-up blocks predict as they trained.
ATTENTION = [
    (0, "qk_leaf", "full"),
    (1, "qk_leaf", "full"),
    (1, "score_tree", "full"),
    (2, "qk_leaf", "full"),
    (2, "score_tree", "full"),
    (2, "qk_leaf", "feature_local"),
]


def assert_metric_matches(logged, recomputed):
    # The line prints 6 significant digits; prediction mixes in single precision.
    assert logged == pytest.approx(recomputed, rel=1e-5, abs=1e-9)


@pytest.mark.parametrize("tier,mode,mask", ATTENTION, ids=lambda v: str(v))
@pytest.mark.parametrize("objective", list(OBJECTIVES))
def test_train_predict_end_to_end(objective, tier, mode, mask, capfd):
    family, metric, extra = OBJECTIVES[objective]
    X, y, groups = make_data(family)
    p = params(objective=objective, tier=tier, attention_mode=mode, attn_mask=mask, **extra)
    ds = q.Dataset.build(X, y, groups=groups, params=p)
    booster = q.Booster(ds, p)
    capfd.readouterr()
    booster.train()
    lines = progress_lines(capfd.readouterr().err)

    # 10 iterations: a progress line for each, and the loss goes down.
    assert [it for it, _, _ in lines] == list(range(1, 11))
    assert lines[-1][1] < lines[0][1]
    assert booster.num_iterations() == 10

    K = 3 if family == "multiclass" else 1
    raw = booster.predict(X)
    assert raw.dtype == np.float64 and raw.shape == ((len(y),) if K == 1 else (len(y), K))
    y64 = y.astype(np.float64)
    if metric is not None:
        assert_metric_matches(lines[-1][1], metric(raw, y64))
    else:
        low, high = ndcg_bounds(raw, y64, groups)
        assert low - 1e-5 <= lines[-1][1] <= high + 1e-5

    # Log-link objectives predict the mean exp(score); for every other
    # objective the score is its own prediction.
    mean = booster.predict_mean(X)
    if objective in ("poisson", "tweedie", "gamma"):
        np.testing.assert_allclose(mean, np.exp(raw), rtol=1e-15)
    else:
        np.testing.assert_array_equal(mean, raw)

    proba = booster.predict_proba(X)
    assert proba.shape == (len(y), max(K, 2))
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-12)
    if K == 1:
        np.testing.assert_allclose(proba[:, 1], 1.0 / (1.0 + np.exp(-raw)), rtol=1e-12)

    scores, contrib = booster.predict_contrib(X)
    np.testing.assert_array_equal(scores, raw)
    tokens = 1 if tier == 0 else 4
    assert booster.num_tokens() == tokens
    assert contrib.dtype == np.float32 and contrib.shape == (len(y), tokens)
    assert contrib.flags.c_contiguous
    np.testing.assert_allclose(contrib.sum(axis=1), 1.0, atol=1e-5)
    assert (contrib >= 0).all()


def test_default_parameters_give_eight_contribution_columns():
    X, y, _ = make_data("regression")
    ds = q.Dataset.build(X, y)
    booster = q.Booster(ds, {"objective": "regression", "num_iterations": "3", "min_data_in_leaf": "5"})
    booster.train()
    scores, contrib = booster.predict_contrib(X[:7])
    assert scores.shape == (7,) and contrib.shape == (7, 8)
    assert booster.num_tokens() == 8


def test_untrained_booster_predicts_zero_scores():
    X, y, _ = make_data("regression", n=50)
    booster = q.Booster(build(X, y), params(objective="regression"))
    np.testing.assert_array_equal(booster.predict(X), np.zeros(50))
    scores, contrib = booster.predict_contrib(X)
    np.testing.assert_array_equal(scores, np.zeros(50))
    assert contrib.shape == (50, 1) and not contrib.any()
    assert (booster.num_iterations(), booster.num_tokens(), booster.best_iteration()) == (0, 0, 0)


@pytest.fixture(scope="module")
def trained():
    X, y, _ = make_data("regression")
    booster = q.Booster(build(X, y, tier=2), params(objective="regression", tier=2))
    booster.train()
    return booster, X


@pytest.mark.parametrize("method,name", [("predict", "Predict"), ("predict_proba", "Predict"),
                                          ("predict_contrib", "PredictContrib")])
@pytest.mark.parametrize("columns", [5, 7])
def test_wrong_column_count_is_rejected(trained, method, name, columns):
    booster, X = trained
    with pytest.raises(RuntimeError, match=rf"^{name}: num_features={columns} does not match the 6 features "
                                           r"the model was trained on$"):
        getattr(booster, method)(np.zeros((10, columns), dtype=np.float32))


@pytest.mark.parametrize("bad,error", [
    (np.zeros(6, dtype=np.float32), IndexError),    # one dimension only
    ([[0.0] * 6], TypeError),                       # not a NumPy array
    ("rows", TypeError),
])
def test_prediction_input_errors(trained, bad, error):
    booster, _ = trained
    for method in (booster.predict, booster.predict_proba, booster.predict_contrib):
        with pytest.raises(error):
            method(bad)


def test_prediction_accepts_any_numeric_dtype_and_layout(trained):
    booster, X = trained
    expected = booster.predict(X)
    np.testing.assert_array_equal(booster.predict(X.astype(np.float64)), expected)
    np.testing.assert_array_equal(booster.predict(np.asfortranarray(X)), expected)
    assert booster.predict(np.zeros((0, 6), dtype=np.float32)).shape == (0,)


def test_methods_take_positional_arguments_only(trained):
    booster, X = trained
    with pytest.raises(TypeError):
        booster.predict(X=X)
