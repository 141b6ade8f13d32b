#!/usr/bin/python3
"""Builds the real-voice evaluation's "phrase with a pause" streams: every recorded clip of the
two-word keywords (the benchmark's "smart mirror" and "view glass", the community collection's
"hey computer" and "hey chatterbox"), each with a pause put between its two words, in a quiet
room and under recorded noise at 10 dB SNR.

Needs Debian's python3-numpy (hence /usr/bin/python3) and sox.

The boundary between the two words is found in the clip itself, from the energy of its
300-4000 Hz band in 25 ms frames every 10 ms:
  - the speech is the stretch from the first to the last frame that is within 30 dB of the
    loudest and above 30 % of the way (in dB) from the clip's quiet (its 5th percentile) to its
    loudest; a clip whose loudest frame is less than 15 dB over its quiet, or whose speech is
    shorter than 0.3 s, has no boundary;
  - the first word is expected to take about its share of the phrase's letters ("hey" 3 of 13
    in "hey chatterbox", "smart" 5 of 11); the boundary is looked for within 20 % of the speech's
    length either side of that point;
  - there, each 40 ms stretch is a dip between two masses of energy by as many dB as its mean
    lies below the lesser of the loudest frame before it and the loudest after it in the speech
    (less 20 dB per whole speech length it lies from the expected point); the deepest dip is the
    boundary (mostly the closure of the consonant that begins the second word, or the quiet
    between the words); one under 6 dB is none, and the clip is left out (counted in the
    printout).
Checked once against PocketSphinx's forced alignment of the two words (which ends the first word
early): the boundary lies a steady 70 ms ("smart mirror") to 120 ms ("view glass", "hey
chatterbox") after the aligner's junction, within 120 ms of that for 98 and 97 % of the
benchmark's clips and 84 % of "hey chatterbox"'s; on the noisy "hey computer" clips the aligner
itself is lost. Spectrograms of clips with their pause show the pause after the first word.

At the boundary a pause of P seconds is put in, made of the clip's own room tone: its quietest
0.2 s (the 0.2 s of lowest energy with no digitally silent frame), played forwards and backwards
in turn with 10 ms crossfades, joined to the words with 10 ms crossfades, so that the pause
adds exactly P seconds and has no click and no hole of digital silence. P = 0 is the clip as
recorded. Every clip that has a boundary is played at every pause, the trials in a random order.

A trial's part of the stream, as make_sudden_stream.py lays them out:
  - the room, 1.5 to 2.5 s (a random length, so that the listening loop's renewal after a second
    of quiet falls anywhere before the keyword);
  - the clip with its pause, from 150 ms before its onset, peak-normalised to 0.7 of full scale;
  - the room for 1 s.
pause/clean: the room is white noise at -69 dBFS RMS (below the library's energy gate) under the
whole stream. pause/rec10: the recordings of real places of --noise-dir under the whole stream,
each levelled by its ordinary sound and laid in pieces as make_real_streams.py does for its
recorded-noise streams, every clip scaled so that its loudest 512-sample frame lies 10 dB above
the loudest frame of the noise under it; the stream brought to the speech level it would have
under sox's noises at 10 dB written with its peak at 0.9 of full scale (the clips' median
peak-frame RMS equal), as make_real_streams.py brings its rec10 stream to its snr10 stream's.

Writes OUT/clean and OUT/rec10 (stream.raw and manifest.tsv, the form kelmor-eval-host reads),
OUT/labels.tsv:
  index  path  text  group  start  end  pause  cut
(index: the trial's; start and end in seconds from the stream's start, a clip's window ending
0.5 s after it as the benchmark's labels do; cut: where the pause begins in the stream) and
OUT/stream.txt. Reuses OUT when its stamp (this file's and its helpers', the manifest's, the
recordings' checksums, the seed) matches.

usage: make_pause_stream.py SPEECH_DIR OUT --noise-dir DIR [--seed 780]
"""
import argparse
import collections
import glob
import hashlib
import os
import sys

import numpy as np

