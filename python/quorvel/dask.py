"""Training and prediction on a Dask cluster: `train`, `DaskQuorvelRegressor`,
`DaskQuorvelClassifier`, `DaskQuorvelRanker`.

Every non-empty partition of the training data is one rank of one training
loop. Ranks that share a worker run as threads of its process; all ranks
meet over TCP (rank 0 listens on its worker's address, the others connect
with the job's secret) and combine every sum over rows in partition order.
So the model depends only on the data, its partitioning and the parameters:
not on the number of workers, on which worker holds which partition, or on
timing. One partition trains exactly as the single-machine estimators do.
"""

from __future__ import annotations

import asyncio
import functools
import hashlib
import os
import secrets
import threading
import time
import uuid
from collections.abc import Sequence
from typing import Any, NamedTuple

import numpy as np

import _quorvel

from . import _categories, _data, _feature_lists, _fit
from ._logging import log_level
from .booster import Booster, _native_booster, _train_native, init_booster
from .callback import Checkpoint
from .sklearn import QuorvelClassifier, QuorvelRanker, QuorvelRegressor

try:
    import dask
    import dask.array as da
    import distributed
except ImportError as exc:  # pragma: no cover - depends on the installation
    raise ImportError("quorvel.dask needs dask and distributed: pip install quorvel[dask]") from exc
try:
    import dask.dataframe as dd
except ImportError:  # pragma: no cover - Dask frames need pyarrow
    dd = None

__all__ = ["DaskQuorvelClassifier", "DaskQuorvelRanker", "DaskQuorvelRegressor", "train"]

# Rows the bin bounds and the token plan are fitted on; all rows up to this.
DEFAULT_SAMPLE_ROWS = 200_000
# Seconds any collective call, and the rendezvous, may wait for another rank.
DEFAULT_TIMEOUT = 120.0
# What Dask's waits raise at their timeout: before Python 3.11 asyncio's own
# TimeoutError, which is not the builtin one.
_TIMEOUTS = (TimeoutError, asyncio.TimeoutError)


# -- partitions --------------------------------------------------------------------------
def _partitions(data: Any, name: str, two_d: bool) -> list[Any]:
    """One delayed object per row partition of a Dask array or DataFrame/Series."""
    if isinstance(data, da.Array):
        if data.ndim != (2 if two_d else 1) and not (not two_d and data.ndim == 2 and data.shape[1] == 1):
            raise ValueError(f"{name} must be a {'2' if two_d else '1'}-D Dask array; got shape {data.shape}")
        if data.ndim == 2:
            data = data.rechunk({1: -1})
        return list(data.to_delayed().ravel())
    if dd is not None and isinstance(data, (dd.DataFrame, dd.Series)):
        return list(data.to_delayed())
    raise TypeError(f"{name} must be a Dask array or a Dask DataFrame/Series; got {type(data).__name__}")


def _load_part(X: Any, y: Any, weight: Any, group: Any, prepare: Any) -> dict[str, Any]:
    """A partition as the ranks read it: its rows prepared as a local fit prepares its
    input, and its query ids in the order of their first row."""
    rows = len(X)
    for name, value in (("y", y), ("sample_weight", weight), ("group", group)):
        if value is not None and len(value) != rows:
            raise ValueError(f"a partition of {name} has {len(value)} rows but its partition of X has "
                             f"{rows}: {name} must be partitioned like X")
    if rows == 0:
        return {"rows": None, "queries": None}
    queries = None
    if group is not None:
        ids = np.asarray(group).ravel()
        _, first = np.unique(ids, return_index=True)
        queries = ids[np.sort(first)]
    return {"rows": prepare(X, y, weight, group), "queries": queries}


def _part_facts(part: dict[str, Any]) -> tuple[int, np.ndarray | None]:
    """Rows of a partition and its query ids in first-seen order."""
    return (0 if part["rows"] is None else part["rows"].X.shape[0]), part["queries"]


def _query_ends(part: dict[str, Any]) -> np.ndarray:
    """Where each query of a partition ends, its rows being contiguous."""
    rows = part["rows"]
    return np.zeros(0, dtype=np.int64) if rows is None else np.cumsum(rows.sizes)


def _take_rows(part: dict[str, Any], rows: np.ndarray) -> np.ndarray:
    return part["rows"].X[rows]


def _stack_rows(pieces: list[np.ndarray]) -> np.ndarray:
    return np.ascontiguousarray(np.concatenate(pieces), dtype=np.float32)


def _reference(init: Booster | None, rows: np.ndarray, lib: dict[str, str], categorical: list[int]) -> Any:
    """The dataset that fixes every rank's bins and token plan: fitted on the sample
    rows without keeping them, or binned with the mappers of `init`, the model the
    fit goes on from, when given."""
    if init is not None:
        labels = np.zeros(rows.shape[0], dtype=np.float32)
        return init._fitted().build_dataset(rows, labels, None, None, lib, categorical_features=categorical or None)
    return _quorvel.Dataset.build_reference(rows, lib, categorical_features=categorical or None)


