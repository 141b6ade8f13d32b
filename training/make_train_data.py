#!/usr/bin/python3
# Run with Debian's /usr/bin/python3 (python3-numpy), espeak-ng, flite and sox from Debian.
"""Makes the noise-hardening training data (clean speech and a noise pool) into a cache folder.

    nice -n 19 /usr/bin/python3 training/make_train_data.py CACHE [--hours 3] [--seed 1]
        [--examples N]

Nothing here is evaluation data (training/README.md says why the two are disjoint):

- Debian packages of training/train-data.lock, fetched with apt-get download, checked against
  their sha256 and unpacked into CACHE/pkgs/NAME.
- Clean speech, CACHE/speech/{train,val}/*.wav and CACHE/speech/manifest.tsv:
  synthesized English (espeak-ng voice variants at several speeds and pitches, flite's voices
  stretched and re-pitched) reading fortunes (the `fortunes` package), with the model's keyword
  phrases, their parts and near forms put into about a third of the utterances; and recorded
  speech of hedgewars-data (the game's voice packs) and asterisk-prompt-es-co (telephone
  prompts), several clips to an utterance. Utterances start and end with silence and have pauses.
  Validation holds other fortunes (every 20th) and one hedgewars voice pack.
- Noise, CACHE/noise/{stationary,babble,recorded,rir}/*.wav and CACHE/noise/manifest.tsv:
  sox-made white, pink and brown noise, filtered rumble and fan noise, mains hum; babble of
  four to seven synthesized talkers reading the `manpages` package (never clean speech); game
  sounds and music of hedgewars-data and sounds and music of gcompris-qt-data (its Ogg streams
  cut out of its Qt resource files); room impulse responses made by sox reverb from an impulse.
  Sudden sounds (bursts, knocks, claps) are made while mixing (train_data.py), from the seed.

Everything is 16 kHz mono 16-bit. The same lock, seed and Debian tools give the same files;
a finished cache (CACHE/stamp) is kept. --examples N also writes N mixed pairs to
CACHE/examples to listen to.
"""

import argparse
import concurrent.futures
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_data  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LOCK = os.path.join(HERE, "train-data.lock")
VERSION = "kelmor-train-data 1"
RATE = 16000

# The library's keywords, their parts and phrases that sound near them: heard by the teacher
# in clean speech, so the student learns what the teacher does with them in noise.
KEYWORD_PHRASES = ["hey jarvis", "hello world", "hey computer"]
NEAR_PHRASES = ["hey", "hello", "computer", "jarvis", "world", "hey there", "hello there",
                "hey jars", "yellow world", "hey commuter", "hello word", "hey harvest",
                "hey compute", "my computer", "the world", "hello everyone", "hey jeeves"]

# Voices. The evaluation's synthetic corpus (bench/eval/make_corpus.py) uses espeak-ng's en-us,
# en-us+m3, +m7, +f2, +f4, en, en-gb-x-rp, en-gb-scotland and en-029 at default pitch and speeds
# 130/160/190, and flite's voices unchanged: none of those renditions is made here (other
# variants, pitches other than the default 50, speeds other than those three, flite always
# stretched and re-pitched).
ESPEAK_BASES = ["en-us", "en", "en-gb-x-rp", "en-gb-scotland", "en-029", "en-gb-x-gbclan",
                "en-gb-x-gbcwmd"]
ESPEAK_VARIANTS = ["m1", "m2", "m4", "m5", "m6", "f1", "f3", "f5", "m3", "m7", "f2", "f4"]
FLITE_VOICES = ["slt", "awb", "rms", "kal16"]
VAL_VOICE_PACK = "hedgewars:Pirate"  # recorded speech held out for validation


def log(msg):
    print("make_train_data: " + msg, flush=True)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def read_lock():
    rows = []
    with open(LOCK) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                package, version, digest, role = line.split()
                rows.append((package, version, digest, role))
    return rows


