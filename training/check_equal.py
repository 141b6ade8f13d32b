#!/usr/bin/python3
# Run with Debian's /usr/bin/python3 (python3-torch, python3-torchaudio, python3-onnx, numpy).
"""Measures how closely the torch copies follow the shipped model as onnxruntime runs it.

    /usr/bin/python3 training/check_equal.py [--model-dir DIR] [--exported-fp32 DIR]
        [--exported-int8 DIR] [--checkpoint FILE] [--json FILE] [WAV ...]

Each clip (default: the model folder's test_wavs/) becomes fbank features once; the same feature
array goes to every runner, chunk by chunk (45 frames every 32), each runner carrying its own
streaming caches from a zero start, as the engine does. Runners:

  ort        the shipped int8 encoder/joiner and fp32 decoder through onnxruntime's C library
  float      the torch copy (float weights, float activations): the trainable model
  int8emu    the torch copy computing as the quantised file does (uint8 activations per call)
  int8emu-tf the same, but each chunk is given ort's caches (the per-call error, nothing carried)
  ort-fp32   onnxruntime on the copy written back as fp32 (export_onnx.py --weights fp32)
  ort-int8   onnxruntime on the copy written back as int8 (export_onnx.py --weights int8)

Per chunk: max |a - b|, that over max |b| ("rel"), and ||a - b|| / ||b|| ("l2"). The decoder and
joiner are compared on every frame of a greedy search driven by ort (same inputs to both), and
the whole torch pipeline's greedy search against ort's: argmax and top-5 agreement per frame.
"""

import argparse
import glob
import json
import os
import sys
import time

import numpy as np
import onnx
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kws_stream as ks  # noqa: E402
import ort_c  # noqa: E402
from onnx_graph import OnnxGraph  # noqa: E402
from onnx_to_torch import DEFAULT_MODEL_DIR, FILES  # noqa: E402

CONTEXT = [-1, 0]  # the decoder's first input: no token, then blank (id 0)


