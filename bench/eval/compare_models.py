#!/usr/bin/python3
"""Compares the library's real-voice runs of two or more keyword models on the same streams.

usage: compare_models.py STREAMS NAME=RUNS [NAME=RUNS ...] [--sudden SUDDEN]

Each RUNS is the runs folder of one scripts/eval-real.sh --out (KELMOR_MODEL_DIR choosing the
model) over the same STREAMS. For every host-<condition>-<setting>.tsv the folders share, prints
one markdown row per model: the benchmark's five keywords' mean miss rate (the mean over the
keywords, as report_real.py gives it), the community keywords' mean, the false alarms per hour of
all keywords with their 95 % bound, and the CPU per second of audio. Then, against the first
model, the clips each other model heard that the first missed and the reverse (benchmark
keywords), with McNemar's two-sided exact p-value: the streams are the same, so the comparison
is paired clip by clip.
"""
import math
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report import read_run  # noqa: E402
from report_real import (BENCHMARK, Scorer, name_of, poisson_upper, read_info,  # noqa: E402
                         read_labels)


def binomial_two_sided(k, n):
    """Exact two-sided p-value of k or fewer (or as many more) successes in n fair trials."""
    if n == 0:
        return 1.0
    k = min(k, n - k)
    tail = sum(math.comb(n, i) for i in range(k + 1)) / 2.0**n
    return min(1.0, 2 * tail)


def summary(scorer, path, hours):
    meta, hits = read_run(path)
    hits = [(keyword, seconds) for _, keyword, seconds in hits]
    detected, alarms = scorer.score(hits)
    bench, community = [], []
    heard = set()
    for group, text in scorer.groups.items():
        keyword = name_of(text)
        clips = [r for r in scorer.labels if r["group"] == group]
        found = [r["index"] for r in clips if r["index"] in detected[keyword]]
        (bench if group.startswith(BENCHMARK) else community).append(1 - len(found) / len(clips))
        if group.startswith(BENCHMARK):
            heard.update(found)
    fa = sum(len(a) for a in alarms.values())
    cpu = float(meta["cpu_ms"]) / float(meta["audio_s"]) if "cpu_ms" in meta else float("nan")
    return {"bench": sum(bench) / len(bench), "community": sum(community) / len(community),
            "fa": fa, "fa_h": fa / hours, "fa_bound": poisson_upper(fa) / hours, "cpu": cpu,
            "heard": heard}


def main():
    args = sys.argv[1:]
    sudden = None
    if "--sudden" in args:
        i = args.index("--sudden")
        sudden = args[i + 1]
        del args[i:i + 2]
    if len(args) < 3 or any("=" not in a for a in args[1:]):
        sys.exit(__doc__.strip().split("\n\n")[1])
    streams = args[0]
    models = [tuple(a.split("=", 1)) for a in args[1:]]
    labels = read_labels(streams)
    hours = float(read_info(streams)["hours"])
    scorer = Scorer(labels, hours)
    sudden_scorer = None
    if sudden:
        sudden_scorer = (Scorer(read_labels(sudden), float(read_info(sudden)["hours"])),
                         float(read_info(sudden)["hours"]))

    names = None
    for _, runs in models:
        here = {f[:-4] for f in os.listdir(runs)
                if re.match(r"host-.+\.tsv$", f) and os.path.getsize(os.path.join(runs, f))}
        names = here if names is None else names & here
    print("| run | model | benchmark five, mean miss | community, mean miss | false alarms / h "
          "(95 % bound) | CPU ms per s of audio |")
    print("|---|---|---:|---:|---:|---:|")
    paired = []
    for name in sorted(names or []):
        if name.startswith("host-sudden-"):
            if sudden_scorer is None:
                continue
            s, h = sudden_scorer
        else:
            s, h = scorer, hours
        rows = [(model, summary(s, os.path.join(runs, name + ".tsv"), h)) for model, runs in models]
        for model, r in rows:
            print(f"| {name[5:]} | {model} | {100 * r['bench']:.1f} % "
                  f"| {100 * r['community']:.1f} % | {r['fa_h']:.2f} (≤ {r['fa_bound']:.2f}) "
                  f"| {r['cpu']:.1f} |")
        first = rows[0][1]["heard"]
        for model, r in rows[1:]:
            gained, lost = len(r["heard"] - first), len(first - r["heard"])
            paired.append((name[5:], model, gained, lost, binomial_two_sided(lost, gained + lost)))
    if paired:
        print()
        print(f"| run | model | benchmark clips heard that {models[0][0]} missed | missed that "
              f"{models[0][0]} heard | McNemar p |")
        print("|---|---|---:|---:|---:|")
        for name, model, gained, lost, p in paired:
            print(f"| {name} | {model} | {gained} | {lost} | {p:.2g} |")


if __name__ == "__main__":
    main()
