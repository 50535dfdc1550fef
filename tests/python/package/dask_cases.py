"""Data, partitions and local clusters for the Dask tests."""

import contextlib
import os

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")

# Worker processes would start without the sanitizer runtime the test process
# had preloaded, so the sanitizer run leaves the Dask files out.
SKIP_UNDER_SANITIZER = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                          reason="worker processes cannot load the sanitized extension")

BASE = {"num_iterations": 6, "tier": 0, "token_num_leaves": 8, "min_data_in_leaf": 5,
        "learning_rate": 0.3, "bagging_fraction": 0.7, "bagging_freq": 1, "feature_fraction": 0.7,
        "num_threads": 1, "seed": 3}


@contextlib.contextmanager
def local_client(n_workers):
    """A client of `n_workers` single-threaded worker processes."""
    # Port 0: a dashboard on the default port fails when another cluster holds it.
    with distributed.LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", silence_logs=40) as cluster:
        with distributed.Client(cluster) as c:
            # Workers importing the package side by side take a while on a
            # busy machine: before, not inside, the fits' timeouts.
            c.run(lambda: __import__("quorvel.dask"))
            yield c


def workers_of(client):
    return sorted(client.scheduler_info()["workers"])


def dataset(objective, n=480, f=6, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, f)).astype(np.float32)
    X[rng.random(size=X.shape) < 0.05] = np.nan
    signal = np.nan_to_num(X[:, 0]) + 0.5 * np.nan_to_num(X[:, 1]) ** 2
    params = {"objective": objective}
    group = None
    if objective == "binary":
        y = (signal > np.median(signal)).astype(np.float32)
    elif objective == "multiclass":
        y = np.digitize(signal, np.quantile(signal, [0.33, 0.66])).astype(np.float32)
        params["num_class"] = 3
    elif objective == "lambdarank":
        y = np.digitize(signal, np.quantile(signal, [0.5, 0.8])).astype(np.float32)
        group = np.repeat(np.arange(n // 12), 12)
    else:
        y = (signal + rng.normal(scale=0.3, size=n)).astype(np.float32)
    return X, y, group, {**BASE, **params}


def chunked(values, sizes):
    return None if values is None else da.from_array(values, chunks=(tuple(sizes),) + values.shape[1:])


def kill_rank_one(rank, iteration):
    """An iteration hook that ends rank 1's worker process at its second iteration."""
    if rank == 1 and iteration == 2:
        os._exit(1)