def _head_rows(sample: np.ndarray) -> np.ndarray:
    # Enough rows to check the parameters and columns on the client.
    return sample[:1000]


def _slice_rows(parts: list[dict[str, Any]], ranges: list[tuple[int, int]]) -> _fit.Rows:
    """Rows [a, b) of each listed partition, end to end; the cuts fall between queries."""
    pieces = [(p["rows"], a, b) for p, (a, b) in zip(parts, ranges)]

    def cat(field: str) -> Any:
        if getattr(pieces[0][0], field) is None:
            return None
        return np.concatenate([getattr(r, field)[a:b] for r, a, b in pieces])
    rows = _fit.Rows(cat("X"), cat("y"), cat("weight"))
    if parts[0]["queries"] is None:
        return rows
    ids = np.concatenate([np.repeat(p["queries"], r.sizes)[a:b] for p, (r, a, b) in zip(parts, pieces)])
    return _fit.in_query_order(rows, ids, "eval_group")


# -- the ranks ------------------------------------------------------------------------
def _rank_host() -> str:
    address = distributed.get_worker().address
    return distributed.comm.get_address_host(address)


def _run_ranks(ranks: list[int], parts: list[dict[str, Any]], valid: list[Any], sample: np.ndarray,
               categorical: list[int], lib: dict[str, str], world: int, secret: str,
               rendezvous: str, timeout: float, verbose: int, hook: Any,
               init_bytes: bytes | None = None, saving: _Saving | None = None) -> dict[int, Any]:
    """One worker's ranks, each a thread training its partition against all the others;
    `init_bytes`, the model file of a model they all go on from; `saving`, where
    the ranks write checkpoints and which ones they resume from."""
    with log_level(verbose):
        # Rank 0 publishes its address first, so no rank waits on another's binning.
        collectives: list[Any] = [None] * len(ranks)
        if world > 1:
            variable = distributed.Variable(rendezvous)
            if 0 in ranks:
                host = _rank_host()
                root = _quorvel._TcpCollective.listen(host, world, secret, timeout)
                collectives[ranks.index(0)] = root
                variable.set(f"{host}:{root.port}")
            try:
                address = str(variable.get(timeout=timeout))
            except _TIMEOUTS:
                raise TimeoutError(f"ranks {ranks}: rank 0 published no address within the timeout of "
                                   f"{timeout:g} s") from None
            root_host, root_port = address.rsplit(":", 1)
        try:
            build_start = time.perf_counter()
            init = None if init_bytes is None else Booster.from_bytes(init_bytes)
            reference = _reference(init, sample, {**lib, "num_threads": "1"}, categorical)
            boosters = [_native_booster(lib, part["rows"], [] if valid_part is None else [valid_part],
                                        reference=reference, init=init)
                        for part, valid_part in zip(parts, valid)]
            build_seconds = time.perf_counter() - build_start
        except BaseException:
            # The other ranks then fail at once instead of at the timeout.
            for collective in collectives:
                if collective is not None:
                    collective.close()
            raise
        errors: dict[int, BaseException] = {}
        results: dict[int, Any] = {}
        # Every rank exists before the watch starts, so a cancel reaches one
        # still trying to reach rank 0.
        for index, rank in enumerate(ranks):
            if world > 1 and rank != 0:
                collectives[index] = _quorvel._TcpCollective.unjoined(rank, world, secret, timeout)
        stop = _StopWatch(_stop_event_name(rendezvous), collectives)

        def run(index: int) -> None:
            rank = ranks[index]
            try:
                if world > 1:
                    if rank == 0:
                        collectives[index].accept_peers()
                    else:
                        collectives[index].join(root_host, int(root_port))
                iterations = 0

                def count(iteration: int, metrics: Any) -> bool:
                    nonlocal iterations
                    iterations += 1
                    return False
                callbacks: list[Any] = [stop.check, count]
                if hook is not None:
                    callbacks.append(lambda iteration, _: hook(rank, iteration))
                native, train_set = boosters[index]
                callbacks += _rank_checkpoints(saving, rank)
                resumed = _resume_rank(native, saving, rank)
                collective = collectives[index]
                # The traffic of training alone, without the rendezvous.
                sent = 0 if collective is None else collective.bytes_sent
                received = 0 if collective is None else collective.bytes_received
                train_start = time.perf_counter()
                booster = _train_native(lib, native, train_set, valid[index] is not None, callbacks, None,
                                        collective=collective, resumed=resumed,
                                        base_blocks=0 if init is None else init.num_iterations())
                train_seconds = time.perf_counter() - train_start
                model = bytes(native.model_to_bytes(covers=True))
                results[rank] = {
                    "bytes_sent": 0 if collective is None else collective.bytes_sent,
                    "bytes_received": 0 if collective is None else collective.bytes_received,
                    "bytes_sent_per_iteration":
                        0 if collective is None else (collective.bytes_sent - sent) / max(1, iterations),
                    "bytes_received_per_iteration":
                        0 if collective is None else (collective.bytes_received - received) / max(1, iterations),
                    "digest": hashlib.sha256(model).hexdigest(),
                    # The worker's binning and dataset building (shared by its
                    # ranks), this rank's training and its stages.
                    "seconds": {"build": build_seconds, "train": train_seconds, **native.time_split(),
                                "collective": 0.0 if collective is None else collective.call_seconds},
                    "calls": 0 if collective is None else collective.calls,
                }
                if rank == 0:
                    results[rank]["booster"] = booster
            except BaseException as exc:  # noqa: BLE001 - handed to the client
                errors[rank] = exc
                if collectives[index] is not None:
                    collectives[index].close()

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(ranks))]
        stop.start()
        try:
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            stop.finish()
    if errors:
        raise _first_cause(errors)
    return results