def fetch_packages(cache):
    """apt-get download each locked package, check its sha256, unpack into CACHE/pkgs/NAME."""
    debs = os.path.join(cache, "debs")
    os.makedirs(debs, exist_ok=True)
    updated = False
    for package, version, digest, _ in read_lock():
        dest = os.path.join(cache, "pkgs", package)
        stamp = os.path.join(dest, ".stamp")
        if os.path.exists(stamp) and open(stamp).read().strip() == digest:
            continue
        while True:
            have = glob.glob(os.path.join(debs, package + "_*.deb"))
            if have:
                break
            log("fetching %s %s" % (package, version))
            r = subprocess.run(["apt-get", "download", "-qq", "-o", "APT::Sandbox::User=root",
                                "%s=%s" % (package, version)], cwd=debs)
            if r.returncode != 0:
                if updated:
                    raise SystemExit("apt-get download %s=%s failed" % (package, version))
                subprocess.run(["apt-get", "update", "-qq"], check=True)
                updated = True
        if sha256(have[0]) != digest:
            raise SystemExit("%s does not match its sha256 in %s" % (have[0], LOCK))
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        subprocess.run(["dpkg-deb", "-x", have[0], dest], check=True)
        with open(stamp, "w") as f:
            f.write(digest + "\n")


# ---- audio helpers ----

def sox_to_array(args_in, effects=()):
    """Runs sox on an input (a file, or '-n' with synth effects) -> float32 at 16 kHz mono."""
    cmd = ["sox", "-R", "-V1"] + list(args_in) + ["-t", "raw", "-e", "signed", "-b", "16", "-c", "1",
                                               "-r", str(RATE), "-"] + list(effects)
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout
    return np.frombuffer(out, dtype="<i2").astype(np.float32) / 32768.0


