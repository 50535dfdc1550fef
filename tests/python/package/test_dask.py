"""Training and prediction on a local Dask cluster of two single-threaded worker processes."""

import _thread
import functools
import os
import pickle
import re
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")
dd = pytest.importorskip("dask.dataframe")
pd = pytest.importorskip("pandas")

import quorvel  # noqa: E402
import quorvel.dask as qd  # noqa: E402

# Worker processes would start without the sanitizer runtime the test process
# had preloaded, so the sanitizer run leaves this file out.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="worker processes cannot load the sanitized extension")

BASE = {"num_iterations": 6, "tier": 0, "token_num_leaves": 8, "min_data_in_leaf": 5,
        "learning_rate": 0.3, "bagging_fraction": 0.7, "bagging_freq": 1, "feature_fraction": 0.7,
        "num_threads": 1, "seed": 3}


@pytest.fixture(scope="module")
def client():
    # Port 0: a dashboard on the default port fails when another cluster holds it.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", silence_logs=40) as cluster:
        with distributed.Client(cluster) as c:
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


# 1 worker vs 2 workers with the same partitioning: the same model file bytes.
@pytest.mark.parametrize("tier", [0, 2])
@pytest.mark.parametrize("objective, with_eval", [
    ("regression", True),   # early stopping on a validation set cut across the ranks
    ("huber", False),       # the residual quantile of every iteration across ranks
    ("quantile", False),    # exact initial quantile across ranks
    ("binary", False),
    ("multiclass", True),
    ("lambdarank", True),
])
def test_one_or_two_workers_give_the_same_model(client, objective, with_eval, tier):
    X, y, group, params = dataset(objective)
    params = {**params, "tier": tier, "num_tokens": 3}
    sizes = (144, 192, 144)
    # Without early stopping the training rows are evaluated, which leaves the model as it is.
    kwargs = {"eval_set": (chunked(X, (240, 240)), chunked(y, (240, 240)))}
    if with_eval:
        Xv, yv, gv, _ = dataset(objective, n=240, seed=1)
        kwargs = {"eval_set": (chunked(Xv, (120, 120)), chunked(yv, (120, 120)))}
        if gv is not None:
            kwargs["eval_group"] = chunked(gv, (120, 120))
        params = {**params, "early_stopping_rounds": 2, "num_iterations": 12}
    models = []
    for workers in ([workers_of(client)[0]], workers_of(client)):
        booster = qd.train(client, params, chunked(X, sizes), chunked(y, sizes), group=chunked(group, sizes),
                           workers=workers, timeout=30, verbose=0, **kwargs)
        models.append(booster.model_to_bytes())
    assert models[0] == models[1]
    # The three ranks fit as well as one rank on all rows does. (Not the same
    # bits: sums in another order may break a near tie between splits the
    # other way.)
    alone = qd.train(client, params, chunked(X, (480,)), chunked(y, (480,)), group=chunked(group, (480,)),
                     timeout=30, verbose=0, **kwargs)
    (shared,) = booster.evals_result["validation_0"].values()
    (history,) = alone.evals_result["validation_0"].values()
    assert shared[0] == pytest.approx(history[0], rel=1e-9)  # same initial score and first tree
    assert abs(shared[-1] - history[-1]) < 0.15 * history[0]


# One partition trains as the single-machine library does, at any tier.
@pytest.mark.parametrize("objective, tier", [("regression", 2), ("binary", 0), ("lambdarank", 0)])
def test_one_partition_equals_single_machine(client, objective, tier):
    X, y, group, params = dataset(objective)
    params = {**params, "tier": tier}
    local = quorvel.train(params, X, y, group=group, verbose=0)
    remote = qd.train(client, params, chunked(X, (480,)), chunked(y, (480,)), group=chunked(group, (480,)),
                      timeout=30, verbose=0)
    assert remote.model_to_bytes() == local.model_to_bytes()


# Feature lists by column name reach every rank as the local fit resolves them.
def test_feature_lists_by_name_train_as_on_one_machine(client):
    X, y, _, params = dataset("regression")
    frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(X.shape[1])])
    params = {**params, "monotone_constraints": {"f0": 1}, "interaction_constraints": [["f0", "f2"], ["f1"]]}
    local = quorvel.train(params, frame, y, verbose=0)
    remote = qd.train(client, params, dd.from_pandas(frame, npartitions=1),
                      dd.from_pandas(pd.Series(y), npartitions=1), timeout=30, verbose=0)
    assert remote.model_to_bytes() == local.model_to_bytes()
    assert local.model_to_bytes() != quorvel.train(dataset("regression")[3], frame, y, verbose=0).model_to_bytes()


