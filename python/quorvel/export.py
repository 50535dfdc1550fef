"""Export of tier-0 models to ONNX, as the standard tree-ensemble operators.

A binary model becomes ``TreeEnsembleClassifier`` with the logistic link, a
multiclass model the same with softmax; every other objective becomes
``TreeEnsembleRegressor`` with the raw scores (no link). The graph takes one
float32 input ``X`` (rows x features, NaN for missing) and gives
``label`` and ``probabilities``, or ``variable`` (rows x outputs).

Thresholds are the model's bin bounds, so rows take the same branches as in
the library; leaf weights and the sum over trees are float32 in ONNX, so the
scores agree to float32 rounding. Needs the optional dependency ``onnx``.
"""

from __future__ import annotations

import math
import os
from typing import Any

from .booster import Booster

# Objectives whose raw scores are logits: their probabilities are exported.
_CLASSIFIERS = ("binary", "multiclass")
_ML_OPSET = 3
_ONNX_OPSET = 17


class ExportError(ValueError):
    """The model holds something the ONNX operators cannot express."""


def _native(model: Any) -> Any:
    booster = getattr(model, "booster_", model)
    if not isinstance(booster, Booster):
        raise TypeError(f"to_onnx takes a quorvel Booster or a fitted estimator, got {type(model).__name__}")
    return booster._fitted()


