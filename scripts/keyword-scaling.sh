#!/usr/bin/env bash
# Cost as the keyword list grows: the library laid out with 1, 10, 100 and 1000 keywords packed
# from plain phrases (HEY_JARVIS, HELLO_WORLD and HEY_COMPUTER first, then two-word phrases made
# from Debian's wamerican word list), each measured for
#   load time and resident memory after the load   kelmor-load-bench, fresh processes
#   CPU per second of audio and resident memory      kelmor-process-bench: kelmor-listen against
#   while listening at real time, detections of the  the minimal host given the same keywords,
#   three original keywords                          60 s of audio at real time per run
#   detection and false alarms on the accuracy    kelmor-eval-host, when scripts/eval.sh has
#   corpus (1.29 h of speech, noise, silence)      made build/eval/corpus
# and writes build/scaling/report.md with the table and build/scaling/scaling.png.
#
# Usage: scripts/keyword-scaling.sh [--pairs N] [--counts "1 10 100 1000"] [--publish]
#   --pairs N   runs of each program per keyword count (default 1)
#   --publish   also copies the plot into docs/img/keyword-scaling.png
# Takes about 3 minutes per keyword count and pair.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

pairs=1
counts="1 10 100 1000"
publish=0
while [ $# -gt 0 ]; do
    case "$1" in
        --pairs) pairs=$2; shift 2 ;;
        --counts) counts=$2; shift 2 ;;
        --publish) publish=1; shift ;;
        -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
        *) echo "keyword-scaling.sh: unknown argument: $1" >&2; exit 2 ;;
    esac
done

"$root/scripts/setup.sh" >/dev/null
configure=(cmake --preset release)
[ -n "${KELMOR_MODEL_DIR:-}" ] && configure+=(-D "KELMOR_MODEL_DIR=$KELMOR_MODEL_DIR")
"${configure[@]}" >/dev/null
cmake --build --preset release -j2 --target kelmor-process-bench kelmor-load-bench \
    kelmor-phrase-pieces kelmor-pack >/dev/null

bin=build/release/bin
out=build/scaling
mkdir -p "$out"
model=$(sed -n 's/^KELMOR_MODEL_DIR:PATH=//p' build/release/CMakeCache.txt)
. "$root/scripts/host-layout.sh"
echo "keyword scaling: counts $counts, $pairs pair(s) each; load average $(cut -d' ' -f1-3 /proc/loadavg)"

for n in $counts; do
    dir=$out/$n
    mkdir -p "$dir"
    /usr/bin/python3 - "$n" /usr/share/dict/american-english > "$dir/phrases.txt" <<'EOF'
import random
import re
import sys

count, words_path = int(sys.argv[1]), sys.argv[2]
originals = ["hey jarvis @HEY_JARVIS", "hello world @HELLO_WORLD", "hey computer @HEY_COMPUTER"]
taken = {"hey", "jarvis", "hello", "world", "computer"}
words = sorted({w for w in open(words_path, encoding="utf-8").read().split()
                if re.fullmatch(r"[a-z]{3,10}", w) and w not in taken})
random.Random(count).shuffle(words)
lines = originals[:count]
while len(lines) < count:
    a, b = words.pop(), words.pop()
    lines.append("%s %s" % (a, b))
print("\n".join(lines))
EOF
    host_layout "$bin" "$dir/host" "$dir/phrases.txt"
    "$bin/kelmor-phrase-pieces" "$dir/phrases.txt" "$model/bpe.model" "$dir/keywords.txt"
    summary=$root/$dir/summary.txt
    : > "$summary"
    echo "== $n keywords"
    KELMOR_BENCH_SUMMARY=$summary "$bin/kelmor-load-bench" 5 "$root/$dir/host/libkelmor.so"
    KELMOR_BENCH_SUMMARY=$summary "$bin/kelmor-process-bench" --pairs "$pairs" --seconds 60 \
        --library-dir "$root/$dir/host" --keywords "$root/$dir/keywords.txt" 2>/dev/null \
        | tee "$dir/process.txt"
    echo "container_bytes $(stat -c %s "$dir/host/sherpa-onnx/kelmor_config.bin")" >> "$summary"
done

# The original keywords among the others, and false alarms of any of them, on the accuracy
# corpus, through the library loaded by a host (a few minutes per count).
corpus=build/eval/corpus
if [ -f "$corpus/manifest.tsv" ]; then
    cmake --build --preset release -j2 --target kelmor-eval-host >/dev/null
    for n in $counts; do
        "$bin/kelmor-eval-host" "$root/$out/$n/host" "$corpus" "$out/$n/corpus.tsv" 2>/dev/null
    done
