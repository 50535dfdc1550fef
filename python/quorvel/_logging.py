"""The library's process-wide log level, set for the length of one call."""

from __future__ import annotations

import contextlib
from collections.abc import Iterator

import _quorvel

# verbose -> library level: 0 silences everything (no line is written above Warn).
_SILENT = 3


def level_for(verbose: int) -> int:
    """Library log level for a scikit-learn style `verbose`: <=0 nothing, 1 info, >=2 debug."""
    if verbose <= 0:
        return _SILENT
    return 1 if verbose == 1 else 0


@contextlib.contextmanager
def log_level(verbose: int | None) -> Iterator[None]:
    """Run the block at the level `verbose` asks for; None keeps the current level.

    The level is process-wide: fits that overlap in threads share it.
    """
    if verbose is None:
        yield
        return
    before = _quorvel.Booster.log_level()
    _quorvel.Booster.set_log_level(level_for(verbose))
    try:
        yield
    finally:
        _quorvel.Booster.set_log_level(before)
