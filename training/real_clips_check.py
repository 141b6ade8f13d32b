#!/usr/bin/python3
# Run with Debian's /usr/bin/python3 (python3-torch, python3-torchaudio, python3-onnx); needs sox.
"""How far checkpoints stay from the shipped model on real recorded voices, clean and in noise.

    /usr/bin/python3 training/real_clips_check.py CHECKPOINT [CHECKPOINT ...]
        [--alpha 1] [--snr 10 --snr 5] [--clips WAV ...] [--model-dir DIR]

The training's own validation is held-out audio of the training's kind (mostly synthesized
voices). This is a minute's check on recorded human voices instead: the model folder's own
test clips with speech in them (not evaluation data), clean and mixed with sox's pink and brown
noise at each SNR over the speech's active samples. For each checkpoint, and each --alpha (the
weights (1 - alpha) * shipped + alpha * checkpoint), it prints the training's two measures of
the student against the frozen teacher on the clean clip: `enc` (squared error of encoder_out
over the teacher's energy) and `kl` (the joiner's distributions along the teacher's greedy
path). Row "shipped" is the shipped weights, the student before any training: a checkpoint
worth a real-voice evaluation has lower noisy figures than that row and small clean ones.
"""

import argparse
import glob
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch
import torchaudio

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train  # noqa: E402
from onnx_to_torch import interpolate  # noqa: E402

NOISES = ("pinknoise", "brownnoise")


def sox_noise(kind, seconds):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, kind + ".wav")
        subprocess.run(["sox", "-R", "-n", "-r", "16000", "-b", "16", "-c", "1", path, "synth",
                        str(seconds), kind], check=True)
        return torchaudio.load(path)[0][0].numpy()


def mix(speech, noise, snr_db):
    active = speech[np.abs(speech) > 0.02 * np.abs(speech).max()]
    gain = np.sqrt((active ** 2).mean() / (noise[: len(speech)] ** 2).mean() / 10 ** (snr_db / 10))
    return (speech + gain * noise[: len(speech)]).astype(np.float32)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("checkpoints", nargs="+")
    ap.add_argument("--alpha", action="append", type=float, default=None)
    ap.add_argument("--snr", action="append", type=float, default=None)
    ap.add_argument("--clips", nargs="*", default=None)
    ap.add_argument("--model-dir", default=train.DEFAULT_MODEL_DIR)
    args = ap.parse_args()
    torch.set_num_threads(1)
    alphas = args.alpha or [1.0]
    snrs = args.snr or [10.0, 5.0]
    paths = args.clips or [p for p in sorted(glob.glob(os.path.join(args.model_dir, "test_wavs", "*.wav")))
                           if "noise" not in p and "silence" not in p]
    clips = [torchaudio.load(p)[0][0].numpy() for p in paths]
    seconds = max(len(c) for c in clips) / 16000 + 1
    noises = [sox_noise(kind, seconds) for kind in NOISES]

    m = train.Models(args.model_dir)
    shipped = {k: v.clone() for k, v in m.student_graph.state_dict().items()}
    with torch.no_grad():
        targets = [train.teacher_targets(m, train.chunks_of(c), 1.0) for c in clips]

        def measure():
            cells = []
            for snr in [None] + snrs:
                enc, kl = [], []
                for clip, target in zip(clips, targets):
                    for noise in (noises[:1] if snr is None else noises):
                        audio = clip if snr is None else mix(clip, noise, snr)
                        states, outs = m.zero_states(), []
                        for x in train.chunks_of(audio):
                            out, states = m.student.step(x, states)
                            outs.append(out[0])
                        e, k = train.segment_loss(m, outs, *target, 1.0)
                        enc.append(float(e))
                        kl.append(float(k))
                cells.append("%.3f / %.3f" % (np.mean(enc), np.mean(kl)))
            return " | ".join(cells)

        print("%d clips: %s" % (len(clips), ", ".join(os.path.basename(p) for p in paths)))
        print("| weights | clean enc / kl | " + " | ".join("%g dB enc / kl" % s for s in snrs) + " |")
        print("|---|---:|" + "---:|" * len(snrs))
        print("| shipped | %s |" % measure(), flush=True)
        for path in args.checkpoints:
            trained = torch.load(path, map_location="cpu")["encoder"]
            for a in alphas:
                m.student_graph.load_state_dict(interpolate(shipped, trained, a))
                label = os.path.basename(path) + ("" if a == 1 else " alpha %g" % a)
                print("| %s | %s |" % (label, measure()), flush=True)


if __name__ == "__main__":
    main()
