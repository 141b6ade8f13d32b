#!/usr/bin/env bash
# Builds everything and runs the tests.
#
# Usage: scripts/test.sh [PRESET ...]
#   PRESET is one of debug (the default), release, asan (ASan + UBSan), tsan, and arm64 (the
#   arm64 cross build with its tests under qemu-aarch64: scripts/test-arm64.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

"$root/scripts/setup.sh"

presets=("$@")
[ "${#presets[@]}" -gt 0 ] || presets=(debug)
for preset in "${presets[@]}"; do
    if [ "$preset" = arm64 ]; then
        echo "== arm64: setup, cross build and tests under qemu-aarch64"
        "$root/scripts/test-arm64.sh"
        continue
    fi
    echo "== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    echo "== $preset: tests"
    ctest --preset "$preset" -j "$(nproc)"
done
