#!/usr/bin/env bash
# Keywords a moment after a sudden loud sound, under the listening loop's renewal rules
# (bench/sudden_bench.cpp): the recorded keyword clips of the speech folder, the sounds of the
# real-voice evaluation's sudden-sound stream, gaps from 0.2 to 1.5 s.
#
# The clips are split: the community collection's keywords (precise-community/*) choose between
# rules; the benchmark's five (wake-word-benchmark/*) are the evaluation, read once a rule is
# chosen. Every 7th clip of each keyword, at most 20 (community) or 40 (benchmark) a keyword.
#
# usage: bench/sudden_bench.sh tune|evaluate [BIN_DIR] [-- BENCH_ARGS...]
#   BIN_DIR: a release build's bin/ (default build/release/bin).
#   KELMOR_SPEECH_DIR: the recordings (default ../shared/speech beside the checkout).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
part=${1:?usage: sudden_bench.sh tune|evaluate [BIN_DIR] [-- BENCH_ARGS...]}
shift
bin=$root/build/release/bin
if [ $# -gt 0 ] && [ "$1" != "--" ]; then bin=$1; shift; fi
[ "${1:-}" = "--" ] && shift
speech=${KELMOR_SPEECH_DIR:-$root/../shared/speech}
case "$part" in
    tune) group=precise-community; per_keyword=20 ;;
    evaluate) group=wake-word-benchmark; per_keyword=40 ;;
    *) echo "sudden_bench.sh: tune or evaluate, not $part" >&2; exit 2 ;;
esac
if [ ! -f "$speech/MANIFEST.tsv" ]; then
    echo "sudden bench: no recordings in $speech, skipped"
    exit 0
fi
work=$root/build/sudden
mkdir -p "$work/clips"
/usr/bin/python3 "$root/bench/eval/make_sudden_stream.py" "$speech" "$work" --sounds-only
phrases=$work/phrases.txt
printf '%s\n' "alexa @ALEXA" "computer @COMPUTER" "smart mirror @SMART_MIRROR" \
    "snowboy @SNOWBOY" "view glass @VIEW_GLASS" "amelia @AMELIA" "athena @ATHENA" \
    "android @ANDROID" "hey chatterbox @HEY_CHATTERBOX" "hey computer @HEY_COMPUTER" > "$phrases"
list=$work/$part.tsv
: > "$list"
for folder in $(cut -f1 "$speech/MANIFEST.tsv" | grep "^$group/" | cut -d/ -f1,2 | sort -u); do
    [ "${folder##*/}" = not_wake_words ] && continue
    awk -F'\t' -v f="$folder/" 'index($1, f) == 1 { print $1 "\t" $2 }' "$speech/MANIFEST.tsv" |
        awk 'NR % 7 == 1' | head -n "$per_keyword" |
        while IFS=$'\t' read -r path text; do
            raw=$work/clips/$(printf '%s' "$path" | tr / _).raw
            [ -s "$raw" ] || sox -D "$speech/$path" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$raw"
            printf '%s\t%s\n' "$raw" "$text" >> "$list"
        done
done
exec "$bin/kelmor-sudden-bench" "$list" --phrases "$phrases" --sounds-dir "$work/sounds" "$@"