# The real-voice streams' makers, beside this file: decoding, clip groups, the recorded noise and
# its levelling, the quiet room and the trials' layout of the sudden-sound stream.
import make_real_streams
import make_sudden_stream
from make_real_streams import (FRAME, NOISES, RATE, crossfaded, decode, file_sha256, group_of,
                               levelled_recordings, peak_frame_energy, peak_normalised,
                               read_manifest, recorded_noise, synth_noise)
from make_sudden_stream import CLIP_PEAK, KEYWORD_TAIL_S, ONSET_LEAD_S, ROOM_RMS, onset, seconds

VERSION = "kelmor-pause-stream 1"
KEYWORDS = ["smart mirror", "view glass", "hey computer", "hey chatterbox"]
PAUSES = [0.0, 0.1, 0.15, 0.2, 0.3, 0.45, 0.6, 0.8]
SNR = 10.0
HOP, WINDOW = 160, 400  # the boundary's frames: 25 ms every 10 ms
BAND_HZ = (300, 4000)
SPEECH_DB = 30  # the speech: within this of the loudest frame ...
SPEECH_SHARE = 0.3  # ... and this share of the way from the clip's quiet to its loudest
MIN_RANGE_DB = 15
MIN_SPEECH_S = 0.3
SEARCH = 0.2  # either side of the expected boundary, in lengths of the speech
AWAY_DB = 20  # the dip's penalty per length of the speech from the expected boundary
STRETCH = 4  # frames of a dip
MIN_DIP_DB = 6
ROOM_TONE_S = 0.2
FADE = 160


def band_energy_db(x):
    """The 300-4000 Hz energy of each frame, in dB."""
    n = (x.size - WINDOW) // HOP + 1
    if n <= 0:
        return np.zeros(0)
    frames = x[np.arange(WINDOW)[None, :] + HOP * np.arange(n)[:, None]].astype(np.float64)
    power = np.abs(np.fft.rfft(frames * np.hanning(WINDOW), 512, axis=1)) ** 2
    freq = np.fft.rfftfreq(512, 1 / RATE)
    band = (freq >= BAND_HZ[0]) & (freq <= BAND_HZ[1])
    return 10 * np.log10(np.sum(power[:, band], axis=1) / WINDOW + 1e-10)


def boundary(x, text):
    """The sample between the phrase's two words (see the module's docstring), or None and why."""
    db = band_energy_db(x)
    if db.size == 0:
        return None, "silent"
    loudest, quiet = float(db.max()), float(np.percentile(db, 5))
    if loudest - quiet < MIN_RANGE_DB:
        return None, "no speech over its noise"
    speech = np.nonzero(db >= max(loudest - SPEECH_DB,
                                  quiet + SPEECH_SHARE * (loudest - quiet)))[0]
    a, b = int(speech[0]), int(speech[-1])
    if (b - a) * HOP < MIN_SPEECH_S * RATE:
        return None, "speech too short"
    words = text.split()
    expected = len(words[0]) / len("".join(words))
    dips = np.convolve(db, np.ones(STRETCH) / STRETCH, mode="valid")  # dips[k]: frames k..k+3
    first = a + int(max(0.08, expected - SEARCH) * (b - a))
    last = a + int(min(0.92, expected + SEARCH) * (b - a)) - STRETCH + 1
    best = None
    for k in range(first, last + 1):
        depth = min(db[a:k + 1].max(), db[k + STRETCH - 1:b + 1].max()) - dips[k]
        at = (k + STRETCH / 2 - a) / (b - a)
        score = depth - AWAY_DB * abs(at - expected)
        if best is None or score > best[0]:
            best = (score, depth, k)
    if best is None or best[1] < MIN_DIP_DB:
        return None, "no dip between the words"
    return int((best[2] + (STRETCH - 1) / 2) * HOP + WINDOW / 2), None


