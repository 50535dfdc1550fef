"""The package's parameter knowledge comes from the library's table."""

import ast
import importlib.util
import inspect
import pathlib
import re

import pytest

import _quorvel
from quorvel import _params
from quorvel.sklearn import _KEYWORDS, QuorvelClassifier, QuorvelRanker, QuorvelRegressor

ROOT = pathlib.Path(__file__).resolve().parents[3]
TABLE = {p["name"]: p for p in _quorvel.Config.parameters()}
ESTIMATORS = [QuorvelRegressor, QuorvelClassifier, QuorvelRanker]
# Keywords that set no table key directly, or whose default is the
# estimator's own: the objective per class, random_state None (seed 0),
# n_jobs None (num_threads 0), verbose 0 (a log level), and estimator-only
# settings.
NOT_TABLE_DEFAULTS = {"objective", "random_state", "n_jobs", "verbose", "importance_type",
                      "categorical_features", "params", "eval_metric", "early_stopping",
                      "validation_fraction"}
# Table keys whose estimator default differs from the library's, chosen on real tables.
ESTIMATOR_DEFAULTS = {"n_estimators": None, "learning_rate": 0.1, "early_stopping_rounds": 20, "tier": 0,
                      "colsample_bytree": 0.8, "min_data_per_group": 50, "cat_smooth": 20.0}
OWN_KEYWORDS = {QuorvelClassifier: {"class_weight"}}


def test_keys_types_and_aliases_come_from_the_table():
    assert set(_params.LIBRARY_KEYS) == set(TABLE)
    assert _params.LIBRARY_KEYS["seed"] is int and _params.LIBRARY_KEYS["lambda_q"] is float
    assert _params.ALIASES["n_estimators"] == "num_iterations"
    assert _params.ALIASES["alpha"] == "quantile_alpha"
    assert set(_params.ALIASES.values()) <= set(TABLE)
    assert set(_KEYWORDS.values()) <= set(TABLE)


@pytest.mark.parametrize("estimator", ESTIMATORS, ids=lambda e: e.__name__)
def test_estimator_defaults_and_docstring_match_the_table(estimator):
    signature = inspect.signature(estimator.__init__).parameters
    assert set(signature) - {"self"} == set(_KEYWORDS) | NOT_TABLE_DEFAULTS | OWN_KEYWORDS.get(estimator, set())
    documented = dict(re.findall(r"^    (\w+) : .*, default=(.+)$", estimator.__doc__, flags=re.M))
    for name, key in _KEYWORDS.items():
        default = ESTIMATOR_DEFAULTS.get(name, TABLE[key]["default"])
        assert signature[name].default == default, name
        assert type(signature[name].default) is type(default), name
        assert ast.literal_eval(documented[name]) == default, name


def test_parameter_docs_are_current():
    module_spec = importlib.util.spec_from_file_location("gen_parameters_doc", ROOT / "scripts" / "gen_parameters_doc.py")
    gen = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(gen)
    committed = (ROOT / "docs" / "parameters.md").read_text()
    assert committed == gen.render(_quorvel.Config.parameters()), "run scripts/gen_parameters_doc.py"
    for name in TABLE:
        assert f"| `{name}` |" in committed