def write_wav(path, x):
    x = np.clip(np.round(np.asarray(x) * 32767.0), -32768, 32767).astype("<i2")
    tmp = path + ".tmp"
    with wave.open(tmp, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(x.tobytes())
    os.replace(tmp, path)


def normalise(x, peak=0.5):
    m = float(np.abs(x).max()) if len(x) else 0.0
    return x * (peak / m) if m > 1e-6 else x


# ---- text ----

def fortune_paragraphs(cache):
    """Fortunes as plain sentences, in file order (files sorted)."""
    folder = os.path.join(cache, "pkgs", "fortunes", "usr", "share", "games", "fortunes")
    paras = []
    for path in sorted(glob.glob(os.path.join(folder, "*"))):
        if path.endswith((".dat", ".u8")) or "art" in os.path.basename(path):
            continue
        text = open(path, encoding="latin-1").read()
        for entry in text.split("\n%\n"):
            lines = [l for l in entry.split("\n") if not re.match(r"^\s*(--|-- |\t\t)", l)]
            t = clean_text(" ".join(lines))
            if 3 <= len(t.split()) <= 60:
                paras.append(t)
    return paras


def manpage_sentences(cache):
    """Prose of the Linux manual's overview pages (man7), troff requests dropped."""
    folder = os.path.join(cache, "pkgs", "manpages", "usr", "share", "man", "man7")
    out = []
    import gzip
    for path in sorted(glob.glob(os.path.join(folder, "*.gz"))):
        try:
            raw = gzip.open(path, "rt", encoding="latin-1").read()
        except OSError:
            continue
        lines = [l for l in raw.split("\n") if l and not l.startswith((".", "'", "\\\""))]
        text = re.sub(r"\\f[BIRP]|\\\(..|\\[-&e]|\\\*.", " ", " ".join(lines))
        for s in re.split(r"(?<=[.!?])\s+", clean_text(text)):
            if 4 <= len(s.split()) <= 30:
                out.append(s)
    return out


def clean_text(t):
    t = t.replace("\t", " ")
    t = re.sub(r"[^A-Za-z0-9.,;:!?' -]", " ", t)
    t = re.sub(r"\s+", " ", t).strip()
    return t.lstrip("-.,;:!?' ")


# ---- synthesis ----

def synth(kind, voice, speed, pitch, text):
    """One sentence -> float32 16 kHz, silence trimmed at both ends (empty if nothing is said)."""
    with tempfile.TemporaryDirectory() as tmp:
        wav, txt = os.path.join(tmp, "s.wav"), os.path.join(tmp, "s.txt")
        with open(txt, "w") as f:
            f.write(text + "\n")
        if kind == "espeak":
            cmd = ["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-w", wav, "-f", txt]
        else:
            cmd = ["flite", "-voice", voice, "--setf", "duration_stretch=%.2f" % speed,
                   "--setf", "int_f0_target_mean=%d" % pitch, "-f", txt, "-o", wav]
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not os.path.exists(wav) or os.path.getsize(wav) < 1000:
            return np.zeros(0, np.float32)
        return sox_to_array([wav], ["silence", "1", "0.02", "0.1%", "reverse", "silence", "1", "0.02",
                                    "0.1%", "reverse"])


def pick_voice(rng):
    if rng.random() < 0.7:
        base = ESPEAK_BASES[rng.integers(len(ESPEAK_BASES))]
        variant = ESPEAK_VARIANTS[rng.integers(len(ESPEAK_VARIANTS))]
        if base == "en-us" and variant in ("m3", "m7", "f2", "f4"):
            variant = "m1"
        speed = int(rng.integers(115, 206))
        if speed in (130, 160, 190):
            speed += 3
        pitch = int(rng.integers(25, 76))
        if pitch == 50:
            pitch = 47
        return ("espeak", "%s+%s" % (base, variant), speed, pitch)
    voice = FLITE_VOICES[rng.integers(len(FLITE_VOICES))]
    stretch = float(rng.choice([rng.uniform(0.8, 0.95), rng.uniform(1.05, 1.3)]))
    f0 = {"slt": 170, "awb": 105, "rms": 100, "kal16": 105}[voice]
    return ("flite", voice, round(stretch, 2), int(f0 * rng.uniform(0.8, 1.25)))


def join_with_pauses(parts, rng):
    out = [np.zeros(int(rng.uniform(0.3, 1.0) * RATE), np.float32)]
    for i, p in enumerate(parts):
        if i:
            out.append(np.zeros(int(rng.uniform(0.15, 0.8) * RATE), np.float32))
        out.append(p)
    out.append(np.zeros(int(rng.uniform(0.3, 0.8) * RATE), np.float32))
    return np.concatenate(out)


def synth_utterance(job):
    """(out path, seed, sentences) -> (path, seconds, voice, text)."""
    path, seed, sentences = job
    rng = np.random.default_rng(seed)
    kind, voice, speed, pitch = pick_voice(rng)
    parts = [synth(kind, voice, speed, pitch, s) for s in sentences]
    parts = [p for p in parts if len(p) > RATE // 10]
    if not parts:
        return None
    x = normalise(join_with_pauses(parts, rng), float(rng.uniform(0.25, 0.9)))
    write_wav(path, x)
    return (path, len(x) / RATE, "%s:%s:%s:%s" % (kind, voice, speed, pitch), " | ".join(sentences))


def utterance_texts(paras, seed, target_seconds):
    """Groups sentences into utterances of about 4 to 12 s, keyword phrases in about a third."""
    rng = np.random.default_rng(seed)
    order = rng.permutation(len(paras))
    texts, seconds, k = [], 0.0, 0
    while seconds < target_seconds:
        para = paras[order[k % len(order)]]
        k += 1
        words = para.split()
        n = int(rng.integers(6, 26))
        start = int(rng.integers(0, max(1, len(words) - n + 1)))
        sentences = [" ".join(words[start:start + n])]
        r = rng.random()
        if r < 0.2:
            kw = KEYWORD_PHRASES[rng.integers(len(KEYWORD_PHRASES))]
            where = rng.integers(3)
            if where == 0:
                sentences.insert(0, kw)
            elif where == 1:
                sentences.append(kw)
            else:
                sentences[0] = kw + " " + sentences[0]
        elif r < 0.35:
            sentences.insert(int(rng.integers(2)), NEAR_PHRASES[rng.integers(len(NEAR_PHRASES))])
        if rng.random() < 0.3 and k < 10 * len(order):
            more = paras[order[(k + len(order) // 2) % len(order)]].split()[:int(rng.integers(4, 15))]
            sentences.append(" ".join(more))
        words_total = sum(len(s.split()) for s in sentences)
        seconds += words_total / 2.6 + 1.5  # about 2.6 words a second, pauses
        texts.append(sentences)
    return texts


# ---- recorded speech ----

def recorded_speech(cache, seed, out_dir, split_of, rows):
    """hedgewars voice packs and the Colombian Spanish prompts, 2 to 6 clips an utterance."""
    sources = []
    voices = os.path.join(cache, "pkgs", "hedgewars-data", "usr", "share", "games", "hedgewars", "Data",
                          "Sounds", "voices")
    for pack in sorted(os.listdir(voices)):
        files = sorted(glob.glob(os.path.join(voices, pack, "*.ogg")))
        sources.append(("hedgewars:" + pack, files))
    es = os.path.join(cache, "pkgs", "asterisk-prompt-es-co", "usr", "share", "asterisk", "sounds", "es")
    sources.append(("asterisk-prompt-es-co", sorted(glob.glob(os.path.join(es, "**", "*.gsm"), recursive=True))))
    rng = np.random.default_rng(seed)
    n = 0
    for name, files in sources:
        split = split_of(name)
        files = [files[i] for i in rng.permutation(len(files))]
        i = 0
        while i < len(files):
            take = int(rng.integers(2, 7))
            parts = []
            for f in files[i:i + take]:
                x = sox_to_array([f], ["silence", "1", "0.02", "0.3%", "reverse", "silence", "1", "0.02",
                                       "0.3%", "reverse"])
                if len(x) > RATE // 10 and np.abs(x).max() > 0.01:
                    parts.append(normalise(x, 0.5))
            i += take
            if not parts:
                continue
            x = normalise(join_with_pauses(parts, rng), float(rng.uniform(0.25, 0.9)))
            uid = "rec%05d" % n
            n += 1
            path = os.path.join(out_dir, split, uid + ".wav")
            write_wav(path, x)
            rows.append((uid, split, name, "%.2f" % (len(x) / RATE), "recorded", ""))


# ---- noise ----

def stationary_noise(out, rng, rows):
    """sox-made noise, 30 s each: coloured noise, rumble, fan, hum."""
    specs = []
    for colour in ("whitenoise", "pinknoise", "brownnoise"):
        for j in range(3):
            specs.append(("%s%d" % (colour, j), ["synth", "30", colour], []))
    for j in range(3):
        f = int(rng.integers(80, 400))
        specs.append(("rumble%d" % j, ["synth", "30", "brownnoise"], ["lowpass", str(f)]))
        lo = int(rng.integers(200, 1500))
        specs.append(("fan%d" % j, ["synth", "30", "pinknoise"], ["sinc", "%d-%d" % (lo, lo * 3)]))
    for j, mains in enumerate((50, 60, 50, 60)):
        h = ["synth", "30", "sine", str(mains), "sine", str(2 * mains), "sine", str(3 * mains),
             "sine", str(5 * mains)]
        specs.append(("hum%d" % j, h, ["remix", "1-4", "tremolo", "%.2f" % rng.uniform(0.1, 2), "20"]))
    for name, synth_args, effects in specs:
        x = sox_to_array(["-n", "-c", "4" if name.startswith("hum") else "1", "-r", str(RATE), "-b", "16"]
                         if name.startswith("hum") else ["-n", "-r", str(RATE), "-b", "16"],
                         synth_args + effects)
        if name.startswith("hum"):
            x = x + 0.05 * rng.standard_normal(len(x)).astype(np.float32) * float(np.abs(x).max())
        write_wav(os.path.join(out, name + ".wav"), normalise(x, 0.5))
        rows.append((name, "stationary", "sox", "%.1f" % (len(x) / RATE)))


def babble_noise(out, cache, seed, count, rows):
    sentences = manpage_sentences(cache)
    rng = np.random.default_rng(seed)
    for b in range(count):
        talkers = int(rng.integers(4, 8))
        total = np.zeros(30 * RATE, np.float32)
        for t in range(talkers):
            trng = np.random.default_rng([seed, b, t])
            kind, voice, speed, pitch = pick_voice(trng)
            stream, have = [], 0
            while have < 30 * RATE:
                s = sentences[int(trng.integers(len(sentences)))]
                x = normalise(synth(kind, voice, speed, pitch, s), 0.5)
                stream += [x, np.zeros(int(trng.uniform(0.05, 0.4) * RATE), np.float32)]
                have += len(x) + len(stream[-1])
            x = np.concatenate(stream)[:30 * RATE]
            total[:len(x)] += x * float(trng.uniform(0.5, 1.0))
        name = "babble%02d" % b
        write_wav(os.path.join(out, name + ".wav"), normalise(total, 0.5))
        rows.append((name, "babble", "%d synthesized talkers" % talkers, "30.0"))


def ogg_streams(blob):
    """Cuts the Ogg streams (beginning to end-of-stream page) out of a binary file."""
    streams, pos = [], 0
    while True:
        start = blob.find(b"OggS\x00\x02", pos)
        if start < 0:
            return streams
        p = start
        while blob[p:p + 4] == b"OggS":
            flags = blob[p + 5]
            nseg = blob[p + 26]
            size = 27 + nseg + sum(blob[p + 27:p + 27 + nseg])
            p += size
            if flags & 4:
                streams.append(blob[start:p])
                break
        pos = max(p, start + 6)


def recorded_noise(out, cache, rows):
    """hedgewars-data's effects and music; gcompris-qt-data's Ogg sounds and music."""
    hw = os.path.join(cache, "pkgs", "hedgewars-data", "usr", "share", "games", "hedgewars", "Data")
    files = sorted(glob.glob(os.path.join(hw, "Sounds", "*.ogg"))) + sorted(glob.glob(os.path.join(hw, "Music", "*.ogg")))
    items = [("hedgewars:" + os.path.relpath(f, hw), f) for f in files]
    rcc = os.path.join(cache, "pkgs", "gcompris-qt-data", "usr", "share", "gcompris-qt", "rcc")
    tmp = tempfile.mkdtemp()
    for path in sorted(glob.glob(os.path.join(rcc, "*.rcc"))):
        for j, s in enumerate(ogg_streams(open(path, "rb").read())):
            f = os.path.join(tmp, "%s-%d.ogg" % (os.path.basename(path)[:-4], j))
            with open(f, "wb") as o:
                o.write(s)
            items.append(("gcompris-qt-data:%s#%d" % (os.path.basename(path), j), f))
    for k, (name, f) in enumerate(items):
        try:
            x = sox_to_array([f], ["trim", "0", "120"])
        except subprocess.CalledProcessError:
            continue
        if len(x) < RATE // 5 or np.abs(x).max() < 0.01:
            continue
        nid = "rec%03d" % k
        write_wav(os.path.join(out, nid + ".wav"), normalise(x, 0.5))
        kind = "music" if "Music/" in name or "music" in name or "instruments" in name else "effect"
        rows.append((nid, "recorded-" + kind, name, "%.1f" % (len(x) / RATE)))
    shutil.rmtree(tmp)


def rirs(out, rng, rows, count=24):
    """Room responses: sox reverb of a unit impulse (direct path at sample 0, so aligned)."""
    with tempfile.TemporaryDirectory() as tmp:
        imp = np.zeros(int(1.2 * RATE), np.float32)
        imp[0] = 0.5
        src = os.path.join(tmp, "imp.wav")
        write_wav(src, imp)
        for j in range(count):
            rev, damp, room = int(rng.integers(20, 90)), int(rng.integers(10, 90)), int(rng.integers(20, 100))
            x = sox_to_array([src], ["reverb", str(rev), str(damp), str(room), "100", "0",
                                     "%.1f" % rng.uniform(-6, 0)])
            x = x / max(abs(float(x[0])), 1e-3)
            name = "rir%02d" % j
            write_wav(os.path.join(out, name + ".wav"), normalise(x, 0.9))
            rows.append((name, "rir", "sox reverb %d %d %d" % (rev, damp, room), "%.1f" % (len(x) / RATE)))


def write_tsv(path, header, rows):
    with open(path + ".tmp", "w") as f:
        f.write("\t".join(header) + "\n")
        for r in rows:
            f.write("\t".join(str(c) for c in r) + "\n")
    os.replace(path + ".tmp", path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("cache")
    ap.add_argument("--hours", type=float, default=3.0, help="synthesized training speech")
    ap.add_argument("--val-minutes", type=float, default=6.0, help="synthesized validation speech")
    ap.add_argument("--babble", type=int, default=16, help="30 s babble files")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--examples", type=int, default=0, help="also write this many mixed pairs")
    args = ap.parse_args()
    cache = os.path.abspath(args.cache)
    os.makedirs(cache, exist_ok=True)
    settings = {"version": VERSION, "hours": args.hours, "val_minutes": args.val_minutes,
                "babble": args.babble, "seed": args.seed, "lock": sha256(LOCK)}
    stamp = os.path.join(cache, "stamp")
    if os.path.exists(stamp) and json.load(open(stamp)) == settings:
        log("%s is up to date" % cache)
    else:
        if os.path.exists(stamp):
            os.remove(stamp)
        fetch_packages(cache)
        for sub in ("speech/train", "speech/val", "noise/stationary", "noise/babble", "noise/recorded",
                    "noise/rir"):
            shutil.rmtree(os.path.join(cache, sub), ignore_errors=True)
            os.makedirs(os.path.join(cache, sub))
        speech_rows, noise_rows = [], []
        with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
            paras = fortune_paragraphs(cache)
            val_paras = paras[::20]
            train_paras = [p for i, p in enumerate(paras) if i % 20]
            log("%d fortunes (%d held out)" % (len(paras), len(val_paras)))
            for split, ps, secs, seed in (("train", train_paras, args.hours * 3600, [args.seed, 1]),
                                          ("val", val_paras, args.val_minutes * 60, [args.seed, 2])):
                texts = utterance_texts(ps, seed, secs)
                jobs = [(os.path.join(cache, "speech", split, "syn%05d.wav" % i), [args.seed, 3, split == "val", i], t)
                        for i, t in enumerate(texts)]
                log("synthesizing %d %s utterances" % (len(jobs), split))
                for r in pool.map(synth_utterance, jobs, chunksize=8):
                    if r:
                        path, seconds, voice, text = r
                        speech_rows.append((os.path.basename(path)[:-4], split, "synthesized",
                                            "%.2f" % seconds, voice, text))
            log("recorded speech")
            recorded_speech(cache, [args.seed, 4], os.path.join(cache, "speech"),
                            lambda name: "val" if name == VAL_VOICE_PACK else "train", speech_rows)
            log("noise")
            nrng = np.random.default_rng([args.seed, 5])
            stationary_noise(os.path.join(cache, "noise", "stationary"), nrng, noise_rows)
            rirs(os.path.join(cache, "noise", "rir"), nrng, noise_rows)
            recorded_noise(os.path.join(cache, "noise", "recorded"), cache, noise_rows)
            babble_noise(os.path.join(cache, "noise", "babble"), cache, [args.seed, 6], args.babble, noise_rows)
        write_tsv(os.path.join(cache, "speech", "manifest.tsv"), ["id", "split", "source", "seconds", "voice", "text"],
                  speech_rows)
        write_tsv(os.path.join(cache, "noise", "manifest.tsv"), ["id", "kind", "source", "seconds"], noise_rows)
        with open(stamp, "w") as f:
            json.dump(settings, f)
    data = train_data.TrainData(cache, seed=args.seed)
    for split in ("train", "val"):
        secs = sum(u.seconds for u in data.utterances(split))
        log("%s: %d utterances, %.2f h" % (split, len(data.utterances(split)), secs / 3600))
    if args.examples:
        out = os.path.join(cache, "examples")
        os.makedirs(out, exist_ok=True)
        for i in range(args.examples):
            u = data.utterances("train")[i]
            clean, noisy, info = data.pair(u, epoch=0, index=i)
            write_wav(os.path.join(out, "%s-clean.wav" % u.id), clean)
            write_wav(os.path.join(out, "%s-noisy.wav" % u.id), noisy)
            log("example %s: %s" % (u.id, info))


if __name__ == "__main__":
    main()