def test_empty_partitions_and_idle_workers_change_nothing(client):
    X, y, _, params = dataset("regression")
    with_empty = qd.train(client, params, chunked(X, (0, 200, 0, 280, 0)), chunked(y, (0, 200, 0, 280, 0)),
                          workers=workers_of(client), timeout=30, verbose=0)
    # All rows on one worker: the other holds no rows and gets no rank.
    without = qd.train(client, params, chunked(X, (200, 280)), chunked(y, (200, 280)),
                       workers=workers_of(client)[:1], timeout=30, verbose=0)
    assert with_empty.model_to_bytes() == without.model_to_bytes()


@pytest.mark.parametrize("params, threads", [({}, "1"), ({"num_threads": 2}, "2"), ({"num_threads": 0}, "0")])
def test_train_gives_each_rank_one_thread_unless_asked(monkeypatch, params, threads):
    seen = {}
    booster = quorvel.Booster()

    def fake_train(client, lib, *args, **kwargs):
        seen.update(lib)
        return booster, {}

    monkeypatch.setattr(qd, "_train", fake_train)
    X, y, _, _ = dataset("regression")
    assert qd.train(None, {"objective": "regression", **params}, X, y) is booster
    assert seen["num_threads"] == threads


def test_frames_train_and_predict_as_arrays(client):
    X, y, _, params = dataset("regression")
    frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(X.shape[1])])
    Xf = dd.from_pandas(frame, npartitions=2)
    sizes = tuple(int(n) for n in Xf.map_partitions(len).compute())
    yf = dd.from_pandas(pd.Series(y), npartitions=2)
    from_frames = qd.train(client, params, Xf, yf, timeout=30, verbose=0)
    from_arrays = qd.train(client, params, chunked(X, sizes), chunked(y, sizes), timeout=30, verbose=0)
    assert from_frames.feature_names == list(frame.columns) and from_arrays.feature_names is None
    from_arrays.feature_names = list(frame.columns)
    assert from_frames.model_to_bytes() == from_arrays.model_to_bytes()
    model = qd.DaskQuorvelRegressor(n_estimators=3, tier=0, verbose=0).fit(Xf, yf, client=client)
    assert list(model.feature_names_in_) == list(frame.columns)
    np.testing.assert_array_equal(np.asarray(model.predict(Xf).compute()), model.to_local().predict(frame))
    # Both ranks made the same calls; each reports its time in them and in training.
    stats = model.collective_stats_
    assert stats["world_size"] == 2 and stats["calls"][0] == stats["calls"][1] > 0
    assert all(0.0 < s["collective"] < s["train"] for s in stats["seconds"])


def test_early_stopping_on_dask_needs_an_eval_set(client):
    X, y, _, _ = dataset("regression")
    with pytest.raises(ValueError, match="early_stopping=True needs an eval_set on Dask"):
        qd.DaskQuorvelRegressor(n_estimators=3, tier=0, early_stopping=True).fit(
            chunked(X, (240, 240)), chunked(y, (240, 240)), client=client)


def test_query_straddling_two_partitions_is_refused(client):
    X, y, group, params = dataset("lambdarank")
    with pytest.raises(ValueError, match="straddles partitions 0 and 1"):
        qd.train(client, params, chunked(X, (246, 234)), chunked(y, (246, 234)),
                 group=chunked(group, (246, 234)), timeout=30, verbose=0)


@pytest.mark.parametrize("kind", ["regressor", "classifier", "ranker"])
def test_estimators_predict_lazily_as_the_local_model_and_pickle_without_a_client(client, kind):
    objective = {"regressor": "regression", "classifier": "multiclass", "ranker": "lambdarank"}[kind]
    X, y, group, _ = dataset(objective)
    sizes = (240, 240)
    options = dict(n_estimators=4, num_tokens=3, num_leaves=8, min_child_samples=5, verbose=0)
    model = {"regressor": qd.DaskQuorvelRegressor, "classifier": qd.DaskQuorvelClassifier,
             "ranker": qd.DaskQuorvelRanker}[kind](**options)
    labels = np.array(["a", "b", "c"])[y.astype(int)] if kind == "classifier" else y
    fit_args = {"group": chunked(group, sizes)} if kind == "ranker" else {}
    model.fit(chunked(X, sizes), chunked(labels, sizes), client=client, **fit_args)
    local = model.to_local()
    assert type(local) is model._local_class
    Xd = chunked(X, (100, 380))
    lazy = {"predict": model.predict(Xd), "predict_contributions": model.predict_contributions(Xd)}
    if kind == "classifier":
        lazy["predict_proba"] = model.predict_proba(Xd)
    for method, result in lazy.items():
        assert isinstance(result, da.Array), method
        np.testing.assert_array_equal(result.compute(), getattr(local, method)(X), err_msg=method)
    again = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(again.to_local().predict(X), local.predict(X))


