#!/usr/bin/python3
# Run with Debian's /usr/bin/python3 (numpy).
"""Do model folders hear the same keywords in the engine? (spot_wav, built from CMakeLists.txt here)

    /usr/bin/python3 training/compare_detections.py --spot-wav BIN --clips DIR REF_DIR OTHER_DIR...

Clips: the model folder's own test_wavs, and each of them mixed with its pink_noise_10s.wav at
20, 10, 5, 0 and -5 dB SNR (written to --clips), so that some keywords sit near the engine's
threshold. Every clip goes through every folder under two settings: the library's (score 1.5,
threshold -2.0) and sherpa-onnx's usual ones (score 1.0, threshold 0.25). A detection matches
when the same keyword comes within 0.35 s (about one 320 ms chunk).
"""

import argparse
import glob
import os
import subprocess
import sys
import time
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kws_stream as ks  # noqa: E402
from onnx_to_torch import DEFAULT_MODEL_DIR  # noqa: E402

SNRS = [20, 10, 5, 0, -5]
SETTINGS = {"library": ["--score", "1.5", "--threshold", "-2.0"], "sherpa": ["--score", "1.0", "--threshold", "0.25"]}
SPEECH = ["hello_world", "hey_computer", "hey_jarvis", "negative_speech", "sentence_with_hey_jarvis"]


def write_wav(path, samples):
    data = np.clip(np.round(samples * 32768.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(data.tobytes())


def make_clips(model_dir, out):
    os.makedirs(out, exist_ok=True)
    wavs = sorted(glob.glob(os.path.join(model_dir, "test_wavs", "*.wav")))
    noise = ks.read_wav(os.path.join(model_dir, "test_wavs", "pink_noise_10s.wav"))
    clips = list(wavs)
    for name in SPEECH:
        speech = ks.read_wav(os.path.join(model_dir, "test_wavs", name + ".wav"))
        n = noise[: len(speech)]
        p_s, p_n = np.mean(speech ** 2), np.mean(n ** 2)
        for snr in SNRS:
            gain = np.sqrt(p_s / (p_n * 10 ** (snr / 10.0)))
            mix = speech + gain * n
            peak = np.abs(mix).max()
            if peak > 0.99:
                mix *= 0.99 / peak
            path = os.path.join(out, "%s_pink_%+ddB.wav" % (name, snr))
            write_wav(path, mix)
            clips.append(path)
    return clips


def spot(binary, model, clips, setting):
    r = subprocess.run([binary] + SETTINGS[setting] + [model] + clips, capture_output=True, text=True, check=True)
    heard = {c: [] for c in clips}
    for line in r.stdout.splitlines():
        path, keyword, at = line.rsplit(" ", 2)
        if keyword != "-":
            heard[path].append((keyword, float(at)))
    return heard


def same(a, b):
    if len(a) != len(b):
        return False
    return all(ka == kb and abs(ta - tb) <= 0.35 for (ka, ta), (kb, tb) in zip(a, b))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    ap.add_argument("folders", nargs="+", help="the reference model folder first")
    ap.add_argument("--spot-wav", required=True)
    ap.add_argument("--clips", required=True, help="where the noisy mixtures are written")
    ap.add_argument("--model-dir", default=DEFAULT_MODEL_DIR, help="whose test_wavs to use")
    args = ap.parse_args()
    clips = make_clips(args.model_dir, args.clips)
    ok = True
    for setting in SETTINGS:
        results = {}
        for folder in args.folders:
            t0 = time.time()
            results[folder] = spot(args.spot_wav, folder, clips, setting)
            print("%s settings, %s: %d clips in %.1f s" % (setting, folder, len(clips), time.time() - t0))
        ref = results[args.folders[0]]
        print("  %-40s %s" % ("clip", "  ".join(os.path.basename(f.rstrip("/")) for f in args.folders)))
        for c in clips:
            row = ["%s@%.1f" % h for h in ref[c]] or ["-"]
            cells = [" ".join(row)]
            for folder in args.folders[1:]:
                if same(results[folder][c], ref[c]):
                    cells.append("same")
                else:
                    ok = False
                    cells.append(" ".join("%s@%.1f" % h for h in results[folder][c]) or "-")
            print("  %-40s %s" % (os.path.basename(c), "  |  ".join(cells)))
        for folder in args.folders[1:]:
            n = sum(same(results[folder][c], ref[c]) for c in clips)
            print("  %s: %d/%d clips the same as %s" % (folder, n, len(clips), args.folders[0]))
    print("all the same" if ok else "some differ")


if __name__ == "__main__":
    main()
