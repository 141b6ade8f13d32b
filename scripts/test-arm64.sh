#!/usr/bin/env bash
# Cross-builds everything that ships on Linux for arm64 (aarch64) and runs its tests under
# qemu-aarch64: the library, kelmor_c, kelmor-pack, kelmor-listen, the examples, the native bundle
# with the Node.js package and the Python wheel, and the SDK archive.
#
# Left out under emulation, by label: the lifecycle stress (label stress), whose open/close cycles
# are timed for the engine's speed on the processor itself (under qemu no keyword completes within
# one, and it fails on hearing none); the x86-64 builds run it, under the sanitizers too. Skipped
# by the tests themselves, saying why: capture paced at real time (the engine decodes slower than
# that under qemu) and a whole `kelmor-pack tune` run. Python and
# C# hosts are not built here: the build machine's interpreters cannot load arm64 libraries (the
# wheel's contents are checked instead).
#
# Usage: scripts/test-arm64.sh [CTEST_ARG...]   (for example -R node to run some tests)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

"$root/scripts/setup.sh" --arm64
cmake --preset arm64 >/dev/null
cmake --build --preset arm64 -j2
# The README's arm64 archive step, as written.
python3 "$root/tests/readme/readme_blocks.py" "$root/README.md" --group arm64

ctest --preset arm64 -j2 -LE stress "$@"
