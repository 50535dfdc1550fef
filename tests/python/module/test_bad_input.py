"""Bad input never crashes, hangs or quietly misleads.

Calls that once killed or froze the interpreter run in a fresh process, so a
regression fails its test instead of the whole run.
"""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _quorvel as q

PRELUDE = textwrap.dedent("""
    import os, signal, struct, sys, threading, time, zlib
    import numpy as np
    import _quorvel as q
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 5)).astype(np.float32)
    y = (X[:, 0] > 0).astype(np.float32)
    P = {"objective": "binary", "num_iterations": "3", "tier": "0", "min_data_in_leaf": "5"}
    train = q.Dataset.build(X, y, params=P)

    def expect(exc, text, call):
        try:
            call()
        except exc as e:
            assert text in str(e), str(e)
            print("REFUSED", type(e).__name__, e)
        else:
            raise AssertionError("no " + exc.__name__)

    def crc32(data):
        # The model file's own CRC variant (reversed polynomial 0xEDB88420).
        table = []
        for i in range(256):
            c = i
            for _ in range(8):
                c = (c >> 1) ^ 0xEDB88420 if c & 1 else c >> 1
            table.append(c)
        crc = 0xFFFFFFFF
        for b in data:
            crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
        return crc ^ 0xFFFFFFFF

    def with_header(raw, edit):
        (n,) = struct.unpack_from("<I", raw, 8)
        header = edit(raw[12:12 + n].decode()).encode()
        body = raw[:8] + struct.pack("<I", len(header)) + header + raw[12 + n:-4]
        return body + struct.pack("<I", crc32(body))
""")


def run_isolated(code, timeout=60):
    """Runs PRELUDE + code in a fresh interpreter; returns its stdout."""
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr[-3000:]}"
    return proc.stdout


