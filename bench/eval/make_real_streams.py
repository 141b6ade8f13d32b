#!/usr/bin/python3
"""Builds the real-voice evaluation streams from recorded speech, after the public wake-word
benchmark's protocol (Picovoice/wake-word-benchmark, mixer.py), as far as the recordings here allow.

Needs Debian's python3-numpy (hence /usr/bin/python3) and sox.

The protocol, and what is done here:
- Every keyword clip is peak-normalised and placed, in a random order, between stretches of
  background of equal length. The benchmark makes one stream per keyword; here every clip of
  every keyword, and the clips that hold no keyword, share one stream, so one decode per setting
  serves all keywords and each keyword's alarms are counted on every other clip too.
- A background stretch is made of pieces, each speech with probability p (--speech-probability,
  0.2 unless given) and otherwise silence of the same length. The benchmark draws whole
  LibriSpeech utterances, with replacement, into stretches of minutes. Here the stretches are a
  few seconds (there are thousands of clips), so speech pieces are read in turn from one tape of
  all background utterances (shuffled, each peak-normalised) and go on where the last piece
  stopped: each utterance is heard about once, none twice before all were heard.
- The background speech is the speech folder's LibriSpeech utterances and, with
  --debian-speech DIR, the recorded speech of the Debian packages that scripts/eval-speech.sh
  unpacks there (scripts/eval-speech.lock; bench/eval/speech-packages.md says what each holds).
  Those files are trimmed of their leading and trailing near-silence (frames 30 dB below the
  file's loudest, keeping 0.1 s); files whose peak stays below 300 of 32767 are left out, and so
  is every file whose transcript says a keyword or a near form of one (COMPUTADORA, KOMPJUTER,
  ...). Transcripts: the Asterisk prompts' lists (asterisk-core-sounds-LL), whose files without a
  line are left out unless they are digits, letters or phonetic words; the dialogue texts of
  fillets-ng-data for its Czech and Dutch voices, whose files without a line in their language
  are left out (as is everything of the game that is not a dialogue line: effects, music); the
  file names of ktuberling-data (one object's name each). Without a transcript, kept:
  klettres-data (letters and syllables) and the two other sets of telephone prompts
  (asterisk-prompt-*, a voice-mail system's words). The telephone prompts are 8 kHz and are
  resampled to 16 kHz by sox (they stay band-limited to 4 kHz: real telephone speech). Files
  shorter than 3 s (single words, letters) are joined, 0.3 s apart, in runs of one voice of at
  least 6 s, so that a piece of the tape is not mostly gaps; a run is one utterance of the tape.
- Noise, made with sox (the snrN conditions, from --snr N; the same noise in each): pink, brown
  and white noise, a fluctuating pink noise and a mains hum over brown noise, each
  peak-normalised, laid end to end over the whole stream. The benchmark uses DEMAND's
  recordings, which are not reachable here.
- Recorded noise (the recN conditions, from --rec-snr N with --noise-dir DIR; the same noise in
  each): pieces of the recordings of real places in DIR (*.flac) laid end to end over the whole
  stream, each piece a random recording (never the one before), a random start and a random
  length of 5 to 30 s (at most the recording's), going round to the recording's start when it
  runs past its end (several are loops), with 16 ms crossfades at the joins. Each recording is
  scaled so that its 95th percentile of 512-sample frame RMS is the same for all: the level of
  its ordinary sound, not of its loudest moment (peak normalisation would let one clatter, 24 dB
  over the rest of office.flac, put that recording's steady sound 20 dB below the others').
  Drawn from a random state of its own, so that the other conditions do not change with it.
- In both, every part (a clip or a background piece) is then scaled so that its loudest
  512-sample frame lies SNR dB above the loudest 512-sample frame of the noise under it, the
  benchmark's rule. Silence stays silence over the noise.
- The clean and sox-noise streams are normalised to a peak of 0.9 of full scale. A recorded-noise
  stream is brought to the level of the sox-noise stream at its SNR instead: the keyword clips'
  median peak-frame RMS is made the same in both. Its peak cannot set its level: the speech over
  a recording's rare loudest moment (a clatter) is scaled 10 dB above it and would push the rest
  of the stream 13 dB below the sox stream, its noise under the library's energy gate. The few
  samples beyond full scale are clipped; stream.txt gives their share (clipped.NAME). All are
  written as 16 kHz mono 16-bit raw PCM. A keyword's window runs from the clip's start to 0.5 s after its end, as the benchmark's
  labels do.

Writes OUT/NAME/stream.raw and OUT/NAME/manifest.tsv (one entry, the form kelmor-eval-host and the
other runners read) for NAME = clean, snrN and recN, and OUT/labels.tsv:
  index  path  text  group  start  end
group is the folder under the speech directory (wake-word-benchmark/alexa, ...); start and end
in seconds from the stream's start. And OUT/stream.txt: hours, stretch length, speech share,
minutes of background speech (the speech pieces) and, per source, the minutes of its speech
heard (background_speech_min.SOURCE: librispeech or a Debian package; without the gaps of the
joined runs), the files left out, the conditions' SNRs and noises. And OUT/background.tsv: where
each source's speech lies in the stream (start, end in seconds, source).

Deterministic (the noise too: sox runs with its fixed seed); reruns reuse OUT when its stamp
matches. The stamp holds this file's, the speech manifest's, the recordings' and the lock's
checksums, so that a change to any of them builds the streams anew.

usage: make_real_streams.py SPEECH_DIR OUT [--snr 10 [--snr 5 ...]] [--speech-probability 0.2]
                            [--noise-dir DIR --rec-snr 10 [--rec-snr 5 ...]]
                            [--debian-speech DIR] [--seed 778]
"""
import argparse
import csv
import glob
import gzip
import hashlib
import os
import re
import subprocess
import sys

