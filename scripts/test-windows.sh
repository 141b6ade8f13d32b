#!/usr/bin/env bash
# Cross-builds kelmor.dll, the tools and the tests with mingw-w64 and runs the tests under Wine.
#
# Wine is kept fast with one persistent wineserver and one long-lived Wine process for the whole
# run: without them each test pays for starting Wine's services again.
#
# Usage: scripts/test-windows.sh [CTEST_ARG...]   (for example -R Win32 to run some tests)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

"$root/scripts/setup.sh" --windows
# A cross build configured with the toolchain file alone, without the preset, configures too.
cmake -S "$root" -B "$root/build/windows-toolchain-only" -G Ninja \
    -D CMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows -j2
# The README's Windows archive steps, as written.
python3 "$root/tests/readme/readme_blocks.py" "$root/README.md" --group windows

build="$root/build/windows"
export WINEPREFIX="$build/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# The keeper's FIFO and the preload live in a short private folder, whatever the checkout's path.
run_dir=$(mktemp -d /tmp/kelmor-wine.XXXXXX)
keeper_fifo="$run_dir/keeper.fifo"
cleanup() {
    exec 9>&- 2>/dev/null || true
    wineserver -k 2>/dev/null || true
    rm -rf "$run_dir"
}
trap cleanup EXIT

# On processors with AMX the Windows onnxruntime runs tile instructions, which Linux allows only
# to a process that asked for them (execve clears that, and Wine never asks), so every Wine
# process started from here (the server, the keeper, the tests) preloads an object that asks.
cp "$build/wine/libkelmor_amx_permission.so" "$run_dir/"
export LD_PRELOAD="$run_dir/libkelmor_amx_permission.so${LD_PRELOAD:+:$LD_PRELOAD}"
KELMOR_AMX_REPORT=1 /bin/true

mkdir -p "$WINEPREFIX"
wineserver -p 2>/dev/null || true  # one may be left from an interrupted run
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >/dev/null 2>&1 || true
fi
mkfifo "$keeper_fifo"
wine cmd <"$keeper_fifo" >/dev/null 2>&1 &
exec 9>"$keeper_fifo"
# Wait until Wine's services are up, so that no test pays for (or times out on) their start.
wine cmd /c exit >/dev/null 2>&1 || true
# The prefix reports Windows 10: Wine's default, Windows 7, is refused by Node.js for Windows
# (the Node.js package's tests), and Windows 10 is what the library is used on.
if ! wine reg query 'HKLM\Software\Microsoft\Windows NT\CurrentVersion' /v CurrentVersion \
        2>/dev/null | grep -q '10\.0'; then
    wine winecfg /v win10 >/dev/null 2>&1
fi

ctest --preset windows -j "$(nproc)" "$@"
