#!/usr/bin/python3
"""Builds the real-voice evaluation streams from recorded speech, after the public wake-word
benchmark's protocol (Picovoice/wake-word-benchmark, mixer.py), as far as the recordings here allow.

Needs Debian's python3-numpy (hence /usr/bin/python3) and sox.

The protocol, and what is done here:
- Every keyword clip is peak-normalised and placed, in a random order, between stretches of
  background of equal length. The benchmark makes one stream per keyword; here every clip of
  every keyword, and the clips that hold no keyword, share one stream, so one decode per setting
  serves all keywords and each keyword's alarms are counted on every other clip too.
- A background stretch is made of pieces, each speech with probability 0.2 and otherwise
  silence of the same length. The benchmark draws whole LibriSpeech utterances, with
  replacement, into stretches of minutes. Here the stretches are a few seconds (there are
  thousands of clips and about an hour of speech), so speech pieces are read in turn from one
  tape of all LibriSpeech utterances (shuffled, each peak-normalised) and go on where the last
  piece stopped: each utterance is heard about once, none twice before all were heard.
- Noise (the 10 dB and 5 dB conditions; the same noise in each): noise recordings, each peak-normalised, laid end to end over the
  whole stream; then every part (a clip or a background piece) is scaled so that its loudest
  512-sample frame lies SNR dB above the loudest 512-sample frame of the noise under it, the
  benchmark's rule. Silence stays silence over the noise. The benchmark uses DEMAND's recordings,
  which are not reachable here: the noise is made with sox (pink, brown and white noise, a
  fluctuating pink noise and a mains hum over brown noise).
- The whole stream is normalised to a peak of 0.9 of full scale and written as 16 kHz mono
  16-bit raw PCM. A keyword's window runs from the clip's start to 0.5 s after its end, as the
  benchmark's labels do.

Writes OUT/NAME/stream.raw and OUT/NAME/manifest.tsv (one entry, the form kelmor-eval-host and the
other runners read) for NAME = clean and snrN, and OUT/labels.tsv:
  index  path  text  group  start  end
group is the folder under the speech directory (wake-word-benchmark/alexa, ...); start and end
in seconds from the stream's start. And OUT/stream.txt: hours, stretch length, speech share.

Deterministic (the noise too: sox runs with its fixed seed); reruns reuse OUT when its stamp
matches.

usage: make_real_streams.py SPEECH_DIR OUT [--snr 10 [--snr 5 ...]] [--speech-probability 0.2]
                            [--seed 778]
"""
import argparse
import csv
import os
import subprocess
import sys

import numpy as np

VERSION = "kelmor-real-streams 2"
RATE = 16000
FRAME = 512
KEYWORD_TAIL_S = 0.5
NOISES = [
    ("pink", ["synth", "60", "pinknoise"]),
    ("brown", ["synth", "60", "brownnoise"]),
    ("white", ["synth", "60", "whitenoise"]),
    ("pink-fluctuating", ["synth", "60", "pinknoise", "tremolo", "0.3", "80"]),
    ("hum-brown", ["synth", "60", "brownnoise", "synth", "60", "sine", "mix", "50",
                   "synth", "60", "sine", "mix", "150"]),
]


