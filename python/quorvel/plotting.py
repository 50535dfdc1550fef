"""Plots of importances, metric curves and per-feature and per-token contributions (needs matplotlib)."""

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


def _largest(values: np.ndarray, names: list[str], count: int) -> tuple[list[str], list[float]]:
    """The `count` values largest in size with their names, largest first, and the rest summed in one."""
    order = np.argsort(-np.abs(values), kind="stable")
    labels = [names[i] for i in order[:count]]
    shown = [float(values[i]) for i in order[:count]]
    if order.size > count:
        labels.append(f"{order.size - count} other features")
        shown.append(float(values[order[count:]].sum()))
    return labels, shown


def plot_contributions(model: Any, X: Any, row: int | None = None, max_features: int = 10,
                       output: int = 0, ax: Any = None) -> Any:
    """Per-feature contributions to the raw score (``kind="feature"``).

    Without `row`, a summary over the rows of `X`: the mean absolute
    contribution of each feature, largest on top. With `row`, a waterfall of
    that row: from the bias (the expected raw score), each feature's
    contribution in turn, largest first, to the row's raw score. Features
    beyond `max_features` are summed into one bar.

    Parameters
    ----------
    model : fitted estimator or Booster
    X : array-like or DataFrame
    row : int, optional
        Position of the row in `X` for a waterfall.
    max_features : int, default=10
    output : int, default=0
        The output (class) of a multi-output model.
    ax : matplotlib Axes, optional

    Returns
    -------
    matplotlib Axes
    """
    booster = _booster(model)
    rows = X.iloc[[row]] if row is not None and hasattr(X, "iloc") else \
        (np.asarray(X)[[row]] if row is not None else X)
    contrib = booster.predict_contributions(rows, kind="feature")
    if contrib.ndim == 3:
        contrib = contrib[:, output, :]
    names = booster.feature_names or [f"x{i}" for i in range(contrib.shape[1] - 1)]
    values, bias = contrib[:, :-1], contrib[:, -1]
    ax = _axes(ax)
    if row is None:
        labels, heights = _largest(np.abs(values).mean(axis=0), names, max_features)
        ax.barh(np.arange(len(heights))[::-1], heights, tick_label=labels)
        ax.set_xlabel("mean |contribution| to the raw score")
        ax.set_title(f"Feature contributions over {values.shape[0]} rows")
        return ax
    labels, steps = _largest(values[0], names, max_features)
    start = float(bias[0]) + np.concatenate(([0.0], np.cumsum(steps)[:-1]))
    positions = np.arange(len(steps))[::-1]
    colors = ["tab:red" if s > 0 else "tab:blue" for s in steps]
    ax.barh(positions, steps, left=start, color=colors, tick_label=labels)
    raw = float(bias[0]) + float(values[0].sum())
    ax.axvline(float(bias[0]), color="gray", linestyle=":", label=f"bias {float(bias[0]):.4g}")
    ax.axvline(raw, color="black", linestyle="--", label=f"raw score {raw:.4g}")
    ax.set_xlabel("raw score")
    ax.set_title(f"Feature contributions of row {row}")
    ax.legend()
    return ax


def plot_token_contributions(model: Any, X: Any, rows: int = 5, ax: Any = None) -> Any:
    """Per-token contributions (``kind="token"``) of the first `rows` rows of `X`, one bar group per token.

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
    contrib = booster.predict_contributions(head, kind="token")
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
