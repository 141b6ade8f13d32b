#!/usr/bin/python3
"""Scores the real-voice runs (scripts/eval-real.sh) and writes a markdown report and a DET plot.

usage: report_real.py STREAMS RUNS OUT [SUDDEN [PAUSE]]

STREAMS is make_real_streams.py's folder (labels.tsv, stream.txt); RUNS holds
  host-<condition>-<setting>.tsv          the library loaded by a host (kelmor-eval-host)
  pocketsphinx-<condition>-<threshold>.tsv
  openwakeword-<condition>-t<threshold>.tsv
each a header line and then "id  keyword  seconds" per detection (seconds from the stream's
start). Writes OUT/report.md, OUT/det.png and OUT/results.tsv (every point of every sweep).
SUDDEN, if given, is make_sudden_stream.py's folder; its runs are host-sudden-<setting>.tsv, and
the report gets a table of the keywords heard per gap after a sudden sound. PAUSE, if given, is
make_pause_stream.py's folder; its runs are host-pause-<clean|rec10>-<setting>.tsv, and the report
gets a table of the two-word keywords heard per pause between their words. A setting may end in
@NAME: another build of the library (scripts/eval-real.sh --library), a row of its own. A folder
that does not hold its labels is passed over (STREAMS too: then the report has only those
tables).

Scoring, as the benchmark does: a clip of a keyword is detected when that keyword is reported
between the clip's start and 0.5 s after its end; every other report of the keyword is a false
alarm, wherever it falls (background speech, silence, noise, another keyword's clip, a phrase
that is no keyword), except inside a clip whose words hold the keyword's words ("computer" in
"hey computer"), which counts neither way. False alarms per hour are over the whole stream.
A miss rate "at N false alarms per hour" is the lowest miss rate among the sweep's settings whose
false alarms stay within N per hour.
"""
import bisect
import collections
import csv
import glob
import math
import os
import re
import sys

# The synthetic evaluation's report, beside this file: the same run files, the same plotting.
from report import gnuplot, read_run

# Recorded noise (rec) first: it is what a real room sounds like; sox's noise (snr) beside it.
CONDITIONS = [("clean", "clean"), ("rec10", "10 dB SNR, recorded noise"),
              ("rec5", "5 dB SNR, recorded noise"), ("snr10", "10 dB SNR, sox noise"),
              ("snr5", "5 dB SNR, sox noise")]
CONFIDENCE = 0.95
FIXED = "fixed"
TUNED = "tuned"  # keyword lines from `kelmor-pack tune`, compared with the fixed settings alone
# The fixed settings with the noise front end laid out (`kelmor-pack layout --noise-suppression
# adaptive`), compared with the fixed settings alone.
NOISE = "ns"
COMPARED = (TUNED, NOISE)
SETTING_TITLES = {"fixed": "fixed (boost 1.5, no threshold)"}
# The benchmark's own keywords first; the rest come from the community collection.
BENCHMARK = "wake-word-benchmark/"
PUBLISHED = [("Porcupine", 2.7), ("Snowboy", 31.9), ("PocketSphinx", 52.0)]
TARGETS = [1.0, 0.1]


def name_of(text):
    return re.sub(r"\s+", "_", text.strip()).upper()


def read_labels(streams):
    with open(os.path.join(streams, "labels.tsv"), newline="") as f:
        rows = list(csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE))
    for r in rows:
        r["start"], r["end"] = float(r["start"]), float(r["end"])
    rows.sort(key=lambda r: r["start"])
    return rows


