#!/usr/bin/env python3
"""Writes Lens model version folders for tests and benchmarks: small fixed-weight networks whose
outputs follow a few bar features, plus odd models for the runtime's edge cases.

    generate.py OUT [--only NAME ...]

OUT/cloud/<model>/<tier>/1/ holds the four models at the three tiers, laid out as the gateway
serves them; OUT/<name>/ holds one version folder for each odd model (echo, echo-seq,
probe, noinput, notamodel, bench-low). Each version folder has model.onnx, model.json (with
the sha256 of model.onnx), card.json and features.json. The output is the same on every run.
"""
import argparse
import hashlib
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

FEATURES = [
    "ret_1_atr", "ret_2_atr", "ret_4_atr", "ret_8_atr", "ret_16_atr", "ret_32_atr", "ret_64_atr",
    "ret_96_atrs", "ret_384_atrs", "range_atr", "body_range", "wick_up", "wick_dn", "hi_dist_16",
    "hi_dist_64", "hi_dist_256", "lo_dist_16", "lo_dist_64", "lo_dist_256", "day_open_dist",
    "how_sin", "how_cos", "sess_asia", "sess_london", "sess_ny", "atr_ratio_56", "atr_ratio_224",
    "atr_bps", "atr_pct_256", "er_8", "er_32", "rv_ratio", "vol_z", "spread_atr",
]
F = len(FEATURES)
SEQ = {"low": None, "mid": 64, "high": 96}


def col(name):
    return FEATURES.index(name)


def tensor(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def model_bytes(nodes, inputs, outputs, inits=(), check=True):
    graph = helper.make_graph(nodes, "lens", inputs, outputs, list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                              producer_name="tovik-lens-models")
    model.ir_version = 8
    if check:  # this checker wants a shape on every input, which the echo has not
        onnx.checker.check_model(model)
    return model.SerializeToString()


def feature_input(tier):
    if SEQ[tier] is None:
        return helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", F])
    return helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", SEQ[tier], F])


def last_row(tier, nodes):
    """The name of the [n, F] rows a head reads: the input itself, or the mean over the window."""
    if SEQ[tier] is None:
        return "x"
    nodes.append(helper.make_node("ReduceMean", ["x"], ["row"], axes=[1], keepdims=0))
    return "row"


def linear_head(tier, weights, bias, out, act, shape=None):
    nodes = []
    row = last_row(tier, nodes)
    inits = [tensor("w", weights), tensor("b", bias)]
    nodes.append(helper.make_node("MatMul", [row, "w"], ["z0"]))
    nodes.append(helper.make_node("Add", ["z0", "b"], ["z"]))
    last = "z"
    if shape is not None:
        inits.append(numpy_helper.from_array(np.asarray(shape, dtype=np.int64), "shape"))
        nodes.append(helper.make_node("Reshape", [last, "shape"], ["zr"]))
        last = "zr"
    if act is None:
        nodes.append(helper.make_node("Identity", [last], [out]))
    else:
        nodes.append(helper.make_node(act, [last], [out], **({"axis": -1} if act == "Softmax" else {})))
    dims = ["n"] + ([d for d in shape[1:]] if shape is not None else [len(bias)])
    return model_bytes(nodes, [feature_input(tier)],
                       [helper.make_tensor_value_info(out, TensorProto.FLOAT, dims)], inits)


def regime(tier):
    # trend, chop, volatile, quiet: trend follows |ret_16|, chop low efficiency, volatile the
    # range, quiet a low ATR percentile.
    w = np.zeros((F, 4), np.float32)
    w[col("ret_16_atr"), 0] = 0.8
    w[col("er_32"), 0] = 1.5
    w[col("er_32"), 1] = -1.5
    w[col("range_atr"), 2] = 1.0
    w[col("atr_ratio_56"), 2] = -0.5
    w[col("atr_pct_256"), 3] = -1.2
    return linear_head(tier, w, [0.2, 0.3, 0.0, 0.1], "probs", "Softmax")


def predictor(tier):
    # Three horizons, five quantiles each; equal weights across a horizon's quantiles and
    # ordered offsets keep the quantiles in order.
    w = np.zeros((F, 15), np.float32)
    bias = np.zeros(15, np.float32)
    offsets = [-1.3, -0.6, 0.0, 0.6, 1.3]
    for h in range(3):
        for k in range(5):
            w[col("ret_16_atr"), h * 5 + k] = 0.1 * (h + 1)
            w[col("er_8"), h * 5 + k] = 0.05
            bias[h * 5 + k] = offsets[k] * (h + 1)
    return linear_head(tier, w, bias, "q", None, shape=[-1, 3, 5])


def odds(tier):
    w = np.zeros((F, 2), np.float32)
    w[col("ret_16_atr"), 0] = 0.3
    w[col("ret_16_atr"), 1] = -0.3
    w[col("rv_ratio"), 0] = -0.1
    w[col("rv_ratio"), 1] = -0.1
    return linear_head(tier, w, [0.0, 0.0], "p", "Sigmoid")


def pressure(tier):
    w = np.zeros((F, 1), np.float32)
    w[col("ret_64_atr"), 0] = 0.25
    w[col("hi_dist_64"), 0] = 0.4
    return linear_head(tier, w, [-0.5], "p_exhaust", "Sigmoid")


def bench_low():
    """A regime model of the real low tier's size: two hidden layers, about 2 MB of weights."""
    rng = np.random.RandomState(7)
    h = 700
    w1 = rng.normal(0, 0.1, (F, h))
    w2 = rng.normal(0, 0.04, (h, h))
    w3 = rng.normal(0, 0.04, (h, 4))
    nodes = [
        helper.make_node("MatMul", ["x", "w1"], ["a1"]), helper.make_node("Relu", ["a1"], ["r1"]),
        helper.make_node("MatMul", ["r1", "w2"], ["a2"]), helper.make_node("Relu", ["a2"], ["r2"]),
        helper.make_node("MatMul", ["r2", "w3"], ["a3"]),
        helper.make_node("Softmax", ["a3"], ["probs"], axis=-1),
    ]
    return model_bytes(nodes, [feature_input("low")],
                       [helper.make_tensor_value_info("probs", TensorProto.FLOAT, ["n", 4])],
                       [tensor("w1", w1), tensor("w2", w2), tensor("w3", w3)])


def echo():
    """Output = input, of any shape: a test reads back the rows it fed."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, None)
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, None)
    return model_bytes([helper.make_node("Identity", ["x"], ["y"])], [x], [y], check=False)


def probe():
    """A second input that is never fed, a non-finite output (x / 0) and an int64 output."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n"])
    z = helper.make_tensor_value_info("z", TensorProto.FLOAT, ["n"])
    nodes = [
        helper.make_node("Identity", ["x"], ["same"]),
        helper.make_node("Div", ["x", "zero"], ["ratio"]),
        helper.make_node("Cast", ["x"], ["labels"], to=TensorProto.INT64),
    ]
    outs = [helper.make_tensor_value_info("same", TensorProto.FLOAT, ["n"]),
            helper.make_tensor_value_info("ratio", TensorProto.FLOAT, ["n"]),
            helper.make_tensor_value_info("labels", TensorProto.INT64, ["n"])]
    # z has a default, so a run that feeds only x is complete.
    return model_bytes(nodes, [x, z], outs, [tensor("zero", [0.0]), tensor("z", [0.0])])