def _branch(tree: dict[str, Any], node: int, mapper: dict[str, Any], feature: int) -> tuple[str, float]:
    """The node's test on raw values: (mode, threshold) with left as the true branch."""
    if mapper["categorical"]:
        raise ExportError(f"feature {feature} is categorical: category-set splits cannot be expressed by "
                          f"the TreeEnsemble operators of ai.onnx.ml opset {_ML_OPSET}")
    bounds = mapper["upper_bounds"]
    if any(not a < b for a, b in zip(bounds, bounds[1:])):
        raise ExportError(f"feature {feature}: its bin bounds are not strictly increasing")
    # Non-missing values fall in bins 1..bins, bin(x) <= k exactly when x <= bounds[k - 1].
    bins = max(len(bounds), 1)
    if tree["is_categorical"][node]:
        # Bins 0..63 in cat_mask, then 64 more per word of cat_high.
        words = [tree["cat_mask"][node], *tree["cat_high"][node]]
        left = [b for b in range(1, bins + 1) if b < 64 * len(words) and (words[b // 64] >> (b % 64)) & 1]
        k = len(left)
        if left != list(range(1, k + 1)):
            raise ExportError(f"feature {feature}: a category-set split on a numerical feature that is "
                              "not a threshold")
    else:
        k = min(tree["threshold_bin"][node], bins)
    if k == 0:
        return "BRANCH_LT", -math.inf  # nothing but missing goes left
    if k == bins:
        return "BRANCH_LEQ", math.inf  # every value goes left
    return "BRANCH_LEQ", float(bounds[k - 1])


def _tree_attributes(ensemble: dict[str, Any], num_outputs: int) -> dict[str, list[Any]]:
    """The node and leaf attributes of every tree, leaves numbered after the tree's internal nodes."""
    mappers = ensemble["bin_mappers"]
    a: dict[str, list[Any]] = {key: [] for key in (
        "nodes_treeids", "nodes_nodeids", "nodes_featureids", "nodes_modes", "nodes_values",
        "nodes_truenodeids", "nodes_falsenodeids", "nodes_missing_value_tracks_true",
        "leaf_treeids", "leaf_nodeids", "leaf_ids", "leaf_weights")}
    for t, tree in enumerate(ensemble["trees"]):
        num_nodes = len(tree["split_feature"])

        def node_id(child: int) -> int:
            return child if child >= 0 else num_nodes + ~child

        for n in range(num_nodes):
            feature = tree["split_feature"][n]
            if feature >= len(mappers):
                raise ExportError(f"tree {t} splits on feature {feature}, which has no bin mapper")
            mode, value = _branch(tree, n, mappers[feature], feature)
            a["nodes_treeids"].append(t)
            a["nodes_nodeids"].append(n)
            a["nodes_featureids"].append(feature)
            a["nodes_modes"].append(mode)
            a["nodes_values"].append(value)
            a["nodes_truenodeids"].append(node_id(tree["left_child"][n]))
            a["nodes_falsenodeids"].append(node_id(tree["right_child"][n]))
            a["nodes_missing_value_tracks_true"].append(int(tree["default_left"][n]))
        for leaf in range(tree["num_leaves"]):
            a["nodes_treeids"].append(t)
            a["nodes_nodeids"].append(num_nodes + leaf)
            a["nodes_featureids"].append(0)
            a["nodes_modes"].append("LEAF")
            a["nodes_values"].append(0.0)
            a["nodes_truenodeids"].append(0)
            a["nodes_falsenodeids"].append(0)
            a["nodes_missing_value_tracks_true"].append(0)
            for k in range(num_outputs):
                a["leaf_treeids"].append(t)
                a["leaf_nodeids"].append(num_nodes + leaf)
                a["leaf_ids"].append(k)
                a["leaf_weights"].append(float(tree["leaf_scores"][leaf * num_outputs + k]))
    return a


def to_onnx(model: Any, path: str | os.PathLike[str] | None = None) -> Any:
    """The ONNX model of a tier-0 booster (or fitted estimator); written to `path` when given.

    Raises ExportError, naming what is in the way, for blocks of several
    token trees (tiers 1 and 2: attention weighs them per row) and for
    categorical splits.
    """
    try:
        import onnx
        from onnx import TensorProto, helper
    except ImportError:
        raise ImportError("to_onnx needs the onnx package: pip install onnx") from None
    native = _native(model)
    try:
        ensemble = native.tree_ensemble()
    except RuntimeError as e:
        raise ExportError("only models of one token tree per block (tier 0) can be exported to ONNX: "
                          f"{e}") from None
    if not ensemble["trees"]:
        raise ExportError("a model without blocks has no trees to export")
    if not ensemble["bin_mappers"]:
        raise ExportError("the model file has no bin mappers, so its thresholds are unknown")
    num_outputs = ensemble["num_outputs"]
    num_features = native.num_features()
    base = list(ensemble["init_score"][:num_outputs]) + [0.0] * max(0, num_outputs - len(ensemble["init_score"]))
    a = _tree_attributes(ensemble, num_outputs)
    nodes = {key: value for key, value in a.items() if key.startswith("nodes_")}
    X = helper.make_tensor_value_info("X", TensorProto.FLOAT, [None, num_features])
    classifier = ensemble["objective"] in _CLASSIFIERS
    if classifier:
        classes = max(2, num_outputs)
        op = helper.make_node(
            "TreeEnsembleClassifier", ["X"], ["label", "probabilities"], domain="ai.onnx.ml", **nodes,
            class_treeids=a["leaf_treeids"], class_nodeids=a["leaf_nodeids"], class_ids=a["leaf_ids"],
            class_weights=a["leaf_weights"], classlabels_int64s=list(range(classes)), base_values=base,
            post_transform="LOGISTIC" if num_outputs == 1 else "SOFTMAX")
        outputs = [helper.make_tensor_value_info("label", TensorProto.INT64, [None]),
                   helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [None, classes])]
    else:
        op = helper.make_node(
            "TreeEnsembleRegressor", ["X"], ["variable"], domain="ai.onnx.ml", **nodes,
            target_treeids=a["leaf_treeids"], target_nodeids=a["leaf_nodeids"], target_ids=a["leaf_ids"],
            target_weights=a["leaf_weights"], n_targets=num_outputs, base_values=base,
            aggregate_function="SUM", post_transform="NONE")
        outputs = [helper.make_tensor_value_info("variable", TensorProto.FLOAT, [None, num_outputs])]
    graph = helper.make_graph([op], "quorvel", [X], outputs)
    onnx_model = helper.make_model(graph, producer_name="quorvel", opset_imports=[
        helper.make_opsetid("", _ONNX_OPSET), helper.make_opsetid("ai.onnx.ml", _ML_OPSET)])
    onnx_model.ir_version = 8
    onnx.checker.check_model(onnx_model)
    if path is not None:
        onnx.save_model(onnx_model, os.fspath(path))
    return onnx_model
