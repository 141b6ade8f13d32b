#!/usr/bin/env bash
# Two-word keywords said with a pause between the words, under the listening loop's renewal rules
# (kelmor-sudden-bench --pause): each word of ten two-word phrases synthesized apart by espeak-ng
# (eight voices, two speeds) and flite (four voices), 200 phrase recordings, joined by pauses of
# 0.15 to 0.8 s in a quiet room. Synthesized speech only: the rules are chosen on it, and the
# real-voice evaluation's pause condition (scripts/eval.sh --real) judges the choice.
#
# usage: bench/pause_bench.sh [BIN_DIR] [-- BENCH_ARGS...]
#   BIN_DIR: a release build's bin/ (default build/release/bin).
#   BENCH_ARGS, for example: --rules loop,onset-300,quiet-only,held-600 --gaps-ms 150,300,600
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=$root/build/release/bin
if [ $# -gt 0 ] && [ "$1" != "--" ]; then bin=$1; shift; fi
[ "${1:-}" = "--" ] && shift
work=$root/build/pause-bench
mkdir -p "$work/clips"
list=$work/clips.tsv
: > "$list"
# Say WORD with a voice into a 16 kHz mono 16-bit WAV file (cached).
say() {
    local tool=$1 voice=$2 speed=$3 word=$4 out=$5
    [ -s "$out" ] && return 0
    if [ "$tool" = espeak-ng ]; then
        espeak-ng -v "$voice" -s "$speed" -w "$work/say.wav" "$word"
    else
        flite -voice "$voice" -t "$word" -o "$work/say.wav"
    fi
    sox "$work/say.wav" -r 16000 -c 1 -b 16 "$out"
}
voices="espeak-ng:en-us espeak-ng:en-gb espeak-ng:en-us+f3 espeak-ng:en-us+m3
espeak-ng:en-gb+f2 espeak-ng:en-029 espeak-ng:en-gb-scotland espeak-ng:en-us+f4"
phrases="smart:mirror view:glass hey:computer hey:chatterbox front:left rear:right side:center
ok:kelmor hello:robot wake:up"
for phrase in $phrases; do
    first=${phrase%%:*} second=${phrase#*:}
    n=0
    for v in $voices; do
        for speed in 140 175; do
            n=$((n + 1))
            base=$work/clips/${first}_${second}_$n
            say espeak-ng "${v#*:}" "$speed" "$first" "${base}_1.wav"
            say espeak-ng "${v#*:}" "$speed" "$second" "${base}_2.wav"
            printf '%s\t%s %s\t%s\n' "${base}_2.wav" "$first" "$second" "${base}_1.wav" >> "$list"
        done
    done
    for voice in kal awb rms slt; do
        n=$((n + 1))
        base=$work/clips/${first}_${second}_$n
        say flite "$voice" 0 "$first" "${base}_1.wav"
        say flite "$voice" 0 "$second" "${base}_2.wav"
        printf '%s\t%s %s\t%s\n' "${base}_2.wav" "$first" "$second" "${base}_1.wav" >> "$list"
    done
done
rm -f "$work/say.wav"
# "computer" too, so that a phrase heard as its last word alone shows as an extra report.
printf '%s\n' "smart mirror" "view glass" "hey computer" "hey chatterbox" "front left" \
    "rear right" "side center" "ok kelmor" "hello robot" "wake up" computer > "$work/phrases.txt"
args=("$@")
[ "${#args[@]}" -gt 0 ] || args=(--rules loop,onset-300,quiet-only --gaps-ms 150,300,450,600,800)
exec "$bin/kelmor-sudden-bench" "$list" --phrases "$work/phrases.txt" --pause "${args[@]}"
