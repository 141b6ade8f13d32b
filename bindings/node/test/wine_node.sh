#!/usr/bin/env bash
# Runs Node.js for Windows under Wine. node.exe under Wine cannot write to a pipe (its standard
# output, a net.Socket there, fails with "open EBADF"), so its output goes to files in WORK_DIR,
# printed once it has ended; the exit status is node's.
#
# With --as NAME, node.exe runs as a copy of itself named NAME, alone in a folder of WORK_DIR, as
# Electron's executable is: an addon that imported Node-API from node.exe by name would not load.
#
# Usage: wine_node.sh WINE NODE_EXE WORK_DIR [--as NAME] -- ARG...
set -euo pipefail
wine=$1
node=$2
work=$3
shift 3
name=""
if [ "${1:-}" = --as ]; then
    name=$2
    shift 2
fi
[ "${1:-}" = "--" ] && shift

mkdir -p "$work"
if [ -n "$name" ]; then
    mkdir -p "$work/host"
    rm -f "$work/host/$name"
    # A hard link when it can be: Windows knows the module by the name it was started by.
    ln "$node" "$work/host/$name" 2>/dev/null || cp "$node" "$work/host/$name"
    node="$work/host/$name"
fi
status=0
"$wine" "$node" "$@" >"$work/stdout.txt" 2>"$work/stderr.txt" </dev/null || status=$?
cat "$work/stdout.txt"
if [ -s "$work/stderr.txt" ]; then
    echo "--- standard error"
    cat "$work/stderr.txt"
fi
exit "$status"