def _stop_event_name(rendezvous: str) -> str:
    return f"{rendezvous}-stop"


def _stop_ranks(client: Any, rendezvous: str, futures: list[Any], timeout: float) -> None:
    """Tells the ranks of an unfinished fit to stop (a cancelled task runs on in its
    worker), waits up to `timeout` for them to end, then removes the stop event: the
    scheduler keeps a set event for as long as it runs."""
    try:
        event = distributed.Event(_stop_event_name(rendezvous), client=client)
        event.set()
    except Exception:  # noqa: BLE001 - the ranks' timeouts remain
        return
    try:
        distributed.wait(futures, timeout=timeout)
    except _TIMEOUTS:
        pass
    finally:
        try:
            event.clear()  # with no watch waiting on it, this deletes it
        except Exception:  # noqa: BLE001 - scheduler gone: nothing is left on it
            pass


class _Cancelled(RuntimeError):
    pass


class _StopWatch:
    """Stops a worker's ranks when the client cancels the fit: a thread waits on the
    fit's stop event, then cancels the ranks' connections (their pending calls, and
    their peers', fail at once) and flags them to stop before their next iteration."""

    # How long one wait on the scheduler lasts before the watch checks whether
    # its ranks have finished.
    POLL_SECONDS = 0.5

    def __init__(self, name: str, collectives: list[Any]) -> None:
        # Bound to this task's client now: the watch thread has no worker
        # context of its own, and an unbound event fails there on every wait.
        self._event = distributed.Event(name, client=distributed.get_client())
        self._collectives = collectives
        self._finished = threading.Event()
        self.stopped = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def start(self) -> None:
        self._thread.start()

    def finish(self) -> None:
        self._finished.set()
        self._thread.join()

    def check(self, iteration: int, metrics: Any) -> bool:
        """A training callback: raises once the fit is cancelled."""
        if self.stopped.is_set():
            raise _Cancelled("the fit was cancelled by the client")
        return False

    def _watch(self) -> None:
        while not self._finished.is_set():
            try:
                if not self._event.wait(timeout=self.POLL_SECONDS):
                    continue
            except Exception:  # noqa: BLE001 - scheduler gone: the ranks' own timeouts apply
                return
            self.stopped.set()
            for collective in list(self._collectives):
                if collective is not None:
                    collective.cancel()
            return


def _first_cause(errors: dict[int, BaseException]) -> BaseException:
    """The error of the lowest rank that failed on its own, not because a peer went away."""
    for rank in sorted(errors):
        if "collective (rank" not in str(errors[rank]):
            return errors[rank]
    return errors[min(errors)]


# -- checkpoints ------------------------------------------------------------------------
class _Saving(NamedTuple):
    """Where a fit's ranks write checkpoints (`path`, every `every` iterations; 0: none)
    and the iteration whose checkpoints they resume from (0: none)."""

    path: str
    every: int
    resume_at: int


def _rank_file(path: str, rank: int, iteration: int | None = None) -> str:
    """Rank `rank`'s checkpoint file, or its kept copy of iteration `iteration`."""
    return f"{path}.rank{rank}" if iteration is None else f"{path}.rank{rank}.it{iteration}"


def _saving(client: Any, checkpoint: Checkpoint | None, resume_from: str | os.PathLike[str] | None,
            world: int) -> _Saving | None:
    """What the ranks save and resume; the resume point is found on a worker, which sees
    the files as the ranks will."""
    if checkpoint is not None and not isinstance(checkpoint, Checkpoint):
        raise TypeError(f"checkpoint must be a quorvel.callback.Checkpoint, got {type(checkpoint).__name__}")
    if checkpoint is None and resume_from is None:
        return None
    resume_at = 0
    if resume_from is not None:
        resume_at = client.submit(_resume_point, os.fspath(resume_from), world, pure=False).result()
    return _Saving(os.fspath(checkpoint.path if checkpoint is not None else resume_from),
                   0 if checkpoint is None else checkpoint.every, resume_at)


