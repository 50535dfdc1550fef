"""Quorvel ranking example: lambdarank with query groups on synthetic search results.

Each query has a group of candidate documents with graded relevance 0-3; the
model learns to order documents within a query, and the metric is one minus
the mean NDCG@10 (lower is better).
"""

import numpy as np

import _quorvel as qv


def make_queries(num_queries, docs_per_query, seed):
    rng = np.random.default_rng(seed)
    n = num_queries * docs_per_query
    X = rng.normal(size=(n, 12)).astype(np.float32)
    X[rng.random(size=X.shape) < 0.03] = np.nan  # some missing features
    relevance = np.nan_to_num(1.5 * X[:, 0] + X[:, 1] * X[:, 2] - 0.5 * X[:, 3] ** 2)
    relevance += 0.5 * rng.normal(size=n)
    labels = np.digitize(relevance, np.quantile(relevance, [0.5, 0.8, 0.95])).astype(np.float32)
    groups = np.full(num_queries, docs_per_query, dtype=np.int32)
    return X, labels, groups


def ndcg_at(scores, labels, groups, k=10):
    """Mean NDCG@k over the queries, for the printout."""
    bounds = np.concatenate([[0], np.cumsum(groups)])
    values = []
    for a, b in zip(bounds[:-1], bounds[1:]):
        gain = 2.0 ** labels[a:b] - 1.0
        disc = 1.0 / np.log2(np.arange(min(k, b - a)) + 2.0)
        dcg = np.sum(gain[np.argsort(-scores[a:b], kind="stable")][: len(disc)] * disc)
        idcg = np.sum(np.sort(gain)[::-1][: len(disc)] * disc)
        values.append(dcg / idcg if idcg > 0 else 0.0)
    return float(np.mean(values))


def main():
    X, y, groups = make_queries(200, 20, seed=0)
    Xv, yv, groups_v = make_queries(100, 20, seed=1)
    params = {
        "objective": "lambdarank",
        "tier": "2",
        "num_iterations": "40",
        "learning_rate": "0.2",
        "early_stopping_rounds": "10",
        "ndcg_truncation": "10",
        "token_num_leaves": "15",
        "gate_num_leaves": "15",
    }
    train = qv.Dataset.build(X, y, groups=groups, params=params)
    valid = train.build_like(Xv, yv, groups=groups_v)
    booster = qv.Booster(train, params)
    booster.add_valid(valid)
    booster.train()

    scores = booster.predict(Xv)
    print(f"\n{booster.num_iterations()} blocks kept; validation NDCG@10 = {ndcg_at(scores, yv, groups_v):.4f}")
    print("first query, documents in predicted order (score, relevance):")
    order = np.argsort(-scores[:20], kind="stable")
    for i in order[:8]:
        print(f"  {scores[i]:+.3f}  {int(yv[i])}")
    _, contrib = booster.predict_contrib(Xv[:3])
    print("per-token contributions of the first 3 documents:")
    for row in contrib:
        print("  ", np.array2string(row, precision=3, max_line_width=120))


if __name__ == "__main__":
    main()
