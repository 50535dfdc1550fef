"""Quorvel demo: train, evaluate, predict and explain on scikit-learn's bundled data.

For each of three real data sets (binary, regression, multiclass) the script
trains at tier 0 (plain boosted trees) and tier 2 (attention over token
trees) with a validation split and early stopping, prints the validation
metric, predicts probabilities and shows per-token contributions of a few rows.
"""

import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits
from sklearn.model_selection import train_test_split

import _quorvel as qv

DATASETS = [
    # name, loader, objective, extra parameters
    ("breast cancer (binary)", load_breast_cancer, "binary", {}),
    ("diabetes (regression)", load_diabetes, "regression", {}),
    ("digits (multiclass)", load_digits, "multiclass", {"num_class": "10"}),
]


def metric(objective, proba_or_raw, y):
    """A plain metric of the validation predictions, to print beside the log."""
    if objective == "regression":
        return "rmse", float(np.sqrt(np.mean((proba_or_raw - y) ** 2)))
    if objective == "binary":
        return "accuracy", float(np.mean((proba_or_raw[:, 1] > 0.5) == y))
    return "accuracy", float(np.mean(proba_or_raw.argmax(axis=1) == y))


def run(name, loader, objective, extra):
    X, y = loader(return_X_y=True)
    X = X.astype(np.float32)
    y = y.astype(np.float32)
    X_tr, X_va, y_tr, y_va = train_test_split(X, y, test_size=0.25, random_state=0)
    print(f"\n=== {name}: {X_tr.shape[0]} training rows, {X_va.shape[0]} validation rows, {X.shape[1]} features")
    for tier in (0, 2):
        params = {
            "objective": objective,
            "tier": str(tier),
            "num_iterations": "100",
            "learning_rate": "0.2",
            "early_stopping_rounds": "10",
            "min_data_in_leaf": "10",
            "token_num_leaves": "15",
            "gate_num_leaves": "15",
            **extra,
        }
        train = qv.Dataset.build(X_tr, y_tr, params=params)
        valid = train.build_like(X_va, y_va)
        booster = qv.Booster(train, params)
        booster.add_valid(valid)
        start = time.perf_counter()
        booster.train()
        seconds = time.perf_counter() - start

        raw = booster.predict(X_va)
        shown = raw if objective == "regression" else booster.predict_proba(X_va)
        metric_name, value = metric(objective, shown, y_va)
        print(f"--- tier {tier}: {booster.num_iterations()} blocks kept (best iteration "
              f"{booster.best_iteration()}), {seconds:.2f} s; validation {metric_name} = {value:.4f}")
        if objective != "regression":
            print("    class probabilities of the first 3 validation rows:")
            for row in shown[:3]:
                print("     ", np.array2string(row, precision=3, suppress_small=True, max_line_width=120))
        _, contrib = booster.predict_contrib(X_va[:3])
        print(f"    per-token contributions ({booster.num_tokens()} tokens) of the first 3 rows:")
        for row in contrib:
            print("     ", np.array2string(row, precision=3, max_line_width=120))


def main():
    for dataset in DATASETS:
        run(*dataset)


if __name__ == "__main__":
    main()
