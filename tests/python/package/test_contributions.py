"""Per-feature contributions: local accuracy at every tier and objective, the
feature the model never tests, covers through model files and pickling,
pairwise interaction values at tier 0, and the plots."""

import pickle

import numpy as np
import pandas as pd
import pytest

import _quorvel
import quorvel
from quorvel import QuorvelClassifier, QuorvelRegressor

SMALL = {"num_iterations": 6, "learning_rate": 0.3, "token_num_leaves": 7, "gate_num_leaves": 5,
         "min_data_in_leaf": 5, "num_tokens": 3}


def make_data(n=240, seed=0):
    """Five features with missing values, a three-valued categorical column
    (3) and a constant one (5) that no tree can split on."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 6))
    X[:, 3] = rng.integers(0, 3, size=n)
    X[:, 5] = 1.0
    X[rng.random(size=X.shape) < 0.08] = np.nan
    X[:, 5] = 1.0
    Z = np.nan_to_num(X)
    y = 2.0 * Z[:, 0] + Z[:, 1] ** 2 - Z[:, 2] * (Z[:, 3] - 1) + 0.2 * rng.normal(size=n)
    return X, y


def labels_for(objective, y):
    if objective == "binary":
        return (y > np.median(y)).astype(float)
    if objective == "multiclass":
        return np.digitize(y, np.quantile(y, [1 / 3, 2 / 3])).astype(float)
    if objective == "lambdarank":
        return np.digitize(y, np.quantile(y, [0.5, 0.8])).astype(float)
    return y


@pytest.mark.parametrize("tier, mode", [(0, "qk_leaf"), (1, "qk_leaf"), (1, "score_tree"), (2, "qk_leaf"),
                                        (2, "score_tree")])
@pytest.mark.parametrize("objective", ["regression", "binary", "multiclass", "lambdarank"])
def test_rows_sum_to_the_raw_score_and_the_constant_feature_gets_nothing(tier, mode, objective):
    X, y = make_data()
    params = dict(SMALL, objective=objective, tier=tier, attention_mode=mode)
    group = None
    if objective == "multiclass":
        params["num_class"] = 3
    if objective == "lambdarank":
        group = [24] * 10
    booster = quorvel.train(params, X, labels_for(objective, y), group=group, categorical_features=[3],
                            verbose=0)
    raw = booster.predict(X)
    contrib = booster.predict_contributions(X, kind="feature")
    outputs = 3 if objective == "multiclass" else 1
    assert contrib.shape == ((len(X), 3, 7) if outputs == 3 else (len(X), 7))
    np.testing.assert_allclose(contrib.sum(axis=-1), raw, rtol=1e-6, atol=1e-6)
    assert np.all(contrib[..., 5] == 0.0)
    # The bias is the same on every row; the features actually move the score.
    assert np.all(contrib[..., -1] == contrib[:1, ..., -1])
    assert np.abs(contrib[..., 0]).mean() > 0.0


def test_estimators_give_frames_and_pred_contrib():
    X, y = make_data()
    df = pd.DataFrame(X, columns=list("abcdef"))
    model = QuorvelRegressor(n_estimators=5, tier=2, num_tokens=3, min_child_samples=5, verbose=0).fit(df, y)
    frame = model.predict_contributions(df.iloc[:4], kind="feature")
    assert list(frame.columns) == list("abcdef") + ["bias"]
    np.testing.assert_allclose(frame.sum(axis=1), model.predict(df.iloc[:4]), rtol=1e-6, atol=1e-6)
    np.testing.assert_array_equal(model.predict(df.iloc[:4], pred_contrib=True).to_numpy(), frame.to_numpy())
    # The per-token view stays the default.
    assert list(model.predict_contributions(df.iloc[:4]).columns) == ["token_0", "token_1", "token_2"]
    with pytest.raises(ValueError, match='kind must be "token", "feature" or "interaction"'):
        model.predict_contributions(df, kind="shap")

    classes = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    clf = QuorvelClassifier(n_estimators=4, num_tokens=2, min_child_samples=5, verbose=0).fit(X, classes)
    per_class = clf.predict(X[:5], pred_contrib=True)
    assert per_class.shape == (5, 3, 7)
    np.testing.assert_allclose(per_class.sum(axis=-1), clf.booster_.predict(X[:5]), rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("params", [
    dict(objective="regression", tier=0),
    dict(objective="regression", tier=2),
    dict(objective="multiclass", num_class=3, tier=2),
], ids=["tier0", "tier2", "tier2-multiclass"])
def test_covers_travel_with_model_files_and_pickles(tmp_path, params):
    X, y = make_data()
    booster = quorvel.train(dict(SMALL, **params), X, labels_for(params["objective"], y), verbose=0)
    expected = booster.predict_contributions(X, kind="feature")
    path = tmp_path / "model.qvgb"
    booster.save_model(path)
    copies = {"file": quorvel.Booster(path), "bytes": quorvel.Booster.from_bytes(booster.model_to_bytes()),
              "pickle": pickle.loads(pickle.dumps(booster))}
    for how, copy in copies.items():
        np.testing.assert_array_equal(copy.predict_contributions(X, kind="feature"), expected, err_msg=how)
    # Truncation keeps them too.
    first = copies["file"].predict_contributions(X, kind="feature", num_iteration=2)
    np.testing.assert_allclose(first.sum(axis=-1), booster.predict(X, num_iteration=2), rtol=1e-6, atol=1e-6)

    # Without them the file is 8 bytes per leaf smaller and explains by token only.
    bare_path = tmp_path / "bare.qvgb"
    booster.save_model(bare_path, covers=False)
    trees = booster.num_iterations() * (booster._native.num_tokens() + 1)  # token trees and a gate tree
    leaves = (booster._native.tree_covers().size + trees) // 2  # it holds 2 * leaves - 1 per tree
    # tag, length and tree count; per tree its leaf count and covers
    assert path.stat().st_size - bare_path.stat().st_size == 1 + 4 + 4 + 4 * trees + 8 * leaves
    bare = quorvel.Booster(bare_path)
    np.testing.assert_array_equal(bare.predict_contributions(X, kind="token"),
                                  booster.predict_contributions(X, kind="token"))
    with pytest.raises(RuntimeError, match="need the training covers of every tree"):
        bare.predict_contributions(X, kind="feature")
    # Covers handed over by hand restore the same values.
    bare._native.set_tree_covers(booster._native.tree_covers())
    np.testing.assert_array_equal(bare.predict_contributions(X, kind="feature"), expected)


def test_covers_counted_on_the_training_rows_are_the_trained_ones(tmp_path):
    X, y = make_data()
    weights = np.random.default_rng(1).uniform(0.2, 3.0, size=len(X))
    booster = quorvel.train(dict(SMALL, objective="regression", tier=2, bagging_fraction=0.7, bagging_freq=1),
                            X, y, sample_weight=weights, verbose=0)
    booster.save_model(tmp_path / "bare.qvgb", covers=False)
    bare = quorvel.Booster(tmp_path / "bare.qvgb")
    assert bare.count_covers(X, sample_weight=weights) is bare
    np.testing.assert_array_equal(bare._native.tree_covers(), booster._native.tree_covers())
    np.testing.assert_array_equal(bare.predict_contributions(X, kind="feature"),
                                  booster.predict_contributions(X, kind="feature"))
    # Other rows are another background: the values still add up to the score.
    bare.count_covers(X[:60])
    np.testing.assert_allclose(bare.predict_contributions(X, kind="feature").sum(axis=1), booster.predict(X),
                               rtol=1e-6, atol=1e-6)
    bad = np.ones(len(X))
    bad[3] = -1.0
    with pytest.raises(RuntimeError, match="count_covers: weight 3 is negative or not finite"):
        bare.count_covers(X, sample_weight=bad)
    with pytest.raises(ValueError, match=r"weights must hold one value per row of X \(240\), got shape \(5,\)"):
        bare.count_covers(X, sample_weight=bad[:5])


def test_pickles_that_carry_covers_beside_the_bytes_still_load():
    X, y = make_data()
    booster = quorvel.train(dict(SMALL, objective="regression", tier=2), X, y, verbose=0)
    state = booster.__getstate__()
    state["_native"] = bytes(booster._native.model_to_bytes())
    state["_covers"] = booster._native.tree_covers()
    old = quorvel.Booster.__new__(quorvel.Booster)
    old.__setstate__(state)
    np.testing.assert_array_equal(old.predict_contributions(X, kind="feature"),
                                  booster.predict_contributions(X, kind="feature"))


def test_module_kind_argument_and_cover_checks():
    X, y = make_data()
    params = {"objective": "regression", "num_iterations": "3", "num_tokens": "2", "num_threads": "1"}
    booster = _quorvel.Booster(_quorvel.Dataset.build(X.astype(np.float32), y.astype(np.float32), params=params),
                               params)
    booster.train()
    scores, tokens = booster.predict_contrib(X)
    assert tokens.shape == (len(X), 2) and tokens.dtype == np.float32
    same_scores, features = booster.predict_contrib(X, kind="feature")
    np.testing.assert_array_equal(same_scores, scores)
    assert features.shape == (len(X), 7) and features.dtype == np.float64
    with pytest.raises(ValueError, match='kind must be "token", "feature" or "interaction", got "tree"'):
        booster.predict_contrib(X, "tree")
    covers = booster.tree_covers()
    with pytest.raises(RuntimeError, match="got 1 covers"):
        booster.set_tree_covers(covers[:1])
    with pytest.raises(RuntimeError, match="negative or not finite"):
        booster.set_tree_covers(-covers)
    np.testing.assert_array_equal(booster.predict_contrib(X, kind="feature")[1], features)
    # Rows run in parallel; each row's sums keep one order.
    for threads in (2, 3, 8):
        booster.set_num_threads(threads)
        np.testing.assert_array_equal(booster.predict_contrib(X, kind="feature")[1], features)


@pytest.mark.parametrize("objective", ["regression", "binary", "multiclass"])
def test_interactions_are_symmetric_and_add_up_to_the_feature_values(objective):
    X, y = make_data()
    params = dict(SMALL, objective=objective, tier=0, num_iterations=30)
    if objective == "multiclass":
        params["num_class"] = 3
    booster = quorvel.train(params, X, labels_for(objective, y), categorical_features=[3], verbose=0)
    pairs = booster.predict_contributions(X, kind="interaction")
    features = booster.predict_contributions(X, kind="feature")
    assert pairs.shape == features.shape + (7,)
    np.testing.assert_array_equal(pairs, np.swapaxes(pairs, -1, -2))
    np.testing.assert_allclose(pairs.sum(axis=-1), features, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(pairs.sum(axis=(-1, -2)), booster.predict(X), rtol=1e-6, atol=1e-6)
    # The constant feature interacts with nothing; the bias sits in the corner alone.
    assert np.all(pairs[..., 5, :] == 0.0)
    np.testing.assert_array_equal(pairs[..., -1, -1], features[..., -1])
    assert np.all(pairs[..., -1, :-1] == 0.0)
    # y has a product of features 2 and 3, which the trees pick up.
    assert np.abs(pairs[..., 2, 3]).mean() > 0.0


def test_interactions_on_the_estimators_threads_and_refusals():
    X, y = make_data()
    model = QuorvelRegressor(n_estimators=8, tier=0, min_child_samples=5, verbose=0).fit(X, y)
    pairs = model.predict(X, pred_interactions=True)
    np.testing.assert_array_equal(pairs, model.predict_contributions(X, kind="interaction"))
    np.testing.assert_array_equal(pairs, model.booster_.predict_contributions(X, kind="interaction"))
    # Rows run in parallel; each row's sums keep one order.
    native = model.booster_._fitted()
    for threads in (1, 2, 3):
        native.set_num_threads(threads)
        np.testing.assert_array_equal(native.predict_contrib(X, kind="interaction")[1], pairs)

    for tier in (1, 2):
        attentive = quorvel.train(dict(SMALL, objective="regression", tier=tier), X, y, verbose=0)
        with pytest.raises(RuntimeError, match=f"block 0 of this tier-{tier} model weighs its 3 tokens by row"):
            attentive.predict_contributions(X, kind="interaction")


def test_plots_show_features_and_tokens(tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    X, y = make_data()
    df = pd.DataFrame(X, columns=list("abcdef"))
    model = QuorvelRegressor(n_estimators=5, tier=2, num_tokens=3, min_child_samples=5, verbose=0).fit(df, y)
    ax = quorvel.plot_contributions(model, df, max_features=3)
    # Labels from the top bar down.
    ticks = sorted(ax.get_yticklabels(), key=lambda t: -t.get_position()[1])
    labels = [t.get_text() for t in ticks]
    assert len(labels) == 4 and labels[-1] == "3 other features"
    contrib = model.predict_contributions(df, kind="feature")
    assert labels[0] == contrib.drop(columns="bias").abs().mean().idxmax()
    ax = quorvel.plot_contributions(model, df, row=7)
    widths = [p.get_width() for p in ax.patches]
    np.testing.assert_allclose(sum(widths), contrib.iloc[7, :-1].sum(), rtol=1e-9, atol=1e-12)
    ax = quorvel.plot_token_contributions(model, df, rows=3)
    assert len(ax.patches) == 3 * 3
    ax.figure.savefig(tmp_path / "contrib.png")
    assert (tmp_path / "contrib.png").stat().st_size > 0
    plt.close("all")
