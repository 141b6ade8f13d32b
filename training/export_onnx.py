#!/usr/bin/python3
# Run with Debian's /usr/bin/python3 (python3-torch, python3-onnx).
"""Writes the torch copies back to ONNX, as a model folder the engine and kelmor-pack take.

    /usr/bin/python3 training/export_onnx.py --weights fp32|int8 --out DIR \
        [--checkpoint FILE] [--alpha A] [--model-dir DIR] [--same-names]

The graphs are the shipped files' own, so input and output names, shapes, the streaming caches
and the metadata (model_type, T, decode_chunk_len, left_context_len, ...) are unchanged; only
the weights are the copy's. fp32: every quantised product becomes a float MatMul. int8: the
shipped nodes, the weights quantised again per tensor (symmetric, max|W| / 127), as shipped.
The decoder has no quantised product and is written as fp32 either way. tokens.txt, bpe.model
and keywords.txt are copied beside them.
"""

import argparse
import os
import shutil
import sys
import time

import onnx
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from onnx_to_torch import DEFAULT_MODEL_DIR, FILES, interpolate, load_copies  # noqa: E402


def out_name(name, weights):
    """encoder-...-left-64.int8.patched.onnx -> encoder-...-left-64.<weights>.onnx"""
    stem = name.split(".")[0]
    return "%s.%s.onnx" % (stem, weights)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    ap.add_argument("--weights", choices=["fp32", "int8"], required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--checkpoint", default=None, help="weights to write (default: the shipped ones)")
    ap.add_argument("--model-dir", default=DEFAULT_MODEL_DIR)
    ap.add_argument("--alpha", type=float, default=1.0,
                    help="write (1 - alpha) * shipped + alpha * checkpoint weights (default 1)")
    ap.add_argument("--same-names", action="store_true",
                    help="name the files as in --model-dir, so the folder can stand in for it")
    args = ap.parse_args()
    if args.same_names and args.weights != "int8":
        ap.error("--same-names keeps the shipped names, which say int8: use it with --weights int8")
    torch.set_num_threads(1)
    t0 = time.process_time()
    os.makedirs(args.out, exist_ok=True)
    copies = load_copies(args.model_dir, args.checkpoint)
    if args.alpha != 1.0:
        # Weight-space interpolation towards the shipped model: a fine-tuned student pulled back
        # part of the way keeps more of what the original does on audio unlike the training's.
        for kind, shipped in load_copies(args.model_dir).items():
            copies[kind].load_state_dict(
                interpolate(shipped.state_dict(), copies[kind].state_dict(), args.alpha))
    for kind, g in copies.items():
        weights = args.weights if g.folded else "fp32"
        model = g.to_onnx(weights)
        onnx.checker.check_model(model)
        name = FILES[kind] if args.same_names else out_name(FILES[kind], weights)
        path = os.path.join(args.out, name)
        onnx.save(model, path)
        print("%s: %s (%d bytes)" % (kind, path, os.path.getsize(path)))
    for extra in ("tokens.txt", "bpe.model", "keywords.txt"):
        src = os.path.join(args.model_dir, extra)
        if os.path.exists(src):
            shutil.copyfile(src, os.path.join(args.out, extra))
    print("done (%.1f CPU s)" % (time.process_time() - t0))


if __name__ == "__main__":
    main()
