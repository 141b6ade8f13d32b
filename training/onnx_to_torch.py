#!/usr/bin/python3
# Run with Debian's /usr/bin/python3 (python3-torch, python3-onnx).
"""Turns the shipped keyword model (encoder, decoder, joiner) into trainable PyTorch copies.

    /usr/bin/python3 training/onnx_to_torch.py [--model-dir DIR] [--out FILE]

Prints each file's operators with counts and what the copy does with the quantised ones, then
saves the copies' parameters (float, the int8 weights dequantised) to FILE (default
build/training/kws_torch.pt). A copy is rebuilt with load_copies(): the graph comes from the
shipped ONNX file, the weights from the checkpoint.
"""

import argparse
import collections
import hashlib
import os
import sys
import time

import onnx
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kws_stream  # noqa: E402
from onnx_graph import OnnxGraph  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
DEFAULT_MODEL_DIR = os.path.join(ROOT, "models", kws_stream.MODEL_DIR_NAME)
FILES = {"encoder": kws_stream.ENCODER, "decoder": kws_stream.DECODER, "joiner": kws_stream.JOINER}

HANDLING = {
    "DynamicQuantizeLinear": "folded: the activation quantiser of a quantised product is dropped "
    "(float mode) or emulated (uint8, per call; int8 mode)",
    "MatMulInteger": "folded with its DynamicQuantizeLinear, Cast and scale Mul into one float "
    "MatMul; weight (Wq - zp) * scale is a Parameter",
    "Cast": "int32 -> float after MatMulInteger: folded; other casts run as torch .to()",
}


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def interpolate(shipped, trained, alpha):
    """State dict (1 - alpha) * shipped + alpha * trained; integer tensors stay the shipped ones."""
    return {k: (1 - alpha) * v + alpha * trained[k] if v.is_floating_point() else v
            for k, v in shipped.items()}


def load_copies(model_dir, checkpoint=None, quant="float"):
    """{"encoder": OnnxGraph, "decoder": ..., "joiner": ...}, weights from checkpoint if given."""
    copies = {k: OnnxGraph(os.path.join(model_dir, f), quant=quant) for k, f in FILES.items()}
    if checkpoint:
        state = torch.load(checkpoint)
        for k, g in copies.items():
            g.load_state_dict(state[k])
    return copies


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    ap.add_argument("--model-dir", default=DEFAULT_MODEL_DIR)
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "training", "kws_torch.pt"))
    args = ap.parse_args()
    torch.set_num_threads(1)
    t0 = time.process_time()

    state, sources = {}, {}
    for kind, name in FILES.items():
        path = os.path.join(args.model_dir, name)
        model = onnx.load(path)
        counts = collections.Counter(n.op_type for n in model.graph.node)
        print("%s (%s): %d nodes, %d initializers" % (kind, name, len(model.graph.node), len(model.graph.initializer)))
        quantised = "MatMulInteger" in counts
        for op, c in sorted(counts.items(), key=lambda x: (-x[1], x[0])):
            print("  %-22s %4d  %s" % (op, c, HANDLING.get(op, "") if quantised else ""))
        g = OnnxGraph(model)
        n_params = sum(p.numel() for p in g.parameters())
        print("  torch copy: %d steps, %d parameter tensors, %d parameters, %d quantised products folded"
              % (len(g.steps), len(g.params), n_params, len(g.folded)))
        state[kind] = g.state_dict()
        sources[kind] = {"file": name, "sha256": sha256(path)}

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    torch.save(dict(state, sources=sources), args.out)
    print("wrote %s (%.1f CPU s)" % (args.out, time.process_time() - t0))


if __name__ == "__main__":
    main()