import numpy as np

VERSION = "kelmor-real-streams 4"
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
REC_PIECE_S = (5, 30)
REC_FADE = 256
REC_LEVEL = 0.05  # the recordings' 95th-percentile frame RMS before the SNR rule
QUIET_PEAK = 300 / 32767
TRIM_DB = 30
TRIM_KEEP_S = 0.1
SHORT_S = 3.0
RUN_S = 6.0
RUN_GAP_S = 0.3
# The keywords and their near forms in the background's languages (a transcript that matches is
# left out): ALEXA, COMPUTER (COMPUTADORA, COMPUTERPROGRAMMA, KOMPJUTER), SMART MIRROR, SNOWBOY,
# VIEW GLASS, AMELIA, ATHENA (ATENEA, ATENA), ANDROID, HEY CHATTERBOX; HEY COMPUTER with COMPUTER.
KEYWORDS = re.compile(r"alexa|алекс[аы]|comput|kompjut|компьют|smart\W*mirror|snow\W*boy|"
                      r"view\W*glass|\bameli[ae]|\bамели|\bath[eé]n|\baten[ae]a?\b|\bафин|"
                      r"android|андроид|chatter\W*box", re.IGNORECASE)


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


def frame_rms(x):
    n = x.size // FRAME
    frames = x[:n * FRAME].astype(np.float64).reshape(n, FRAME)
    return np.sqrt(np.mean(frames ** 2, axis=1))


def peak_frame_energy(x):
    n = x.size // FRAME
    if n == 0:
        return float(np.sum(x.astype(np.float64) ** 2))
    frames = x[:n * FRAME].astype(np.float64).reshape(n, FRAME)
    return float(np.max(np.sum(frames ** 2, axis=1)))


def trimmed(x):
    """x without its leading and trailing frames TRIM_DB below its loudest, keeping a margin."""
    rms = frame_rms(x)
    if rms.size == 0:
        return x
    loud = np.nonzero(rms > rms.max() * 10 ** (-TRIM_DB / 20))[0]
    keep = int(TRIM_KEEP_S * RATE)
    return x[max(0, loud[0] * FRAME - keep):min(x.size, (loud[-1] + 1) * FRAME + keep)]


def file_sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read_manifest(speech_dir):
    with open(os.path.join(speech_dir, "MANIFEST.tsv"), newline="") as f:
        return list(csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE))


def group_of(path):
    parts = path.split("/")
    return parts[0] if parts[0] == "librispeech" else "/".join(parts[:2])


def read_lock(folder):
    with open(os.path.join(folder, "eval-speech.lock")) as f:
        text = f.read()
    packages = [line.split()[0] for line in text.splitlines()
                if line.strip() and not line.startswith("#")]
    return text, packages


