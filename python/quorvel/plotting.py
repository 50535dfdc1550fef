"""Plots of importances, metric curves and per-token contributions (needs matplotlib)."""

from __future__ import annotations

from typing import Any

import numpy as np

from .booster import Booster


def _axes(ax: Any) -> Any:
    if ax is not None:
        return ax
    try:
        import matplotlib.pyplot as plt
    except ImportError as exc:
        raise ImportError("plotting needs matplotlib: pip install 'quorvel[plot]'") from exc
    _, ax = plt.subplots()
    return ax


def _booster(model: Any) -> Booster:
    if isinstance(model, Booster):
        return model
    booster = getattr(model, "booster_", None)
    if booster is None:
        raise TypeError("expected a Booster or a fitted Quorvel estimator")
    return booster


def plot_importance(model: Any, importance_type: str | None = None, max_num_features: int | None = 20,
                    ax: Any = None) -> Any:
    """Horizontal bars of feature importance, largest on top.

    Parameters
    ----------
    model : Booster or fitted estimator
    importance_type : {"split", "gain"}, optional
        By default a fitted estimator's own ``importance_type`` (what its
        ``feature_importances_`` measure), "split" for a Booster.
    max_num_features : int or None, default=20
        Show at most this many features; None shows all.
    ax : matplotlib Axes, optional

    Returns
    -------
    matplotlib Axes
    """
    booster = _booster(model)
    if importance_type is None:
        importance_type = getattr(model, "importance_type", "split")
    values = booster.feature_importance(importance_type)
    names = booster.feature_names or [f"x{i}" for i in range(values.size)]
    order = np.argsort(values, kind="stable")[::-1]
    if max_num_features is not None:
        order = order[:max_num_features]
    order = order[::-1]
    ax = _axes(ax)
    ax.barh([names[i] for i in order], values[order])
    ax.set_xlabel("splits" if importance_type == "split" else "total gain")
    ax.set_title("Feature importance")
    return ax


def plot_metric(model: Any, metric: str | None = None, ax: Any = None) -> Any:
    """The metric of each eval_set pair per iteration, from ``evals_result_``.

    Parameters
    ----------
    model : Booster, fitted estimator, or an ``evals_result_`` dict
    metric : str, optional
        Which metric to draw; the first one by default.
    ax : matplotlib Axes, optional

    Returns
    -------
    matplotlib Axes
    """
    record: dict[str, dict[str, list[float]]] | None
    if isinstance(model, dict):
        record = model
    elif isinstance(model, Booster):
        record = model.evals_result
    else:
        record = getattr(model, "evals_result_", None)
    if not record:
        raise ValueError("no evaluation history: train with eval_set in this session (a loaded model has none)")
    ax = _axes(ax)
    for data, metrics in record.items():
        name = metric if metric is not None else next(iter(metrics))
        values = metrics[name]
        ax.plot(np.arange(1, len(values) + 1), values, label=data)
        ax.set_ylabel(name)
    ax.set_xlabel("iteration")
    ax.set_title("Metric during training")
    ax.legend()
    return ax


def plot_contributions(model: Any, X: Any, rows: int = 5, ax: Any = None) -> Any:
    """Per-token contributions of the first `rows` rows of `X`, one bar group per token.

    Tokens are labelled by the features they hold.

    Parameters
    ----------
    model : fitted estimator or Booster
    X : array-like or DataFrame
    rows : int, default=5
    ax : matplotlib Axes, optional

    Returns
    -------
    matplotlib Axes
    """
    booster = _booster(model)
    head = X.head(rows) if hasattr(X, "head") and hasattr(X, "columns") else np.asarray(X)[:rows]
    _, contrib = booster.predict_contrib(head)
    tokens = booster.token_feature_names()
    labels = [f"token {p}" + (": " + ", ".join(tokens[p][:3]) + ("..." if len(tokens[p]) > 3 else "")
                              if tokens is not None and p < len(tokens) else "")
              for p in range(contrib.shape[1])]
    ax = _axes(ax)
    width = 0.8 / max(1, contrib.shape[0])
    positions = np.arange(contrib.shape[1])
    for i in range(contrib.shape[0]):
        ax.bar(positions + i * width, contrib[i], width=width, label=f"row {i}")
    ax.set_xticks(positions + 0.4 - width / 2, labels, rotation=30, ha="right")
    ax.set_ylabel("mean readout weight")
    ax.set_title("Per-token contributions")
    ax.legend()
    return ax
