import gc

import numpy as np
import pytest

import _quorvel as qv

N, M = 100, 5


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, M))
    X[rng.random(N) < 0.2, 1] = np.nan
    return X, rng.normal(size=N)


@pytest.fixture
def train(data):
    return qv.Dataset.build(*data)


def numpy_error(value, dtype):
    with pytest.raises(Exception) as info:
        np.asarray(value, dtype=dtype)
    return info.type, str(info.value)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32, np.uint8, np.bool_])
def test_build_converts_any_numeric_matrix(data, dtype):
    X, y = data
    ds = qv.Dataset.build(np.nan_to_num(X).astype(dtype), y.astype(dtype))
    assert (ds.num_data(), ds.num_features()) == (N, M)


def test_build_reads_non_contiguous(data):
    X, y = data
    assert qv.Dataset.build(np.asfortranarray(X)[:, ::2], y[::-1]).num_features() == 3


def test_arguments_by_position_or_name(data):
    X, y = data
    w, g = np.ones(N), [40, 60]
    for ds in (
        qv.Dataset.build(X, y, w, g, {"tier": "0"}),
        qv.Dataset.build(params={"tier": "0"}, groups=g, weights=w, y=y, X=X),
    ):
        assert ds.num_data() == N
        for like in (ds.build_like(X[:10], y[:10], w[:10], [10]),
                     ds.build_like(groups=[10], weights=w[:10], y=y[:10], X=X[:10])):
            assert (like.num_data(), like.num_features()) == (10, M)


@pytest.mark.parametrize("weights", [[1.0] * N, tuple(range(N)), np.arange(N, dtype=np.int64), None])
@pytest.mark.parametrize("groups", [[30, 70], (100,), np.array([50.0, 50.0]), None])
def test_weights_and_groups_accept_array_likes(data, weights, groups):
    ds = qv.Dataset.build(*data, weights=weights, groups=groups)
    assert ds.build_like(*data, weights=weights, groups=groups).num_data() == N


def test_log_line_reports_the_plan(data, capfd):
    X, y = data
    qv.Dataset.build(X, y)
    qv.Dataset.build(X, y, params={"tier": "0"})
    qv.Dataset.build(X, y, params={"num_tokens": "3"})
    err = capfd.readouterr().err
    assert "Dataset built: 100 samples, 5 features, 8 tokens\n" in err
    assert "Dataset built: 100 samples, 5 features, 1 tokens\n" in err
    assert "Dataset built: 100 samples, 5 features, 3 tokens\n" in err
    qv.Dataset.build(X, y).build_like(X, y)
    assert capfd.readouterr().err.count("Dataset built") == 1


def test_no_python_constructor():
    with pytest.raises(TypeError, match=": No constructor defined!$"):
        qv.Dataset()


BUILD_ERRORS = [
    # (X, y, weights, groups, params) -> exception, message
    pytest.param(dict(X=[[1.0]] * 3), TypeError, "incompatible function arguments", id="X-list"),
    pytest.param(dict(y=[0.0] * N), TypeError, "incompatible function arguments", id="y-list"),
    pytest.param(dict(X=np.zeros(N)), IndexError, None, id="X-1d"),
    pytest.param(dict(X=np.zeros((0, M)), y=np.zeros(0)), RuntimeError, "^num_data must be > 0$", id="no-rows"),
    pytest.param(dict(X=np.zeros((0, 0)), y=np.zeros(0)), RuntimeError, "^num_data must be > 0$", id="no-shape"),
    pytest.param(dict(X=np.zeros((N, 0))), RuntimeError, "^num_features must be > 0$", id="no-columns"),
    pytest.param(dict(groups=[30, 60]), RuntimeError, "^Sum of group sizes must equal num_data$", id="groups-sum"),
    pytest.param(dict(groups=[0, 100]), RuntimeError, "^Group size must be positive$", id="groups-zero"),
    pytest.param(dict(groups=[101, -1]), RuntimeError, "^Group size must be positive$", id="groups-negative"),
    pytest.param(dict(params={"max_bin": "many"}), ValueError, "^Invalid value for parameter max_bin: 'many'",
                 id="param-not-number"),
    pytest.param(dict(params={"max_bin": "99999999999"}), IndexError, "^Invalid value for parameter max_bin",
                 id="param-out-of-range"),
    pytest.param(dict(params={"max_bin": 3}), TypeError, "incompatible function arguments", id="param-not-str"),
    pytest.param(dict(y=np.zeros(N - 1)), ValueError, "^y has 99 elements but X has 100 rows$", id="y-short"),
    pytest.param(dict(weights=[1.0] * 7), ValueError, "^weights has 7 elements but X has 100 rows$", id="weights-short"),
    pytest.param(dict(X=np.zeros((N, M, 0))), ValueError, "^X must be two-dimensional, got 3 dimensions$", id="X-empty-3d"),
]