def asterisk_files(folder, package):
    """(path, voice, text) of a set of Asterisk prompts; text from the language's prompt list
    when there is one (asterisk-core-sounds-LL), else None."""
    sounds = os.path.join(folder, package, "usr/share/asterisk/sounds")
    m = re.fullmatch(r"asterisk-core-sounds-(\w+)-wav", package)
    texts = None
    if m:
        listing = os.path.join(folder, f"asterisk-core-sounds-{m.group(1)}", "usr/share/doc",
                               f"asterisk-core-sounds-{m.group(1)}",
                               f"core-sounds-{m.group(1)}.txt.gz")
        texts = {}
        with gzip.open(listing, "rt", encoding="utf-8-sig") as f:
            for line in f:
                name, sep, text = line.partition(":")
                if sep and not name.startswith(";"):
                    texts[name.strip()] = text.strip()
    out = []
    for path in sorted(glob.glob(os.path.join(sounds, "**", "*.*"), recursive=True)):
        if not path.endswith((".wav", ".gsm")):
            continue
        rel = os.path.relpath(path, sounds)
        voice, _, name = rel.partition("/") if m else ("", "", rel)
        name = os.path.splitext(name)[0]
        if texts is None:
            text = None
        elif name in texts:
            text = texts[name]
        elif name.split("/")[0] in ("digits", "letters", "phonetic"):
            text = name.split("/")[-1]  # a number, a letter or a spelling alphabet's word
        else:
            text = ""  # no line: left out
        out.append((path, os.path.dirname(rel), text))
    return out


def fillets_files(folder, package):
    """(path, voice, text) of a fillets-ng-data-LL voice package: its dialogue lines, with their
    text in LL from the game's scripts (fillets-ng-data), '' for a file without one."""
    lang = package.rsplit("-", 1)[1]
    scripts = os.path.join(folder, "fillets-ng-data", "usr/share/games/fillets-ng/script")
    line = re.compile(r'dialogId\(\s*"([^"]+)"\s*,[^,]*,\s*"(?:[^"\\]|\\.)*"\s*\)\s*'
                      r'dialogStr\(\s*"((?:[^"\\]|\\.)*)"\s*\)')
    texts = {}
    for path in sorted(glob.glob(os.path.join(scripts, "*", f"*dialogs_{lang}.lua"))):
        with open(path, encoding="utf-8") as f:
            texts.update(line.findall(f.read()))
    sound = os.path.join(folder, package, "usr/share/games/fillets-ng/sound")
    out = []
    for path in sorted(glob.glob(os.path.join(sound, "*", lang, "*.ogg"))):
        name = os.path.splitext(os.path.basename(path))[0]
        out.append((path, os.path.dirname(os.path.relpath(path, sound)), texts.get(name, "")))
    return out


def klettres_files(folder, package):
    """(path, voice, None): spoken letters and syllables, one language's folder a voice."""
    base = os.path.join(folder, package, "usr/share/klettres")
    return [(p, os.path.dirname(os.path.relpath(p, base)), None)
            for p in sorted(glob.glob(os.path.join(base, "*", "*", "*.ogg")))]


def ktuberling_files(folder, package):
    """(path, voice, text): the names of the game's objects, one language a voice; the text is
    the file's name. sox reads no Opus, so those (one language) are not used."""
    base = os.path.join(folder, package, "usr/share/ktuberling/sounds")
    return [(p, os.path.basename(os.path.dirname(p)),
             os.path.splitext(os.path.basename(p))[0].replace("_", " "))
            for p in sorted(glob.glob(os.path.join(base, "*", "*.*")))
            if p.endswith((".ogg", ".wav"))]


def debian_files(folder, package):
    if package.startswith("asterisk-prompt-") or re.fullmatch(r"asterisk-core-sounds-\w+-wav",
                                                              package):
        return asterisk_files(folder, package)
    if re.fullmatch(r"fillets-ng-data-\w+", package):
        return fillets_files(folder, package)
    if package == "klettres-data":
        return klettres_files(folder, package)
    if package == "ktuberling-data":
        return ktuberling_files(folder, package)
    return []  # transcripts only (asterisk-core-sounds-LL, fillets-ng-data)


