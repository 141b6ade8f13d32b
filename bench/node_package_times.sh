#!/usr/bin/env bash
# What a Node.js user waits for: the tarball's size, installing it with npm into an empty folder,
# and the first Listener's start() in a new process, with a new keyword set (packed into the
# cache), with one already in the cache, and with the model's own keywords: start() alone, and the
# whole process (node starting, require, start, close). Median and range of RUNS runs each. ALSA's
# default capture device reads silence from a file, so no sound card is needed.
#
# Usage: bench/node_package_times.sh [TARBALL] [RUNS]
#   (default: the release build's tarball, 5 runs)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tarball=$(realpath "${1:-$root/build/release/packages/node/kelmor-0.1.0.tgz}")
runs=${2:-5}
. "$root/bench/package_times_common.sh"
export NPM_CONFIG_UPDATE_NOTIFIER=false

printf 'tarball %s: %.1f MB\n' "$(basename "$tarball")" "$(stat -c %s "$tarball" | awk '{print $1/1e6}')"
for i in $(seq "$runs"); do
    mkdir -p "$work/app$i"
    start=$(date +%s%N)
    (cd "$work/app$i" && npm install --offline --no-audit --no-fund --silent \
        --cache "$work/npm-cache$i" "$tarball")
    seconds "$start"
done | summary | sed 's/^/npm install into an empty folder: /'
printf 'installed: %s MB\n' "$(du -sm "$work/app1/node_modules/kelmor" | cut -f1)"

# first_start LABEL KEYWORD...: a new process, require, start, close; start() alone on fd 3.
first_start() {
    local label=$1 start
    shift
    start=$(date +%s%N)
    # The library's load-time lines go to a file.
    (cd "$work/app1" && node - "$@" 3>>"$work/$label.start" 2>>"$work/stderr.txt" <<'JS'
const { Listener } = require('kelmor');
const keywords = process.argv.slice(2);
const begin = performance.now();
const listener = new Listener(keywords.length > 0 ? { keywords } : {});
listener.start();
const ms = performance.now() - begin;
listener.close();
require('fs').writeSync(3, `${(ms / 1000).toFixed(3)}\n`);
JS
    )
    seconds "$start" >> "$work/$label.process"
}
for i in $(seq "$runs"); do
    first_start new "hey computer" "${words[$(( (i - 1) % ${#words[@]} ))]}"
    first_start cached "hey computer" jarvis
    first_start own
done
for label in new cached own; do
    case "$label" in
        new) what='a new keyword set' ;;
        cached) what='a keyword set in the cache' ;;
        own) what="the model's own keywords" ;;
    esac
    echo "first start() with $what: $(summary < "$work/$label.start"); whole process:" \
        "$(summary < "$work/$label.process")"
done
