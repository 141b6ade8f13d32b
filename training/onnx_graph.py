# Run with Debian's /usr/bin/python3 (python3-torch, python3-onnx).
"""A trainable PyTorch copy of an ONNX graph.

OnnxGraph runs the nodes of an ONNX model one by one with torch operations, in the file's own
order, so the computation is the exported one exactly. Float initializers with more than one
element become nn.Parameters; scalars and integer tensors become buffers.

The dynamic-quantisation pattern that onnxruntime's quantiser writes,

    x --DynamicQuantizeLinear--> (xq, x_scale, x_zp)
    MatMulInteger(xq, Wq, x_zp, W_zp) --Cast(float)--> Mul(., Mul(x_scale, W_scale)) --> y

is folded into one float matrix product y = x @ W with W = (Wq - W_zp) * W_scale as a parameter
(named after the bias the product feeds, e.g. "encoder_embed.out.weight", when there is one).
With quant="int8" that product instead reproduces the quantised arithmetic (activations
quantised per call to uint8, weights to int8 per tensor), to check the interpreter against the
original file; quant="float" (the default) is the trainable float model.

to_onnx() writes the graph back with the current parameter values: either fp32 (each folded
pattern becomes a MatMul) or int8 (the original nodes, the weights quantised again by the rule
the quantiser used: symmetric, per tensor, scale = max|W| / 127).
"""

import copy
import re

import numpy as np
import onnx
import torch
import torch.nn.functional as F
from onnx import helper, numpy_helper

# ONNX TensorProto element types -> torch dtypes (the ones these models use).
# Operators that are one torch function of their inputs, in order.
_ELEMENTWISE = {
    "Add": torch.add, "Sub": torch.sub, "Mul": torch.mul, "Div": torch.div, "Pow": torch.pow,
    "Neg": torch.neg, "Abs": torch.abs, "Exp": torch.exp, "Log": torch.log, "Tanh": torch.tanh,
    "Sigmoid": torch.sigmoid, "Relu": torch.relu,
    "Equal": torch.eq, "LessOrEqual": torch.le, "GreaterOrEqual": torch.ge, "Where": torch.where,
}

_DTYPES = {
    1: torch.float32,
    2: torch.uint8,
    3: torch.int8,
    6: torch.int32,
    7: torch.int64,
    9: torch.bool,
    11: torch.float64,
}