def debian_utterances(folder, packages, rng, left_out):
    """The tape's utterances from the Debian packages: (source, samples, speech samples)."""
    utterances = []
    for package in packages:
        files = debian_files(folder, package)
        voices = {}
        for path, voice, text in files:
            if text == "":
                left_out["no_transcript"] += 1
                continue
            if text is not None and KEYWORDS.search(text):
                left_out["keyword"] += 1
                continue
            x = decode(path)
            if x.size == 0 or float(np.max(np.abs(x))) < QUIET_PEAK:
                left_out["quiet"] += 1
                continue
            voices.setdefault(voice, []).append(peak_normalised(trimmed(x)))
        gap = np.zeros(int(RUN_GAP_S * RATE), dtype=np.float32)
        for voice in sorted(voices):
            run = []
            for i in rng.permutation(len(voices[voice])):
                x = voices[voice][i]
                if x.size >= SHORT_S * RATE:
                    utterances.append((package, x, x.size))
                    continue
                run.append(x)
                if sum(r.size for r in run) >= RUN_S * RATE:
                    utterances.append(joined(package, run, gap))
                    run = []
            if run:
                utterances.append(joined(package, run, gap))
        if files:
            kept = sum(u[2] for u in utterances if u[0] == package)
            print(f"streams: {package}: {kept / RATE / 60:.1f} min", flush=True)
    return utterances


def joined(package, run, gap):
    parts = [run[0]]
    for x in run[1:]:
        parts += [gap, x]
    return package, np.concatenate(parts), sum(x.size for x in run)


def crossfaded(a, b, fade):
    """a then b, the last fade samples of a fading into the first fade of b."""
    fade = min(fade, a.size, b.size)
    ramp = np.linspace(0.0, 1.0, fade, dtype=np.float32)
    return np.concatenate([a[:a.size - fade], a[a.size - fade:] * (1 - ramp) + b[:fade] * ramp,
                           b[fade:]])


def levelled_recordings(paths):
    """The recordings, each scaled so that its 95th percentile of frame RMS is REC_LEVEL."""
    recordings = []
    for path in paths:
        x = decode(path)
        level = float(np.percentile(frame_rms(x), 95))
        recordings.append(x * np.float32(REC_LEVEL / level) if level > 0 else x)
    return recordings


