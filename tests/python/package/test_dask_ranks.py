"""Many ranks on a local Dask cluster of four single-threaded worker processes: past
two ranks every pair of ranks connects and each searches only its share of the
features, which must change neither the model nor let a rank's traffic grow with
the number of ranks."""

import functools
import time

import pytest

distributed = pytest.importorskip("distributed")

import quorvel  # noqa: E402
import quorvel.dask as qd  # noqa: E402
from dask_cases import SKIP_UNDER_SANITIZER, chunked, dataset, kill_rank_one, local_client, workers_of  # noqa: E402

pytestmark = SKIP_UNDER_SANITIZER

MORE = {"num_iterations": 4, "feature_fraction": 0.8, "num_tokens": 3}


@pytest.fixture(scope="module")
def client():
    with local_client(4) as c:
        yield c


def prepared():
    return functools.partial(quorvel._fit.prepare, checks=quorvel._fit.LibraryChecks(), categories={})


# Uneven partitions, cut between queries (groups of 12 rows).
EIGHT = (48, 60, 72, 36, 60, 84, 60, 60)


@pytest.mark.parametrize("tier", [0, 2])
@pytest.mark.parametrize("objective", ["regression", "binary", "multiclass", "lambdarank"])
def test_eight_partitions_give_one_model_on_one_two_or_four_workers(client, objective, tier):
    X, y, group, params = dataset(objective, f=7)
    params = {**params, **MORE, "tier": tier}
    workers = workers_of(client)
    models = [qd.train(client, params, chunked(X, EIGHT), chunked(y, EIGHT), group=chunked(group, EIGHT),
                       workers=workers[:count], timeout=60, verbose=0).model_to_bytes()
              for count in (1, 2, 4)]
    assert models[0] == models[1] == models[2]


# An odd number of ranks, one per worker, against the same ranks on one worker.
@pytest.mark.parametrize("objective, tier", [("regression", 2), ("multiclass", 0)])
def test_three_ranks_on_three_workers(client, objective, tier):
    X, y, _, params = dataset(objective, f=7)
    params = {**params, **MORE, "tier": tier}
    sizes = (144, 192, 144)
    workers = workers_of(client)
    models = [qd.train(client, params, chunked(X, sizes), chunked(y, sizes), workers=chosen, timeout=60,
                       verbose=0).model_to_bytes()
              for chosen in (workers[:1], workers[:3])]
    assert models[0] == models[1]


@pytest.mark.parametrize("tier", [0, 2])
def test_traffic_per_rank_stays_flat_from_two_to_eight_ranks(client, tier):
    # Enough distinct values and features that the histograms are most of the traffic, as in real use.
    X, y, _, params = dataset("regression", n=4000, f=24, seed=2)
    params = {**params, **MORE, "tier": tier, "bagging_fraction": 1.0, "feature_fraction": 1.0,
              "token_num_leaves": 15}
    lib = quorvel._params.library_params(params)
    busiest = {}
    for ranks in (2, 8):
        sizes = (4000 // ranks,) * ranks
        _, stats = qd._train(client, lib, chunked(X, sizes), chunked(y, sizes), None, None, None, None, None,
                             (prepared(), prepared()), [], 60.0, 10_000, 0, workers_of(client))
        per_rank = [s + r for s, r in zip(stats["bytes_sent_per_iteration"], stats["bytes_received_per_iteration"])]
        assert stats["world_size"] == ranks and min(per_rank) > 0
        busiest[ranks] = max(per_rank)
    assert busiest[8] <= 1.25 * busiest[2], busiest


def test_killed_worker_among_four_fails_within_the_timeout_and_the_client_recovers(client):
    # Data of their own: the dead worker's chunks are not asked for again.
    X, y, _, params = dataset("regression", seed=7)
    params = {**params, "num_iterations": 50}
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="rank 1"):
        qd._train(client, quorvel._params.library_params(params), chunked(X, (120,) * 4), chunked(y, (120,) * 4),
                  None, None, None, None, None, (prepared(), prepared()), [], 5.0, 10_000, 0, workers_of(client),
                  _iteration_hook=kill_rank_one)
    assert time.monotonic() - started < 30
    assert client.submit(sum, [1, 2], pure=False).result(timeout=60) == 3
    client.wait_for_workers(4, timeout=60)
    X2, y2, _, params2 = dataset("regression", seed=5)
    booster = qd.train(client, params2, chunked(X2, (120,) * 4), chunked(y2, (120,) * 4),
                       workers=workers_of(client), timeout=60, verbose=0)
    assert booster.num_iterations() == params2["num_iterations"]