def read_info(streams):
    info = {}
    with open(os.path.join(streams, "stream.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("\t")
            info[key] = value
    return info


class Scorer:
    def __init__(self, labels, hours):
        self.labels = labels
        self.starts = [r["start"] for r in labels]
        self.hours = hours
        self.groups = collections.OrderedDict()
        for r in sorted(labels, key=lambda r: (not r["group"].startswith(BENCHMARK), r["group"])):
            if not r["text"].startswith("OTHER"):
                self.groups.setdefault(r["group"], r["text"])

    def clip_at(self, t):
        i = bisect.bisect_right(self.starts, t) - 1
        if i >= 0 and t <= self.labels[i]["end"]:
            return self.labels[i]
        return None

    def classify(self, keyword, t):
        """What a report of keyword at t is, and the clip it fell in (None: the background):
        "detected" in a clip of that keyword, "inside" in a clip whose words hold the keyword's
        ("computer" in "hey computer"), else "alarm"."""
        clip = self.clip_at(t)
        words = keyword.lower().replace("_", " ")
        if clip is not None and name_of(clip["text"]) == keyword:
            return "detected", clip
        if clip is not None and re.search(r"\b%s\b" % re.escape(words), clip["text"].lower()):
            return "inside", clip
        return "alarm", clip

    def score(self, hits):
        """Per keyword name: detected clip indexes, and false alarms with where they fell."""
        detected = collections.defaultdict(set)
        alarms = collections.defaultdict(list)
        for keyword, t in hits:
            kind, clip = self.classify(keyword, t)
            if kind == "detected":
                detected[keyword].add(clip["index"])
            elif kind == "alarm":
                alarms[keyword].append("background" if clip is None else clip["group"])
        return detected, alarms

    def rows(self, hits):
        """Per positive group: (clips, detected, false alarms of its keyword)."""
        detected, alarms = self.score(hits)
        out = {}
        for group, text in self.groups.items():
            keyword = name_of(text)
            clips = [r for r in self.labels if r["group"] == group]
            found = sum(1 for r in clips if r["index"] in detected[keyword])
            out[group] = (len(clips), found, len(alarms[keyword]))
        return out, alarms


def pct(x):
    return f"{100 * x:.1f} %"


def poisson_upper(count, confidence=CONFIDENCE):
    """The one-sided upper bound on a Poisson mean after `count` events: the mean at which
    `count` or fewer events would be seen with probability 1 - confidence."""
    def cdf(mean):
        term = total = math.exp(-mean)
        for k in range(1, count + 1):
            term *= mean / k
            total += term
        return total

    low, high = float(count), float(count) + 10.0 * math.sqrt(count + 1) + 10.0
    for _ in range(100):
        mid = (low + high) / 2
        if cdf(mid) > 1 - confidence:
            low = mid
        else:
            high = mid
    return (low + high) / 2


def rate(count, hours):
    """False alarms per hour with the 95 % upper bound: "0.27 (≤ 0.61)"."""
    return f"{count / hours:.2f} (≤ {poisson_upper(count) / hours:.2f})"


def best_at(points, limit):
    """The lowest miss among points (fa_per_h, miss, setting) within limit false alarms/h."""
    within = [p for p in points if p[0] <= limit + 1e-9]
    return min(within, key=lambda p: (p[1], p[0])) if within else None


def frontier(points):
    """The points no other point beats on both axes, by false alarms."""
    out = []
    for p in sorted(points, key=lambda p: (p[0], p[1])):
        if not out or p[1] < out[-1][1]:
            out.append(p)
    return out


def sudden_section(sudden, runs):
    """Lines of the sudden-sound table: per setting, the clips heard per gap after a sound (all
    sounds together; the benchmark's five keywords and the community's apart), beside the same
    clips with no sound, and false alarms."""
    labels = read_labels(sudden)
    hours = float(read_info(sudden)["hours"])
    scorer = Scorer(labels, hours)
    gaps = sorted({float(r["gap"]) for r in labels})
    out = []
    for path in sorted(glob.glob(os.path.join(runs, "host-sudden-*.tsv")), key=library_order):
        setting = library_label(os.path.basename(path)[len("host-sudden-"):-4])
        _, hits = read_run(path)
        detected, alarms = scorer.score([(keyword, seconds) for _, keyword, seconds in hits])
        heard = collections.Counter()
        clips = collections.Counter()
        for r in labels:
            part = "benchmark" if r["group"].startswith(BENCHMARK) else "community"
            kind = "none" if r["sound"] == "none" else "sound"
            key = (part, kind, float(r["gap"]))
            clips[key] += 1
            heard[key] += r["index"] in detected[name_of(r["text"])]
        total_alarms = sum(len(a) for a in alarms.values())
        if not out:
            out.extend([
                "## Keywords after a sudden sound",
                "",
                f"Every keyword clip ({len(labels)}) spoken a moment after a sudden loud sound "
                "(a burst of white noise, knocks, claps, a cough, a door's thump) or after none, "
                f"in a quiet room; {hours:.2f} h. Heard per gap from the end of the sound to the "
                "start of the keyword, all sounds together, beside the same gap with no sound "
                "(in brackets). False alarms per hour with their 95 % bound.",
                "",
                "| library, setting | keywords | " + " | ".join(f"{g:g} s" for g in gaps) +
                " | false alarms / h |",
                "|---|---|" + "---:|" * (len(gaps) + 1),
            ])
        for part in ("benchmark", "community"):
            cells = []
            for g in gaps:
                s, n = heard[(part, "sound", g)], clips[(part, "sound", g)]
                s0, n0 = heard[(part, "none", g)], clips[(part, "none", g)]
                cells.append(f"{pct(s / n) if n else '–'} ({pct(s0 / n0) if n0 else '–'})")
            fa = rate(total_alarms, hours) if part == "benchmark" else ""
            out.append(f"| {setting} | {part} | " + " | ".join(cells) + f" | {fa} |")
    if out:
        out.append("")
    return out


def library_order(path):
    """Run files of this build first, then the other libraries' (@NAME) by name."""
    base = os.path.basename(path)
    return ("@" in base, base.partition("@")[2], base)


def library_label(setting):
    """"fixed@NAME" -> "NAME, fixed"; "fixed" -> "this build, fixed"."""
    setting, _, library = setting.partition("@")
    return f"{library or 'this build'}, {setting}"


def pause_section(pause, runs):
    """Lines of the tables of the two-word keywords heard per pause put between their words, per
    stream and library (the benchmark's two and the community's two apart), and of the clips for
    which a shorter keyword of their words was reported instead."""
    labels = read_labels(pause)
    hours = float(read_info(pause)["hours"])
    scorer = Scorer(labels, hours)
    pauses = sorted({float(r["pause"]) for r in labels})
    streams = (("clean", "clean"), ("rec10", "10 dB, recorded noise"))
    heard_rows, shorter_rows, cpu = [], [], []
    for stream, title in streams:
        paths = sorted(glob.glob(os.path.join(runs, f"host-pause-{stream}-*.tsv")),
                       key=library_order)
        for part in ("benchmark", "community"):
            for path in paths:
                label = library_label(os.path.basename(path)[len(f"host-pause-{stream}-"):-4])
                meta, hits = read_run(path)
                hits = [(keyword, seconds) for _, keyword, seconds in hits]
                detected, alarms = scorer.score(hits)
                # Clips not heard for which a keyword of some of their words was reported.
                shorter = {clip["index"] for kind, clip in (scorer.classify(k, t) for k, t in hits)
                           if kind == "inside"}
                heard, clips, instead = (collections.Counter() for _ in range(3))
                for r in labels:
                    if r["group"].startswith(BENCHMARK) != (part == "benchmark"):
                        continue
                    p = float(r["pause"])
                    clips[p] += 1
                    found = r["index"] in detected[name_of(r["text"])]
                    heard[p] += found
                    instead[p] += not found and r["index"] in shorter
                cells = [f"{pct(heard[p] / clips[p])} ({heard[p]}/{clips[p]})" if clips[p]
                         else "–" for p in pauses]
                fa = (rate(sum(len(a) for a in alarms.values()), hours)
                      if part == "benchmark" else "")
                heard_rows.append(f"| {title} | {label} | {part} | " + " | ".join(cells) +
                                  f" | {fa} |")
                if part == "community" or sum(instead.values()):
                    shorter_rows.append(f"| {title} | {label} | {part} | " +
                                        " | ".join(str(instead[p]) for p in pauses) + " |")
                if part == "benchmark" and "audio_s" in meta and "cpu_ms" in meta:
                    cpu.append(f"{title}, {label} "
                               f"{float(meta['cpu_ms']) / float(meta['audio_s']):.1f} ms")
    if not heard_rows:
        return []
    info = read_info(pause)
    found = ", ".join(f"{k.split('.', 1)[1].replace('_', ' ')} {v}" for k, v in info.items()
                      if k.startswith("boundary."))
    header = " | ".join(f"{p:g} s" for p in pauses)
    lines = [
        "## Two-word keywords with a pause between the words",
        "",
        "Every clip of the benchmark's \"smart mirror\" and \"view glass\" and the community's "
        "\"hey computer\" and \"hey chatterbox\" with a pause put between its two words (at the "
        "boundary found in the clip, filled with the clip's own room tone; 0 s: as recorded), "
        f"every clip at every pause, in a quiet room; {hours:.2f} h a stream "
        f"({info['trials']} trials; clips with a boundary found: {found}). Heard: the clip's own "
        "keyword reported in its window, clips heard / clips. False alarms per hour over the "
        "whole stream, with their 95 % bound.",
        "",
        f"| stream | library, setting | keywords | {header} | false alarms / h |",
        "|---|---|---|" + "---:|" * (len(pauses) + 1),
    ] + heard_rows + [
        "",
        "Clips not heard for which a shorter keyword of their words (\"computer\" in \"hey "
        "computer\") was reported in their window instead:",
        "",
        f"| stream | library, setting | keywords | {header} |",
        "|---|---|---|" + "---:|" * len(pauses),
    ] + shorter_rows + [""]
    if cpu:
        lines += ["CPU per second of audio (whole evaluation host): " + "; ".join(cpu) + ".", ""]
    return lines


def source_section(streams, scorer, fixed_hits):
    """Lines of a table of the fixed settings' false alarms that fell on background speech, per
    source of that speech (background.tsv), per hour of the source's speech in the stream."""
    path = os.path.join(streams, "background.tsv")
    if not os.path.exists(path) or not fixed_hits:
        return []
    with open(path, newline="") as f:
        spans = [(float(r["start"]), float(r["end"]), r["source"])
                 for r in csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE)]
    starts = [a for a, _, _ in spans]
    hours = collections.Counter()
    for a, b, source in spans:
        hours[source] += (b - a) / 3600
    conditions = [(c, t) for c, t in CONDITIONS if c in fixed_hits]
    counts = {c: collections.Counter() for c, _ in conditions}
    for condition, _ in conditions:
        for keyword, t in fixed_hits[condition]:
            clip = scorer.clip_at(t)
            if clip is not None:
                continue
            # A report comes a little after the words that caused it.
            i = bisect.bisect_right(starts, t - 0.5) - 1
            if i >= 0 and spans[i][0] <= t - 0.5 < spans[i][1] + 1.0:
                counts[condition][spans[i][2]] += 1
    lines = ["## False alarms by what was spoken", "",
             "False alarms of all ten keywords at the fixed settings that fell on background "
             "speech, per source of that speech, per hour of that source's speech in the stream "
             "(95 % bound in brackets).", "",
             "| source | hours of its speech | " + " | ".join(t for _, t in conditions) + " |",
             "|---|---:|" + "---:|" * len(conditions)]
    for source in sorted(hours, key=lambda s: (s != "librispeech", s)):
        cells = [f"{counts[c][source]}: {rate(counts[c][source], hours[source])}"
                 for c, _ in conditions]
        lines.append(f"| {source} | {hours[source]:.2f} | " + " | ".join(cells) + " |")
    lines.append("")
    return lines


def has_labels(folder):
    return folder is not None and os.path.exists(os.path.join(folder, "labels.tsv"))


def own_streams_sections(sudden, pause, runs):
    """The sections of the sudden-sound and pause streams, where they were built."""
    return ((sudden_section(sudden, runs) if has_labels(sudden) else []) +
            (pause_section(pause, runs) if has_labels(pause) else []))


def main():
    streams, runs, out = sys.argv[1:4]
    sudden = sys.argv[4] if len(sys.argv) > 4 else None
    pause = sys.argv[5] if len(sys.argv) > 5 else None
    if not has_labels(streams):
        # Only the sudden-sound and pause streams were built (eval-real.sh --only).
        os.makedirs(out, exist_ok=True)
        lines = ["# Real voices: the library's own streams", "",
                 "The 13 h streams were not built; only the tables of the sudden-sound and pause "
                 "streams.", ""] + own_streams_sections(sudden, pause, runs)
        with open(os.path.join(out, "report.md"), "w") as f:
            f.write("\n".join(lines) + "\n")
        print(f"report_real: {os.path.join(out, 'report.md')}")
        return
    labels = read_labels(streams)
    info = read_info(streams)
    hours = float(info["hours"])
    scorer = Scorer(labels, hours)
    floor = 0.5 / hours  # where a sweep point without alarms is drawn on the log axis
    bound = poisson_upper(0) / hours  # zero alarms in this stream bound the rate only below this

    # points[condition][system][group] = [(fa_per_h, miss, setting)]
    points = collections.defaultdict(lambda: collections.defaultdict(
        lambda: collections.defaultdict(list)))
    fixed = {}
    fixed_hits = {}
    compared = {setting: {} for setting in COMPARED}
    oww_default = {}  # condition: openWakeWord's alexa rows at its default threshold
    cpu = collections.defaultdict(list)
    cpu_setting = {}
    where = {}
    results = []
    for path in sorted(glob.glob(os.path.join(runs, "*.tsv"))):
        base = os.path.basename(path)[:-4]
        m = re.match(r"(host|pocketsphinx|openwakeword)-(clean|snr10|snr5|rec10|rec5)-(.+)$", base)
        if not m:
            continue
        system, condition, setting = m.groups()
        if os.path.getsize(path) == 0:
            continue  # a run still going, or cut short: it is redone by the next evaluation
        meta, hits = read_run(path)
        hits = [(keyword, seconds) for _, keyword, seconds in hits]
        if "audio_s" in meta and "cpu_ms" in meta:
            cpu[(system, condition)].append(float(meta["cpu_ms"]) / float(meta["audio_s"]))
            cpu_setting[(system, condition, setting)] = (float(meta["cpu_ms"]) /
                                                         float(meta["audio_s"]))
        rows, alarms = scorer.rows(hits)
        if system == "openwakeword" and setting == "t0.5":
            oww_default[condition] = {g: r for g, r in rows.items()
                                      if name_of(scorer.groups[g]) == "ALEXA"}
        if system == "host" and setting in COMPARED:
            compared[setting][condition] = rows
            results.extend((condition, system, setting, group, clips, found, fa, fa / hours)
                           for group, (clips, found, fa) in rows.items())
            continue
        for group, (clips, found, fa) in rows.items():
            if system == "openwakeword" and name_of(scorer.groups[group]) != "ALEXA":
                continue
            miss = 1 - found / clips
            points[condition][system][group].append((fa / hours, miss, setting))
            results.append((condition, system, setting, group, clips, found, fa, fa / hours))
        if system == "host" and setting == FIXED:
            fixed[condition] = rows
            fixed_hits[condition] = hits
            where[condition] = collections.Counter(
                "background" if g == "background" else
                ("a phrase that is no keyword" if g.endswith("not_wake_words") else
                 "another keyword's clip") for a in alarms.values() for g in a)

    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "results.tsv"), "w") as f:
        f.write("condition\tsystem\tsetting\tgroup\tclips\tdetected\tfalse_alarms\tfa_per_hour\n")
        for r in results:
            f.write("\t".join(str(x) for x in r[:7]) + f"\t{r[7]:.3f}\n")

    sources = {k.split(".", 1)[1]: float(v) for k, v in info.items()
               if k.startswith("background_speech_min.")}
    lines = [
        "# Real voices: the public wake-word benchmark's protocol",
        "",
        f"Stream: {hours:.2f} h per condition: {info['clips']} recorded clips (every keyword's, "
        f"and {sum(1 for r in labels if r['text'].startswith('OTHER'))} phrases that are no "
        f"keyword) between stretches of {info['stretch_s']} s of background, each recorded "
        f"speech with probability {info['speech_probability']} and otherwise silence "
        f"({float(info['background_speech_min']) / 60:.1f} h of background speech" +
        (": " + ", ".join(f"{k} {v:.0f} min" for k, v in sources.items()) if sources else "") +
        f"). Noise: made by sox ({info['noises']}) for the sox conditions; pieces of "
        f"recordings of real places ({info.get('rec_noises', 'none').replace(',', ', ')}) for "
        "the recorded-noise ones, brought to the sox streams' speech level "
        f"(clipped samples: {info.get('clipped.rec10', '–')} of the 10 dB stream). "
        f"False alarms are given with their one-sided 95 % Poisson upper bound: zero false "
        f"alarms in {hours:.1f} h bound the rate only below {bound:.2f} per hour, the lowest "
        "rate this stream can resolve, so 1 false alarm in 10 h (0.1/h) cannot be resolved: "
        "the column gives the miss rate at the sweep's settings with no false alarm at all.",
        "",
    ]

    def table(condition, title):
        rows = fixed.get(condition)
        host = points[condition]["host"]
        if not rows:
            return
        lines.extend([
            f"## The library, {title}",
            "",
            "| keyword (clips) | miss, fixed settings | false alarms / h, fixed (95 % bound) | miss at 1 FA/h "
            "(setting) | miss at 0 alarms in the stream (setting) |",
            "|---|---:|---:|---:|---:|",
        ])
        for group, (clips, found, fa) in rows.items():
            row = [f"{group.split('/', 1)[1].replace('_', ' ')} "
                   f"({'benchmark' if group.startswith(BENCHMARK) else 'community'}, {clips})",
                   pct(1 - found / clips), rate(fa, hours)]
            for limit in (1.0, 0.0):
                p = best_at(host[group], limit)
                row.append(f"{pct(p[1])} ({p[2]})" if p else "no setting")
            lines.append("| " + " | ".join(row) + " |")
        bench_groups = [g for g in rows if g.startswith(BENCHMARK)]
        avg = []
        for limit in (1.0, 0.0):
            got = [best_at(host[g], limit) for g in bench_groups]
            avg.append(pct(sum(p[1] for p in got) / len(got)) if all(got) else "–")
        lines.append(f"| **benchmark keywords, mean** | "
                     f"{pct(sum(1 - rows[g][1] / rows[g][0] for g in bench_groups) / len(bench_groups))}"
                     f" | | {avg[0]} | {avg[1]} |")
        # Each keyword's alarms once, though both collections hold "computer".
        per_keyword = {name_of(scorer.groups[g]): fa for g, (_, _, fa) in rows.items()}
        total = sum(per_keyword.values())
        lines.append(f"| **all {len(per_keyword)} keywords, false alarms** | | "
                     f"{rate(total, hours)} | | |")
        lines.append("")
        if condition in where:
            w = where[condition]
            lines.append("False alarms at the fixed settings fell on: " + (", ".join(
                f"{k} {v}" for k, v in w.most_common()) or "nothing") + ".")
            lines.append("")

    for condition, title in CONDITIONS:
        table(condition, title)

    def comparison(setting, heading, text, peer=None):
        """A keyword per row: each condition's miss (false alarms/h) at the fixed settings and
        at `setting`, with the totals and the CPU per second of audio of both runs."""
        runs = compared[setting]
        if not runs:
            return
        conditions = [(c, t) for c, t in CONDITIONS if c in runs]
        lines.extend([heading, "", text, "",
                      "| keyword | " + " | ".join(f"{t}, fixed | {t}, {setting}"
                                                 for c, t in conditions) + " |",
                      "|---|" + "---:|---:|" * len(conditions)])
        groups = list(next(iter(runs.values())).keys())
        totals = {c: [0, 0, 0, 0] for c, _ in conditions}
        counted = set()  # a keyword's alarms once, though both collections have "computer"
        for group in groups:
            cells = [group.split('/', 1)[1].replace('_', ' ') +
                     (" (community)" if not group.startswith(BENCHMARK) else "")]
            for condition, _ in conditions:
                for rows, at in ((fixed.get(condition, {}), 0), (runs[condition], 2)):
                    if group not in rows:
                        cells.append("–")
                        continue
                    clips, found, fa = rows[group]
                    totals[condition][at] += found
                    if (condition, at, name_of(scorer.groups[group])) not in counted:
                        counted.add((condition, at, name_of(scorer.groups[group])))
                        totals[condition][at + 1] += fa
                    cells.append(f"{pct(1 - found / clips)} ({fa / hours:.2f})")
            lines.append("| " + " | ".join(cells) + " |")
        cells = ["**all keywords: detections, false alarms**"]
        for condition, _ in conditions:
            t = totals[condition]
            cells.extend([f"{t[0]}, {t[1]} ({rate(t[1], hours)}/h)",
                          f"{t[2]}, {t[3]} ({rate(t[3], hours)}/h)"])
        lines.append("| " + " | ".join(cells) + " |")
        cells = ["CPU per second of audio (whole process)"]
        for condition, _ in conditions:
            for s in (FIXED, setting):
                v = cpu_setting.get(("host", condition, s))
                cells.append(f"{v:.1f} ms" if v is not None else "–")
        lines.append("| " + " | ".join(cells) + " |")
        if peer:
            cells = [peer[0]]
            for condition, _ in conditions:
                rows = peer[1].get(condition, {})
                if not rows:
                    cells.extend(["–", "–"])
                    continue
                clips, found, fa = next(iter(rows.values()))
                cells.extend([f"{pct(1 - found / clips)} ({fa / hours:.2f})", ""])
            lines.append("| " + " | ".join(cells) + " |")
        lines.append("")

    comparison(TUNED, "## Tuned from text (`kelmor-pack tune`) against the fixed settings",
               "Miss rate (false alarms per hour) with each keyword's spellings, boost and "
               "threshold chosen by `kelmor-pack tune` from the phrase alone (synthesized "
               "voices and background; no clip of these streams), beside the phrase as "
               "written at the fixed settings.")
    comparison(NOISE, "## The noise front end against the fixed settings",
               "Miss rate (false alarms per hour, on the clean or noisy negatives of the same "
               "stream) at the fixed settings, without and with the noise front end that "
               "`kelmor-pack layout --noise-suppression adaptive` lays out (speexdsp's noise "
               "suppressor, engaged while the quietest of the last 3 s is above -50 dBFS).",
               peer=("openWakeWord alexa, threshold 0.5 (its default)", oww_default))

    lines.extend(source_section(streams, scorer, fixed_hits))
    lines.extend(own_streams_sections(sudden, pause, runs))

    # The peers.
    lines.extend(["## Peers on the same streams", "",
                  "| system | keyword(s) | condition | miss at 1 FA/h | miss at 0 alarms | "
                  "published (1 FA/10 h, 10 dB, six keywords) |",
                  "|---|---|---|---:|---:|---:|"])
    for condition, title in CONDITIONS:
        ps = points[condition]["pocketsphinx"]
        groups = [g for g in ps if g.startswith(BENCHMARK)]
        if groups:
            cells = []
            for limit in (1.0, 0.0):
                got = [best_at(ps[g], limit) for g in groups]
                cells.append(pct(sum(p[1] for p in got) / len(got)) if all(got) else "no setting")
            lines.append(f"| PocketSphinx | the benchmark's five, mean | {title} | {cells[0]} | "
                         f"{cells[1]} | 52.0 % |")
        oww = points[condition]["openwakeword"]
        for group in oww:
            cells = []
            for limit in (1.0, 0.0):
                p = best_at(oww[group], limit)
                cells.append(f"{pct(p[1])} (t {p[2].lstrip('t')})" if p else "no setting")
            lines.append(f"| openWakeWord | alexa | {title} | {cells[0]} | {cells[1]} | – |")
        host = points[condition]["host"]
        for group in host:
            if group.endswith("/alexa"):
                cells = []
                for limit in (1.0, 0.0):
                    p = best_at(host[group], limit)
                    cells.append(f"{pct(p[1])} ({p[2]})" if p else "no setting")
                lines.append(f"| Kelmor | alexa | {title} | {cells[0]} | {cells[1]} | – |")
    lines.append("")
    lines.append("Published figures of the benchmark (its own 24 h streams with DEMAND noise at "
                 "10 dB, not rerun here): " + ", ".join(f"{n} {v} %" for n, v in PUBLISHED) +
                 " miss rate at 1 false alarm per 10 h, averaged over six keywords (alexa, "
                 "computer, jarvis, smart mirror, snowboy, view glass).")
    lines.append("")

    lines.extend(["## Every point of the sweeps", "",
                  "| condition | system | setting | keyword | miss | false alarms / h |",
                  "|---|---|---|---|---:|---:|"])
    for condition, _ in CONDITIONS:
        for system in ("host", "openwakeword", "pocketsphinx"):
            for group, pts in points[condition][system].items():
                for fa, miss, setting in sorted(pts, key=lambda p: p[2]):
                    lines.append(f"| {condition} | {system} | {setting} | {group} | {pct(miss)} | "
                                 f"{fa:.2f} |")
    lines.append("")
    lines.append("CPU per second of audio, whole process, median over runs: " + ", ".join(
        f"{s} {c} {sorted(v)[len(v) // 2]:.1f} ms" for (s, c), v in sorted(cpu.items())) + ".")
    with open(os.path.join(out, "report.md"), "w") as f:
        f.write("\n".join(lines) + "\n")

    # DET plot: a panel per condition, a line per keyword (the sweep's frontier).
    data = os.path.join(out, "det-data")
    os.makedirs(data, exist_ok=True)
    panels = []
    for condition, title in CONDITIONS:
        plots = []
        for system, style in (("host", "lw 2"), ("openwakeword", "lw 3 dt 2 lc rgb 'black'"),
                              ("pocketsphinx", "lw 1 dt 3")):
            for group, pts in points[condition][system].items():
                if system == "pocketsphinx" and not group.endswith("/alexa"):
                    continue
                path = os.path.join(data, f"{condition}-{system}-{group.replace('/', '-')}.dat")
                with open(path, "w") as f:
                    for fa, miss, _ in frontier(pts):
                        f.write(f"{max(fa, floor):.4f} {100 * miss:.2f}\n")
                label = {"host": "", "openwakeword": "openWakeWord ",
                         "pocketsphinx": "PocketSphinx "}[system]
                label += group.split("/", 1)[1].replace("_", " ")
                line_style = style
                if system == "host" and not group.startswith(BENCHMARK):
                    label += " (community)"
                    line_style = "lw 1 dt 4"
                plots.append(f"'{path}' using 1:2 with linespoints {line_style} title '{label}'")
        if plots:
            panels.append((title, plots))
    if panels:
        columns = min(3, len(panels))
        rows = (len(panels) + columns - 1) // columns
        script = [f"set terminal pngcairo size {860 * columns},{560 * rows} font 'sans,9'",
                  f"set output '{os.path.join(out, 'det.png')}'",
                  f"set multiplot layout {rows},{columns}",
                  "set logscale x", f"set xrange [{floor * 0.8:.3f}:20]", "set yrange [0:100]",
                  "set xlabel 'false alarms per hour (left edge: none; left of the dashed "
                  "line: not told from none, 95 %)'",
                  f"set arrow from {bound:.4f}, graph 0 to {bound:.4f}, graph 1 nohead dt 2",
                  f"set label '0 alarms: < {bound:.2f}/h' at {bound * 1.05:.4f}, graph 0.97 "
                  "font 'sans,8'",
                  "set ylabel 'miss rate, %'", "set grid", "set key outside right top"]
        for title, plots in panels:
            script.append(f"set title 'Real voices, {title}'")
            script.append("plot " + ", ".join(plots))
        script.append("unset multiplot")
        gnuplot("\n".join(script) + "\n")
    print(f"report_real: {os.path.join(out, 'report.md')}")


if __name__ == "__main__":
    sys.exit(main())
