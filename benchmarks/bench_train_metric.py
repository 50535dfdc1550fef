"""Time a tier-0 iteration spends on the training metric: train_metric on and off.

    .venv/bin/python benchmarks/bench_train_metric.py [--iterations 50] [--repeats 3]

One thread, silent, a small validation set watched every iteration. Cases:
lambdarank (NDCG@10 over 5,000 queries of 20 rows: a costly metric), binary
(log loss) at 50,000 x 10, and the package's classifier with its defaults
(held-out rows, early stopping) against the same fit with the training metric
forced on. Fits run alternately; the best of `repeats` is printed with the
time per iteration saved.
"""

import argparse
import os

os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np

import _quorvel
from bench_package import best_of_alternating
from quorvel import QuorvelClassifier


def data(rows, features, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, features)).astype(np.float32)
    s = X[:, 0] * 2.0 + X[:, 1] ** 2 - X[:, 2] * X[:, 3] + 0.5 * rng.normal(size=rows)
    return X, s


def native_case(objective, rows, features, iterations):
    """Two fit functions (training metric on, off) of one _quorvel case; each returns the
    model's bytes and the iterations run."""
    X, s = data(rows + rows // 10, features)
    if objective == "lambdarank":
        y = np.digitize(s, np.quantile(s, [0.5, 0.75, 0.9])).astype(np.float32)
        groups = np.full(len(y) // 20, 20, dtype=np.int32)
    else:
        y = (s > np.median(s)).astype(np.float32)
        groups = None
    cut = rows if groups is None else rows // 20 * 20
    params = {"objective": objective, "tier": "0", "num_iterations": str(iterations), "learning_rate": "0.1",
              "num_threads": "1", "token_num_leaves": "31"}
    train = _quorvel.Dataset.build(X[:cut], y[:cut], groups=None if groups is None else groups[:cut // 20],
                                   params=params)
    valid = train.build_like(X[cut:], y[cut:], groups=None if groups is None else groups[cut // 20:])

    def fit(train_metric):
        booster = _quorvel.Booster(train, dict(params, train_metric=train_metric))
        booster.add_valid(valid)
        booster.train()
        return booster.model_to_bytes(), len(booster.eval_history()[1])

    return (lambda: fit("true")), (lambda: fit("false"))


def package_case(rows, features, iterations):
    X, s = data(rows, features)
    y = (s > np.median(s)).astype(np.int64)

    def fit(train_metric):
        extra = {"params": {"train_metric": True}} if train_metric else {}
        model = QuorvelClassifier(n_estimators=iterations, n_jobs=1, random_state=0, **extra).fit(X, y)
        return model.booster_.model_to_bytes(), len(next(iter(model.evals_result_["validation_0"].values())))

    return (lambda: fit(True)), (lambda: fit(False))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--iterations", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    _quorvel.Booster.set_log_level(3)
    cases = [
        ("lambdarank 100,000 x 10", native_case("lambdarank", 100_000, 10, args.iterations)),
        ("binary 50,000 x 10", native_case("binary", 50_000, 10, args.iterations)),
        ("classifier 50,000 x 10 defaults", package_case(50_000, 10, args.iterations)),
    ]
    print(f"tier 0, one thread, {args.iterations} iterations, best of {args.repeats} alternated fits")
    print(f"{'case':<34}{'iters':>6}{'on s':>9}{'off s':>9}{'saved ms/iter':>15}{'saved':>8}")
    for name, (on, off) in cases:
        (model, run), (model_off, _) = on(), off()
        assert model == model_off, f"{name}: the training metric changed the model"
        t_on, t_off = best_of_alternating(args.repeats, on, off)
        saved = (t_on - t_off) / run * 1e3
        print(f"{name:<34}{run:>6}{t_on:>9.3f}{t_off:>9.3f}{saved:>15.3f}{100 * (t_on - t_off) / t_on:>7.1f}%", flush=True)


if __name__ == "__main__":
    main()