def _attrs(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def _ints(t):
    return [int(v) for v in t.reshape(-1).tolist()]


def _round_half_even(x):
    return torch.round(x)  # torch.round rounds half to even, as ONNX asks


def dynamic_quantize(x):
    """DynamicQuantizeLinear: uint8 values (as float64), scale and zero point (float32)."""
    x_min = torch.clamp(x.min(), max=0.0)
    x_max = torch.clamp(x.max(), min=0.0)
    scale = (x_max - x_min) / 255.0
    scale = torch.where(scale == 0, torch.ones_like(scale), scale)
    zp = torch.clamp(_round_half_even(-x_min / scale), 0, 255)
    q = torch.clamp(_round_half_even(x / scale) + zp, 0, 255)
    return q.double(), scale, zp.double()


def quantize_weight(w):
    """Symmetric per-tensor int8, as the quantiser wrote the shipped weights."""
    scale = w.detach().abs().max() / 127.0
    scale = torch.where(scale == 0, torch.ones_like(scale), scale)
    q = torch.clamp(_round_half_even(w.detach() / scale), -127, 127)
    return q, scale.float()


def _slice(data, starts, ends, axes, steps):
    out = data
    for st, en, ax, sp in zip(starts, ends, axes, steps):
        dim = out.shape[ax]
        if sp > 0:
            st = min(max(st + dim if st < 0 else st, 0), dim)
            en = min(max(en + dim if en < 0 else en, 0), dim)
        else:
            st = min(max(st + dim if st < 0 else st, 0), dim - 1)
            en = min(max(en + dim if en < 0 else en, -1), dim - 1)
        idx = torch.arange(st, en, sp, device=out.device)
        out = out.index_select(ax, idx)
    return out


def _conv(x, w, b, a):
    nd = w.dim() - 2
    pads = a.get("pads", [0] * (2 * nd))
    strides = a.get("strides", [1] * nd)
    dil = a.get("dilations", [1] * nd)
    group = a.get("group", 1)
    if a.get("auto_pad", b"NOTSET") not in (b"NOTSET", "NOTSET"):
        raise NotImplementedError("Conv auto_pad")
    begin, end = pads[:nd], pads[nd:]
    if begin == end:
        padding = begin
    else:
        pad = []
        for i in reversed(range(nd)):
            pad += [begin[i], end[i]]
        x = F.pad(x, pad)
        padding = [0] * nd
    fn = F.conv1d if nd == 1 else F.conv2d
    return fn(x, w, b, stride=strides, padding=padding, dilation=dil, groups=group)


class _Folded:
    """One folded quantised matrix product."""

    def __init__(self, x, out, key, nodes, dql, wq_name, wscale_name, wzp_name):
        self.x, self.out, self.key = x, out, key
        self.nodes = nodes  # MatMulInteger, Cast, Mul, the scales' Mul
        self.dql = dql
        self.wq_name, self.wscale_name, self.wzp_name = wq_name, wscale_name, wzp_name


class OnnxGraph(torch.nn.Module):
    def __init__(self, model, quant="float"):
        super().__init__()
        if isinstance(model, (str, bytes)):
            model = onnx.load(model)
        self.model = model  # kept to write the graph back
        self.quant = quant
        g = model.graph
        inits = {i.name: numpy_helper.to_array(i) for i in g.initializer}
        producer = {o: n for n in g.node for o in n.output}
        consumers = {}
        for n in g.node:
            for i in n.input:
                consumers.setdefault(i, []).append(n)

        # Find the quantised matrix products.
        self.folded = {}  # MatMulInteger node name -> _Folded
        dropped = set()
        used_names = set()
        for n in g.node:
            if n.op_type != "MatMulInteger":
                continue
            a, b, a_zp, b_zp = n.input
            dql = producer.get(a)
            cast = consumers.get(n.output[0], [None])
            if (
                dql is None
                or dql.op_type != "DynamicQuantizeLinear"
                or b not in inits
                or len(cast) != 1
                or cast[0].op_type != "Cast"
            ):
                continue
            cast = cast[0]
            mul = consumers.get(cast.output[0], [])
            if len(mul) != 1 or mul[0].op_type != "Mul":
                continue
            mul = mul[0]
            scales = producer.get([i for i in mul.input if i != cast.output[0]][0])
            if scales is None or scales.op_type != "Mul" or dql.output[1] not in scales.input:
                continue
            w_scale = [i for i in scales.input if i != dql.output[1]][0]
            if w_scale not in inits:
                continue
            # A readable name: the bias the product feeds, if any.
            key = None
            for c in consumers.get(mul.output[0], []):
                if c.op_type == "Add":
                    bias = [i for i in c.input if i in inits and i.endswith(".bias")]
                    if bias:
                        key = bias[0][: -len(".bias")] + ".weight"
            if key is None or key in used_names or key in inits:
                key = b[: -len("_quantized")] if b.endswith("_quantized") else b + "_float"
            used_names.add(key)
            self.folded[n.name] = _Folded(
                dql.input[0], mul.output[0], key, [n, cast, mul, scales], dql, b, w_scale, b_zp
            )
            dropped.update(x.name for x in [n, cast, mul])

        # The nodes to run: the folded products replace their patterns; nodes left without a
        # consumer (the quantisers, the scales' products) are dropped.
        steps = []
        for n in g.node:
            if n.name in self.folded:
                steps.append(("folded", self.folded[n.name]))
            elif n.name not in dropped:
                steps.append(("node", n))
        needed = {o.name for o in g.output}
        kept = []
        for kind, s in reversed(steps):
            outs = [s.out] if kind == "folded" else list(s.output)
            ins = [s.x] if kind == "folded" else list(s.input)
            if any(o in needed for o in outs):
                kept.append((kind, s))
                needed.update(i for i in ins if i)
        self.steps = list(reversed(kept))

        # Parameters and buffers.
        self.params = torch.nn.ParameterDict()
        self._param_of = {}  # ONNX name (or folded key) -> ParameterDict key
        self._consts = {}  # ONNX name -> tensor that is not trained
        for name, arr in inits.items():
            if name not in needed:
                continue
            t = torch.from_numpy(np.array(arr))
            if t.dtype == torch.float32 and t.numel() > 1:
                self._add_param(name, t)
            else:
                self._consts[name] = t
        for f in self.folded.values():
            if f.out not in needed:
                continue
            wq = inits[f.wq_name].astype(np.float32)
            w = (wq - inits[f.wzp_name].astype(np.float32)) * inits[f.wscale_name]
            self._add_param(f.key, torch.from_numpy(w.astype(np.float32)))
            self._consts[f.wzp_name] = torch.from_numpy(np.array(inits[f.wzp_name]))
        for i, (k, t) in enumerate(sorted(self._consts.items())):
            self.register_buffer("const_%d" % i, t, persistent=False)

        self.input_names = [i.name for i in g.input if i.name not in inits]
        self.output_names = [o.name for o in g.output]
        self.metadata = {p.key: p.value for p in model.metadata_props}
        self.keep_values = False  # True: forward() leaves every value it computed in self.values

    def _add_param(self, name, t):
        key = re.sub(r"[^0-9A-Za-z_]", "_", name)
        while key in self.params:
            key += "_"
        self.params[key] = torch.nn.Parameter(t.clone())
        self._param_of[name] = key

    def param(self, name):
        """The parameter standing for ONNX initializer (or folded weight) `name`."""
        return self.params[self._param_of[name]]

    def named_onnx_parameters(self):
        for name, key in self._param_of.items():
            yield name, self.params[key]

    def ops(self):
        """The operator types this copy runs, with counts."""
        counts = {}
        for kind, s in self.steps:
            op = "MatMul (folded from MatMulInteger)" if kind == "folded" else s.op_type
            counts[op] = counts.get(op, 0) + 1
        return counts

    # ---- running ----

    def forward(self, *args, **kwargs):
        """Inputs by position (input_names order) or by name; returns a dict name -> tensor."""
        env = dict(zip(self.input_names, args))
        env.update(kwargs)
        missing = [n for n in self.input_names if n not in env]
        if missing:
            raise ValueError("missing inputs: %s" % missing)
        for name, key in self._param_of.items():
            env[name] = self.params[key]
        env.update(self._consts)
        for kind, s in self.steps:
            if kind == "folded":
                env[s.out] = self._folded_matmul(env[s.x], s)
            else:
                outs = self._run(s, [env[i] if i else None for i in s.input])
                for name, value in zip(s.output, outs):
                    if name:
                        env[name] = value
        if self.keep_values:
            self.values = env
        return {n: env[n] for n in self.output_names}

    def _folded_matmul(self, x, f):
        w = self.params[self._param_of[f.key]]
        if self.quant == "float":
            return torch.matmul(x, w)
        xq, x_scale, x_zp = dynamic_quantize(x.detach())
        wq, w_scale = quantize_weight(w)
        acc = torch.matmul(xq - x_zp, wq.double())  # exact integer sums, as int32 would hold
        return acc.float() * (x_scale * w_scale)

    def _run(self, n, x):
        op = n.op_type
        a = _attrs(n)
        if op in _ELEMENTWISE:
            return [_ELEMENTWISE[op](*x)]
        if op == "Max":
            out = x[0]
            for y in x[1:]:
                out = torch.maximum(out, y)
            return [out]
        if op == "Softmax":
            return [torch.softmax(x[0], dim=a.get("axis", -1))]
        if op == "Cast":
            return [x[0].to(_DTYPES[a["to"]])]
        if op == "Clip":
            out = x[0]
            if len(x) > 1 and x[1] is not None:
                out = torch.maximum(out, x[1])
            if len(x) > 2 and x[2] is not None:
                out = torch.minimum(out, x[2])
            return [out]
        if op == "MatMul":
            return [torch.matmul(x[0], x[1])]
        if op == "Gemm":
            A = x[0].t() if a.get("transA", 0) else x[0]
            B = x[1].t() if a.get("transB", 0) else x[1]
            out = a.get("alpha", 1.0) * torch.matmul(A, B)
            if len(x) > 2 and x[2] is not None:
                out = out + a.get("beta", 1.0) * x[2]
            return [out]
        if op == "Conv":
            return [_conv(x[0], x[1], x[2] if len(x) > 2 else None, a)]
        if op == "Transpose":
            perm = a.get("perm", list(reversed(range(x[0].dim()))))
            return [x[0].permute(*perm)]
        if op == "Reshape":
            shape = _ints(x[1])
            if not a.get("allowzero", 0):
                shape = [x[0].shape[i] if s == 0 else s for i, s in enumerate(shape)]
            return [x[0].reshape(shape)]
        if op == "Unsqueeze":
            axes = _ints(x[1])
            rank = x[0].dim() + len(axes)
            out = x[0]
            for ax in sorted(ax + rank if ax < 0 else ax for ax in axes):
                out = out.unsqueeze(ax)
            return [out]
        if op == "Squeeze":
            if len(x) < 2 or x[1] is None:
                return [x[0].squeeze()]
            out = x[0]
            axes = sorted((ax + out.dim() if ax < 0 else ax for ax in _ints(x[1])), reverse=True)
            for ax in axes:
                out = out.squeeze(ax)
            return [out]
        if op == "Concat":
            return [torch.cat(x, dim=a["axis"])]
        if op == "Slice":
            starts, ends = _ints(x[1]), _ints(x[2])
            axes = _ints(x[3]) if len(x) > 3 and x[3] is not None else list(range(len(starts)))
            axes = [ax + x[0].dim() if ax < 0 else ax for ax in axes]
            steps = _ints(x[4]) if len(x) > 4 and x[4] is not None else [1] * len(starts)
            return [_slice(x[0], starts, ends, axes, steps)]
        if op == "Expand":
            shape = torch.broadcast_shapes(tuple(x[0].shape), tuple(_ints(x[1])))
            return [x[0].expand(shape)]
        if op == "Gather":
            axis = a.get("axis", 0)
            idx = x[1].long()
            idx = torch.where(idx < 0, idx + x[0].shape[axis], idx)
            out = x[0].index_select(axis, idx.reshape(-1))
            shape = list(x[0].shape[:axis]) + list(idx.shape) + list(x[0].shape[axis + 1 :])
            return [out.reshape(shape)]
        if op == "GatherElements":
            axis = a.get("axis", 0)
            idx = x[1].long()
            idx = torch.where(idx < 0, idx + x[0].shape[axis], idx)
            return [torch.gather(x[0], axis, idx)]
        if op == "ReduceMean":
            return [x[0].mean(dim=a["axes"], keepdim=bool(a.get("keepdims", 1)))]
        if op == "ReduceSum":
            if len(x) < 2 or x[1] is None or x[1].numel() == 0:
                if a.get("noop_with_empty_axes", 0):
                    return [x[0]]
                axes = list(range(x[0].dim()))
            else:
                axes = _ints(x[1])
            return [x[0].sum(dim=axes, keepdim=bool(a.get("keepdims", 1)))]
        if op == "Constant":
            return [torch.from_numpy(np.array(numpy_helper.to_array(a["value"])))]
        if op == "DynamicQuantizeLinear":
            q, scale, zp = dynamic_quantize(x[0])
            return [q.to(torch.uint8), scale, zp.to(torch.uint8)]
        if op == "MatMulInteger":
            A = x[0].double() - (x[2].double() if len(x) > 2 and x[2] is not None else 0)
            B = x[1].double() - (x[3].double() if len(x) > 3 and x[3] is not None else 0)
            return [torch.matmul(A, B).to(torch.int32)]
        raise NotImplementedError("ONNX operator %s (node %s)" % (op, n.name))

    # ---- writing back ----

    def to_onnx(self, weights="fp32"):
        """The graph with the current parameters as an ONNX ModelProto: weights "fp32" or "int8"."""
        if weights not in ("fp32", "int8"):
            raise ValueError(weights)
        m = copy.deepcopy(self.model)
        g = m.graph
        values = {}  # initializer name -> new numpy value
        for name, key in self._param_of.items():
            values[name] = self.params[key].detach().cpu().numpy().astype(np.float32)
        folded_by_node = self.folded
        new_nodes = []
        if weights == "int8":
            for f in folded_by_node.values():
                wq, scale = quantize_weight(self.params[self._param_of[f.key]])
                values[f.wq_name] = wq.numpy().astype(np.int8)
                values[f.wscale_name] = np.array(scale.item(), dtype=np.float32)
                del values[f.key]
            new_nodes = list(g.node)
        else:
            drop = set()
            for f in folded_by_node.values():
                drop.update(n.name for n in f.nodes)
            for n in g.node:
                if n.name in folded_by_node:
                    f = folded_by_node[n.name]
                    new_nodes.append(
                        helper.make_node("MatMul", [f.x, f.key], [f.out], name=n.name.replace("_quant", ""))
                    )
                elif n.name not in drop:
                    new_nodes.append(n)
            # Drop what nothing reads any more (the activation quantisers).
            needed = {o.name for o in g.output}
            kept = []
            for n in reversed(new_nodes):
                if any(o in needed for o in n.output):
                    kept.append(n)
                    needed.update(i for i in n.input if i)
            new_nodes = list(reversed(kept))
        read = {i for n in new_nodes for i in n.input}
        old = {i.name: i for i in g.initializer}
        inits = []
        for name in list(old) + [k for k in values if k not in old]:
            if name not in read:
                continue
            if name in values:
                inits.append(numpy_helper.from_array(values[name], name))
            else:
                inits.append(old[name])
        del g.node[:]
        g.node.extend(new_nodes)
        del g.initializer[:]
        g.initializer.extend(inits)
        # Shapes inferred for the removed values would only mislead.
        if weights == "fp32":
            keep = {o for n in new_nodes for o in n.output}
            vi = [v for v in g.value_info if v.name in keep]
            del g.value_info[:]
            g.value_info.extend(vi)
        return m
