"""The library's process-wide log level, set for the length of one call."""

from __future__ import annotations

import contextlib
import itertools
import threading
from collections.abc import Iterator

import _quorvel

# verbose -> library level: 0 silences everything (no line is written above Warn).
_SILENT = 3


def level_for(verbose: int) -> int:
    """Library log level for a scikit-learn style `verbose`: <=0 nothing, 1 info, >=2 debug."""
    if verbose <= 0:
        return _SILENT
    return 1 if verbose == 1 else 0


# Calls that set the level and have not ended, in order of start: call id -> level.
_active: dict[int, int] = {}
_ids = itertools.count()
_lock = threading.Lock()
_before = 0  # the level before the first of the active calls


@contextlib.contextmanager
def log_level(verbose: int | None) -> Iterator[None]:
    """Run the block at the level `verbose` asks for; None keeps the current level.

    The level is process-wide, so calls that overlap in threads share it: the
    most recently started call still running sets it, and when the last one
    ends the level from before the first is back, whatever order they end in.
    """
    global _before
    if verbose is None:
        yield
        return
    with _lock:
        call = next(_ids)
        if not _active:
            _before = _quorvel.Booster.log_level()
        _active[call] = level_for(verbose)
        _quorvel.Booster.set_log_level(_active[call])
    try:
        yield
    finally:
        with _lock:
            del _active[call]
            _quorvel.Booster.set_log_level(_active[max(_active)] if _active else _before)