def _resume_point(path: str, world: int) -> int:
    """The last iteration of which every rank's checkpoint was kept."""
    directory = os.path.dirname(os.path.abspath(path))
    kept: list[set[int]] = [set() for _ in range(world)]
    for name in os.listdir(directory):
        for rank in range(world):
            prefix = os.path.basename(_rank_file(path, rank)) + ".it"
            if name.startswith(prefix) and name[len(prefix):].isdigit():
                kept[rank].add(int(name[len(prefix):]))
    common = set.intersection(*kept)
    if not common:
        raise ValueError(f"resume_from: no iteration has a checkpoint of each of the {world} ranks at {path} "
                         f"(files {os.path.basename(_rank_file(path, 0, 0))[:-1]}N, ...)")
    return max(common)


def _rank_checkpoints(saving: _Saving | None, rank: int) -> list[Any]:
    """The rank's Checkpoint callback, and one that keeps each checkpoint under its
    iteration once every rank has written it.

    Every rank writes its checkpoint of iteration i before it joins the first
    collective call of iteration i + 1, so by the callback of i + 1 all ranks'
    files of i are complete: a rank killed while others were writing leaves
    the kept copies of i - every on every rank. The two latest are kept."""
    if saving is None or saving.every == 0:
        return []
    path = _rank_file(saving.path, rank)
    first: list[int] = []

    def keep(iteration: int, metrics: Any) -> bool:
        if not first:
            first.append(iteration)
        done = iteration - 1
        if done < first[0] or done % saving.every != 0 or not os.path.exists(path):
            return False
        copy = _rank_file(saving.path, rank, done)
        if os.path.exists(copy):
            os.remove(copy)
        try:
            os.link(path, copy)  # the next checkpoint replaces the file, not this copy
        except OSError:
            import shutil

            shutil.copyfile(path, copy)
        stale = _rank_file(saving.path, rank, done - 2 * saving.every)
        if os.path.exists(stale):
            os.remove(stale)
        return False

    return [Checkpoint(path, saving.every), keep]


def _resume_rank(native: Any, saving: _Saving | None, rank: int) -> Any:
    """Sets the rank's booster to go on from its kept checkpoint; what ``resume_from`` answered."""
    if saving is None or saving.resume_at == 0:
        return None
    return native.resume_from(_rank_file(saving.path, rank, saving.resume_at))


# -- training -------------------------------------------------------------------------
def _sample_positions(total: int, sample_rows: int) -> np.ndarray:
    """Evenly spaced global row positions: every row when there are few enough."""
    if total <= sample_rows:
        return np.arange(total, dtype=np.int64)
    return (np.arange(sample_rows, dtype=np.int64) * total) // sample_rows


def _valid_ranges(sizes: list[int], starts: np.ndarray, ends: np.ndarray
                  ) -> list[list[tuple[int, int, int]]]:
    """For each [start, end) of global rows: (partition, first, stop) pieces."""
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    out = []
    for s, e in zip(starts, ends):
        pieces = []
        for j, n in enumerate(sizes):
            a, b = max(s, offsets[j]), min(e, offsets[j] + n)
            if a < b:
                pieces.append((j, int(a - offsets[j]), int(b - offsets[j])))
        out.append(pieces)
    return out


def _rank_ranges(total: int, world: int, boundaries: np.ndarray | None) -> tuple[np.ndarray, np.ndarray]:
    """World near-equal slices of total rows; with queries, cut only between them."""
    cuts = (np.arange(world + 1, dtype=np.int64) * total) // world
    if boundaries is not None:
        cuts = boundaries[np.searchsorted(boundaries, cuts, side="left").clip(0, len(boundaries) - 1)]
        cuts[0], cuts[-1] = 0, total
    return cuts[:-1], cuts[1:]


