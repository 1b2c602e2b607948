#!/usr/bin/python3
"""Builds a small deterministic speaker-embedding model for tests.

It stands in for the real ERes2Net network: input fbank frames [N, T, 80],
output [N, dim]. The graph takes each feature's mean and standard deviation
over time and maps the 160 statistics to `dim` outputs with a fixed matrix.
It exercises the real sherpa-onnx library end to end, but is no good at
telling speakers apart. The metadata carries what the library requires.

With --variant it builds one of the damaged models that the program must
refuse with a clear error instead of crashing or printing garbage:
  emit-N      the output is declared [N, D] (dynamic) and holds N floats
              at run time while the metadata says `dim`
  tiny        every output value is 1e-45 (the smallest float)
  nan         every output value is NaN
  no-inputs   the graph has no inputs (its output is a constant)
  recursive   the graph calls a model-local function that calls itself
  escape-op   a node's op type holds an escape sequence and a line feed
  reshape-fails  the output is reshaped at run time to a shape it cannot take
  untyped-output the output declares no type and holds doubles at run time
  rate-8000   the metadata gives a sample rate of 8000
"""
import argparse
import math

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def stats_nodes() -> list:
    """x [N, T, 80] -> stats [N, 160]: per-feature mean and standard deviation
    over time (needs an initializer "eps", added to the variance)."""
    return [
        helper.make_node("ReduceMean", ["x"], ["mean"], axes=[1], keepdims=0),
        helper.make_node("ReduceMean", ["x"], ["mean_k"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["x", "mean_k"], ["centred"]),
        helper.make_node("Mul", ["centred", "centred"], ["sq"]),
        helper.make_node("ReduceMean", ["sq"], ["var"], axes=[1], keepdims=0),
        helper.make_node("Add", ["var", "eps"], ["var_eps"]),
        helper.make_node("Sqrt", ["var_eps"], ["std"]),
        helper.make_node("Concat", ["mean", "std"], ["stats"], axis=1),
    ]


def build(dim: int, framework: str, variant: str = "") -> onnx.ModelProto:
    feat = 80
    emit = int(variant[5:]) if variant.startswith("emit-") else dim
    w = np.array([[math.sin(0.37 * i + 1.13 * j) * 0.1 for j in range(emit)]
                  for i in range(2 * feat)], dtype=np.float32)
    nodes = stats_nodes() + [helper.make_node("MatMul", ["stats", "w"], ["embedding"])]
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", feat])]
    out_shape = ["N", "D"] if emit != dim else ["N", dim]
    initializer = [numpy_helper.from_array(w, "w"),
                   numpy_helper.from_array(np.array([1e-5], dtype=np.float32), "eps")]
    functions = []
    opsets = [helper.make_opsetid("", 13)]
    if variant in ("tiny", "nan"):
        # embedding * 0 + c: the shape of the real output, every value c.
        c = np.float32(1e-45) if variant == "tiny" else np.float32("nan")
        nodes[-1].output[0] = "raw"
        nodes += [helper.make_node("Mul", ["raw", "zero"], ["zeroed"]),
                  helper.make_node("Add", ["zeroed", "c"], ["embedding"])]
        initializer += [numpy_helper.from_array(np.array([0], dtype=np.float32), "zero"),
                        numpy_helper.from_array(np.array([c], dtype=np.float32), "c")]
    elif variant == "no-inputs":
        nodes = [helper.make_node("Identity", ["w0"], ["embedding"])]
        inputs = []
        initializer = [numpy_helper.from_array(np.ones((1, dim), dtype=np.float32), "w0")]
    elif variant == "recursive":
        nodes[-1].output[0] = "raw"
        nodes.append(helper.make_node("Again", ["raw"], ["embedding"], domain="tindrel"))
        functions = [helper.make_function(
            "tindrel", "Again", ["a"], ["b"],
            [helper.make_node("Again", ["a"], ["b"], domain="tindrel")],
            [helper.make_opsetid("", 13), helper.make_opsetid("tindrel", 1)])]
        opsets.append(helper.make_opsetid("tindrel", 1))
    elif variant == "reshape-fails":
        nodes[-1].output[0] = "raw"
        nodes.append(helper.make_node("Reshape", ["raw", "shape"], ["embedding"]))
        initializer.append(numpy_helper.from_array(np.array([7, -1], dtype=np.int64), "shape"))
    elif variant == "escape-op":
        nodes[0].op_type = "Mean\x1b[2J\ntindrel: forged"
    elif variant == "untyped-output":
        nodes[-1].output[0] = "raw"
        nodes.append(helper.make_node("Cast", ["raw"], ["embedding"], to=TensorProto.DOUBLE))
    elif variant == "rate-8000":
        pass  # the metadata below
    elif variant and not variant.startswith("emit-"):
        raise SystemExit(f"unknown variant {variant}")
    graph = helper.make_graph(
        nodes, "tindrel-test-speaker", inputs,
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, out_shape)],
        initializer=initializer)
    model = helper.make_model(graph, opset_imports=opsets, producer_name="tindrel-tests",
                              functions=functions)
    model.ir_version = 8
    if variant == "untyped-output":
        model.graph.output[0].ClearField("type")
    meta = {"framework": framework, "output_dim": str(dim),
            "sample_rate": "8000" if variant == "rate-8000" else "16000",
            "normalize_samples": "1", "language": "English",
            "feature_normalize_type": "global-mean"}
    for k, v in meta.items():
        p = model.metadata_props.add()
        p.key, p.value = k, v
    if not variant:
        onnx.checker.check_model(model)
    return model


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--dim", type=int, default=192)
    ap.add_argument("--framework", default="3d-speaker")
    ap.add_argument("--variant", default="")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    with open(args.out, "wb") as f:
        f.write(build(args.dim, args.framework, args.variant).SerializeToString())


if __name__ == "__main__":
    main()
