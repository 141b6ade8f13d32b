#!/usr/bin/env bash
# What a Python user waits for: the wheel's size, installing it into a fresh virtual environment,
# and the first Listener's start in a new process, with a new keyword set (packed into the cache)
# and with one already in the cache. Median and range of RUNS runs each. ALSA's default capture
# device reads silence from a file, so no sound card is needed.
#
# Usage: bench/python_package_times.sh [WHEEL] [RUNS]   (default: the release build's wheel, 5)
# Needs Debian's /usr/bin/python3 with python3-venv.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
wheel=${1:-$(ls "$root"/build/release/packages/python/kelmor-*.whl)}
runs=${2:-5}
. "$root/bench/package_times_common.sh"

printf 'wheel %s: %.1f MB\n' "$(basename "$wheel")" "$(stat -c %s "$wheel" | awk '{print $1/1e6}')"
for i in $(seq "$runs"); do
    /usr/bin/python3 -m venv "$work/venv$i"
    start=$(date +%s%N)
    "$work/venv$i/bin/python" -m pip install --quiet --no-index --disable-pip-version-check "$wheel"
    seconds "$start"
done | summary | sed 's/^/install into a fresh virtual environment: /'
printf 'installed: %s MB\n' "$(du -sm "$work/venv1/lib"/python3*/site-packages/kelmor | cut -f1)"

first_start() {  # first_start KEYWORD...: a new process, import, start, stop
    local start
    start=$(date +%s%N)
    "$work/venv1/bin/python" - "$@" <<'PY'
import sys, kelmor
with kelmor.Listener(keywords=sys.argv[1:]):
    pass
PY
    seconds "$start"
}
for i in $(seq "$runs"); do
    first_start "hey computer" "${words[$(( (i - 1) % ${#words[@]} ))]}"
done | summary | sed 's/^/first Listener with a new keyword set: /'
for i in $(seq "$runs"); do
    first_start "hey computer" jarvis
done | summary | sed 's/^/first Listener with a keyword set in the cache: /'
for i in $(seq "$runs"); do
    start=$(date +%s%N)
    "$work/venv1/bin/python" -c 'import kelmor
with kelmor.Listener(): pass'
    seconds "$start"
done | summary | sed "s/^/first Listener with the model's own keywords: /"