def _train(client: Any, lib: dict[str, str], X: Any, y: Any, sample_weight: Any, group: Any,
           eval_set: Any, eval_sample_weight: Any, eval_group: Any, prepare: tuple[Any, Any],
           categorical: list[int], timeout: float, sample_rows: int, verbose: int,
           workers: Sequence[str] | None = None, _iteration_hook: Any = None, init: Booster | None = None,
           checkpoint: Checkpoint | None = None, resume_from: str | os.PathLike[str] | None = None
           ) -> tuple[Booster, dict[str, Any]]:
    """Train on Dask collections; `prepare` turns a partition of the training and of
    the validation data into rows (`_fit.prepare` with the caller's checks); `init`
    is a model to go on from; `checkpoint` and `resume_from` as :func:`train` takes them."""
    client = client if client is not None else distributed.default_client()
    if workers:
        unknown = sorted(set(workers) - set(client.scheduler_info()["workers"]))
        if unknown:
            raise ValueError(f"workers {unknown} are not in the cluster")

    def load(Xd: Any, yd: Any, wd: Any, gd: Any, what: str, prepare_part: Any) -> list[Any]:
        xs = _partitions(Xd, f"{what}X", True)
        ys = _partitions(yd, f"{what}y", False)
        if len(ys) != len(xs):
            raise ValueError(f"{what}y has {len(ys)} partitions but {what}X has {len(xs)}: "
                             "they must be partitioned alike")
        extra = []
        for value, name in ((wd, "sample_weight"), (gd, "group")):
            if value is None:
                extra.append([None] * len(xs))
                continue
            ps = _partitions(value, what + name, False)
            if len(ps) != len(xs):
                raise ValueError(f"{what}{name} has {len(ps)} partitions but {what}X has {len(xs)}")
            extra.append(ps)
        tasks = [dask.delayed(_load_part, pure=False)(x, yy, w, g, prepare_part)
                 for x, yy, w, g in zip(xs, ys, *extra)]
        if workers:
            futures = [client.compute(t, workers=[workers[j % len(workers)]], allow_other_workers=False)
                       for j, t in enumerate(tasks)]
        else:
            futures = client.compute(tasks)
        try:
            distributed.wait(futures, timeout=timeout)
        except _TIMEOUTS:
            raise TimeoutError(f"the {what}partitions were not loaded within the timeout of {timeout:g} s "
                               "(are the workers busy with another task?)") from None
        return futures

    train_parts = load(X, y, sample_weight, group, "", prepare[0])
    facts = client.gather([client.submit(_part_facts, f, pure=False) for f in train_parts])
    sizes = [n for n, _ in facts]
    if group is not None:
        owner: dict[int, int] = {}
        for j, (_, ids) in enumerate(facts):
            for q in ([] if ids is None else ids.tolist()):
                if q in owner:
                    raise ValueError(f"query group {q} straddles partitions {owner[q]} and {j}: "
                                     "every query must lie within one partition (repartition by query)")
                owner[q] = j
    ranked = [j for j, n in enumerate(sizes) if n > 0]
    if not ranked:
        raise ValueError("the training data have no rows")
    world = len(ranked)
    total = int(sum(sizes))

    # Bin bounds and the token plan from evenly spaced rows, gathered in partition order.
    positions = _sample_positions(total, sample_rows)
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    pieces = []
    for j in ranked:
        local = positions[(positions >= offsets[j]) & (positions < offsets[j + 1])] - offsets[j]
        if local.size:
            pieces.append(client.submit(_take_rows, train_parts[j], local, pure=False))
    # One task per worker holding partitions: its ranks run as threads there.
    who = client.who_has([train_parts[j] for j in ranked])
    by_worker: dict[str, list[int]] = {}
    for rank, j in enumerate(ranked):
        holders = sorted(who[train_parts[j].key])
        by_worker.setdefault(holders[0], []).append(rank)
    # Every such worker stacks the sample from the pieces, fetching the ones
    # it lacks from their workers at the same time as the others do: it never
    # passes through the client, nor through one worker that all the others
    # would then wait on.
    sample_of = {address: client.submit(_stack_rows, pieces, workers=[address], allow_other_workers=False,
                                        pure=False)
                 for address in by_worker}
    # A bad parameter or column fails here, before any rank starts.
    with log_level(0):
        head = client.submit(_head_rows, next(iter(sample_of.values())), pure=False).result()
        _reference(init, head, lib, categorical)

    # The validation rows cut into one near-equal slice per rank.
    valid_of: list[Any] = [None] * world
    inputs = _fit.validation_inputs(eval_set, eval_sample_weight, eval_group)
    if len(inputs) > 1:
        raise ValueError(f"on Dask, eval_set takes one (X, y) pair for now; got {len(inputs)}")
    if inputs and inputs[0][2] is not None:
        raise ValueError("eval_sample_weight is not supported on Dask yet: its validation metric is the "
                         "objective's own, unweighted")
    valid = inputs[0] if inputs else None
    _fit.require_training_signal(lib, [], None, valid is not None)
    if valid is not None:
        Xv, yv, wv, gv = valid
        valid_parts = load(Xv, yv, wv, gv, "eval_set ", prepare[1])
        vfacts = client.gather([client.submit(_part_facts, f, pure=False) for f in valid_parts])
        vsizes = [n for n, _ in vfacts]
        boundaries = None
        if gv is not None:
            ends = client.gather([client.submit(_query_ends, f, pure=False) for f in valid_parts])
            firsts = np.concatenate([[0], np.cumsum(vsizes)])
            boundaries = np.concatenate([[0]] + [firsts[j] + e for j, e in enumerate(ends)]).astype(np.int64)
        starts, stops = _rank_ranges(int(sum(vsizes)), world, boundaries)
        if np.any(stops <= starts):
            raise ValueError(f"eval_set has too few rows (or queries) to give each of the {world} "
                             "non-empty training partitions a share")
        for r, pieces_r in enumerate(_valid_ranges(vsizes, starts, stops)):
            valid_of[r] = client.submit(_slice_rows, [valid_parts[j] for j, _, _ in pieces_r],
                                        [(a, b) for _, a, b in pieces_r], pure=False)

    saving = _saving(client, checkpoint, resume_from, world)
    secret = secrets.token_hex(16)
    rendezvous = f"quorvel-rendezvous-{uuid.uuid4().hex}"
    futures = [
        client.submit(_run_ranks, ranks, [train_parts[ranked[r]] for r in ranks], [valid_of[r] for r in ranks],
                      sample_of[address], categorical, lib, world, secret, rendezvous, timeout, verbose,
                      _iteration_hook, None if init is None else init.model_to_bytes(), saving, workers=[address],
                      allow_other_workers=False, pure=False, retries=0)
        for address, ranks in by_worker.items()
    ]
    finished = False
    try:
        results: dict[int, Any] = {}
        # The first failure ends the wait: a rank on a dead worker never reports.
        for future in distributed.as_completed(futures):
            if future.status == "error":
                raise future.exception()
            results.update(future.result())
        finished = True
    finally:
        try:
            if not finished:
                _stop_ranks(client, rendezvous, futures, timeout)
        finally:
            client.cancel(futures)
            if world > 1:
                try:
                    distributed.Variable(rendezvous, client=client).delete()
                except Exception:  # noqa: BLE001 - nothing was published
                    pass
    root = results[0]
    # Every rank must have grown the same model; a difference would be a
    # fault in how the ranks combine their sums, never a model to return.
    differing = [r for r in range(world) if results[r]["digest"] != root["digest"]]
    if differing:
        raise RuntimeError(f"distributed training ended with different models on ranks 0 and {differing}; "
                           "no model is returned")
    booster = root["booster"]
    # A rank's one thread is the cluster's choice; the model predicts on every core, as a loaded one does.
    booster.set_num_threads(0)
    stats = {"world_size": world,
             "bytes_sent": [results[r]["bytes_sent"] for r in range(world)],
             "bytes_received": [results[r]["bytes_received"] for r in range(world)],
             "bytes_sent_per_iteration": [results[r]["bytes_sent_per_iteration"] for r in range(world)],
             "bytes_received_per_iteration": [results[r]["bytes_received_per_iteration"] for r in range(world)],
             "seconds": [results[r]["seconds"] for r in range(world)],
             "calls": [results[r]["calls"] for r in range(world)]}
    return booster, stats