# -- the Dask estimators end as the single-machine ones -------------------------------
# The same inputs, in one partition: the same error, or the same fitted
# attributes and model bytes.
FAST = dict(n_estimators=4, tier=0, num_tokens=3, num_leaves=6, gate_num_leaves=6, min_child_samples=4,
            learning_rate=0.3, verbose=0, random_state=0)
PAIRS = {"regressor": (quorvel.QuorvelRegressor, qd.DaskQuorvelRegressor),
         "classifier": (quorvel.QuorvelClassifier, qd.DaskQuorvelClassifier),
         "ranker": (quorvel.QuorvelRanker, qd.DaskQuorvelRanker)}
FITTED = ("classes_", "feature_names_in_", "n_features_in_", "categorical_features_", "n_iter_",
          "best_iteration_", "evals_result_", "token_features_")


def small(objective, seed=0, n=120):
    """X, y (class names for a classifier) and query ids of a small problem."""
    X, y, group, _ = dataset(objective, n=n, f=4, seed=seed)
    if objective in ("binary", "multiclass"):
        y = np.array(["lo", "mid", "hi"], dtype=object)[y.astype(int)]
    return X, y, group


def named(X):
    return pd.DataFrame(X, columns=[f"c{i}" for i in range(X.shape[1])])


def with_category(dtype=None):
    """A frame whose column "d" holds a category: integer codes, or of `dtype` ("category", "str")."""
    X, y, _ = small("regression")
    df = named(X)
    codes = np.random.default_rng(7).integers(0, 4, size=len(df))
    df["d"] = codes.astype(np.float64) if dtype is None else pd.Series(np.array(list("wxyz"))[codes], dtype=dtype)
    return df, y + codes


def eval_label_y_never_has():
    X, y, _ = small("binary")
    Xv, yv, _ = small("binary", seed=1, n=60)
    yv[:3] = "other"
    return "classifier", {}, X, y, dict(eval_set=[(Xv, yv)])


def one_class_with_positive_weight():
    X, y, _ = small("binary")
    return "classifier", {}, X, y, dict(sample_weight=(y == "lo").astype(np.float64))


def ranker_ids_in_any_order_with_eval():
    X, y, group = small("lambdarank")
    Xv, yv, gv = small("lambdarank", seed=1, n=60)
    group = np.random.default_rng(5).permutation(group)
    return "ranker", {}, X, y, dict(group=group, eval_set=[(Xv, yv)], eval_group=[gv])


def ranker_eval_set_without_eval_group():
    kind, params, X, y, kwargs = ranker_ids_in_any_order_with_eval()
    del kwargs["eval_group"]
    return kind, params, X, y, kwargs


def multiclass_eval_set_early_stopping():
    X, y, _ = small("multiclass")
    Xv, yv, _ = small("multiclass", seed=1, n=60)
    return "classifier", dict(n_estimators=12, early_stopping_rounds=2), X, y, dict(eval_set=[(Xv, yv)])


def refit_on_array_after_named_frame():
    X, y, _ = small("regression")
    # The first fit, on a named frame, leaves feature_names_in_ that the second must clear.
    return "regressor", {}, X, y, {}, (named(X), y)