def stats(a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    d = np.abs(a - b)
    ref = max(np.abs(b).max(), 1e-12)
    return {"max_abs": float(d.max()), "rel": float(d.max() / ref),
            "l2": float(np.linalg.norm(a - b) / max(np.linalg.norm(b), 1e-12))}


def find(folder, prefix):
    hits = sorted(glob.glob(os.path.join(folder, prefix + "*.onnx")))
    if len(hits) != 1:
        raise SystemExit("want one %s*.onnx in %s, found %d" % (prefix, folder, len(hits)))
    return hits[0]


class OrtPipeline:
    def __init__(self, enc, dec, join):
        self.enc_model = onnx.load(enc)
        self.enc = ks.OrtEncoder(ort_c.Session(enc), self.enc_model)
        self.dec = ort_c.Session(dec)
        self.join = ort_c.Session(join)

    def decoder(self, ctx):
        y = np.array([ctx], dtype=np.int64)
        return self.dec.run({"y": y}, {"decoder_out": ((1, 320), np.float32)})["decoder_out"]

    def joiner(self, e, d):
        return self.join.run({"encoder_out": e, "decoder_out": d}, {"logit": ((1, 500), np.float32)})["logit"]


class TorchPipeline:
    def __init__(self, enc, dec, join):
        self.enc = ks.TorchEncoder(enc)
        self.dec_g, self.join_g = dec, join

    def decoder(self, ctx):
        return self.dec_g(torch.tensor([ctx], dtype=torch.int64))["decoder_out"].numpy()

    def joiner(self, e, d):
        return self.join_g(torch.from_numpy(e), torch.from_numpy(d))["logit"].numpy()


def greedy(pipe, frames):
    """Greedy search, one symbol a frame at most: (tokens, per-frame logits, per-frame decoder_out, contexts)."""
    ctx = list(CONTEXT)
    d = pipe.decoder(ctx)
    tokens, logits, decs, ctxs = [], [], [], []
    for t in range(frames.shape[0]):
        lg = pipe.joiner(frames[t : t + 1], d)
        logits.append(lg[0])
        decs.append(d[0])
        ctxs.append(list(ctx))
        k = int(lg[0].argmax())
        if k != 0:
            tokens.append(k)
            ctx = ctx[1:] + [k]
            d = pipe.decoder(ctx)
    return tokens, np.array(logits), np.array(decs), ctxs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    ap.add_argument("wavs", nargs="*")
    ap.add_argument("--model-dir", default=DEFAULT_MODEL_DIR)
    ap.add_argument("--checkpoint", default=None, help="torch weights (default: the shipped ones)")
    ap.add_argument("--exported-fp32", default=None, help="folder written by export_onnx.py --weights fp32")
    ap.add_argument("--exported-int8", default=None, help="folder written by export_onnx.py --weights int8")
    ap.add_argument("--json", default=None, help="write every per-chunk number here")
    args = ap.parse_args()
    torch.set_num_threads(1)
    t_start = time.process_time()
    cpu = {}

    wavs = args.wavs or sorted(glob.glob(os.path.join(args.model_dir, "test_wavs", "*.wav")))
    paths = {k: os.path.join(args.model_dir, f) for k, f in FILES.items()}
    ort = OrtPipeline(paths["encoder"], paths["decoder"], paths["joiner"])
    graphs = {q: {k: OnnxGraph(p, quant=q) for k, p in paths.items()} for q in ("float", "int8")}
    if args.checkpoint:
        state = torch.load(args.checkpoint)
        for q in graphs:
            for k, g in graphs[q].items():
                g.load_state_dict(state[k])
    tf = TorchPipeline(graphs["float"]["encoder"], graphs["float"]["decoder"], graphs["float"]["joiner"])
    encoders = {"float": tf.enc, "int8emu": ks.TorchEncoder(graphs["int8"]["encoder"])}
    if args.exported_fp32:
        encoders["ort-fp32"] = ks.OrtEncoder(ort_c.Session(find(args.exported_fp32, "encoder")), ort.enc_model)
    if args.exported_int8:
        encoders["ort-int8"] = ks.OrtEncoder(ort_c.Session(find(args.exported_int8, "encoder")), ort.enc_model)
    ort_fp32 = None
    if args.exported_fp32:
        ort_fp32 = OrtPipeline(find(args.exported_fp32, "encoder"), find(args.exported_fp32, "decoder"),
                               find(args.exported_fp32, "joiner"))

    pairs = [("float", "ort"), ("int8emu", "ort"), ("int8emu-tf", "ort")]
    if "ort-fp32" in encoders:
        pairs.insert(0, ("float", "ort-fp32"))
    if "ort-int8" in encoders:
        pairs.append(("ort-int8", "ort"))
    report = {"clips": {}, "pairs": ["%s vs %s" % p for p in pairs]}
    all_chunks = {"%s vs %s" % p: [] for p in pairs}
    dec_stats, join_stats, join_fp32_stats = [], [], []
    argmax_same = top5_same = frames_total = 0
    full_argmax_same = full_frames = 0
    tokens_same = 0

    with torch.no_grad():
        for wav in wavs:
            name = os.path.basename(wav)
            t0 = time.process_time()
            feats = ks.fbank(ks.read_wav(wav))
            cpu["fbank"] = cpu.get("fbank", 0) + time.process_time() - t0
            chunks = ks.chunks(feats)
            states = {k: ks.init_states(ort.enc.specs) for k in ["ort"] + list(encoders)}
            outs = {k: [] for k in ["ort", "int8emu-tf"] + list(encoders)}
            for c in chunks:
                t0 = time.process_time()
                o_out, o_new = ort.enc.step(c, states["ort"])
                cpu["ort encoder"] = cpu.get("ort encoder", 0) + time.process_time() - t0
                outs["ort"].append(o_out)
                for k, enc in encoders.items():
                    t0 = time.process_time()
                    out, states[k] = enc.step(c, states[k])
                    cpu[k + " encoder"] = cpu.get(k + " encoder", 0) + time.process_time() - t0
                    outs[k].append(np.asarray(out))
                out, _ = encoders["int8emu"].step(c, states["ort"])
                outs["int8emu-tf"].append(np.asarray(out))
                states["ort"] = o_new
            clip = {"chunks": len(chunks), "frames": int(feats.shape[0])}
            for a, b in pairs:
                per = [stats(x, y) for x, y in zip(outs[a], outs[b])]
                clip["%s vs %s" % (a, b)] = per
                all_chunks["%s vs %s" % (a, b)] += per

            # Decoder and joiner on the frames ort's own greedy search visits.
            o_frames = np.concatenate([x[0] for x in outs["ort"]])
            o_tokens, o_logits, o_decs, ctxs = greedy(ort, o_frames)
            for t in range(o_frames.shape[0]):
                d_t = tf.decoder(ctxs[t])
                dec_stats.append(stats(d_t[0], o_decs[t]))
                lg_t = tf.joiner(o_frames[t : t + 1], o_decs[t : t + 1])[0]
                join_stats.append(stats(lg_t, o_logits[t]))
                argmax_same += int(lg_t.argmax() == o_logits[t].argmax())
                top5_same += int(set(np.argsort(-lg_t)[:5]) == set(np.argsort(-o_logits[t])[:5]))
                frames_total += 1
                if ort_fp32 is not None:
                    lg_f = ort_fp32.joiner(o_frames[t : t + 1], o_decs[t : t + 1])[0]
                    join_fp32_stats.append(stats(lg_t, lg_f))
            # The whole torch pipeline on its own.
            f_frames = np.concatenate([x[0] for x in outs["float"]])
            f_tokens, f_logits, _, _ = greedy(tf, f_frames)
            full_argmax_same += int((f_logits.argmax(1) == o_logits.argmax(1)).sum())
            full_frames += o_frames.shape[0]
            tokens_same += int(f_tokens == o_tokens)
            clip["greedy tokens ort"] = o_tokens
            clip["greedy tokens float"] = f_tokens
            report["clips"][name] = clip

            line = "%-30s %3d chunks" % (name, len(chunks))
            for a, b in pairs:
                per = clip["%s vs %s" % (a, b)]
                line += " | %s vs %s max %.2g rel %.2g" % (a, b, max(p["max_abs"] for p in per), max(p["rel"] for p in per))
            print(line)
            print("%30s greedy tokens ort %s, torch float %s" % ("", o_tokens, "same" if f_tokens == o_tokens else f_tokens))

    def summary(per):
        return {"chunks": len(per), "max_abs_max": max(p["max_abs"] for p in per),
                "max_abs_median": float(np.median([p["max_abs"] for p in per])),
                "rel_max": max(p["rel"] for p in per), "rel_median": float(np.median([p["rel"] for p in per])),
                "l2_max": max(p["l2"] for p in per), "l2_median": float(np.median([p["l2"] for p in per]))}

    report["summary"] = {k: summary(v) for k, v in all_chunks.items()}
    report["summary"]["decoder float vs ort (per frame)"] = summary(dec_stats)
    report["summary"]["joiner float vs ort int8 (per frame)"] = summary(join_stats)
    if join_fp32_stats:
        report["summary"]["joiner float vs ort-fp32 (per frame)"] = summary(join_fp32_stats)
    report["summary"]["joiner argmax same"] = "%d/%d" % (argmax_same, frames_total)
    report["summary"]["joiner top-5 set same"] = "%d/%d" % (top5_same, frames_total)
    report["summary"]["whole torch pipeline argmax same as ort"] = "%d/%d" % (full_argmax_same, full_frames)
    report["summary"]["greedy token sequences same"] = "%d/%d" % (tokens_same, len(wavs))
    report["cpu_seconds"] = dict(cpu, total=time.process_time() - t_start)
    print()
    for k, v in report["summary"].items():
        if isinstance(v, dict):
            print("%-42s max_abs max %.3g median %.3g | rel max %.3g median %.3g | l2 max %.3g median %.3g (%d)"
                  % (k, v["max_abs_max"], v["max_abs_median"], v["rel_max"], v["rel_median"],
                     v["l2_max"], v["l2_median"], v["chunks"]))
        else:
            print("%-42s %s" % (k, v))
    print("CPU seconds: " + ", ".join("%s %.1f" % kv for kv in report["cpu_seconds"].items()))
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