CRASH_CASES = [
    pytest.param("""
        g = np.array([2**31 - 1, 2**31 - 1, 2 + 200], dtype=np.int64)  # sums to 200 mod 2^32
        expect(RuntimeError, "Sum of group sizes must equal num_data",
               lambda: q.Dataset.build(X, y, groups=g.astype(np.int32), params=P))
    """, id="1-group-sizes-wrap"),
    pytest.param("""
        expect(RuntimeError, "num_data must be > 0", lambda: train.build_like(X[:0], y[:0]))
    """, id="2-empty-validation-set"),
    pytest.param("""
        b = q.Booster(train, P)
        narrow = q.Dataset.build(X[:, :3], y, params=P)
        wide = q.Dataset.build(np.hstack([X, X]), y, params=P)
        own = q.Dataset.build(X * 3 + 1, y, params=P)
        for ds in (narrow, wide):
            expect(RuntimeError, "features but the training dataset has 5", lambda: b.add_valid(ds))
        expect(RuntimeError, "not binned like the training dataset", lambda: b.add_valid(own))
        b.train()
        assert b.num_iterations() == 3
    """, id="3-mismatched-validation-set"),
    pytest.param("""
        expect(TypeError, "train must be a Dataset, not None", lambda: q.Booster(None, P))
        expect(TypeError, "must be a Dataset, not None", lambda: q.Booster(train, P).add_valid(None))
    """, id="4-none-dataset"),
    pytest.param("""
        import tempfile
        d = tempfile.mkdtemp()
        src = q.Booster(train, P)
        src.train()
        src.save_model(d + "/m.qvgb")
        raw = open(d + "/m.qvgb", "rb").read()
        b = q.Booster(train, P)
        b.train()
        before = b.predict(X)
        for key, old, new, message in [
            ("num_heads", '"num_heads":2', '"num_heads":0', "num_heads must be in [1, 4]"),
            ("num_heads", '"num_heads":2', '"num_heads":5', "num_heads must be in [1, 4]"),
            ("num_heads", '"num_heads":2', '"num_heads":9', "num_heads must be in [1, 4]"),
            ("num_tokens", '"num_tokens":8', '"num_tokens":0', "num_tokens must be in [1, 16]"),
            ("d_attn", '"d_attn":4', '"d_attn":0', "d_attn must be in [1, 8]"),
            ("d_attn", '"d_attn":4', '"d_attn":100', "d_attn must be in [1, 8]"),
            ("tier", '"tier":0', '"tier":7', "tier must be 0, 1, or 2"),
        ]:
            path = d + "/" + key + ".qvgb"
            open(path, "wb").write(with_header(raw, lambda h: h.replace(old, new)))
            expect(RuntimeError, "Invalid model header: " + message, lambda: b.load_model(path))
            assert b.num_iterations() == 3
            np.testing.assert_array_equal(b.predict(X), before)
        b.train()
    """, id="5-edited-model-header"),
    pytest.param("""
        import tempfile
        d = tempfile.mkdtemp()
        src = q.Booster(train, P)
        src.train()
        src.save_model(d + "/m.qvgb")
        fifo = d + "/fifo"
        os.mkfifo(fifo)
        b = q.Booster(train, P)
        loaded = []
        for load in (lambda: b.load_model(fifo) or loaded.append(b),
                     lambda: loaded.append(q.Booster.from_file(fifo))):
            loader = threading.Thread(target=load)
            loader.start()
            time.sleep(0.3)
            # The loader blocks opening the FIFO; this thread must still run Python.
            ticks = sum(1 for _ in range(100000))
            with open(fifo, "wb") as w:
                w.write(open(d + "/m.qvgb", "rb").read())
            loader.join(30)
            assert not loader.is_alive()
            assert loaded[-1].num_iterations() == 3 and ticks == 100000
        print("loaded through fifo")
    """, id="6-load-from-fifo-keeps-other-threads-running"),
    pytest.param("""
        p = dict(P, num_iterations="1000000")
        b = q.Booster(train, p)
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            b.train()
        except KeyboardInterrupt:
            print("interrupted")
        else:
            raise AssertionError("not interrupted")
        n = b.num_iterations()
        assert 1 <= n < 1000000, n
        assert b.predict(X).shape == (200,)
        import tempfile
        path = tempfile.mkdtemp() + "/m.qvgb"
        b.save_model(path)
        c = q.Booster(train, P)
        c.load_model(path)
        np.testing.assert_array_equal(c.predict(X), b.predict(X))
    """, id="9-ctrl-c-during-train"),
    pytest.param("""
        import resource
        b = q.Booster(train, P)
        b.train()
        raw = b.model_to_bytes()
        for old, new, message in [
            # nan reals predicted NaN for every row
            ('"learning_rate":0.05', '"learning_rate":nan', "learning_rate='nan' is not a finite number"),
            ('"eta_attn":0.5', '"eta_attn":nan', "eta_attn='nan' is not a finite number"),
            # once a bare "stoi"
            ('"num_heads":2', '"num_heads":x', "num_heads='x' is not a number"),
            # loaded, but its own re-save could not be loaded
            ('"binary","num_class"', '"binary"&"num_class"', 'Unknown objective: binary"&"num_class":'),
        ]:
            def load():
                return q.Booster.from_bytes(with_header(raw, lambda h: (h.index(old), h.replace(old, new))[1]))
            expect(RuntimeError, "Invalid model header: " + message, load)
        # A header and nothing else, declaring 2^20 outputs.
        header = ('{"objective":"multiclass","num_class":1048576,"tier":0,"num_tokens":8,"num_heads":2,'
                  '"d_attn":4,"attention_mode":"qk_leaf","eta_attn":0.5,"learning_rate":0.05}').encode()
        body = (b"QVGB" + struct.pack("<II", 3, len(header)) + header
                + struct.pack("<III", 1 << 20, 0, 0) + b"B" + struct.pack("<I", 0))
        expect(RuntimeError, "the model declares 1048576 outputs but has no blocks and 0 initial scores",
               lambda: q.Booster.from_bytes(body + struct.pack("<I", crc32(body))))
        # /dev/zero once read until memory ran out.
        vm = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + (256 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
        expect(RuntimeError, "Invalid model file (bad magic)", lambda: q.Booster.from_file("/dev/zero"))
    """, id="10-forged-model-files"),
]


@pytest.mark.parametrize("code", CRASH_CASES)
def test_crash_and_hang_cases_in_a_fresh_process(code):
    out = run_isolated(code)
    assert "REFUSED" in out or "loaded through fifo" in out or "interrupted" in out


N, M = 50, 4
RNG = np.random.default_rng(1)
X = RNG.normal(size=(N, M)).astype(np.float32)
Y01 = (X[:, 0] > 0).astype(np.float32)


@pytest.fixture(scope="module")
def train():
    return q.Dataset.build(X, Y01, params={"min_data_in_leaf": "5"})


