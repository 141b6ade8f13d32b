#!/usr/bin/env bash
# Checks that every C and C++ file git tracks is formatted as .clang-format says; fails and names
# the files that are not. With --fix, formats them in place instead.
#
# Usage: scripts/format-check.sh [--fix]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

fix=0
case "${1:-}" in
    --fix) fix=1 ;;
    '') ;;
    -h|--help) sed -n '2,5p' "$0"; exit 0 ;;
    *) echo "format-check.sh: unknown argument: $1" >&2; exit 2 ;;
esac

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null 2>&1; then
    echo "format-check.sh: $clang_format not found (scripts/setup.sh installs it)" >&2
    exit 2
fi

mapfile -d '' files < <(git ls-files -z -- '*.c' '*.h' '*.cpp' '*.hpp' '*.cc')
[ "${#files[@]}" -gt 0 ] || exit 0
if [ "$fix" = 1 ]; then
    "$clang_format" -i --style=file "${files[@]}"
    exit 0
fi

unformatted=()
for file in "${files[@]}"; do
    if ! "$clang_format" --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
        unformatted+=("$file")
    fi
done
if [ "${#unformatted[@]}" -gt 0 ]; then
    echo "format-check.sh: not formatted as .clang-format says (scripts/format-check.sh --fix):" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    exit 1
fi
echo "format-check: ${#files[@]} files formatted"