fi

/usr/bin/python3 - "$out" $counts <<'EOF'
import os
import subprocess
import sys

sys.path.insert(0, "bench/eval")
import report  # noqa: E402  (the accuracy report's reading of runs)

out, counts = sys.argv[1], sys.argv[2:]
rows = []
for n in counts:
    v = {}
    for line in open(os.path.join(out, n, "summary.txt")):
        key, value = line.split()
        v[key] = float(value)
    rows.append((int(n), v))

def det(v, program, n):
    # With one keyword only the HEY_JARVIS utterances (a third) can be heard.
    total = v["process_%s_utterances" % program] / (3 if n == 1 else 1)
    return "%d/%d" % (v["process_%s_detected" % program], total)

def corpus(n):
    path = os.path.join(out, str(n), "corpus.tsv")
    if not os.path.exists(path):
        return "-", "-", "-"
    manifest = report.read_manifest("build/eval/corpus")
    r = report.Result(manifest, *report.read_run(path))
    originals = report.KEYWORDS[:n]
    return ("%.0f%%" % (100 * r.rate(None, report.POSITIVE_KINDS, originals)),
            "%.1f" % r.fa_per_hour(), "%d" % r.near_hit_files)


lines = ["| keywords | container KiB | load ms (median of 5) | load CPU ms | resident after load MiB "
         "| CPU ms per s of audio, library | CPU, minimal host | resident while listening MiB, "
         "library | minimal host | original keywords heard, library | minimal host "
         "| other wakes, library | minimal host | original keywords detected on the corpus "
         "| false alarms / h, any keyword | near-miss clips hit |",
         "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
with open(os.path.join(out, "scaling.dat"), "w") as f:
    f.write("# keywords load_ms rss_load cpu_library cpu_minimal rss_library rss_minimal "
            "load_cpu_ms\n")
    for n, v in rows:
        lines.append("| %d | %.1f | %.0f | %.0f | %.1f | %.2f | %.2f | %.1f | %.1f | %s | %s | %d | %d "
                     "| %s | %s | %s |" % ((
            n, v["container_bytes"] / 1024, v["load_ms"], v.get("load_cpu_ms", float("nan")),
            v["rss_after_load_mib"],
            v["process_cpu_library_ms_per_s"], v["process_cpu_minimal_ms_per_s"],
            v["process_rss_library_mib"], v["process_rss_minimal_mib"],
            det(v, "library", n), det(v, "minimal", n), v["process_library_other_wakes"],
            v["process_minimal_other_wakes"]) + corpus(n)))
        f.write("%d %g %g %g %g %g %g %g\n" % (
            n, v["load_ms"], v["rss_after_load_mib"], v["process_cpu_library_ms_per_s"],
            v["process_cpu_minimal_ms_per_s"], v["process_rss_library_mib"],
            v["process_rss_minimal_mib"], v.get("load_cpu_ms", float("nan"))))
with open(os.path.join(out, "report.md"), "w") as f:
    f.write("\n".join(lines) + "\n")
print("\n".join(lines))
subprocess.run(["gnuplot"], check=True, input=("""
set terminal pngcairo noenhanced size 1150,380 font "sans,9"
set output "%(out)s/scaling.png"
set multiplot layout 1,3
set logscale x
set xrange [0.7:1500]
set xlabel "keywords"
set grid
set key bottom right
set title "load time (dlopen with the model)"
set ylabel "ms"
set yrange [0:*]
plot "%(out)s/scaling.dat" using 1:2 with linespoints pt 7 title "wall time", \\
     "" using 1:8 with linespoints pt 5 title "CPU time"
set title "CPU at real time, whole process"
set ylabel "ms CPU per s of audio"
plot "" using 1:4 with linespoints pt 7 title "library (kelmor-listen)", \\
     "" using 1:5 with linespoints pt 5 title "minimal host, same keywords"
set title "resident memory"
set yrange [0:70]
set ylabel "MiB"
plot "" using 1:3 with linespoints pt 7 title "after load", \\
     "" using 1:6 with linespoints pt 7 title "listening, library", \\
     "" using 1:7 with linespoints pt 5 title "listening, minimal host"
unset multiplot
""" % {"out": out}).encode())
print("keyword scaling: %s/report.md, %s/scaling.png" % (out, out))
EOF
if [ "$publish" = 1 ]; then
    mkdir -p docs/img
    cp "$out/scaling.png" docs/img/keyword-scaling.png
fi
