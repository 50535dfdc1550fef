"""Small data sets, parameter sets and plain metric references for the Booster tests."""

import re

import numpy as np

import _quorvel as q

PROGRESS = re.compile(r"\[\s*(\d+)\] train metric=(\S+)(?:  valid metric=(\S+))?$")

# Small, quick trees: every test trains in well under a second.
FAST = {
    "num_iterations": "10",
    "learning_rate": "0.3",
    "num_tokens": "4",
    "token_num_leaves": "7",
    "gate_num_leaves": "7",
    "min_data_in_leaf": "5",
}


def params(**overrides):
    p = dict(FAST)
    p.update({k: str(v) for k, v in overrides.items()})
    return p


def features(n, f=6, seed=0, nan_share=0.0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, f)).astype(np.float32)
    if nan_share:
        X[rng.random(size=X.shape) < nan_share] = np.nan
    return X


def signal(X):
    X = np.nan_to_num(X)
    return 2.0 * X[:, 0] + X[:, 1] ** 2 - X[:, 2] * X[:, 3]


def make_data(family, n=300, seed=0):
    """(X, y, groups) for an objective family; groups is None except for ranking."""
    X = features(n, seed=seed, nan_share=0.05)
    rng = np.random.default_rng(seed + 1)
    s = signal(X) + 0.3 * rng.normal(size=n)
    groups = None
    if family == "binary":
        y = (s > np.median(s)).astype(np.float32)
    elif family == "multiclass":
        y = np.digitize(s, np.quantile(s, [1 / 3, 2 / 3])).astype(np.float32)
    elif family == "count":
        y = rng.poisson(np.exp(0.4 * np.clip(s, -4, 4))).astype(np.float32)
    elif family == "positive":
        y = rng.gamma(2.0, np.exp(0.4 * np.clip(s, -4, 4)) / 2.0).astype(np.float32)
    elif family == "lambdarank":
        y = np.digitize(s, np.quantile(s, [0.5, 0.75, 0.9])).astype(np.float32)
        groups = np.full(n // 20, 20, dtype=np.int32)
    else:
        y = s.astype(np.float32)
    return X, y, groups


def build(X, y, groups=None, **kw):
    return q.Dataset.build(X, y, groups=groups, params=params(**kw))


def progress_lines(text):
    """[(iteration, train metric, valid metric or None)] from captured stderr."""
    out = []
    for line in text.splitlines():
        m = PROGRESS.search(line)
        if m:
            out.append((int(m.group(1)), float(m.group(2)), None if m.group(3) is None else float(m.group(3))))
    return out


# Plain references of the metrics, from raw scores.

def rmse(s, y, **_):
    return float(np.sqrt(np.mean((s - y) ** 2)))


def mae(s, y, **_):
    return float(np.mean(np.abs(s - y)))


def pinball(s, y, alpha, **_):
    d = y - s
    return float(np.mean(np.where(d < 0, d * (alpha - 1), d * alpha)))


def binary_logloss(s, y, **_):
    p = np.clip(1.0 / (1.0 + np.exp(-s)), 1e-15, 1 - 1e-15)
    return float(np.mean(-(y * np.log(p) + (1 - y) * np.log(1 - p))))


def multi_logloss(s, y, **_):
    m = s.max(axis=1)
    lse = m + np.log(np.exp(s - m[:, None]).sum(axis=1))
    return float(np.mean(lse - s[np.arange(len(y)), y.astype(int)]))


def poisson_nll(s, y, **_):
    return float(np.mean(np.exp(s) - y * s))


def tweedie_nll(s, y, power, **_):
    return float(np.mean(-y * np.exp((1 - power) * s) / (1 - power) + np.exp((2 - power) * s) / (2 - power)))


def gamma_nll(s, y, **_):
    return float(np.mean(y * np.exp(-s) + s))


def ndcg_bounds(s, y, groups, truncation=10):
    """1 - mean NDCG with tied scores ordered worst-first and best-first.

    The library orders tied scores arbitrarily, so its metric lies between the two.
    """
    gain = 2.0 ** y - 1.0
    bounds = np.concatenate([[0], np.cumsum(groups)])
    worst, best = [], []
    for a, b in zip(bounds[:-1], bounds[1:]):
        k = min(truncation, b - a)
        disc = 1.0 / np.log2(np.arange(k) + 2.0)
        g, sc = gain[a:b], s[a:b]
        idcg = np.sum(np.sort(g)[::-1][:k] * disc)
        for tie_key, acc in ((g, worst), (-g, best)):
            order = np.lexsort((tie_key, -sc))
            acc.append(np.sum(g[order][:k] * disc) / idcg if idcg > 0 else 0.0)
    return 1.0 - float(np.mean(best)), 1.0 - float(np.mean(worst))


# objective name -> (data family, metric reference, extra parameters)
OBJECTIVES = {
    "regression": ("regression", rmse, {}),
    "huber": ("regression", mae, {}),
    "quantile": ("regression", lambda s, y: pinball(s, y, 0.3), {"quantile_alpha": "0.3"}),
    "mae": ("regression", lambda s, y: pinball(s, y, 0.5), {}),
    "binary": ("binary", binary_logloss, {}),
    "multiclass": ("multiclass", multi_logloss, {"num_class": "3"}),
    "lambdarank": ("lambdarank", None, {}),
    "poisson": ("count", poisson_nll, {}),
    "tweedie": ("count", lambda s, y: tweedie_nll(s, y, 1.2), {"tweedie_variance_power": "1.2"}),
    "gamma": ("positive", gamma_nll, {}),
}