def train(client: Any, params: dict[str, Any], X: Any, y: Any, *, sample_weight: Any = None,
          group: Any = None, eval_set: Any = None, eval_sample_weight: Any = None,
          eval_group: Any = None, categorical_features: Any = None,
          timeout: float = DEFAULT_TIMEOUT, sample_rows: int = DEFAULT_SAMPLE_ROWS,
          verbose: int = 1, workers: Sequence[str] | None = None, init_model: Any = None,
          checkpoint: Checkpoint | None = None, resume_from: str | os.PathLike[str] | None = None) -> Booster:
    """Train on Dask collections; returns a plain :class:`quorvel.Booster`.

    `X` is a 2-D Dask array or a Dask DataFrame; `y`, `sample_weight` and
    `group` (one query id per row) are partitioned like it. Every query must
    lie within one partition. `eval_set` is one ``(X, y)`` pair of Dask
    collections. `timeout` bounds every wait for another worker: a worker
    that dies or stops answering makes training raise within it. `params`
    takes the library keys as :func:`quorvel.train` does. `workers`, when
    given, holds partition j on workers[j % len(workers)] (the model does
    not depend on it). Each rank runs on one thread, as in the estimators,
    unless `params` sets ``num_threads``. `categorical_features` takes what
    :func:`quorvel.train` takes; None declares no column. `init_model` (a
    model file, a Booster or a fitted estimator) is a model to train more
    blocks for, as in :func:`quorvel.train`; every rank starts from its
    scores on its partition.

    `checkpoint`, a :class:`quorvel.callback.Checkpoint`, makes every rank
    write its training state to ``<path>.rank<r>`` and keep the last two
    checkpoints that all ranks finished as ``<path>.rank<r>.it<N>``, in a
    directory every worker sees. After a lost worker, the same call with
    ``resume_from=<path>`` (and the same partitioning) goes on from the last
    iteration kept for every rank and ends with the model file an
    uninterrupted fit gives, byte for byte.
    """
    from ._params import field_of, library_params

    _own_metric_only(params)
    lib = library_params(params)
    if "objective" not in lib:
        raise ValueError("params must set 'objective'")
    # The library's own default, every core, would give each rank of a
    # multi-worker machine every core.
    if not any(field_of(key) == "num_threads" for key in lib):
        lib["num_threads"] = "1"
    names = _data.feature_names_of(X)
    lib = _feature_lists.resolve(lib, None if names is None else [str(n) for n in names], X.shape[1])
    categorical = _categories.columns_of(categorical_features, X)
    init = init_booster(init_model)
    categories = _init_categories(init_model, init) if init is not None else _categories.fit_categories(X, categorical)
    prepare = (functools.partial(_fit.prepare, checks=_fit.LibraryChecks(), categories=categories),
               functools.partial(_fit.prepare, checks=_fit.LibraryChecks(X.shape[1]), categories=categories,
                                 names=_fit.VALIDATION))
    booster, _ = _train(client, lib, X, y, sample_weight, group, eval_set, eval_sample_weight, eval_group,
                        prepare, categorical, timeout, sample_rows, verbose, workers, init=init,
                        checkpoint=checkpoint, resume_from=resume_from)
    booster.categories = categories
    names = _data.feature_names_of(X)
    booster.feature_names = None if names is None else [str(n) for n in names]
    return booster


