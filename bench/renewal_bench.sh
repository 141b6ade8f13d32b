#!/usr/bin/env bash
# The re-fed tail at a stream renewal, measured (bench/renewal_bench.cpp): synthesizes the model's
# keywords with espeak-ng and flite (several voices and speeds), adds the model's test_wavs, and
# sweeps each clip's start across the renewing buffer for each tail length.
#
# usage: bench/renewal_bench.sh [BIN_DIR] [-- BENCH_ARGS...]
#   BIN_DIR: a release build's bin/ (default build/release/bin).
#   KELMOR_RENEWAL_CLIPS=LIST adds clips of one's own ("PATH<TAB>phrase" lines; the phrase must be
#   in the keyword list given with --keywords).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${1:-$root/build/release/bin}
[ $# -gt 0 ] && shift
[ "${1:-}" = "--" ] && shift
model=$(grep -m1 '^KELMOR_MODEL_DIR:' "$bin/../CMakeCache.txt" | cut -d= -f2-)
work="$root/build/renewal"
clips="$work/clips"
mkdir -p "$clips"
list="$work/clips.tsv"
: >"$list"

to_raw() { sox -D "$1" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$2"; }

for phrase in "hey jarvis" "hey computer" "hello world"; do
    id=${phrase// /_}
    for voice in en-us en-us+m3 en-us+f2 en-gb-x-rp en-029; do
        for speed in 140 175; do
            out="$clips/$id.espeak.$voice.$speed.raw"
            if [ ! -s "$out" ]; then
                espeak-ng -v "$voice" -s "$speed" -w "$work/tmp.wav" "$phrase"
                to_raw "$work/tmp.wav" "$out"
            fi
            printf '%s\t%s\n' "$out" "$phrase" >>"$list"
        done
    done
    for voice in slt awb rms kal16; do
        out="$clips/$id.flite.$voice.raw"
        if [ ! -s "$out" ]; then
            flite -voice "$voice" -t "$phrase" -o "$work/tmp.wav"
            to_raw "$work/tmp.wav" "$out"
        fi
        printf '%s\t%s\n' "$out" "$phrase" >>"$list"
    done
    printf '%s\t%s\n' "$model/test_wavs/$id.wav" "$phrase" >>"$list"
done
rm -f "$work/tmp.wav"
if [ -n "${KELMOR_RENEWAL_CLIPS:-}" ]; then
    cat "$KELMOR_RENEWAL_CLIPS" >>"$list"
fi
exec nice -n 5 "$bin/kelmor-renewal-bench" "$list" --model "$model" "$@"
