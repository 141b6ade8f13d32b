#!/usr/bin/python3
"""Builds the real-voice evaluation's sudden-sound stream: every recorded keyword clip of the
speech folder, each spoken a moment after a sudden loud sound (or after none), in a quiet room.

Needs Debian's python3-numpy (hence /usr/bin/python3) and sox.

Each clip gets one cell of (sound, gap), the cells dealt out in turn over the clips in a random
order, so every cell holds about as many clips of each keyword. A clip's part of the stream:
  - the room, 1.5 to 2.5 s (a random length, so the sound falls anywhere in the listening loop's
    cycle of renewals);
  - the sound (none: nothing);
  - the gap: the room for GAP seconds, from the end of the sound to the clip's onset;
  - the clip, from 150 ms before its onset (its first 10 ms window within 20 dB of its loudest),
    peak-normalised to 0.7 of full scale, then the room for 1 s.
The room is white noise at -69 dBFS RMS (below the library's energy gate) under the whole stream.

The sounds are made here, the same on every run (numpy from a fixed seed), and written to
OUT/sounds/KIND.raw so that kelmor-sudden-bench plays the same ones:
  burst   0.5 s of white noise at -25 dBFS RMS;
  knock   three knocks 170 ms apart (a 190 Hz tone and low-passed noise, decaying in 25 ms);
  clap    two claps 300 ms apart (broadband noise decaying in 12 ms);
  cough   two bursts 300 ms apart of band-limited noise (15 ms attack, 70 ms decay);
  thump   a door closing: a 70 Hz tone decaying in 80 ms over a short rumble.

Writes OUT/sudden/stream.raw and manifest.tsv (the form kelmor-eval-host reads), OUT/labels.tsv:
  index  path  text  group  start  end  sound  gap
(start and end in seconds from the stream's start; a clip's window ends 0.5 s after it, as the
benchmark's labels do) and OUT/stream.txt. Reuses OUT when its stamp matches.

usage: make_sudden_stream.py SPEECH_DIR OUT [--seed 779] [--sounds-only]
  --sounds-only  writes OUT/sounds and stops (kelmor-sudden-bench needs no stream)
"""
import argparse
import csv
import os
import sys

import numpy as np

# The real-voice streams' maker, beside this file: the same decoding and clip groups.
from make_real_streams import RATE, decode, group_of

VERSION = "kelmor-sudden-stream 1"
ROOM_RMS = 10 ** (-69 / 20)
CLIP_PEAK = 0.7
ONSET_LEAD_S = 0.15
KEYWORD_TAIL_S = 0.5
SOUNDS = ["none", "burst", "knock", "clap", "cough", "thump"]
GAPS = [0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.3, 1.5]


def seconds(s):
    return np.zeros(int(round(s * RATE)), dtype=np.float64)


def decay(length_s, decay_s, rng, smooth=0.0, tone_hz=0.0):
    """Noise (one-pole low-passed by `smooth`), or mostly a tone, under an exponential decay."""
    n = int(decay_s * 6 * RATE)
    t = np.arange(n) / RATE
    v = rng.uniform(-1, 1, n)
    if smooth > 0:
        low = np.empty(n)
        acc = 0.0
        for i in range(n):
            acc = smooth * acc + (1 - smooth) * v[i]
            low[i] = acc
        v = low
    if tone_hz > 0:
        v = 0.7 * np.sin(2 * np.pi * tone_hz * t) + 0.3 * v
    out = seconds(length_s)
    out[:min(n, out.size)] = (v * np.exp(-t / decay_s))[:out.size]
    return out


def scaled(x, peak=None, rms=None):
    if rms is not None:
        return x * (rms / np.sqrt(np.mean(x ** 2)))
    return x * (peak / np.max(np.abs(x)))


def make_sound(kind):
    rng = np.random.RandomState(0x5eed)
    if kind == "none":
        return seconds(0)
    if kind == "burst":
        return scaled(rng.uniform(-1, 1, int(0.5 * RATE)), rms=10 ** (-25 / 20))
    if kind == "knock":
        x = seconds(0.55)
        for k in range(3):
            at = int(k * 0.17 * RATE)
            x[at:] += decay(0.55, 0.025, rng, smooth=0.6, tone_hz=190)[:x.size - at]
        return scaled(x, peak=0.5)
    if kind == "clap":
        x = seconds(0.45)
        for k in range(2):
            at = int(k * 0.3 * RATE)
            x[at:] += decay(0.45, 0.012, rng)[:x.size - at]
        return scaled(x, peak=0.7)
    if kind == "cough":
        x = seconds(0.6)
        n = int(0.25 * RATE)
        t = np.arange(n) / RATE
        env = np.minimum(1.0, t / 0.015) * np.exp(-t / 0.07)
        for k in range(2):
            v = rng.uniform(-1, 1, n)
            low = np.convolve(v, [0.5, 0.5], mode="same")
            lower = np.convolve(low, np.full(33, 1 / 33), mode="same")
            at = int(k * 0.3 * RATE)
            x[at:at + n] += env * (low - lower)
        return scaled(x, peak=0.5)
    if kind == "thump":
        x = decay(0.5, 0.08, rng, smooth=0.95, tone_hz=70) + decay(0.5, 0.02, rng, smooth=0.3)
        return scaled(x, peak=0.8)
    raise ValueError(kind)


