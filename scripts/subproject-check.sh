#!/usr/bin/env bash
# Builds tests/subproject, a parent project that takes Kelmor in with add_subdirectory and links
# kelmor::kelmor, and checks that Kelmor leaves the parent alone: none of our warning, sanitizer
# or static-link flags on the parent's program, the parent's output folder as the parent set it,
# no tests or tools of ours, and a host that loads the library and hears from it.
#
# Usage: scripts/subproject-check.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

"$root/scripts/setup.sh" >/dev/null
build="$root/build/subproject"
rm -rf "$build"
# KELMOR_SANITIZE is set on purpose: it is for Kelmor's own build and must not reach the parent.
cmake -S tests/subproject -B "$build" -G Ninja -D CMAKE_BUILD_TYPE=Debug \
    -D KELMOR_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j2 >/dev/null

fail() {
    echo "subproject-check: $*" >&2
    exit 1
}

# The parent's program: compiled and linked with the parent's flags only.
compile=$(python3 - "$build/compile_commands.json" <<'PY'
import json, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"].endswith("tests/subproject/main.cpp"):
        print(entry["command"])
PY
)
[ -n "$compile" ] || fail "no compile command for the parent's main.cpp"
link=$(ninja -C "$build" -t commands parent_host | tail -n 1)
for flag in -Werror -Wextra -fsanitize KELMOR_BUILDING_LIBRARY KELMOR_STATIC; do
    case "$compile" in *"$flag"*) fail "the parent's compile command has $flag: $compile" ;; esac
done
for flag in -fsanitize -static; do
    case "$link" in *" $flag"*) fail "the parent's link command has $flag: $link" ;; esac
done

# The parent's output folder holds the parent's program and nothing of ours; our build adds no
# tests, tools or benches.
[ -x "$build/parent-bin/parent_host" ] || fail "parent_host is not in the parent's folder"
others=$(find "$build/parent-bin" -mindepth 1 ! -name parent_host)
[ -z "$others" ] || fail "the parent's folder holds more than its program: $others"
[ ! -e "$build/bin" ] || fail "our output folder appeared in the parent's build folder"
targets=$(ninja -C "$build" -t targets all)
for target in kelmor_unit_tests kelmor-pack kelmor-listen kelmor-load-bench; do
    if grep -q "^$target:" <<<"$targets"; then
        fail "our $target is part of the parent's build"
    fi
done

# The host loads the library from our folder (the engine beside it) and hears from it.
out=$("$build/parent-bin/parent_host")
expected="OpenListenVoice failed: kelmor not initialized"
grep -qF "$expected" <<<"$out" || fail "the host did not log \"$expected\"; it printed: $out"
echo "subproject-check: the parent built and ran parent_host with its own flags and folders"