# Each case with the error both must raise (None: both must fit).
AGREEMENT = [
    (lambda: ("regressor", dict(tier=2), *with_category(), {}), None),
    (lambda: ("classifier", {}, *small("binary")[:2], dict(sample_weight=np.linspace(0.2, 2.0, 120))), None),
    (multiclass_eval_set_early_stopping, None),
    (eval_label_y_never_has, (ValueError, "labels ['other'] are not among the classes")),
    (one_class_with_positive_weight, (ValueError, "y has only one class")),
    (lambda: ("classifier", {}, *small("regression")[:2], {}), (ValueError, "Unknown label type")),
    (ranker_ids_in_any_order_with_eval, None),
    (ranker_eval_set_without_eval_group, (ValueError, "eval_group is required with eval_set")),
    (lambda: ("regressor", dict(categorical_features=["d"]), *with_category(), {}), None),
    (lambda: ("regressor", {}, *with_category("category"), {}), None),
    (lambda: ("regressor", dict(categorical_features=["d"]), *with_category("str"), {}), None),
    (lambda: ("regressor", dict(categorical_features=["nope"]), *with_category(), {}),
     (ValueError, "X has no column named 'nope'")),
    (refit_on_array_after_named_frame, None),
]
AGREEMENT_IDS = ["regression_named_frame_tier2", "binary_sample_weights", "multiclass_eval_set_early_stopping",
                 "eval_label_y_never_has", "one_class_with_positive_weight", "continuous_labels",
                 "ranker_ids_in_any_order_with_eval", "ranker_eval_set_without_eval_group",
                 "categorical_by_column_name", "category_dtype_column",
                 "string_column_declared", "unknown_column_name", "refit_on_array_after_named_frame"]


@pytest.mark.parametrize("params, kwargs, message", [
    ({}, dict(eval_set="two"), "on Dask, eval_set takes one"),
    ({}, dict(eval_sample_weight=True), "eval_sample_weight is not supported on Dask"),
    (dict(eval_metric="auc"), {}, "eval_metric and params['metric'] are not supported on Dask"),
    (dict(params={"metric": "auc"}), {}, "eval_metric and params['metric'] are not supported on Dask"),
])
def test_what_dask_cannot_evaluate_yet_is_refused(client, params, kwargs, message):
    X, y, _ = small("binary")
    pair = (to_dask(X), to_dask(y))
    fit = {"eval_set": [pair, pair] if kwargs.get("eval_set") == "two" else [pair]}
    if kwargs.get("eval_sample_weight"):
        fit["eval_sample_weight"] = [to_dask(np.ones(len(y)))]
    with pytest.raises(ValueError, match=re.escape(message)):
        qd.DaskQuorvelClassifier(**{**FAST, **params}).fit(*pair, client=client, timeout=30, **fit)
    if "params" in params:
        with pytest.raises(ValueError, match=re.escape(message)):
            qd.train(client, {"objective": "binary", **params["params"]}, *pair, timeout=30)


def to_dask(value):
    """A Dask collection of one partition holding `value` (each entry of a list or tuple)."""
    if isinstance(value, (pd.DataFrame, pd.Series)):
        return dd.from_pandas(value, npartitions=1)
    if isinstance(value, (list, tuple)):
        return type(value)(to_dask(v) for v in value)
    value = np.asarray(value)
    return da.from_array(value, chunks=value.shape)


def outcome(fit):
    """The error a fit raised, or what it fitted."""
    try:
        model = fit()
    except Exception as exc:  # noqa: BLE001 - the outcome under test
        return type(exc), str(exc)
    fitted = {}
    for name in FITTED:
        value = getattr(model, name, None)
        fitted[name] = (value.dtype.kind, value.tolist()) if isinstance(value, np.ndarray) else value
    fitted["categories_"] = {c: (v.dtype.kind, v.tolist()) for c, v in model.categories_.items()}
    fitted["model"] = model.booster_.model_to_bytes()
    return fitted


@pytest.mark.parametrize("case, raises", AGREEMENT, ids=AGREEMENT_IDS)
def test_dask_estimators_end_as_the_single_machine_ones(client, case, raises):
    kind, params, X, y, kwargs, *before = case()
    local_class, dask_class = PAIRS[kind]
    local, remote = local_class(**{**FAST, **params}), dask_class(**{**FAST, **params})
    if before:
        local.fit(*before[0])
        remote.fit(*to_dask(before[0]), client=client, timeout=30)
        assert list(remote.feature_names_in_) == list(local.feature_names_in_)
    expected = outcome(lambda: local.fit(X, y, **kwargs))
    got = outcome(lambda: remote.fit(to_dask(X), to_dask(y), client=client, timeout=30,
                                     **{k: to_dask(v) for k, v in kwargs.items()}))
    assert got == expected
    if raises is not None:
        assert expected[0] is raises[0] and raises[1] in expected[1]
    else:
        assert isinstance(expected, dict), expected
        # The fitted categories code new frames as at fit.
        np.testing.assert_array_equal(remote.to_local().predict(X), local.predict(X))