@pytest.mark.parametrize("call,exc,match", [
    pytest.param(lambda t: q.Dataset.build(X.reshape(N, 2, 2), Y01), ValueError, "two-dimensional", id="build-X-3d"),
    pytest.param(lambda t: t.build_like(X.reshape(N, 2, 2), Y01), ValueError, "two-dimensional", id="build_like-X-3d"),
    pytest.param(lambda t: q.Booster(t, {"objective": "binary"}).predict(X.reshape(N, 2, 2)), ValueError,
                 "two-dimensional", id="predict-X-3d"),
    pytest.param(lambda t: q.Dataset.build(X, np.stack([Y01, Y01], axis=1)), ValueError, "one-dimensional", id="y-2d"),
    pytest.param(lambda t: q.Dataset.build(X, np.append(Y01, 1)), ValueError, "^y has 51 elements but X has 50 rows$",
                 id="y-long"),
    pytest.param(lambda t: t.build_like(X, np.append(Y01, 1)), ValueError, "^y has 51", id="build_like-y-long"),
    pytest.param(lambda t: q.Dataset.build(X, Y01, weights=np.ones(N + 1)), ValueError,
                 "^weights has 51 elements but X has 50 rows$", id="weights-long"),
    pytest.param(lambda t: q.Dataset.build(X, Y01, weights=np.ones((N, 1))), ValueError, "one-dimensional",
                 id="weights-2d"),
])
def test_shapes_must_line_up(train, call, exc, match):
    with pytest.raises(exc, match=match):
        call(train)


def labels_with(value, base=Y01):
    y = base.copy()
    y[3] = value
    return y


@pytest.mark.parametrize("objective,extra,y,groups,match", [
    pytest.param("binary", {}, labels_with(2.0), None, r"^y\[3\] = 2: binary labels must be 0 or 1$", id="binary-2"),
    pytest.param("binary", {}, labels_with(-1.0), None, r"^y\[3\] = -1: binary", id="binary-negative"),
    pytest.param("multiclass", {"num_class": "3"}, labels_with(2.7), None,
                 r"^y\[3\] = 2.7: multiclass labels must be whole numbers in 0..2$", id="multiclass-fraction"),
    pytest.param("lambdarank", {}, labels_with(np.nan), [25, 25], r"^y\[3\] = nan: ranking labels must be in \[0, 31\]$",
                 id="rank-nan"),
    pytest.param("lambdarank", {}, labels_with(1000.0), [25, 25], r"^y\[3\] = 1000: ranking", id="rank-beyond-gains"),
    pytest.param("lambdarank", {}, Y01, None, "^lambdarank needs query groups", id="rank-without-groups"),
])
def test_labels_the_objective_cannot_take_are_named_with_their_row(objective, extra, y, groups, match):
    p = {"objective": objective, "num_iterations": "2", "tier": "0", **extra}
    booster = q.Booster(q.Dataset.build(X, y, groups=groups, params=p), p)
    with pytest.raises(RuntimeError, match=match):
        booster.train()
    assert booster.num_iterations() == 0


@pytest.mark.parametrize("weights,match", [
    (labels_with(np.nan, np.ones(N, np.float32)), r"^weights\[3\] = nan: weights must be finite and >= 0$"),
    (labels_with(-0.5, np.ones(N, np.float32)), r"^weights\[3\] = -0.5: "),
    (labels_with(np.inf, np.ones(N, np.float32)), r"^weights\[3\] = inf: "),
], ids=["nan", "negative", "inf"])
def test_bad_weights_are_named_with_their_row(train, weights, match):
    with pytest.raises(RuntimeError, match=match):
        q.Dataset.build(X, Y01, weights=weights)
    with pytest.raises(RuntimeError, match=match):
        train.build_like(X, Y01, weights=weights)


@pytest.mark.parametrize("groups,exc,match", [
    (np.array([25.0, 24.5, 0.5]), ValueError, r"^groups\[1\] = 24.5 is not a whole number"),
    (np.array([2**32 + 25, 25], dtype=np.int64), ValueError, r"^groups\[0\] = 4294967321 is not a whole number"),
    (np.array([2**63 + 25, 25], dtype=np.uint64), ValueError, r"^groups\[0\] = 9223372036854775833 is not"),
    (np.array([1e300, 25]), ValueError, "is not a whole number in the 32-bit range"),
    (np.array(["25", "2.5"]), ValueError, r"^groups\[1\] = 2.5 is not a whole number"),
    (np.array([[25, 25]]), ValueError, "one-dimensional"),
], ids=["fraction", "int64-wraps", "uint64-wraps", "huge-float", "numeric-text", "2d"])
def test_group_sizes_must_be_whole_numbers_that_fit(train, groups, exc, match):
    with pytest.raises(exc, match=match):
        q.Dataset.build(X, Y01, groups=groups)
    with pytest.raises(exc, match=match):
        train.build_like(X, Y01, groups=groups)


