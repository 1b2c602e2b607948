#!/usr/bin/python3
"""Builds a small deterministic speaker-embedding model for tests.

It stands in for the real ERes2Net network: input fbank frames [N, T, 80],
output [N, dim]. The graph takes each feature's mean and standard deviation
over time and maps the 160 statistics to `dim` outputs with a fixed matrix.
It exercises the real sherpa-onnx library end to end, but is no good at
telling speakers apart. The metadata carries what the library requires.
"""
import argparse
import math

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def build(dim: int, framework: str) -> onnx.ModelProto:
    feat = 80
    w = np.array([[math.sin(0.37 * i + 1.13 * j) * 0.1 for j in range(dim)]
                  for i in range(2 * feat)], dtype=np.float32)
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["mean"], axes=[1], keepdims=0),
        helper.make_node("ReduceMean", ["x"], ["mean_k"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["x", "mean_k"], ["centred"]),
        helper.make_node("Mul", ["centred", "centred"], ["sq"]),
        helper.make_node("ReduceMean", ["sq"], ["var"], axes=[1], keepdims=0),
        helper.make_node("Add", ["var", "eps"], ["var_eps"]),
        helper.make_node("Sqrt", ["var_eps"], ["std"]),
        helper.make_node("Concat", ["mean", "std"], ["stats"], axis=1),
        helper.make_node("MatMul", ["stats", "w"], ["embedding"]),
    ]
    graph = helper.make_graph(
        nodes, "tindrel-test-speaker",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", feat])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", dim])],
        initializer=[numpy_helper.from_array(w, "w"),
                     numpy_helper.from_array(np.array([1e-5], dtype=np.float32), "eps")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="tindrel-tests")
    model.ir_version = 8
    meta = {"framework": framework, "output_dim": str(dim), "sample_rate": "16000",
            "normalize_samples": "1", "language": "English",
            "feature_normalize_type": "global-mean"}
    for k, v in meta.items():
        p = model.metadata_props.add()
        p.key, p.value = k, v
    onnx.checker.check_model(model)
    return model


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--dim", type=int, default=192)
    ap.add_argument("--framework", default="3d-speaker")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    with open(args.out, "wb") as f:
        f.write(build(args.dim, args.framework).SerializeToString())


if __name__ == "__main__":
    main()