def onset(x):
    """The first 10 ms window within 20 dB of the loudest; None for a silent clip."""
    n = x.size // 160
    if n == 0:
        return None
    rms = np.sqrt(np.mean(x[:n * 160].astype(np.float64).reshape(n, 160) ** 2, axis=1))
    if rms.max() <= 0:
        return None
    return int(np.argmax(rms >= 0.1 * rms.max())) * 160


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("speech_dir")
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=779)
    ap.add_argument("--sounds-only", action="store_true")
    args = ap.parse_args()

    stamp = f"{VERSION} seed={args.seed} sounds={','.join(SOUNDS)} gaps={GAPS}\n"
    stamp_path = os.path.join(args.out, "stamp")
    if (os.path.exists(stamp_path) and open(stamp_path).read() == stamp and
            os.path.exists(os.path.join(args.out, "sudden", "stream.raw"))):
        print(f"sudden stream: reusing {args.out}")
        return
    os.makedirs(os.path.join(args.out, "sounds"), exist_ok=True)
    sounds = {kind: make_sound(kind) for kind in SOUNDS}
    for kind, x in sounds.items():
        if x.size:
            with open(os.path.join(args.out, "sounds", f"{kind}.raw"), "wb") as f:
                f.write(np.round(np.clip(x, -1, 1) * 32767).astype("<i2").tobytes())
    if args.sounds_only:
        return

    with open(os.path.join(args.speech_dir, "MANIFEST.tsv"), newline="") as f:
        rows = [r for r in csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE)
                if group_of(r["path"]) != "librispeech" and not r["text"].startswith("OTHER")]
    rng = np.random.RandomState(args.seed)
    cells = [(s, g) for s in SOUNDS for g in GAPS]
    print(f"sudden stream: {len(rows)} clips over {len(cells)} cells", flush=True)

    pieces, labels = [], []
    at = 0
    for n, index in enumerate(rng.permutation(len(rows))):
        r = rows[index]
        sound, gap = cells[n % len(cells)]
        clip = decode(os.path.join(args.speech_dir, r["path"])).astype(np.float64)
        start = onset(clip)
        if start is None:
            continue
        clip = clip[max(0, start - int(ONSET_LEAD_S * RATE)):]
        clip *= CLIP_PEAK / np.max(np.abs(clip))
        lead = seconds(rng.uniform(1.5, 2.5))
        room_before_clip = max(0.0, gap - ONSET_LEAD_S)
        part = np.concatenate([lead, sounds[sound], seconds(room_before_clip), clip,
                               seconds(1.0)])
        clip_at = at + lead.size + sounds[sound].size + int(round(room_before_clip * RATE))
        labels.append((int(index), r["path"], r["text"], group_of(r["path"]), clip_at / RATE,
                       (clip_at + clip.size) / RATE + KEYWORD_TAIL_S, sound, gap))
        pieces.append(part.astype(np.float32))
        at += part.size
    stream = np.concatenate(pieces)
    stream += (rng.uniform(-1, 1, stream.size) * ROOM_RMS * np.sqrt(3)).astype(np.float32)
    hours = stream.size / RATE / 3600

    folder = os.path.join(args.out, "sudden")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "stream.raw"), "wb") as f:
        f.write(np.round(np.clip(stream, -1, 1) * 32767).astype("<i2").tobytes())
    with open(os.path.join(folder, "manifest.tsv"), "w") as f:
        f.write("id\tfile\nstream\tstream.raw\n")
    with open(os.path.join(args.out, "labels.tsv"), "w") as f:
        f.write("index\tpath\ttext\tgroup\tstart\tend\tsound\tgap\n")
        for index, path, text, group, start, end, sound, gap in labels:
            f.write(f"{index}\t{path}\t{text}\t{group}\t{start:.3f}\t{end:.3f}\t{sound}\t{gap:g}\n")
    with open(os.path.join(args.out, "stream.txt"), "w") as f:
        f.write(f"hours\t{hours:.4f}\nclips\t{len(labels)}\nsounds\t{','.join(SOUNDS)}\n"
                f"gaps_s\t{','.join(f'{g:g}' for g in GAPS)}\n")
    with open(stamp_path, "w") as f:
        f.write(stamp)
    print(f"sudden stream: {hours:.2f} h written to {args.out}")


if __name__ == "__main__":
    sys.exit(main())