def _init_categories(init_model: Any, init: Booster) -> dict[int, np.ndarray]:
    """The categories a fit that goes on from `init_model` codes its frames with: the model's."""
    return getattr(init_model, "categories_", None) or init.categories


def _own_metric_only(params: Any, eval_metric: Any = None) -> None:
    """Refuse other metrics than the objective's own, which the ranks cannot combine yet."""
    if eval_metric is not None or "metric" in (params or {}):
        raise ValueError("eval_metric and params['metric'] are not supported on Dask yet: the objective's "
                         "own metric is the one evaluated")


# -- estimators -------------------------------------------------------------------------
def _label_facts(y: Any, weight: Any) -> tuple[np.ndarray, np.ndarray | None] | None:
    """`_fit.label_facts` of one partition; None for an empty one."""
    return None if len(y) == 0 else _fit.label_facts(y, weight)


def _map_rows(model: Any, method: str, X: Any, columns: int | None, dtype: Any = np.float64) -> Any:
    """Lazy `model.method` over the row partitions of X."""
    def apply(block: Any) -> Any:
        if len(block) == 0:
            return np.zeros((0,) if columns is None else (0, columns))
        return getattr(model, method)(block)

    if isinstance(X, da.Array):
        X = X.rechunk({1: -1})
        if columns is None:
            return X.map_blocks(apply, drop_axis=1, dtype=dtype)
        return X.map_blocks(apply, chunks=(X.chunks[0], (columns,)), dtype=dtype)
    if dd is not None and isinstance(X, dd.DataFrame):
        return X.map_partitions(apply, meta=np.zeros((0,) if columns is None else (0, columns), dtype=dtype))
    raise TypeError(f"X must be a Dask array or DataFrame; got {type(X).__name__}")


class _DaskModel:
    """What the three Dask estimators add to their plain estimator."""

    _local_class: type
    booster_: Booster

    def _dask_class_labels(self, client: Any, y: Any, sample_weight: Any) -> _fit.ClassLabels | None:
        """The classes a classifier fits (from every partition of y); None for the others."""
        return None

    def _dask_fit(self, X: Any, y: Any, sample_weight: Any, eval_set: Any, eval_sample_weight: Any,
                  group: Any, eval_group: Any, client: Any, timeout: float, sample_rows: int,
                  workers: Sequence[str] | None, init_model: Any = None, checkpoint: Checkpoint | None = None,
                  resume_from: str | os.PathLike[str] | None = None) -> Any:
        if callable(self.objective):  # type: ignore[attr-defined]
            raise ValueError("custom objectives are not supported on Dask")
        _own_metric_only(self.params, self.eval_metric)  # type: ignore[attr-defined]
        client = client if client is not None else distributed.default_client()
        labels = self._dask_class_labels(client, y, sample_weight)
        lib = self._task_params(labels)  # type: ignore[attr-defined]
        # The rows are not counted here, so "auto" stops early only on an eval_set.
        if self._stopping(lib, None, bool(eval_set)).hold_out:  # type: ignore[attr-defined]
            raise ValueError("early_stopping=True needs an eval_set on Dask: no rows are held out "
                             "of a Dask collection")
        # Each rank is one thread: the cluster, not the threads, parallelises.
        lib["num_threads"] = "1"
        categorical = _categories.columns_of(self.categorical_features, X)  # type: ignore[attr-defined]
        init = init_booster(init_model)
        init_classes = getattr(init_model, "classes_", None)
        if labels is not None and init_classes is not None and not np.array_equal(init_classes, labels.classes):
            raise ValueError(f"init_model was fitted on the classes {np.asarray(init_classes).tolist()} but y has "
                             f"{labels.classes.tolist()}")
        categories = _init_categories(init_model, init) if init is not None else _categories.fit_categories(X, categorical)
        # A Dask frame's columns are those of its meta, an empty pandas frame.
        # The ranks check their rows against the fitted columns, as a local fit does.
        columns = _fit.fit_columns(self, X._meta if dd is not None and isinstance(X, dd.DataFrame) else X)
        lib = _feature_lists.resolve(lib, getattr(columns, "feature_names_in_", None), X.shape[1])
        prepare = (functools.partial(_fit.prepare, checks=_fit.EstimatorChecks(columns, labels is None),
                                     categories=categories, labels=labels),
                   functools.partial(_fit.prepare, checks=_fit.EstimatorChecks(columns, validation=True),
                                     categories=categories, labels=labels, names=_fit.VALIDATION))
        booster, stats = _train(client, lib, X, y, sample_weight, group, eval_set, eval_sample_weight, eval_group,
                                prepare, categorical, timeout, sample_rows, self.verbose,  # type: ignore[attr-defined]
                                workers, init=init, checkpoint=checkpoint, resume_from=resume_from)
        _fit.set_fitted(self, columns, booster, categorical, categories, labels, int(lib["seed"]))
        self.collective_stats_ = stats
        return self

    def to_local(self) -> Any:
        """The plain scikit-learn estimator with this fitted model."""
        local = self._local_class(**self.get_params())  # type: ignore[attr-defined]
        for name, value in vars(self).items():
            if name.endswith("_") and not name.startswith("_"):
                setattr(local, name, value)
        return local

    def predict(self, X: Any) -> Any:
        """Lazy predictions, partition by partition."""
        return _map_rows(self.to_local(), "predict", X, None)

    def predict_contributions(self, X: Any) -> Any:
        """Lazy per-token contributions, partition by partition."""
        local = self.to_local()
        return _map_rows(local, "predict_contributions", X, int(self.booster_._fitted().num_tokens()))