def decode(path):
    """Any audio file as float32 samples at 16 kHz mono."""
    raw = subprocess.run(["sox", "-D", path, "-r", str(RATE), "-c", "1", "-b", "16", "-e",
                          "signed-integer", "-t", "raw", "-"], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return np.frombuffer(raw, dtype="<i2").astype(np.float32) / 32768.0


def synth_noise(args):
    # -R: sox's noise from a fixed seed, so that the streams are the same on every run.
    raw = subprocess.run(["sox", "-R", "-n", "-r", str(RATE), "-c", "1", "-b", "16", "-e",
                          "signed-integer", "-t", "raw", "-"] + args, check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return np.frombuffer(raw, dtype="<i2").astype(np.float32) / 32768.0


def peak_normalised(x):
    peak = float(np.max(np.abs(x))) if x.size else 0.0
    return x / peak if peak > 0 else x


def peak_frame_energy(x):
    n = x.size // FRAME
    if n == 0:
        return float(np.sum(x.astype(np.float64) ** 2))
    frames = x[:n * FRAME].astype(np.float64).reshape(n, FRAME)
    return float(np.max(np.sum(frames ** 2, axis=1)))


def read_manifest(speech_dir):
    with open(os.path.join(speech_dir, "MANIFEST.tsv"), newline="") as f:
        return list(csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE))


def group_of(path):
    parts = path.split("/")
    return parts[0] if parts[0] == "librispeech" else "/".join(parts[:2])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("speech_dir")
    ap.add_argument("out")
    ap.add_argument("--snr", type=float, action="append",
                    help="a noisy stream at this SNR in dB (repeatable; default 10)")
    ap.add_argument("--speech-probability", type=float, default=0.2)
    ap.add_argument("--seed", type=int, default=778)
    args = ap.parse_args()
    snrs = args.snr or [10.0]

    snr_list = ",".join(f"{snr:g}" for snr in snrs)
    stamp = f"{VERSION} snr={snr_list} p={args.speech_probability:g} seed={args.seed}\n"
    stamp_path = os.path.join(args.out, "stamp")
    if (os.path.exists(stamp_path) and open(stamp_path).read() == stamp and
            all(os.path.exists(os.path.join(args.out, n, "stream.raw"))
                for n in ["clean"] + [f"snr{snr:g}" for snr in snrs])):
        print(f"streams: reusing {args.out}")
        return
    os.makedirs(args.out, exist_ok=True)
    rng = np.random.RandomState(args.seed)

    rows = read_manifest(args.speech_dir)
    clips = [r for r in rows if group_of(r["path"]) != "librispeech"]
    background = [r for r in rows if group_of(r["path"]) == "librispeech"]
    print(f"streams: decoding {len(clips)} clips and {len(background)} background utterances",
          flush=True)
    clip_audio = [peak_normalised(decode(os.path.join(args.speech_dir, r["path"])))
                  for r in clips]
    order = rng.permutation(len(background))
    tape = np.concatenate([peak_normalised(decode(os.path.join(args.speech_dir,
                                                               background[i]["path"])))
                           for i in order])

    # Stretches of equal length, so that speech pieces use the tape about once.
    p = args.speech_probability
    gaps = len(clips) + 1
    stretch = int(round(tape.size / (p * gaps)))
    stretch -= stretch % 1600  # whole 100 ms buffers keep positions easy to read
    # Parts: (kind, samples or length); kind is clip index, "speech" or "silence".
    parts = []
    tape_at = 0

    def add_stretch():
        nonlocal tape_at
        if rng.uniform() < p:
            piece = np.take(tape, np.arange(tape_at, tape_at + stretch), mode="wrap")
            tape_at = (tape_at + stretch) % tape.size
            parts.append(("speech", piece))
        else:
            parts.append(("silence", stretch))

    add_stretch()
    for index in rng.permutation(len(clips)):
        parts.append((int(index), clip_audio[index]))
        add_stretch()

    total = sum(x if isinstance(x, int) else x.size for _, x in parts)
    speech_s = sum(x.size for k, x in parts if k == "speech") / RATE
    print(f"streams: {total / RATE / 3600:.2f} h, stretches of {stretch / RATE:.1f} s, "
          f"{speech_s / 60:.0f} min of background speech", flush=True)

    labels = []
    at = 0
    for kind, x in parts:
        n = x if isinstance(x, int) else x.size
        if not isinstance(kind, str):
            r = clips[kind]
            labels.append((kind, r["path"], r["text"], group_of(r["path"]), at / RATE,
                           (at + n) / RATE + KEYWORD_TAIL_S))
        at += n
    with open(os.path.join(args.out, "labels.tsv"), "w") as f:
        f.write("index\tpath\ttext\tgroup\tstart\tend\n")
        for index, path, text, group, start, end in labels:
            f.write(f"{index}\t{path}\t{text}\t{group}\t{start:.3f}\t{end:.3f}\n")
    with open(os.path.join(args.out, "stream.txt"), "w") as f:
        f.write(f"hours\t{total / RATE / 3600:.4f}\nstretch_s\t{stretch / RATE:.1f}\n"
                f"background_speech_min\t{speech_s / 60:.1f}\nclips\t{len(clips)}\n"
                f"speech_probability\t{p:g}\nsnr_db\t{snr_list}\n"
                f"noises\t{','.join(n for n, _ in NOISES)}\n")

    def write(name, samples):
        folder = os.path.join(args.out, name)
        os.makedirs(folder, exist_ok=True)
        peak = float(np.max(np.abs(samples)))
        scale = 0.9 * 32767 / peak if peak > 0 else 0.0
        with open(os.path.join(folder, "stream.raw"), "wb") as f:
            step = RATE * 600
            for s in range(0, samples.size, step):
                f.write(np.round(samples[s:s + step] * scale).astype("<i2").tobytes())
        with open(os.path.join(folder, "manifest.tsv"), "w") as f:
            f.write("id\tfile\n" + "stream\tstream.raw\n")

    # Clean: the parts as they are.
    clean = np.zeros(total, dtype=np.float32)
    at = 0
    for _, x in parts:
        if isinstance(x, int):
            at += x
        else:
            clean[at:at + x.size] = x
            at += x.size
    write("clean", clean)
    del clean

    # Noisy: noise pieces end to end, every part scaled against the noise under it. Every SNR
    # has the same noise, so the streams differ only in the level of the speech.
    recordings = [peak_normalised(synth_noise(a)) for _, a in NOISES]
    noise = np.empty(total, dtype=np.float32)
    at = 0
    while at < total:
        piece = recordings[rng.randint(len(recordings))]
        n = min(piece.size, total - at)
        noise[at:at + n] = piece[:n]
        at += n
    for snr in snrs:
        noisy = noise.copy()
        at = 0
        for _, x in parts:
            if isinstance(x, int):
                at += x
                continue
            energy = peak_frame_energy(x)
            if energy > 0:
                under = noisy[at:at + x.size]
                scale = np.sqrt(peak_frame_energy(noise[at:at + x.size]) * 10 ** (snr / 10) /
                                energy)
                under += x * np.float32(scale)
            at += x.size
        write(f"snr{snr:g}", noisy)
        del noisy
    with open(stamp_path, "w") as f:
        f.write(stamp)
    print(f"streams: written to {args.out}")


if __name__ == "__main__":
    sys.exit(main())