def test_whole_float_and_wide_integer_groups_are_accepted():
    for groups in (np.array([20.0, 30.0]), np.array([20, 30], dtype=np.int64), [20, 30], np.array([20, 30], np.uint8)):
        assert q.Dataset.build(X, Y01, groups=groups).num_data() == N


# No number of the key's type (or no flag) is ValueError, a number the type
# cannot hold IndexError, at every entry point that parses a dictionary.
@pytest.mark.parametrize("key,value,exc", [
    ("num_tokens", "3abc", ValueError), ("num_tokens", "12abc", ValueError), ("num_tokens", "2.9", ValueError),
    ("num_iterations", "1e1", ValueError), ("num_tokens", "many", ValueError), ("num_tokens", "", ValueError),
    ("learning_rate", "fast", ValueError), ("learning_rate", "0.1 0.2", ValueError),
    ("learning_rate", "", ValueError), ("learning_rate", "1e999x", ValueError), ("seed", "abc", ValueError),
    ("force_deterministic", "yes", ValueError), ("prev_score_token", "True", ValueError),
    ("num_iterations", "99999999999", IndexError), ("num_iterations", "-2147483649", IndexError),
    ("learning_rate", "1e999", IndexError), ("learning_rate", "-1e999", IndexError),
    ("seed", "-1", IndexError), ("seed", "18446744073709551616", IndexError),
])
def test_parameter_values_parse_whole_or_name_key_and_value(train, key, value, exc):
    message = f"^Invalid value for parameter {key}: '{value}' \\(expected "
    with pytest.raises(exc, match=message):
        q.Config.from_dict({key: value})
    with pytest.raises(exc, match=message):
        q.Booster(train, {"objective": "binary", key: value})
    with pytest.raises(exc, match=message):
        q.Dataset.build(X, Y01, params={key: value})


def test_blanks_around_values_are_allowed_and_unknown_keys_warn(capfd):
    capfd.readouterr()
    c = q.Config.from_dict({"num_tokens": " 12 ", "learning_rate": "0.25\n", "nmu_tokens": "3"})
    assert (c.num_tokens, c.learning_rate) == (12, 0.25)
    assert capfd.readouterr().err == "[QUORVEL WARN]  Unknown parameter ignored: nmu_tokens\n"


@pytest.mark.parametrize("params,match", [
    ({"max_bin": "-5"}, r"^max_bin must be in \[2, 256\]$"),
    ({"max_bin": "1000"}, r"^max_bin must be in \[2, 256\]$"),
    ({"num_tokens": "0"}, r"^num_tokens must be in \[1, 16\]$"),
    ({"tier": "7"}, "^tier must be 0, 1, or 2$"),
    ({"token_feature_fraction": "0"}, r"^token_feature_fraction must be in \(0, 1\]$"),
])
def test_dataset_keys_are_validated_at_build(params, match):
    with pytest.raises(RuntimeError, match=match):
        q.Dataset.build(X, Y01, params=params)


def test_booster_max_bin_other_than_the_datasets_warns(capfd):
    ds = q.Dataset.build(X, Y01, params={"max_bin": "15"})
    capfd.readouterr()
    q.Booster(ds, {"objective": "binary", "max_bin": "15", "tier": "1"})
    assert "max_bin" not in capfd.readouterr().err
    q.Booster(ds, {"objective": "binary", "tier": "1"})
    assert ("[QUORVEL WARN]  max_bin=255 differs from the dataset's max_bin=15: binning is fixed by the dataset\n"
            in capfd.readouterr().err)


def test_saved_model_reproduces_predictions_with_a_many_digit_learning_rate(train, tmp_path):
    p = {"objective": "binary", "num_iterations": "4", "tier": "2", "learning_rate": "0.123456789",
         "eta_attn": "0.3333333333", "min_data_in_leaf": "5"}
    booster = q.Booster(train, p)
    booster.train()
    booster.save_model(str(tmp_path / "m.qvgb"))
    assert b'"eta_attn":0.3333333333,"learning_rate":0.123456789}' in (tmp_path / "m.qvgb").read_bytes()
    restored = q.Booster(train, {"objective": "binary"})
    restored.load_model(str(tmp_path / "m.qvgb"))
    np.testing.assert_array_equal(restored.predict(X), booster.predict(X))


def test_loaded_booster_trains_with_its_own_parameters_under_the_files(train, tmp_path):
    source = q.Booster(train, {"objective": "binary", "num_iterations": "2", "tier": "0"})
    source.train()
    source.save_model(str(tmp_path / "m.qvgb"))
    booster = q.Booster(train, {"objective": "regression", "num_iterations": "3", "tier": "1"})
    booster.load_model(str(tmp_path / "m.qvgb"))
    booster.train()
    assert booster.num_iterations() == 3          # the constructor's, not the library default 1000
    assert booster.num_tokens() == 1              # tier 0, from the file
    assert set(np.unique(booster.predict_proba(X)[:, 1] > 0.5)) <= {False, True}


