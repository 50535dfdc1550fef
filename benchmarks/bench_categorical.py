"""Native categorical features against integer codes, scikit-learn HGB and XGBoost.

    .venv/bin/python -m pip install -r requirements-bench.txt   # XGBoost, for this benchmark only
    .venv/bin/python benchmarks/bench_categorical.py [--rows 100000] [--iterations 200] [--tiers 0 2]
        [--sets 50 1000 10000]

Synthetic regression sets, 80% train and 20% test: the target depends on one
categorical column through an arbitrary category-to-effect map plus four
numerical columns and noise. Set "50 categories" draws 50 categories
uniformly; sets "1000 categories" and "10000 categories" draw 1,000 and
10,000 with Zipf-like frequencies (weight 1 / (rank + 10)). Every model runs
on one thread with 31 leaves, learning rate 0.1, 255 bins, at least 20 rows
per leaf and the same number of iterations. Quorvel runs once with the column declared categorical
(`categorical_features`) and once with the same codes as an ordinary number;
scikit-learn's HistGradientBoostingRegressor gets `categorical_features`
(categories above its bin limit are mapped to missing beforehand) and
XGBoost `enable_categorical=True`. Printed per model: fit seconds (binning
included) and test RMSE.
"""

import os

os.environ["OMP_NUM_THREADS"] = "1"  # before numpy, scikit-learn and XGBoost start their pools

import argparse
import time

import numpy as np

import _quorvel as qv
from bench_train import quiet_stderr

NUM_NUMERICAL = 4
CAT = NUM_NUMERICAL  # the categorical column comes last


def make_data(rows, categories, zipf, seed=0):
    rng = np.random.default_rng(seed)
    effect = rng.normal(scale=1.5, size=categories)
    weight = 1.0 / (np.arange(categories) + 10.0) if zipf else np.ones(categories)
    # Code numbers say nothing about frequency or effect.
    codes = rng.permutation(categories)[rng.choice(categories, size=rows, p=weight / weight.sum())]
    X = np.empty((rows, NUM_NUMERICAL + 1), dtype=np.float32)
    X[:, :NUM_NUMERICAL] = rng.standard_normal((rows, NUM_NUMERICAL))
    X[:, CAT] = codes
    y = (effect[codes] + X[:, 0] + np.sin(2 * X[:, 1]) + 0.5 * X[:, 2] * X[:, 3]
         + 0.5 * rng.standard_normal(rows)).astype(np.float32)
    X[rng.random(rows) < 0.02, CAT] = np.nan
    cut = int(rows * 0.8)
    return X[:cut], y[:cut], X[cut:], y[cut:]


def fit_quorvel(tier, iterations, X, y, native):
    params = {"objective": "regression", "tier": str(tier), "num_iterations": str(iterations),
              "learning_rate": "0.1", "token_num_leaves": "31", "gate_num_leaves": "31", "max_bin": "255",
              "min_data_in_leaf": "20", "num_threads": "1"}
    with quiet_stderr():
        train = qv.Dataset.build(X, y, params=params, categorical_features=[CAT] if native else None)
        booster = qv.Booster(train, params)
        booster.train()
    return booster.predict


def fit_sklearn(iterations, X, y):
    from sklearn.ensemble import HistGradientBoostingRegressor

    # HGB takes at most max_bins categories, coded 0 .. max_bins - 1: keep the
    # most frequent ones, the rest become missing, as Quorvel's bins do.
    values, counts = np.unique(X[~np.isnan(X[:, CAT]), CAT], return_counts=True)
    kept = values[np.argsort(-counts, kind="stable")[:255]]
    recode = {float(v): float(i) for i, v in enumerate(kept)}

    def encode(Z):
        Z = Z.copy()
        Z[:, CAT] = [recode.get(float(v), np.nan) for v in Z[:, CAT]]
        return Z

    model = HistGradientBoostingRegressor(max_iter=iterations, learning_rate=0.1, max_leaf_nodes=31, max_bins=255,
                                          early_stopping=False, min_samples_leaf=20,
                                          categorical_features=[CAT])
    model.fit(encode(X), y)
    return lambda Z: model.predict(encode(Z))


def fit_xgboost(iterations, X, y):
    import xgboost

    types = ["q"] * NUM_NUMERICAL + ["c"]
    params = {"objective": "reg:squarederror", "learning_rate": 0.1, "tree_method": "hist",
              "grow_policy": "lossguide", "max_leaves": 31, "max_depth": 0, "max_bin": 255,
              "min_child_weight": 20, "nthread": 1}
    train = xgboost.DMatrix(X, y, feature_types=types, enable_categorical=True, nthread=1)
    booster = xgboost.train(params, train, num_boost_round=iterations)
    return lambda Z: booster.predict(xgboost.DMatrix(Z, feature_types=types, enable_categorical=True, nthread=1))


def measure(name, fit, X_test, y_test):
    start = time.perf_counter()
    predict = fit()
    fit_s = time.perf_counter() - start
    pred = np.asarray(predict(X_test), dtype=np.float64)
    return name, fit_s, float(np.sqrt(np.mean((pred - y_test.astype(np.float64)) ** 2)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--iterations", type=int, default=200)
    parser.add_argument("--tiers", type=int, nargs="+", default=[0, 2], choices=[0, 1, 2])
    parser.add_argument("--sets", type=int, nargs="+", default=[50, 1000, 10000], choices=[50, 1000, 10000],
                        help="the sets by their number of categories")
    args = parser.parse_args()
    n = args.iterations
    try:
        import xgboost  # noqa: F401
        have_xgboost = True
    except ImportError:
        have_xgboost = False
        print("note: xgboost is not installed (pip install -r requirements-bench.txt); skipping that peer")

    for categories in args.sets:
        label, zipf = f"{categories} categories", categories > 50
        X, y, X_test, y_test = make_data(args.rows, categories, zipf)
        print(f"\n== {label}, {args.rows:,} rows ({len(X):,} train), {n} iterations, 1 thread")
        results = []
        for tier in args.tiers:
            results.append(measure(f"quorvel tier {tier} native", lambda: fit_quorvel(tier, n, X, y, True),
                                   X_test, y_test))
            results.append(measure(f"quorvel tier {tier} codes", lambda: fit_quorvel(tier, n, X, y, False),
                                   X_test, y_test))
        results.append(measure("sklearn-HGB", lambda: fit_sklearn(n, X, y), X_test, y_test))
        if have_xgboost:
            results.append(measure("xgboost", lambda: fit_xgboost(n, X, y), X_test, y_test))
        print(f"{'model':<26}{'fit s':>9}{'test rmse':>11}")
        for name, fit_s, rmse in results:
            print(f"{name:<26}{fit_s:>9.2f}{rmse:>11.4f}")


if __name__ == "__main__":
    main()