class DaskQuorvelRegressor(_DaskModel, QuorvelRegressor):
    """:class:`quorvel.QuorvelRegressor` trained and predicting on a Dask cluster.

    ``fit`` takes Dask collections; ``client`` defaults to the current
    Dask client.
    """

    _local_class = QuorvelRegressor

    def fit(self, X: Any, y: Any, sample_weight: Any = None, eval_set: Any = None,  # type: ignore[override]
            eval_sample_weight: Any = None, *, client: Any = None, timeout: float = DEFAULT_TIMEOUT,
            sample_rows: int = DEFAULT_SAMPLE_ROWS, workers: Sequence[str] | None = None,
            init_model: Any = None, checkpoint: Checkpoint | None = None,
            resume_from: str | os.PathLike[str] | None = None) -> DaskQuorvelRegressor:
        return self._dask_fit(X, y, sample_weight, eval_set, eval_sample_weight, None, None,
                              client, timeout, sample_rows, workers, init_model, checkpoint, resume_from)


class DaskQuorvelClassifier(_DaskModel, QuorvelClassifier):
    """:class:`quorvel.QuorvelClassifier` trained and predicting on a Dask cluster."""

    _local_class = QuorvelClassifier

    def fit(self, X: Any, y: Any, sample_weight: Any = None, eval_set: Any = None,  # type: ignore[override]
            eval_sample_weight: Any = None, *, client: Any = None, timeout: float = DEFAULT_TIMEOUT,
            sample_rows: int = DEFAULT_SAMPLE_ROWS, workers: Sequence[str] | None = None,
            init_model: Any = None, checkpoint: Checkpoint | None = None,
            resume_from: str | os.PathLike[str] | None = None) -> DaskQuorvelClassifier:
        if self.class_weight is not None:
            raise ValueError("class_weight is not supported on Dask: pass the weights as sample_weight")
        return self._dask_fit(X, y, sample_weight, eval_set, eval_sample_weight, None, None,
                              client, timeout, sample_rows, workers, init_model, checkpoint, resume_from)

    def _dask_class_labels(self, client: Any, y: Any, sample_weight: Any) -> _fit.ClassLabels | None:
        ys = _partitions(y, "y", False)
        ws = [None] * len(ys) if sample_weight is None else _partitions(sample_weight, "sample_weight", False)
        if len(ws) != len(ys):
            raise ValueError(f"sample_weight has {len(ws)} partitions but y has {len(ys)}")
        facts = [f for f in client.gather(client.compute([dask.delayed(_label_facts, pure=False)(yp, wp)
                                                          for yp, wp in zip(ys, ws)]))
                 if f is not None]
        distinct = np.concatenate([d for d, _ in facts]) if facts else np.zeros(0)
        weighted = None
        if sample_weight is not None:
            weighted = np.concatenate([w for _, w in facts if w is not None] or [np.zeros(0)])
        return _fit.ClassLabels(distinct, weighted)

    def predict_proba(self, X: Any) -> Any:
        """Lazy class probabilities, partition by partition."""
        return _map_rows(self.to_local(), "predict_proba", X, len(self.classes_))

    def predict(self, X: Any) -> Any:
        """Lazy most probable class labels, partition by partition."""
        return _map_rows(self.to_local(), "predict", X, None, self.classes_.dtype)


class DaskQuorvelRanker(_DaskModel, QuorvelRanker):
    """:class:`quorvel.QuorvelRanker` trained and predicting on a Dask cluster.

    ``group`` holds one query id per row, partitioned like ``X``; no query
    may span two partitions.
    """

    _local_class = QuorvelRanker
    _group_forms = "one query id per row, partitioned like X"

    def fit(self, X: Any, y: Any, group: Any = None, sample_weight: Any = None,  # type: ignore[override]
            eval_set: Any = None, eval_sample_weight: Any = None, eval_group: Any = None, *,
            client: Any = None, timeout: float = DEFAULT_TIMEOUT,
            sample_rows: int = DEFAULT_SAMPLE_ROWS, workers: Sequence[str] | None = None,
            init_model: Any = None, checkpoint: Checkpoint | None = None,
            resume_from: str | os.PathLike[str] | None = None) -> DaskQuorvelRanker:
        self._require_groups(group, eval_set, eval_group)
        return self._dask_fit(X, y, sample_weight, eval_set, eval_sample_weight, group, eval_group,
                              client, timeout, sample_rows, workers, init_model, checkpoint, resume_from)
