import subprocess
import sys

import pytest

import _quorvel as qv

# The properties bound first, in this order; every other field follows.
FIRST_PROPERTIES = [
    "objective", "num_class", "num_iterations", "learning_rate", "tier", "num_tokens",
    "num_heads", "attention_mode", "d_attn", "eta_attn", "attn_mask", "token_num_leaves",
    "gate_num_leaves", "inner_refit_steps", "min_data_in_leaf", "lambda_v", "lambda_q",
    "lambda_k", "lambda_z", "lambda_ent", "lambda_div", "max_bin", "early_stopping_rounds",
    "num_threads", "seed", "max_cat_to_onehot", "min_data_per_group", "cat_smooth",
    "max_cat_threshold",
]
PARAMETERS = qv.Config.parameters()
PROPERTIES = FIRST_PROPERTIES + [p["name"] for p in PARAMETERS if p["name"] not in FIRST_PROPERTIES]
PYTHON_TYPES = {"int32": int, "uint64": int, "double": float, "bool": bool, "string": str}


def test_module_surface():
    assert qv.__doc__ == "Quorvel: Attentive GBDT Python bindings"
    public = [name for name in vars(qv) if not name.startswith("_")]
    assert public == ["Config", "Dataset", "Booster"]


def test_config_properties_in_order_and_defaults():
    names = [n for n, v in vars(qv.Config).items() if isinstance(v, property)]
    assert names == PROPERTIES
    c = qv.Config()
    assert (c.objective, c.seed, c.tier, c.attention_mode, c.attn_mask) == ("", 0, 2, "qk_leaf", "full")
    assert (c.num_iterations, c.learning_rate, c.num_tokens, c.d_attn) == (1000, 0.05, 8, 4)
    assert (c.max_cat_to_onehot, c.min_data_per_group, c.cat_smooth, c.max_cat_threshold) == (
        4, 10, 10.0, 32)


def test_parameters_describe_every_field_in_field_order():
    names = [p["name"] for p in PARAMETERS]
    assert len(names) == len(set(names))
    assert names[:4] == ["objective", "num_class", "num_iterations", "learning_rate"]
    cat = names.index("max_cat_to_onehot")
    assert names[cat:cat + 4] == ["max_cat_to_onehot", "min_data_per_group", "cat_smooth", "max_cat_threshold"]
    defaults = qv.Config()
    for p in PARAMETERS:
        assert set(p) >= {"name", "type", "default", "aliases", "range", "values", "doc"}, p
        assert type(p["default"]) is PYTHON_TYPES[p["type"]], p
        assert p["default"] == getattr(defaults, p["name"]), p
        assert len(p["doc"]) > 20, p
    # The documented-only keys say so.
    stored = {p["name"] for p in PARAMETERS if "no other effect" in p["doc"]}
    assert stored == {"prev_score_token", "force_deterministic"}


@pytest.mark.parametrize("name, aliases, range_, values", [
    ("num_iterations", ["n_estimators"], ">= 1", None),
    ("learning_rate", ["lr"], "(0, 1]", None),
    ("lambda_v", ["reg_lambda"], ">= 0", None),
    ("max_depth", [], "-1 (unlimited) or >= 1", None),
    ("tier", [], "0, 1, or 2", ["0", "1", "2"]),
    ("attention_mode", [], "'qk_leaf' or 'score_tree'", ["qk_leaf", "score_tree"]),
    ("seed", [], None, None),
])
def test_parameters_rows(name, aliases, range_, values):
    row = next(p for p in PARAMETERS if p["name"] == name)
    assert (row["aliases"], row["range"], row["values"]) == (aliases, range_, values)


def test_every_alias_sets_its_key():
    for p in PARAMETERS:
        for alias in p["aliases"]:
            expected = "3" if p["type"] == "string" else 3
            assert getattr(qv.Config.from_dict({alias: "3"}), p["name"]) == expected, alias


def test_properties_write_without_validation():
    c = qv.Config()
    c.tier = 7
    c.seed = 2**64 - 1
    c.attention_mode = "anything"
    assert (c.tier, c.seed, c.attention_mode) == (7, 2**64 - 1, "anything")


def test_from_dict_parses_without_validating():
    c = qv.Config.from_dict({"tier": "7", "n_estimators": "50", "lr": "0.1", "objective": "binary"})
    assert (c.tier, c.num_iterations, c.learning_rate, c.objective) == (7, 50, 0.1, "binary")


def test_from_dict_unknown_key_gives_defaults():
    c, d = qv.Config.from_dict({"not_a_key": "1"}), qv.Config()
    assert all(getattr(c, n) == getattr(d, n) for n in PROPERTIES)


@pytest.mark.parametrize(
    "params, error",
    [
        ({"num_tokens": "many"}, ValueError),     # not a number
        ({"learning_rate": "fast"}, ValueError),
        ({"num_iterations": "99999999999"}, IndexError),  # out of int32 range
        ({"seed": "1" * 30}, IndexError),
        ({"num_tokens": 8}, TypeError),           # value not a str
        ({3: "8"}, TypeError),                    # key not a str
    ],
)
def test_from_dict_errors(params, error):
    with pytest.raises(error):
        qv.Config.from_dict(params)


def test_from_dict_accepts_other_mappings():
    from collections import OrderedDict
    assert qv.Config.from_dict(OrderedDict(num_heads="3")).num_heads == 3


def test_import_refused_by_other_minor_version(tmp_path):
    """The extension must not load into another interpreter version."""
    other = None
    mine = str(tuple(sys.version_info[:2]))
    for candidate in ("python3.10", "python3.11", "python3.12", "python3.13", "python3"):
        try:
            out = subprocess.run([candidate, "-c", "import sys; print(tuple(sys.version_info[:2]))"],
                                 capture_output=True, text=True, timeout=30)
        except (FileNotFoundError, subprocess.TimeoutExpired):
            continue
        if out.returncode == 0 and out.stdout.strip() != mine:
            other = candidate
            break
    if other is None:
        pytest.skip("no interpreter of another minor version on this machine")
    module_dir = str(__import__("pathlib").Path(qv.__file__).parent)
    probe = tmp_path / "probe"
    probe.mkdir()
    so = next(p for p in __import__("pathlib").Path(module_dir).iterdir() if p.name.startswith("_quorvel"))
    # Copy under the generic name so the other interpreter tries to load it.
    (probe / "_quorvel.so").write_bytes(so.read_bytes())
    out = subprocess.run([other, "-c", "import _quorvel"], cwd=probe, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode != 0
    assert "ImportError" in out.stderr
