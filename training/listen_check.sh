#!/usr/bin/env bash
# The library itself on a model folder: lays the folder out with kelmor-pack beside a copy of the
# release build's library, makes ALSA's default capture read the given wave files (each after
# 1.5 s of silence; the file plugin is not paced, so this takes seconds, not the audio's
# length), runs kelmor-listen and prints the keywords the library logged, one a line, in order.
#
#   training/listen_check.sh MODEL_DIR FILE.wav...
#
# Needs build/release (kelmor-pack, kelmor-listen, libkelmor.so) and sox. Compare two folders
# with diff <(training/listen_check.sh A ...) <(training/listen_check.sh B ...).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$root/build/release/bin"
[ $# -ge 2 ] || { sed -n '7p' "$0" >&2; exit 2; }
model=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lib" "$work/home"
cp -a "$bin"/*.so* "$work/lib/"
keywords="$model/keywords.txt"
"$bin/kelmor-pack" layout --model-dir "$model" --keywords "$keywords" --dest "$work/lib" >&2
sox -n -r 16000 -b 16 -c 1 "$work/gap.wav" trim 0 1.5
inputs=()
for f in "$@"; do inputs+=("$work/gap.wav" "$f"); done
sox "${inputs[@]}" "$work/gap.wav" -t raw -e signed -b 16 -c 1 -r 16000 "$work/capture.raw"
printf 'pcm.!default { type file; slave.pcm "null"; file "/dev/null"; infile "%s"; format "raw" }\n' \
    "$work/capture.raw" >"$work/home/.asoundrc"
# About 2 ms of decoding per 100 ms of audio, with room for a busy machine.
bytes=$(stat -c %s "$work/capture.raw")
seconds=$((5 + bytes / 32000 / 8))
HOME="$work/home" "$bin/kelmor-listen" --library "$work/lib/libkelmor.so" --seconds "$seconds" \
    >"$work/out.txt" 2>"$work/err.txt" || { cat "$work/err.txt" >&2; exit 1; }
grep -o 'Keyword detected: .*' "$work/err.txt" | sed 's/Keyword detected: //' || true
echo "wakes: $(grep -c '^WAKE' "$work/out.txt" || true)" >&2
