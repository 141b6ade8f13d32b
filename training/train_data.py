# Run with Debian's /usr/bin/python3 (python3-numpy).
"""Reads the cache of make_train_data.py and makes the (clean, noisy) pairs the training sees.

TrainData(cache, seed).pair(utterance, epoch, index) -> (clean, noisy, info): clean is the
utterance as recorded or synthesized (the teacher's input); noisy is the same samples, time
aligned, as the student hears them:

- a tenth stay clean (the level changed only);
- about a third pass through a room response (sox reverb of an impulse; its direct path is at
  sample 0, so nothing is delayed);
- noise from the pool at an SNR drawn from 0 to 15 dB over the speech's active frames: sox-made
  stationary noise, babble, recorded game sounds and music, or two of them;
- about a third get one to four sudden sounds made here with numpy (noise bursts, knocks,
  claps), peaks from 6 dB under to 6 dB over the speech's peak;
- the whole mix at a level from -12 dB to +3 dB, kept under full scale.

Every draw comes from numpy's generator seeded with (seed, epoch, index), so a pair is the same
whenever it is made: a resumed run sees exactly the data it would have seen.
"""

import collections
import os
import wave

import numpy as np

RATE = 16000
Utterance = collections.namedtuple("Utterance", "id split source seconds path")


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == RATE and w.getnchannels() == 1 and w.getsampwidth() == 2, path
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def read_tsv(path):
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"))) for line in f if line.strip()]


def active_power(x, frame=400):
    """Mean power of the frames within 30 dB of the loudest one."""
    n = len(x) // frame
    if n == 0:
        return float(np.mean(x ** 2) + 1e-12)
    e = (x[: n * frame].reshape(n, frame) ** 2).mean(axis=1)
    return float(e[e > e.max() * 1e-3].mean() + 1e-12)


def fft_convolve(x, h):
    n = len(x) + len(h) - 1
    size = 1 << (n - 1).bit_length()
    y = np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(h, size), size)
    return y[: len(x)].astype(np.float32)


def sudden_sound(rng):
    """One burst, knock or clap: a short float32 array with a peak of 1."""
    kind = rng.integers(3)
    if kind == 0:  # burst: noise with a fast attack and an exponential decay, low-passed a little
        n = int(rng.uniform(0.05, 0.4) * RATE)
        t = np.arange(n) / RATE
        x = rng.standard_normal(n) * np.exp(-t / rng.uniform(0.02, 0.15))
        a = rng.uniform(0.0, 0.9)
        for i in range(1, n):
            x[i] += a * x[i - 1]
    elif kind == 1:  # knock: damped low sine with a click
        n = int(rng.uniform(0.08, 0.3) * RATE)
        t = np.arange(n) / RATE
        x = np.sin(2 * np.pi * rng.uniform(70, 400) * t) * np.exp(-t / rng.uniform(0.01, 0.06))
        x[: int(0.002 * RATE)] += rng.standard_normal(int(0.002 * RATE))
    else:  # clap: one or two very short high-passed noise bursts
        n = int(rng.uniform(0.03, 0.12) * RATE)
        t = np.arange(n) / RATE
        x = np.diff(rng.standard_normal(n + 1)) * np.exp(-t / rng.uniform(0.004, 0.02))
        if rng.random() < 0.4:
            gap = int(rng.uniform(0.02, 0.3) * RATE)
            x = np.concatenate([x, np.zeros(gap), x * rng.uniform(0.5, 1.0)])
    return (x / (np.abs(x).max() + 1e-9)).astype(np.float32)