def recorded_noise(recordings, total, rng):
    """Pieces of the recordings end to end over total samples (see the module's docstring)."""
    noise = np.zeros(total, dtype=np.float32)
    at = 0
    last = None
    while at < total:
        if last is None:
            k = rng.randint(len(recordings))
        else:  # any but the last one
            k = rng.randint(len(recordings) - 1)
            k += k >= last
        last = k
        x = recordings[k]
        n = rng.randint(min(REC_PIECE_S[0] * RATE, x.size), min(REC_PIECE_S[1] * RATE, x.size) + 1)
        start = rng.randint(x.size)
        # n samples and REC_FADE more that fade into the next piece, going round the recording.
        want = n + REC_FADE
        piece = x[start:start + want]
        while piece.size < want:
            piece = crossfaded(piece, x[:want - piece.size + REC_FADE], REC_FADE)[:want]
        if at > 0:  # over the last piece's REC_FADE more
            at -= REC_FADE
            piece = crossfaded(noise[at:at + REC_FADE], piece, REC_FADE)
        piece = piece[:total - at]
        noise[at:at + piece.size] = piece
        at += piece.size
    return noise


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("speech_dir")
    ap.add_argument("out")
    ap.add_argument("--snr", type=float, action="append",
                    help="a stream with sox's noise at this SNR in dB (repeatable; default 10)")
    ap.add_argument("--rec-snr", type=float, action="append", default=[],
                    help="a stream with the recorded noise of --noise-dir at this SNR in dB "
                         "(repeatable)")
    ap.add_argument("--noise-dir", help="recordings of real places (*.flac) for --rec-snr")
    ap.add_argument("--debian-speech",
                    help="the folder scripts/eval-speech.sh unpacked the background packages into")
    ap.add_argument("--speech-probability", type=float, default=0.2)
    ap.add_argument("--seed", type=int, default=778)
    args = ap.parse_args()
    snrs = args.snr or [10.0]
    rec_snrs = args.rec_snr if args.noise_dir else []
    if args.rec_snr and not args.noise_dir:
        ap.error("--rec-snr needs --noise-dir")
    noise_files = sorted(glob.glob(os.path.join(args.noise_dir, "*.flac"))) if rec_snrs else []
    if rec_snrs and not noise_files:
        ap.error(f"no recordings (*.flac) in {args.noise_dir}")
    lock_text, packages = read_lock(args.debian_speech) if args.debian_speech else ("", [])
    names = (["clean"] + [f"snr{snr:g}" for snr in snrs] + [f"rec{snr:g}" for snr in rec_snrs])

    snr_list = ",".join(f"{snr:g}" for snr in snrs)
    rec_list = ",".join(f"{snr:g}" for snr in rec_snrs)
    sums = hashlib.sha256()
    for path in [os.path.abspath(__file__), os.path.join(args.speech_dir, "MANIFEST.tsv")]:
        sums.update(file_sha256(path).encode())
    for path in noise_files:
        sums.update(f"{os.path.basename(path)} {file_sha256(path)}\n".encode())
    sums.update(lock_text.encode())
    stamp = (f"{VERSION} snr={snr_list} rec={rec_list} p={args.speech_probability:g} "
             f"seed={args.seed} sources={sums.hexdigest()}\n")
    stamp_path = os.path.join(args.out, "stamp")
    if (os.path.exists(stamp_path) and open(stamp_path).read() == stamp and
            all(os.path.exists(os.path.join(args.out, n, "stream.raw")) for n in names)):
        print(f"streams: reusing {args.out}")
        return
    os.makedirs(args.out, exist_ok=True)
    if os.path.exists(stamp_path):
        os.remove(stamp_path)
    rng = np.random.RandomState(args.seed)

    rows = read_manifest(args.speech_dir)
    clips = [r for r in rows if group_of(r["path"]) != "librispeech"]
    background = [r for r in rows if group_of(r["path"]) == "librispeech"]
    print(f"streams: decoding {len(clips)} clips and {len(background)} background utterances",
          flush=True)
    clip_audio = [peak_normalised(decode(os.path.join(args.speech_dir, r["path"])))
                  for r in clips]
    utterances = []
    for r in background:
        x = peak_normalised(decode(os.path.join(args.speech_dir, r["path"])))
        utterances.append(("librispeech", x, x.size))
    left_out = {"keyword": 0, "no_transcript": 0, "quiet": 0}
    if packages:
        utterances += debian_utterances(args.debian_speech, packages,
                                        np.random.RandomState([args.seed, 2]), left_out)
        print(f"streams: left out {left_out}", flush=True)
    order = rng.permutation(len(utterances))
    tape = np.concatenate([utterances[i][1] for i in order])
    # Where each utterance lies on the tape, for the minutes each source is heard.
    sources = [utterances[i][0] for i in order]
    speech_len = np.array([utterances[i][2] for i in order], dtype=np.int64)
    ends = np.cumsum([utterances[i][1].size for i in order])
    del utterances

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
            if tape_at + stretch <= tape.size:
                piece = tape[tape_at:tape_at + stretch]
            else:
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
    # Each source's speech heard: whole rounds of the tape, then its start up to where the
    # reading stopped (an utterance cut there counted in proportion).
    rounds, rest = divmod(int(round(speech_s * RATE)), tape.size)
    starts = np.r_[0, ends[:-1]]
    read = np.clip((rest - starts) / (ends - starts), 0.0, 1.0)
    heard = {}
    for source, n, fraction in zip(sources, speech_len, read):
        heard[source] = heard.get(source, 0.0) + n * (rounds + fraction) / RATE / 60

    labels = []
    at = 0
    for kind, x in parts:
        n = x if isinstance(x, int) else x.size
        if not isinstance(kind, str):
            r = clips[kind]
            labels.append((kind, r["path"], r["text"], group_of(r["path"]), at / RATE,
                           (at + n) / RATE + KEYWORD_TAIL_S))
        at += n
    # Where each source's speech lies in the stream, for false alarms per source.
    with open(os.path.join(args.out, "background.tsv"), "w") as f:
        f.write("start\tend\tsource\n")
        at = 0
        tape_at = 0
        for kind, x in parts:
            n = x if isinstance(x, int) else x.size
            if kind == "speech":
                done = 0
                while done < n:
                    pos = (tape_at + done) % tape.size
                    u = int(np.searchsorted(ends, pos, side="right"))
                    take = min(n - done, int(ends[u]) - pos)
                    f.write(f"{(at + done) / RATE:.3f}\t{(at + done + take) / RATE:.3f}\t"
                            f"{sources[u]}\n")
                    done += take
                tape_at = (tape_at + n) % tape.size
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
        for source in ["librispeech"] + packages:
            if source in heard:
                f.write(f"background_speech_min.{source}\t{heard[source]:.1f}\n")
        if packages:
            f.write("background_left_out\t" +
                    ",".join(f"{k}={v}" for k, v in left_out.items()) + "\n")
        if rec_snrs:
            f.write(f"rec_snr_db\t{rec_list}\nrec_noises\t" +
                    ",".join(os.path.splitext(os.path.basename(p))[0] for p in noise_files) +
                    "\n")

    clipped = {}  # stream name: share of samples clipped at full scale

    def write(name, samples, scale=None):
        """Written at `scale` (samples beyond full scale clipped), by default with its peak at
        0.9 of full scale. Returns the scale."""
        folder = os.path.join(args.out, name)
        os.makedirs(folder, exist_ok=True)
        step = RATE * 600  # in slices: no second copy of a stream of hours
        if scale is None:
            peak = max(float(np.max(np.abs(samples[s:s + step])))
                       for s in range(0, samples.size, step))
            scale = 0.9 * 32767 / peak if peak > 0 else 0.0
        over = 0
        with open(os.path.join(folder, "stream.raw"), "wb") as f:
            for s in range(0, samples.size, step):
                y = np.round(samples[s:s + step] * scale)
                over += int(np.count_nonzero(np.abs(y) > 32767))
                f.write(np.clip(y, -32768, 32767).astype("<i2").tobytes())
        clipped[name] = over / samples.size
        with open(os.path.join(folder, "manifest.tsv"), "w") as f:
            f.write("id\tfile\n" + "stream\tstream.raw\n")
        return scale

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

    def write_noisy(name, noise, snr, clip_level=None):
        """Every part scaled against the noise under it. Every SNR has the same noise, so the
        streams differ only in the level of the speech. Written with its peak at 0.9 of full
        scale or, given clip_level, with the keyword clips' median peak-frame RMS at that level
        in the written stream. Returns that median as written."""
        noisy = noise.copy()
        levels = []
        at = 0
        for kind, x in parts:
            if isinstance(x, int):
                at += x
                continue
            energy = peak_frame_energy(x)
            if energy > 0:
                under = noisy[at:at + x.size]
                scale = np.sqrt(peak_frame_energy(noise[at:at + x.size]) * 10 ** (snr / 10) /
                                energy)
                under += x * np.float32(scale)
                if not isinstance(kind, str):
                    levels.append(scale * np.sqrt(energy / FRAME))
            at += x.size
        median = float(np.median(levels))
        written = write(name, noisy, None if clip_level is None else clip_level / median)
        return median * written

    # Noisy: sox's noises end to end.
    recordings = [peak_normalised(synth_noise(a)) for _, a in NOISES]
    noise = np.empty(total, dtype=np.float32)
    at = 0
    while at < total:
        piece = recordings[rng.randint(len(recordings))]
        n = min(piece.size, total - at)
        noise[at:at + n] = piece[:n]
        at += n
    clip_levels = {}
    for snr in snrs:
        clip_levels[snr] = write_noisy(f"snr{snr:g}", noise, snr)
    del noise

    # Recorded: pieces of the recordings end to end, from a random state of their own.
    if rec_snrs:
        noise = recorded_noise(levelled_recordings(noise_files), total,
                               np.random.RandomState([args.seed, 1]))
        for snr in rec_snrs:
            write_noisy(f"rec{snr:g}", noise, snr, clip_levels.get(snr))
        del noise
    with open(os.path.join(args.out, "stream.txt"), "a") as f:
        for name, share in clipped.items():
            f.write(f"clipped.{name}\t{share:.2e}\n")
    with open(stamp_path, "w") as f:
        f.write(stamp)
    print(f"streams: written to {args.out}")


if __name__ == "__main__":
    sys.exit(main())
