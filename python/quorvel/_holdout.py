"""The validation rows an estimator holds out of `X` to stop early when no `eval_set` is given."""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np
from sklearn.model_selection import GroupShuffleSplit, train_test_split

from . import _fit

# As scikit-learn's HGB: below this many rows "auto" trains on every row, since
# a held-out tenth of a small table costs more than stopping early saves.
AUTO_ROWS = 10_000


class Plan(NamedTuple):
    """How one fit stops early: the rounds (0 = it does not) and whether rows are held out."""

    rounds: int
    hold_out: bool


def plan(early_stopping: Any, rounds: int, rows: int | None, has_eval_set: bool) -> Plan:
    """Resolve ``early_stopping`` for a fit of `rows` rows (None: the count is not known here).

    "auto" stops early on the `eval_set` when one is given, else on held-out
    rows when there are more than `AUTO_ROWS`; True always stops early; False
    never. ``early_stopping_rounds=0`` turns "auto" off.
    """
    if isinstance(early_stopping, str):
        if early_stopping != "auto":
            raise ValueError(f"early_stopping must be 'auto', True or False, got {early_stopping!r}")
        on = rounds > 0 and (has_eval_set or (rows is not None and rows > AUTO_ROWS))
    elif isinstance(early_stopping, (bool, np.bool_)):
        on = bool(early_stopping)
        if on and rounds < 1:
            raise ValueError(f"early_stopping=True needs early_stopping_rounds >= 1, got {rounds}")
    else:
        raise ValueError(f"early_stopping must be 'auto', True or False, got {early_stopping!r}")
    return Plan(rounds if on else 0, on and not has_eval_set)


def check_fraction(fraction: Any) -> float:
    if isinstance(fraction, (bool, np.bool_)) or not isinstance(fraction, (int, float, np.floating)) \
            or not 0.0 < float(fraction) < 1.0:
        raise ValueError(f"validation_fraction must be a float in (0, 1), got {fraction!r}")
    return float(fraction)


def split(rows: _fit.Rows, *, fraction: float, seed: int, stratify: bool) -> tuple[_fit.Rows, _fit.Rows]:
    """Prepared training rows cut into the rows trained on and the held-out ones.

    The draw depends only on `seed` and the rows: a classifier's split keeps
    each class's share (stratified), a ranker's keeps every query whole on one
    side. Held-out rows carry no weights: validation metrics are unweighted.
    """
    index = np.arange(rows.y.shape[0])
    state = int(seed) % (2**32)
    ids = None
    if rows.sizes is not None:
        ids = np.repeat(np.arange(rows.sizes.shape[0]), rows.sizes)
        fit_rows, held_rows = next(GroupShuffleSplit(n_splits=1, test_size=fraction, random_state=state)
                                   .split(index, groups=ids))
    else:
        fit_rows, held_rows = train_test_split(index, test_size=fraction, random_state=state,
                                               stratify=rows.y if stratify else None)

    def part(take: np.ndarray, weighted: bool) -> _fit.Rows:
        # Sorted, so each side keeps the rows' order and a query's rows stay contiguous.
        take = np.sort(take)
        weight = rows.weight[take] if weighted and rows.weight is not None else None
        return _fit.in_query_order(_fit.Rows(rows.X[take], rows.y[take], weight),
                                   None if ids is None else ids[take])

    return part(fit_rows, True), part(held_rows, False)
