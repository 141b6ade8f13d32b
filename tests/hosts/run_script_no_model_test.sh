#!/usr/bin/env bash
# scripts/run.sh with KELMOR_MODEL_DIR naming a folder without a keyword model: it stops before
# setting up or building anything, exits 1, and says in one line what is missing and how to get it.
#
# Usage: run_script_no_model_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kelmor-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/empty" "$work/tokens-only"
: > "$work/tokens-only/tokens.txt"
failed=0
for dir in "$work/empty" "$work/missing" "$work/tokens-only"; do
    KELMOR_MODEL_DIR=$dir "$source_dir/scripts/run.sh" --seconds 1 >"$work/out" 2>"$work/err"
    status=$?
    lines=$(wc -l < "$work/err")
    if [ "$status" != 1 ] || [ "$lines" != 1 ] || [ -s "$work/out" ] ||
       ! grep -q "^run.sh: no keyword model in $dir (tokens.txt and keywords.txt missing): .*models/" "$work/err"; then
        echo "FAIL $dir: exit $status, $lines line(s) on stderr:"
        cat "$work/err" "$work/out"
        failed=1
    fi
done
exit "$failed"