FUZZ = """
    import tempfile
    fuzz = np.random.default_rng(20261216)
    dtypes = [np.float32, np.float64, np.int32, np.int64, np.uint8, np.bool_, np.float16, object]
    words = ["binary", "regression", "multiclass", "lambdarank", "huber", "", "x", "0", "-1", "1e9", "nan",
             "2.5", " 3 ", "3abc", "true", "qk_leaf", "score_tree", "full", "feature_local"]
    keys = ["objective", "num_class", "tier", "num_tokens", "num_heads", "d_attn", "max_bin", "learning_rate",
            "attention_mode", "attn_mask", "num_iterations", "min_data_in_leaf", "early_stopping_rounds",
            "token_num_leaves", "seed", "bagging_fraction", "bagging_freq", "max_depth", "unknown"]
    good = q.Booster(train, P)
    good.train()
    # Names and category tables make the file version 4, with its sections.
    good.set_feature_meaning(["a", "b", "c", "d", "e"],
                             [(0, "str", ["x", "y"]), (2, "int", [7, -1]), (4, "float", [0.5, 2.0])])
    d = tempfile.mkdtemp()
    good.save_model(d + "/good.qvgb")
    model_bytes = open(d + "/good.qvgb", "rb").read()

    def array(shape):
        dt = dtypes[fuzz.integers(len(dtypes))]
        values = fuzz.choice([0, 1, 2, -1, 2.7, np.nan, np.inf, 1e30], size=shape)
        return values.astype(dt) if dt is not object else values.astype(object)

    def shape():
        return tuple(int(s) for s in fuzz.integers(0, 7, size=fuzz.integers(0, 4)))

    def params():
        return {keys[i]: words[j] for i, j in zip(fuzz.integers(len(keys), size=4), fuzz.integers(len(words), size=4))}

    outcomes = {}
    for case in range(int(sys.argv[1]) if len(sys.argv) > 1 else 250):
        kind = case % 5
        try:
            if kind == 0:
                n = int(fuzz.integers(0, 60))
                rows = q.Dataset.build(array((n, int(fuzz.integers(0, 6)))), array((n,)),
                                       weights=None if fuzz.random() < 0.5 else array((n,)),
                                       groups=None if fuzz.random() < 0.6 else array((int(fuzz.integers(0, 4)),)),
                                       params=params())
                p = dict(params(), num_iterations=str(int(fuzz.integers(1, 3))))
                b = q.Booster(rows, p)
                b.train()
                b.predict(array((4, rows.num_features())))
            elif kind == 1:
                v = train.build_like(array(shape()), array(shape()))
                b = q.Booster(train, dict(P, early_stopping_rounds="1"))
                b.add_valid(v)
                b.train()
            elif kind == 2:
                getattr(good, ["predict", "predict_proba", "predict_contrib"][case % 3])(array(shape()))
            elif kind == 3:
                data = bytearray(model_bytes)
                for _ in range(int(fuzz.integers(1, 4))):
                    data[int(fuzz.integers(len(data)))] = int(fuzz.integers(256))
                if fuzz.random() < 0.5:
                    data = bytearray(with_header(bytes(data), lambda h: h.replace(
                        str(fuzz.choice(['"tier":0', '"num_heads":2', '"d_attn":4', '"num_tokens":8'])),
                        str(fuzz.choice(['"tier":7', '"num_heads":0', '"d_attn":100', '"num_tokens":-3', '"tier":1'])))))
                path = d + "/fuzz.qvgb"
                open(path, "wb").write(bytes(data))
                b = q.Booster(train, P)
                b.load_model(path)
                b.predict(X)
                b.feature_names(), b.category_tables()
                b.train()
            else:
                q.Config.from_dict(params())
            outcome = "ok"
        except (TypeError, ValueError, RuntimeError, IndexError, OverflowError, MemoryError) as e:
            outcome = type(e).__name__
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    print("FUZZ", sorted(outcomes.items()))
"""


def test_fuzzed_public_calls_raise_or_succeed_never_crash():
    out = run_isolated(FUZZ, timeout=120)
    assert "FUZZ" in out
    outcomes = dict(eval(out.split("FUZZ", 1)[1]))
    # The cases must reach both the successful paths and the refusals.
    assert outcomes.get("ok", 0) > 0 and outcomes.get("RuntimeError", 0) > 0, outcomes
