"""Quorvel demo: the scikit-learn estimator on real data, then the layer below.

1. Breast-cancer data (scikit-learn's copy, as a pandas frame): a pipeline of
   scaling and QuorvelClassifier, a train/validation split with early
   stopping, the evaluation history, feature importances, per-token
   contributions with the features each token holds, and a metric plot saved
   as a PNG.
2. Diabetes and digits data trained with the low-level `_quorvel` module at
   tier 0 and tier 2, as before.
"""

import tempfile
import time

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt
import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits
from sklearn.model_selection import train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

import _quorvel as qv
import quorvel


def estimator_demo():
    X, y = load_breast_cancer(return_X_y=True, as_frame=True)
    y = y.map({0: "malignant", 1: "benign"})  # any labels will do
    X_tr, X_va, y_tr, y_va = train_test_split(X, y, test_size=0.25, random_state=0)
    print(f"=== breast cancer: {len(X_tr)} training rows, {len(X_va)} validation rows, "
          f"{X.shape[1]} features")

    pipe = Pipeline([
        ("scale", StandardScaler().set_output(transform="pandas")),  # keeps column names
        ("model", quorvel.QuorvelClassifier(tier=2, n_estimators=200, learning_rate=0.2, num_leaves=15,
                                            gate_num_leaves=15, min_child_samples=10,
                                            early_stopping_rounds=10, random_state=0, verbose=0)),
    ])
    # The validation rows pass through the same scaling as the training rows.
    X_va_scaled = pipe[:-1].fit(X_tr).transform(X_va)
    start = time.perf_counter()
    pipe.fit(X_tr, y_tr, model__eval_set=[(X_va_scaled, y_va)])
    seconds = time.perf_counter() - start
    model = pipe[-1]
    metric = next(iter(model.evals_result_["validation_0"]))
    curve = model.evals_result_["validation_0"][metric]
    print(f"fit in {seconds:.2f} s: {model.n_iter_} blocks kept of {len(curve)} run "
          f"(best iteration {model.best_iteration_}); validation {metric} "
          f"{curve[0]:.4f} -> {curve[model.best_iteration_ - 1]:.4f}")
    print(f"validation accuracy {pipe.score(X_va, y_va):.4f}; classes {list(model.classes_)}")

    importances = model.feature_importances_
    print("top features by split count:")
    for i in np.argsort(importances)[::-1][:5]:
        print(f"  {model.feature_names_in_[i]:<24} {importances[i]:.3f}")

    contrib = model.predict_contributions(X_va_scaled.iloc[:3])
    print("per-token contributions of 3 validation rows:")
    print(contrib.round(3).to_string())
    for p, features in enumerate(model.token_features_):
        print(f"  token_{p}: {', '.join(features[:4])}{', ...' if len(features) > 4 else ''}")
    shares = model.predict_contributions(X_va_scaled.iloc[:3], kind="feature")
    print("largest per-feature contributions to the raw score of the same rows (they sum to it):")
    for i, (_, row) in enumerate(shares.iterrows()):
        top = row.drop("bias").abs().sort_values(ascending=False).index[:3]
        print(f"  row {i}: bias {row['bias']:+.3f}, " + ", ".join(f"{c} {row[c]:+.3f}" for c in top)
              + f"; total {row.sum():+.3f}")

    ax = quorvel.plot_metric(model)
    # A name of its own: the temporary folder is shared with other users.
    with tempfile.NamedTemporaryFile(prefix="quorvel_demo_metric_", suffix=".png", delete=False) as f:
        path = f.name
        ax.figure.savefig(f, format="png", dpi=100, bbox_inches="tight")
    plt.close(ax.figure)
    print(f"metric plot saved to {path}")


LOW_LEVEL = [
    # name, loader, objective, extra parameters
    ("diabetes (regression)", load_diabetes, "regression", {}),
    ("digits (multiclass)", load_digits, "multiclass", {"num_class": "10"}),
]


def low_level_demo(name, loader, objective, extra):
    """The module below the package: string parameters and float32 matrices."""
    X, y = loader(return_X_y=True)
    X_tr, X_va, y_tr, y_va = train_test_split(X.astype(np.float32), y.astype(np.float32),
                                              test_size=0.25, random_state=0)
    print(f"\n=== {name} with _quorvel: {X_tr.shape[0]} training rows, {X.shape[1]} features")
    for tier in (0, 2):
        params = {"objective": objective, "tier": str(tier), "num_iterations": "100",
                  "learning_rate": "0.2", "early_stopping_rounds": "10", "min_data_in_leaf": "10",
                  "token_num_leaves": "15", "gate_num_leaves": "15", **extra}
        train = qv.Dataset.build(X_tr, y_tr, params=params)
        booster = qv.Booster(train, params)
        booster.add_valid(train.build_like(X_va, y_va))
        qv.Booster.set_log_level(3)  # quiet; the record below holds the metric
        try:
            booster.train()
        finally:
            qv.Booster.set_log_level(1)
        _, valid = booster.eval_history()
        if objective == "regression":
            value = float(np.sqrt(np.mean((booster.predict(X_va) - y_va) ** 2)))
            shown = f"rmse {value:.4f}"
        else:
            shown = f"accuracy {np.mean(booster.predict_proba(X_va).argmax(axis=1) == y_va):.4f}"
        print(f"--- tier {tier}: {booster.num_iterations()} blocks kept (best iteration "
              f"{booster.best_iteration()}); validation {booster.metric_name()} "
              f"{valid[booster.best_iteration() - 1]:.4f}, {shown}")


def main():
    estimator_demo()
    for dataset in LOW_LEVEL:
        low_level_demo(*dataset)


if __name__ == "__main__":
    main()