class TrainData:
    P_CLEAN = 0.1
    P_REVERB = 0.35
    P_SUDDEN = 0.35
    SNR_DB = (0.0, 15.0)
    KINDS = (("stationary", 0.25), ("babble", 0.25), ("recorded", 0.35), ("two", 0.15))

    def __init__(self, cache, seed=1):
        self.cache = cache
        self.seed = seed
        self._utts = collections.defaultdict(list)
        for r in read_tsv(os.path.join(cache, "speech", "manifest.tsv")):
            self._utts[r["split"]].append(Utterance(r["id"], r["split"], r["source"], float(r["seconds"]),
                                                    os.path.join(cache, "speech", r["split"], r["id"] + ".wav")))
        for v in self._utts.values():
            v.sort(key=lambda u: u.id)
        self.noise = collections.defaultdict(list)
        for r in read_tsv(os.path.join(cache, "noise", "manifest.tsv")):
            kind = r["kind"].split("-")[0]
            folder = {"stationary": "stationary", "babble": "babble", "recorded": "recorded", "rir": "rir"}[kind]
            self.noise[kind].append((r["id"], r["kind"], os.path.join(cache, "noise", folder, r["id"] + ".wav")))
        for v in self.noise.values():
            v.sort()
        self._loaded = {}

    def utterances(self, split):
        return self._utts[split]

    def _load(self, path):
        if path not in self._loaded:
            self._loaded[path] = read_wav(path)
        return self._loaded[path].astype(np.float32) / 32768.0

    def _noise(self, kind, n, rng):
        nid, sub, path = self.noise[kind][rng.integers(len(self.noise[kind]))]
        x = self._load(path)
        if sub == "recorded-effect" or len(x) < RATE:  # short sounds: scattered with gaps
            out = np.zeros(n, np.float32)
            pos = int(rng.uniform(0, 1.5) * RATE)
            while pos < n:
                seg = x[: n - pos]
                out[pos : pos + len(seg)] += seg
                pos += len(x) + int(rng.uniform(0.1, 2.5) * RATE)
            return out, nid
        start = int(rng.integers(len(x)))
        reps = int(np.ceil((start + n) / len(x)))
        return np.tile(x, reps)[start : start + n].copy(), nid

    def pair(self, utt, epoch, index):
        rng = np.random.default_rng([self.seed, epoch, index, 7])
        clean = self._load(utt.path)
        n = len(clean)
        gain = 10 ** (rng.uniform(-12, 3) / 20)
        if rng.random() < self.P_CLEAN:
            noisy = clean * gain
            return clean, self._limit(noisy), "clean %+.1f dB" % (20 * np.log10(gain))
        info = []
        speech = clean
        p_speech = active_power(clean)
        if rng.random() < self.P_REVERB:
            rid, _, path = self.noise["rir"][rng.integers(len(self.noise["rir"]))]
            speech = fft_convolve(clean, self._load(path))
            speech *= np.sqrt(p_speech / active_power(speech))
            info.append(rid)
        kinds, weights = zip(*self.KINDS)
        kind = kinds[rng.choice(len(kinds), p=np.array(weights) / sum(weights))]
        if kind == "two":
            a, b = rng.choice(["stationary", "babble", "recorded"], size=2, replace=False)
            na, ida = self._noise(a, n, rng)
            nb, idb = self._noise(b, n, rng)
            noise = na / np.sqrt(np.mean(na ** 2) + 1e-12) + rng.uniform(0.3, 1) * nb / np.sqrt(np.mean(nb ** 2) + 1e-12)
            info.append(ida + "+" + idb)
        else:
            noise, nid = self._noise(kind, n, rng)
            info.append(nid)
        snr = rng.uniform(*self.SNR_DB)
        noise = noise * np.sqrt(p_speech / (np.mean(noise ** 2) + 1e-12) / 10 ** (snr / 10))
        info.append("%.1f dB" % snr)
        mix = speech + noise
        if rng.random() < self.P_SUDDEN:
            peak = float(np.abs(clean).max())
            count = int(rng.integers(1, 5))
            for _ in range(count):
                s = sudden_sound(rng)[: n]
                pos = int(rng.integers(max(1, n - len(s))))
                mix[pos : pos + len(s)] += s * peak * 10 ** (rng.uniform(-6, 6) / 20)
            info.append("%d sudden" % count)
        info.append("%+.1f dB" % (20 * np.log10(gain)))
        return clean, self._limit(mix * gain), " ".join(info)

    @staticmethod
    def _limit(x):
        m = float(np.abs(x).max())
        return (x * (0.99 / m) if m > 0.99 else x).astype(np.float32)