@pytest.mark.parametrize("override, error, message", BUILD_ERRORS)
def test_build_errors(data, override, error, message):
    args = dict(X=data[0], y=data[1], weights=None, groups=None, params={})
    args.update(override)
    with pytest.raises(error, match=message):
        qv.Dataset.build(**args)


@pytest.mark.parametrize("arg, value, dtype", [
    ("weights", ["a"] * N, np.float32),
    ("groups", np.array(["x"]), np.float64),  # text is read as numbers, then checked whole
    ("groups", [[1, 2], [3]], np.int32),
])
def test_numpy_conversion_errors_pass_through(data, arg, value, dtype):
    error, message = numpy_error(value, dtype)
    with pytest.raises(error) as info:
        qv.Dataset.build(*data, **{arg: value})
    assert str(info.value) == message
    with pytest.raises(error) as info:
        qv.Dataset.build(*data).build_like(*data, **{arg: value})
    assert str(info.value) == message


MISMATCH = "^build_like: X has a different number of features than the training dataset$"

BUILD_LIKE_ERRORS = [
    pytest.param(dict(X=np.zeros((10, M - 1))), ValueError, MISMATCH, id="fewer-columns"),
    pytest.param(dict(X=np.zeros((10, M + 1))), ValueError, MISMATCH, id="more-columns"),
    # group sizes are checked by the library, after the column count
    pytest.param(dict(X=np.zeros((10, M - 1)), groups=[0, 10]), ValueError, MISMATCH, id="mismatch-first"),
    pytest.param(dict(groups=[0, 10]), RuntimeError, "^Group size must be positive$", id="groups-zero"),
    pytest.param(dict(groups=[4, 4]), RuntimeError, "^Sum of group sizes must equal num_data$", id="groups-sum"),
    pytest.param(dict(X=np.zeros(10)), IndexError, None, id="X-1d"),
    pytest.param(dict(X=np.zeros(())), IndexError, None, id="X-0d"),
    pytest.param(dict(X=[[0.0] * M] * 10), TypeError, "incompatible function arguments", id="X-list"),
    pytest.param(dict(y=np.zeros(9)), ValueError, "^y has 9 elements but X has 10 rows$", id="y-short"),
    pytest.param(dict(weights=np.ones(3)), ValueError, "^weights has 3 elements but X has 10 rows$", id="weights-short"),
]


@pytest.mark.parametrize("override, error, message", BUILD_LIKE_ERRORS)
def test_build_like_errors(train, override, error, message):
    args = dict(X=np.zeros((10, M)), y=np.zeros(10), weights=None, groups=None)
    args.update(override)
    with pytest.raises(error, match=message):
        train.build_like(**args)


def test_unconvertible_groups_reported_before_column_mismatch(train):
    error, message = numpy_error(np.array(["x"]), np.float64)
    with pytest.raises(error) as info:
        train.build_like(np.zeros((10, M - 1)), np.zeros(10), groups=["x"])
    assert str(info.value) == message


def test_build_like_without_rows(train):
    with pytest.raises(RuntimeError, match="^num_data must be > 0$"):
        train.build_like(np.zeros((0, M)), np.zeros(0))


def test_inputs_are_never_modified(data):
    X, y = data
    X32, w, g = X.astype(np.float32), np.linspace(0, 1, N).astype(np.float32), np.array([50, 50], np.int32)
    copies = [a.copy() for a in (X32, y, w, g)]
    qv.Dataset.build(X32, y, w, g).build_like(X32, y, w, g)
    for before, after in zip(copies, (X32, y, w, g)):
        np.testing.assert_array_equal(before, after)


def test_build_like_keeps_the_training_dataset_alive(data):
    X, y = data
    valid = qv.Dataset.build(X, y, params={"max_bin": "16"}).build_like(X[:20], y[:20])
    gc.collect()
    # Churn the allocator so a freed mapper set would be overwritten.
    garbage = [qv.Dataset.build(np.full((50, M), float(i)), y[:50]) for i in range(5)]
    del garbage
    again = valid.build_like(X[20:], y[20:])  # bins with the dropped dataset's mappers
    assert (valid.num_data(), again.num_data(), again.num_features()) == (20, N - 20, M)