def quietest(x):
    """The clip's quietest ROOM_TONE_S with no digitally silent 10 ms in it (or, when every
    stretch has one, its quietest)."""
    power = np.mean(x[:x.size // HOP * HOP].astype(np.float64).reshape(-1, HOP) ** 2, axis=1)
    width = min(int(ROOM_TONE_S * RATE) // HOP, power.size)
    energy = np.convolve(power, np.ones(width), mode="valid")
    silent = np.convolve((power == 0).astype(float), np.ones(width), mode="valid") > 0
    if not silent.all():
        energy[silent] = np.inf
    k = int(np.argmin(energy))
    return x[k * HOP:(k + width) * HOP]


def with_pause(x, cut, pause, tone):
    """x with `pause` seconds of the room tone `tone` (played forwards and backwards in turn)
    put in at sample cut."""
    if pause <= 0:
        return x
    n = int(round(pause * RATE)) + 2 * FADE
    fill, forwards = tone, False
    while fill.size < n:
        fill = crossfaded(fill, tone if forwards else tone[::-1], FADE)
        forwards = not forwards
    return crossfaded(crossfaded(x[:cut], fill[:n], FADE), x[cut:], FADE)


def write(folder, samples, scale):
    """samples * scale as 16-bit raw PCM (beyond full scale clipped) with the manifest
    kelmor-eval-host reads; returns the share of samples clipped."""
    os.makedirs(folder, exist_ok=True)
    step = RATE * 600
    over = 0
    with open(os.path.join(folder, "stream.raw"), "wb") as f:
        for s in range(0, samples.size, step):
            y = np.round(samples[s:s + step].astype(np.float64) * scale * 32767)
            over += int(np.count_nonzero(np.abs(y) > 32767))
            f.write(np.clip(y, -32768, 32767).astype("<i2").tobytes())
    with open(os.path.join(folder, "manifest.tsv"), "w") as f:
        f.write("id\tfile\nstream\tstream.raw\n")
    return over / samples.size


def mix(noise, placed, snr):
    """Every clip (at, samples) added into noise with its loudest frame snr dB above the loudest
    frame of the noise under it (the benchmark's rule); returns the clips' peak-frame RMS."""
    levels = []
    for at, x in placed:
        energy = peak_frame_energy(x)
        gain = np.sqrt(peak_frame_energy(noise[at:at + x.size]) * 10 ** (snr / 10) / energy)
        noise[at:at + x.size] += x * np.float32(gain)
        levels.append(gain * np.sqrt(energy / FRAME))
    return np.array(levels)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("speech_dir")
    ap.add_argument("out")
    ap.add_argument("--noise-dir", required=True,
                    help="recordings of real places (*.flac) for the 10 dB stream")
    ap.add_argument("--seed", type=int, default=780)
    args = ap.parse_args()
    noise_files = sorted(glob.glob(os.path.join(args.noise_dir, "*.flac")))
    if not noise_files:
        ap.error(f"no recordings (*.flac) in {args.noise_dir}")

    sums = hashlib.sha256()
    for path in [os.path.abspath(__file__), make_real_streams.__file__,
                 make_sudden_stream.__file__, os.path.join(args.speech_dir, "MANIFEST.tsv")]:
        sums.update(file_sha256(path).encode())
    for path in noise_files:
        sums.update(f"{os.path.basename(path)} {file_sha256(path)}\n".encode())
    stamp = (f"{VERSION} seed={args.seed} pauses={PAUSES} snr={SNR:g} "
             f"sources={sums.hexdigest()}\n")
    stamp_path = os.path.join(args.out, "stamp")
    if (os.path.exists(stamp_path) and open(stamp_path).read() == stamp and
            all(os.path.exists(os.path.join(args.out, n, "stream.raw"))
                for n in ("clean", "rec10"))):
        print(f"pause stream: reusing {args.out}")
        return
    os.makedirs(args.out, exist_ok=True)
    if os.path.exists(stamp_path):
        os.remove(stamp_path)

    rows = [r for r in read_manifest(args.speech_dir)
            if group_of(r["path"]) != "librispeech" and r["text"] in KEYWORDS]
    clips = []  # (row, samples from 150 ms before the onset, cut, room tone)
    found = collections.Counter()
    left_out = collections.Counter()
    for r in rows:
        x = decode(os.path.join(args.speech_dir, r["path"])).astype(np.float64)
        cut, why = boundary(x, r["text"])
        start = onset(x)
        if cut is not None and start is not None:
            start = max(0, start - int(ONSET_LEAD_S * RATE))
            if cut > start + FADE:
                clips.append((r, x[start:], cut - start, quietest(x)))
                found[r["text"]] += 1
                continue
            why = "boundary before the onset"
        left_out[(r["text"], why or "silent")] += 1
    for text in KEYWORDS:
        total = sum(1 for r in rows if r["text"] == text)
        reasons = ", ".join(f"{why} {n}" for (t, why), n in sorted(left_out.items()) if t == text)
        print(f"pause stream: {text}: a boundary in {found[text]} of {total} clips"
              + (f" (left out: {reasons})" if reasons else ""), flush=True)

    rng = np.random.RandomState(args.seed)
    trials = [(c, p) for c in range(len(clips)) for p in PAUSES]
    pieces, placed, labels = [], [], []
    at = 0
    for t, index in enumerate(rng.permutation(len(trials))):
        c, pause = trials[index]
        r, x, cut, tone = clips[c]
        clip = with_pause(x, cut, pause, tone)
        clip = (clip * (CLIP_PEAK / np.max(np.abs(clip)))).astype(np.float32)
        lead = seconds(rng.uniform(1.5, 2.5)).astype(np.float32)
        clip_at = at + lead.size
        pieces += [lead, clip, seconds(1.0).astype(np.float32)]
        placed.append((clip_at, clip))
        end = (clip_at + clip.size) / RATE + KEYWORD_TAIL_S
        labels.append(f"{t}\t{r['path']}\t{r['text']}\t{group_of(r['path'])}\t"
                      f"{clip_at / RATE:.3f}\t{end:.3f}\t{pause:g}\t{(clip_at + cut) / RATE:.3f}\n")
        at = clip_at + clip.size + RATE
    stream = np.concatenate(pieces)
    del pieces
    hours = stream.size / RATE / 3600
    print(f"pause stream: {len(trials)} trials, {hours:.2f} h", flush=True)

    # Clean: the room under the whole stream (added a minute at a time: hours of doubles would
    # not fit beside the stream).
    for s in range(0, stream.size, RATE * 60):
        n = min(RATE * 60, stream.size - s)
        stream[s:s + n] += (rng.uniform(-1, 1, n) * ROOM_RMS * np.sqrt(3)).astype(np.float32)
    write(os.path.join(args.out, "clean"), stream, 1.0)
    total = stream.size
    del stream

    # 10 dB: the speech level the stream would have under sox's noises written at a peak of 0.9,
    # then the recorded noise, levelled and laid as make_real_streams.py's rec streams.
    noise = np.empty(total, dtype=np.float32)
    synth = [peak_normalised(synth_noise(a)) for _, a in NOISES]
    noise_rng = np.random.RandomState([args.seed, 2])
    done = 0
    while done < total:
        piece = synth[noise_rng.randint(len(synth))][:total - done]
        noise[done:done + piece.size] = piece
        done += piece.size
    levels = mix(noise, placed, SNR)
    level = 0.9 * float(np.median(levels)) / max(float(np.max(np.abs(noise[s:s + RATE * 600])))
                                                 for s in range(0, total, RATE * 600))
    del noise
    noise = recorded_noise(levelled_recordings(noise_files), total,
                           np.random.RandomState([args.seed, 1]))
    levels = mix(noise, placed, SNR)
    clipped = write(os.path.join(args.out, "rec10"), noise, level / float(np.median(levels)))
    del noise

    with open(os.path.join(args.out, "labels.tsv"), "w") as f:
        f.write("index\tpath\ttext\tgroup\tstart\tend\tpause\tcut\n" + "".join(labels))
    info = {"hours": f"{hours:.4f}", "trials": len(trials), "clips": len(clips),
            "pauses_s": ",".join(f"{p:g}" for p in PAUSES), "rec_snr_db": f"{SNR:g}",
            "clipped.rec10": f"{clipped:.2e}"}
    for text in KEYWORDS:
        info[f"boundary.{text.replace(' ', '_')}"] = (
            f"{found[text]}/{sum(1 for r in rows if r['text'] == text)}")
    with open(os.path.join(args.out, "stream.txt"), "w") as f:
        f.write("".join(f"{key}\t{value}\n" for key, value in info.items()))
    with open(stamp_path, "w") as f:
        f.write(stamp)
    print(f"pause stream: written to {args.out}")


if __name__ == "__main__":
    sys.exit(main())
