#!/usr/bin/env bash
# Figures of the arm64 Linux build that emulation can give, after `cmake --build --preset arm64`:
#   1. sizes of what ships: the libraries and programs as built and stripped, the SDK archive, the
#      Node.js package's tarball, the Python wheel;
#   2. resident memory: the largest resident set (/usr/bin/time's "Maximum resident set size") of
#      kelmor-listen, an arm64 host loading the arm64 library, hearing speech through ALSA capture
#      under qemu-aarch64, beside that of qemu-aarch64 running the arm64 loader alone (what qemu
#      itself takes) and, with NATIVE_BIN_DIR, of the x86-64 kelmor-listen on the same speech;
#   3. guest instructions per second of audio through the library's listening loop and the engine
#      (kelmor-listening-bench's memory run, the model's test audio: keywords, other speech, noise
#      and silence), counted by a qemu plugin (bench/qemu/insn_count.c) as the difference between
#      two runs of different lengths, so that loading the model is left out.
# What none of it says: how fast a Raspberry Pi or any arm64 processor runs it. qemu translates
# every instruction, so its times and CPU use are not the board's; the instruction count is the
# work the program asks of the processor (as a Cortex-A72, the Pi 4's core, without dot-product
# instructions), not a time. Resident memory under qemu is the emulator's process: the guest's
# pages plus qemu's own code, translation cache and tables.
#
# Usage: bench/arm64_bench.sh [BUILD_DIR [NATIVE_BIN_DIR]]   (default build/arm64; about 5 min)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/arm64}" && pwd)
native=${2:-}
emulator="$build/run-emulated"
bin="$build/bin"
if [ ! -x "$emulator" ] || [ ! -f "$bin/libkelmor.so" ]; then
    echo "arm64_bench: no arm64 build with its tests in $build (cmake --build --preset arm64)" >&2
    exit 1
fi
model=$(sed -n 's/^KELMOR_MODEL_DIR:PATH=//p' "$build/CMakeCache.txt")
work=$(mktemp -d "${TMPDIR:-/tmp}/kelmor-arm64-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

size() { awk '{ if ($1 < 1048576) printf "%.0f KiB", $1 / 1024; else printf "%.1f MiB", $1 / 1048576 }'; }
max_rss_mib() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1" | awk '{printf "%.1f MiB", $1 / 1024}'; }

echo "== sizes (arm64)"
printf '  %-28s %12s %12s\n' file built stripped
for file in libkelmor.so.0.1.0 libkelmor_c.so.0.1.0 kelmor-pack kelmor-listen kelmor-c-listen \
        libsherpa-onnx-c-api.so libonnxruntime.so ../bindings/node/kelmor.node; do
    [ -f "$bin/$file" ] || continue
    aarch64-linux-gnu-strip --strip-unneeded -o "$work/stripped" "$bin/$file"
    printf '  %-28s %12s %12s\n' "$(basename "$file")" "$(stat -c %s "$bin/$file" | size)" \
        "$(stat -c %s "$work/stripped" | size)"
done
cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >/dev/null
for file in "$work"/packages/kelmor-*.tar.gz "$build"/packages/node/kelmor-*.tgz \
        "$build"/packages/python/kelmor-*.whl; do
    [ -f "$file" ] || continue
    printf '  %-44s %12s\n' "$(basename "$file")" "$(stat -c %s "$file" | size)"
done

echo
echo "== resident memory under qemu-aarch64 (whole emulator process)"
# The model's test audio as ALSA's default capture device: read as fast as the host takes it.
mkdir -p "$work/home"
for name in hey_jarvis negative_speech hey_computer sentence_with_hey_jarvis hello_world \
        pink_noise_10s silence_10s; do
    sox "$model/test_wavs/$name.wav" -t raw -r 16000 -c 1 -b 16 -e signed -
    sox -n -t raw -r 16000 -c 1 -b 16 -e signed - trim 0 0.7
done >"$work/home/speech.raw"
audio_s=$(( $(stat -c %s "$work/home/speech.raw") / 32000 ))
printf 'pcm.!default { type file; slave.pcm "null"; file "/dev/null"; infile "%s"; format "raw" }\n' \
    "$work/home/speech.raw" >"$work/home/.asoundrc"
seconds=90
HOME="$work/home" /usr/bin/time -v -o "$work/listen.time" "$emulator" "$bin/kelmor-listen" \
    --seconds "$seconds" --log-level 3 >"$work/listen.out" 2>/dev/null
/usr/bin/time -v -o "$work/loader.time" "$emulator" /usr/lib/ld-linux-aarch64.so.1 --version \
    >/dev/null
printf '  %-60s %s (%s WAKE lines, %s s of speech, %s s listening)\n' \
    "kelmor-listen, arm64, under qemu-aarch64" "$(max_rss_mib "$work/listen.time")" \
    "$(grep -c '^WAKE ' "$work/listen.out" || true)" "$audio_s" "$seconds"
printf '  %-60s %s\n' "qemu-aarch64 running the arm64 loader alone (--version)" \
    "$(max_rss_mib "$work/loader.time")"
if [ -n "$native" ] && [ -x "$native/kelmor-listen" ]; then
    HOME="$work/home" /usr/bin/time -v -o "$work/native.time" "$native/kelmor-listen" \
        --seconds 10 --log-level 3 >"$work/native.out" 2>/dev/null
    printf '  %-60s %s (%s WAKE lines)\n' "kelmor-listen, x86-64, natively ($native)" \
        "$(max_rss_mib "$work/native.time")" "$(grep -c '^WAKE ' "$work/native.out" || true)"
fi

echo
echo "== guest instructions per second of audio (qemu plugin, Cortex-A72)"
cc -shared -fPIC -O2 -o "$work/libinsn_count.so" "$root/bench/qemu/insn_count.c"
count() {  # minutes of audio -> instructions of the whole run
    "$emulator" -plugin "$work/libinsn_count.so" "$bin/kelmor-listening-bench" --rounds 0 \
        --memory-minutes "$1" 2>&1 >/dev/null | sed -n 's/^kelmor-insn-count: \([0-9]*\) .*/\1/p'
}
short=0.25
long=1
short_count=$(count "$short")
long_count=$(count "$long")
awk -v a="$short_count" -v b="$long_count" -v sa="$short" -v sb="$long" 'BEGIN {
    per_s = (b - a) / ((sb - sa) * 60)
    printf "  %-60s %.3g\n", "whole run, " sa * 60 " s of audio", a
    printf "  %-60s %.3g\n", "whole run, " sb * 60 " s of audio", b
    printf "  %-60s %.3g\n", "per second of audio (the difference over " (sb - sa) * 60 " s)", per_s
    printf "  %-60s %.3g\n", "start: the model loaded, the spotter made (the rest)", a - per_s * sa * 60
}'
