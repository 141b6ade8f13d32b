#!/usr/bin/env bash
# The Python wheel as a user meets it: installed into a fresh virtual environment without the
# system's packages, used from an empty folder, with no KELMOR_LIBRARY and nothing of the checkout.
# Runs under kelmor_with_speech, whose speech holds "hey computer" then "hey jarvis" and whose
# HOME (and so the keyword cache, ~/.cache/kelmor) is private to the run.
#
#   - no keywords: the model's own, heard by their names;
#   - keywords as text with names of their own: heard, handed over by those names;
#   - the same keywords again: the cached library folder is reused, no second one is made;
#   - a refused phrase: KeywordError with kelmor-pack's reason, before anything listens.
#
# Usage: python_wheel_test.sh WHEEL_DIR WORK_DIR     (Debian's /usr/bin/python3 with python3-venv)
set -euo pipefail
wheel=$(ls "$1"/kelmor-*.whl)
work=$2
rm -rf "$work"
mkdir -p "$work/app"
/usr/bin/python3 -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index --disable-pip-version-check "$wheel"
cd "$work/app"
unset KELMOR_LIBRARY KELMOR_CACHE XDG_CACHE_HOME
seconds=${KELMOR_TEST_SECONDS:-6}
cache=$HOME/.cache/kelmor

listen() {  # listen [KEYWORD...]: the names heard, one line
    "$work/venv/bin/python" - "$seconds" "$@" <<'PY'
import sys, kelmor
seconds, keywords = float(sys.argv[1]), sys.argv[2:] or None
with kelmor.Listener(keywords=keywords) as listener:
    print(" ".join(d.keyword for d in listener.detections(timeout=seconds)))
PY
}
check() {  # check WHAT EXPECTED ACTUAL
    if [ "$2" != "$3" ]; then
        echo "FAIL $1: expected '$2', got '$3'"
        exit 1
    fi
    echo "ok $1"
}

check "the model's own keywords" "HEY_COMPUTER HEY_JARVIS" "$(listen)"
check "keywords as text" "PC BUTLER" "$(listen 'hey computer @PC' 'hey jarvis @BUTLER')"
folders=$(ls "$cache")
check "keywords as text, again" "PC BUTLER" "$(listen 'hey computer @PC' 'hey jarvis @BUTLER')"
check "the cached folder reused" "$folders" "$(ls "$cache")"
refused=$("$work/venv/bin/python" -c '
import kelmor
try:
    kelmor.Listener(keywords=["hey computer", "hey @A B"]).start()
except kelmor.KeywordError as error:
    print(error)
')
check "a refused phrase" \
    'phrases line 2: "B" after "@A" (options come last; a display name is one word)' "$refused"
