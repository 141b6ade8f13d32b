# Run with Debian's /usr/bin/python3 -m pytest training/ (python3-torch, python3-onnx, python3-pytest).
"""OnnxGraph's operators on one-node graphs whose answers numpy gives, and the quantised
product's folding (float and int8) and writing back."""

import os
import sys

import numpy as np
import pytest
import torch
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_graph import OnnxGraph  # noqa: E402

RNG = np.random.default_rng(0)
X = RNG.standard_normal((2, 3, 8)).astype(np.float32)
I64 = lambda *v: np.array(v, dtype=np.int64)  # noqa: E731


def one_node(op, x, consts=(), out_shape=None, **attrs):
    """A graph computing op(x, *consts); consts become initializers."""
    names = ["x"] + ["c%d" % i for i in range(len(consts))]
    inits = [numpy_helper.from_array(np.asarray(c), n) for n, c in zip(names[1:], consts)]
    node = helper.make_node(op, names, ["y"], **attrs)
    graph = helper.make_graph(
        [node], "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x.shape)],
        [helper.make_tensor_value_info("y", TensorProto.UNDEFINED, None)], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


CASES = [
    ("Slice, negative step", one_node("Slice", X, [I64(-1), I64(-100), I64(2), I64(-2)]), X[:, :, ::-2]),
    ("Slice, end past the size", one_node("Slice", X, [I64(1), I64(2**62), I64(1)]), X[:, 1:]),
    ("Reshape, 0 and -1", one_node("Reshape", X, [I64(0, -1)]), X.reshape(2, 24)),
    ("Unsqueeze, negative axis", one_node("Unsqueeze", X, [I64(-1, 0)]), X[None, ..., None]),
    ("Transpose", one_node("Transpose", X, perm=[2, 0, 1]), X.transpose(2, 0, 1)),
    ("ReduceSum, keepdims 0", one_node("ReduceSum", X, [I64(1)], keepdims=0), X.sum(1)),
    ("Expand, to more dimensions", one_node("Expand", X, [I64(4, 1, 1, 1)]), np.broadcast_to(X, (4, 2, 3, 8))),
    ("GatherElements", one_node("GatherElements", X, [np.zeros((2, 3, 2), np.int64) - 1], axis=2),
     np.repeat(X[:, :, -1:], 2, axis=2)),
    ("Conv 1-D, pads begin != end", one_node("Conv", X, [np.ones((3, 1, 2), np.float32)], group=3, pads=[1, 0]),
     np.concatenate([X[:, :, :1], X[:, :, 1:] + X[:, :, :-1]], axis=2)),
]


@pytest.mark.parametrize("name,model,want", CASES, ids=[c[0] for c in CASES])
def test_operator(name, model, want):
    got = OnnxGraph(model)(torch.from_numpy(X))["y"].detach().numpy()
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)


def quantised_product():
    """y = x @ W + b written as onnxruntime's dynamic quantiser writes it."""
    w = RNG.standard_normal((8, 5)).astype(np.float32)
    scale = np.float32(np.abs(w).max() / 127)
    wq = np.clip(np.round(w / scale), -127, 127).astype(np.int8)
    nodes = [
        helper.make_node("DynamicQuantizeLinear", ["x"], ["xq", "xs", "xz"], name="q"),
        helper.make_node("MatMulInteger", ["xq", "wq", "xz", "wz"], ["acc"], name="mm_quant"),
        helper.make_node("Cast", ["acc"], ["accf"], to=1, name="cast"),
        helper.make_node("Mul", ["xs", "ws"], ["s"], name="scales"),
        helper.make_node("Mul", ["accf", "s"], ["p"], name="mul"),
        helper.make_node("Add", ["lin.bias", "p"], ["y"], name="add"),
    ]
    inits = [numpy_helper.from_array(wq, "wq"), numpy_helper.from_array(np.array(scale), "ws"),
             numpy_helper.from_array(np.array(0, np.int8), "wz"),
             numpy_helper.from_array(np.arange(5, dtype=np.float32), "lin.bias")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), wq, scale


def test_quantised_product_folds_writes_back_and_emulates_int8():
    model, wq, scale = quantised_product()
    w = wq.astype(np.float32) * scale
    g = OnnxGraph(model)
    assert g.ops() == {"MatMul (folded from MatMulInteger)": 1, "Add": 1}
    np.testing.assert_allclose(g.param("lin.weight").detach().numpy(), w)
    want = X @ w + np.arange(5)
    np.testing.assert_allclose(g(torch.from_numpy(X))["y"].detach().numpy(), want, rtol=1e-5, atol=1e-5)
    # int8: the reference arithmetic with uint8 activations.
    lo, hi = min(X.min(), 0), max(X.max(), 0)
    xs = np.float32((hi - lo) / 255)
    xz = np.clip(np.round(-lo / xs), 0, 255)
    xq = np.clip(np.round(X / xs) + xz, 0, 255)
    want8 = ((xq - xz) @ wq.astype(np.float64)).astype(np.float32) * (xs * scale) + np.arange(5)
    g8 = OnnxGraph(model, quant="int8")
    np.testing.assert_allclose(g8(torch.from_numpy(X))["y"].detach().numpy(), want8, rtol=1e-6, atol=1e-5)
    # Written back: fp32 has a MatMul; int8 is the original graph with the same weights.
    fp32 = g.to_onnx("fp32")
    assert [n.op_type for n in fp32.graph.node] == ["MatMul", "Add"]
    back = OnnxGraph(fp32)(torch.from_numpy(X))["y"].detach().numpy()
    np.testing.assert_allclose(back, want, rtol=1e-5, atol=1e-5)
    int8 = g.to_onnx("int8")
    assert [n.op_type for n in int8.graph.node] == [n.op_type for n in model.graph.node]
    got = {i.name: numpy_helper.to_array(i) for i in int8.graph.initializer}
    np.testing.assert_array_equal(got["wq"], wq)
    assert got["ws"] == scale