def noinput():
    out = helper.make_tensor_value_info("c", TensorProto.FLOAT, [1])
    return model_bytes([helper.make_node("Constant", [], ["c"], value=tensor("v", [1.0]))], [], [out])


def write_version(folder, onnx_bytes, name, tier, seq=None, features=FEATURES, norm=True):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "model.onnx"), "wb") as f:
        f.write(onnx_bytes)
    meta = {"name": name, "tier": tier, "sha256": hashlib.sha256(onnx_bytes).hexdigest(),
            "bytes": len(onnx_bytes), "opset": 17}
    card = {"accepted": True, "name": name, "tier": tier, "hit_rate": 0.56, "samples": 12000}
    feats = {"features": list(features)}
    if norm:
        feats["norm"] = {n: [0.0, 1.0] for n in features}
    if seq is not None:
        feats["seq"] = seq
    for fname, doc in (("model.json", meta), ("card.json", card), ("features.json", feats)):
        with open(os.path.join(folder, fname), "w") as f:
            json.dump(doc, f, sort_keys=True, separators=(",", ":"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    args = ap.parse_args()
    out = args.out
    makers = {"regime": regime, "predictor": predictor, "odds": odds, "pressure": pressure}
    for name, make in makers.items():
        for tier in ("low", "mid", "high"):
            write_version(os.path.join(out, "cloud", name, tier, "1"), make(tier), name, tier,
                          seq=SEQ[tier])
    write_version(os.path.join(out, "echo"), echo(), "echo", "low")
    write_version(os.path.join(out, "echo-seq"), echo(), "echo", "mid", seq=64)
    write_version(os.path.join(out, "probe"), probe(), "probe", "low", features=["x"])
    write_version(os.path.join(out, "noinput"), noinput(), "noinput", "low")
    write_version(os.path.join(out, "notamodel"), b"these bytes are no ONNX model\n", "notamodel",
                  "low")
    write_version(os.path.join(out, "bench-low"), bench_low(), "regime", "low")
    return 0


if __name__ == "__main__":
    sys.exit(main())