def _kill_rank_one(rank, iteration):
    if rank == 1 and iteration == 2:
        os._exit(1)


def test_killed_worker_fails_within_the_timeout_and_the_cluster_recovers(client):
    # Data of its own: after the kill, the chunks the dead worker held are not
    # fetched again by later tests.
    X, y, _, params = dataset("regression", seed=7)
    params = {**params, "num_iterations": 50}
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="rank 1"):
        prepare = functools.partial(quorvel._fit.prepare, checks=quorvel._fit.LibraryChecks(), categories={})
        qd._train(client, quorvel._params.library_params(params), chunked(X, (240, 240)),
                  chunked(y, (240, 240)), None, None, None, None, None, (prepare, prepare), [], 5.0, 10_000, 0,
                  workers_of(client), _iteration_hook=_kill_rank_one)
    assert time.monotonic() - started < 30
    assert client.submit(sum, [1, 2], pure=False).result(timeout=60) == 3
    X2, y2, _, _ = dataset("regression", seed=5)
    booster = qd.train(client, BASE | {"objective": "regression"}, chunked(X2, (240, 240)),
                       chunked(y2, (240, 240)), timeout=30, verbose=0)
    assert booster.num_iterations() == BASE["num_iterations"]


def _executing_tasks(dask_worker):
    return len(dask_worker.state.executing)


def _slow_iteration(log, rank, iteration):
    with open(log, "a") as out:
        out.write(f"{rank} {iteration}\n")
    time.sleep(0.05)


# Interrupting the client mid-training stops the ranks (they would train on
# for ~100 s otherwise), and the cluster takes the next fit. One partition
# has no connection to cancel: its rank stops at its next iteration.
@pytest.mark.parametrize("sizes", [(240, 240), (480,)])
def test_interrupted_fit_stops_its_ranks(client, tmp_path, sizes):
    X, y, _, params = dataset("regression", seed=11)
    lib = quorvel._params.library_params({**params, "num_iterations": 2000})
    prepare = functools.partial(quorvel._fit.prepare, checks=quorvel._fit.LibraryChecks(), categories={})
    log = tmp_path / "iterations"
    done = threading.Event()

    def lines():
        return log.read_text().count("\n") if log.exists() else 0

    def interrupt_once_training():
        for _ in range(600):  # 60 s at most
            if lines() >= 3 or done.is_set():
                break
            time.sleep(0.1)
        if not done.is_set():
            _thread.interrupt_main()

    interrupter = threading.Thread(target=interrupt_once_training)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            qd._train(client, lib, chunked(X, sizes), chunked(y, sizes), None, None, None, None, None,
                      (prepare, prepare), [], 30.0, 10_000, 0, workers_of(client),
                      _iteration_hook=functools.partial(_slow_iteration, str(log)))
    finally:
        done.set()
        interrupter.join()
    assert lines() >= 3
    # A cancelled task stays executing on its worker until its function returns.
    busy = None
    for _ in range(300):  # 30 s at most
        busy = {w: n for w, n in client.run(_executing_tasks).items() if n}
        if not busy:
            break
        time.sleep(0.1)
    assert not busy, f"the ranks went on training after the interrupt: {lines()} iterations logged"
    booster = qd.train(client, BASE | {"objective": "regression"}, chunked(X, sizes), chunked(y, sizes),
                       timeout=30, verbose=0, workers=workers_of(client))
    assert booster.num_iterations() == BASE["num_iterations"]


def test_init_model_goes_on_as_a_local_fit_does(client):
    X, y, _, params = dataset("regression")
    first = quorvel.train({**params, "num_iterations": 3}, X, y, verbose=0)
    local = quorvel.train(params, X, y, init_model=first, verbose=0)
    alone = qd.train(client, params, chunked(X, (480,)), chunked(y, (480,)), init_model=first, timeout=30, verbose=0)
    assert alone.model_to_bytes() == local.model_to_bytes()
    shared = qd.DaskQuorvelRegressor(n_estimators=6, learning_rate=0.3, tier=0, num_leaves=8, verbose=0).fit(
        chunked(X, (240, 240)), chunked(y, (240, 240)), init_model=first, client=client, timeout=30)
    assert shared.n_iter_ == 9
    assert shared.booster_._native.truncated(3).model_to_bytes() == first.model_to_bytes()
