"""Exact resume on Dask: a fit that lost a worker goes on from the checkpoints
every rank kept and ends with the uninterrupted fit's model file. A cluster of
its own: a killed worker leaves the scheduler tasks pinned to it."""

import functools
import os

import pytest

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")

import quorvel  # noqa: E402
import quorvel.dask as qd  # noqa: E402
# The cluster fixture is module-scoped: this file gets a cluster of its own.
from test_dask import client, dataset, workers_of  # noqa: E402, F401

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="worker processes cannot load the sanitized extension")


def _log(path, rank, iteration):
    with open(path, "a") as out:
        out.write(f"{rank} {iteration}\n")


def _kill_rank_one_at_eight(rank, iteration):
    if rank == 1 and iteration == 8:
        os._exit(1)


# A worker dies at iteration 8; the fit resumes from the checkpoints of 6
# that every rank kept and ends with the uninterrupted fit's model file.
@pytest.mark.parametrize("params, with_eval", [
    ({"tier": 0}, False),
    # Stops after iteration 15 (best 12).
    ({"tier": 2, "num_tokens": 3, "attn_warmup": 2, "early_stopping_rounds": 3, "learning_rate": 0.6,
      "num_iterations": 20}, True),
])
def test_a_fit_that_lost_a_worker_resumes_to_the_same_model_bytes(client, tmp_path, params, with_eval):
    X, y, _, base = dataset("regression", seed=13)
    params = {**base, "num_iterations": 12, **params}
    Xv, yv, _, _ = dataset("regression", n=240, seed=14)

    # Chunks of fresh names each time: those the dead worker held are not asked for again.
    def parts(values, sizes=(240, 240)):
        return da.from_array(values, chunks=(tuple(sizes),) + values.shape[1:], name=False)

    def data(sizes=(240, 240)):
        eval_set = [(parts(Xv, (120, 120)), parts(yv, (120, 120)))] if with_eval else None
        return parts(X, sizes), parts(y, sizes), eval_set

    path = tmp_path / "fit.qvck"
    prepare = functools.partial(quorvel._fit.prepare, checks=quorvel._fit.LibraryChecks(), categories={})
    Xd, yd, eval_set = data()
    with pytest.raises(RuntimeError, match="rank 1"):
        qd._train(client, quorvel._params.library_params(params), Xd, yd, None, None, eval_set, None, None,
                  (prepare, prepare), [], 30.0, 10_000, 0, workers_of(client), _iteration_hook=_kill_rank_one_at_eight,
                  checkpoint=quorvel.callback.Checkpoint(path, every=3))
    assert sorted(p.name for p in tmp_path.glob("fit.qvck.rank*.it*")) == [
        f"fit.qvck.rank{r}.it{i}" for r in (0, 1) for i in (3, 6)]
    # A fresh cluster state: no task or chunk of the fit that lost its worker is left.
    client.restart(timeout=120)
    Xd, yd, eval_set = data()
    whole = qd.train(client, params, Xd, yd, eval_set=eval_set, timeout=30, verbose=0)
    log = tmp_path / "iterations"
    resumed, _ = qd._train(client, quorvel._params.library_params(params), Xd, yd, None, None, eval_set, None, None,
                           (prepare, prepare), [], 30.0, 10_000, 0, _iteration_hook=functools.partial(_log, str(log)),
                           checkpoint=quorvel.callback.Checkpoint(path, every=3), resume_from=path)
    # Both ranks went on after the checkpoint of iteration 6.
    assert sorted(int(line.split()[1]) for line in log.read_text().splitlines())[:2] == [7, 7]
    if with_eval:
        assert whole.num_iterations() < len(whole.evals_result["validation_0"]["rmse"]) < params["num_iterations"]
    assert resumed.model_to_bytes() == whole.model_to_bytes()
    assert resumed.evals_result == whole.evals_result
    # Other partitioning: each rank's rows differ from its checkpoint's.
    Xd, yd, eval_set = data((200, 280))
    with pytest.raises(RuntimeError, match="resume_from: the training data differ"):
        qd.train(client, params, Xd, yd, eval_set=eval_set, timeout=30, verbose=0, resume_from=path)
