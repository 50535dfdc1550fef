"""Trees grown from quantized gradients: the same bits for every thread count, close to the exact fit."""

import numpy as np
import pytest

import _quorvel as q
from booster_cases import make_data, params

QUANTIZED = dict(quantized_gradients="true", quantized_levels="8")
# Enough rows for parallel histograms and row loops; bagging and feature sampling on.
COMMON = dict(num_iterations=4, bagging_fraction=0.7, bagging_freq=1, feature_fraction=0.8, min_data_in_leaf=20)


def fit(family, extra, n=5000, seed=0, **kw):
    X, y, groups = make_data(family, n=n, seed=seed)
    p = params(objective=family, **extra, **kw)
    booster = q.Booster(q.Dataset.build(X, y, groups=groups, params=p), p)
    booster.train()
    return booster


CASES = [("regression", {}), ("binary", {}), ("multiclass", {"num_class": 3}), ("lambdarank", {})]


@pytest.mark.parametrize("tier", ["0", "2"])
@pytest.mark.parametrize("family, extra", CASES, ids=[c[0] for c in CASES])
def test_every_thread_count_gives_the_same_bits(family, extra, tier, tmp_path):
    models = []
    for threads in ("1", "2", "3"):
        booster = fit(family, extra, tier=tier, num_threads=threads, **QUANTIZED, **COMMON)
        path = tmp_path / f"model_{threads}.qvgb"
        booster.save_model(str(path))
        models.append(path.read_bytes())
    assert models[1] == models[0] and models[2] == models[0]


def held_out_loss(family, scores, y):
    if family == "regression":
        return float(np.sqrt(np.mean((scores - y) ** 2)))
    if family == "binary":
        p = 1 / (1 + np.exp(-scores))
        return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
    z = scores - scores.max(axis=1, keepdims=True)
    log_p = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
    return float(-np.mean(log_p[np.arange(len(y)), y.astype(int)]))


# Every tier and output shape learns about as well as on exact gradients. The
# bound is generous on purpose: 30 small trees on 4000 rows move the held-out
# loss by a few percent from one seed to the next already, and rounding the
# gradients is a further random draw of that kind; a broken quantized path
# (wrong scale, biased rounding, mixed-up outputs) is off by far more.
@pytest.mark.parametrize("tier", ["0", "1", "2"])
@pytest.mark.parametrize("family, extra", CASES[:3], ids=[c[0] for c in CASES[:3]])
def test_quality_follows_the_exact_fit(family, extra, tier):
    X_test, y_test, _ = make_data(family, n=2000, seed=7)
    losses = {}
    for name, keys in (("exact", {}), ("quantized", QUANTIZED)):
        booster = fit(family, extra, n=4000, tier=tier, num_iterations=30, learning_rate=0.2, **keys)
        scores = booster.predict(X_test)
        losses[name] = held_out_loss(family, np.asarray(scores), y_test)
    X_train, y_train, _ = make_data(family, n=4000, seed=0)
    baseline = held_out_loss(family, np.zeros((len(y_test), 3)) if family == "multiclass"
                             else np.full(len(y_test), 0.0 if family == "binary" else float(np.mean(y_train))),
                             y_test)
    assert losses["exact"] < 0.7 * baseline
    assert losses["quantized"] < 1.1 * losses["exact"], losses

