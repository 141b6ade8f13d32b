#!/usr/bin/env bash
# What a host pays for the language it is written in: the whole process of each host (all
# threads, user+system CPU, peak resident memory, from /usr/bin/time) listening to the same
# speech fed at real time through a private PulseAudio pipe source, in alternated rounds:
#
#   kelmor-listen      C++ on the library's own exports (the simplest host a user would write)
#   kelmor-c-listen    C on kelmor_c
#   python -m kelmor   Python over kelmor_c with ctypes (Debian's /usr/bin/python3)
#   mono sample        C# over kelmor_c with P/Invoke (Debian's mono)
#
# Prints, per host, the median and the range over the rounds. Needs a build with the model laid
# out beside the libraries (scripts/test.sh or cmake --build --preset release).
#
# Usage: bench/hosts_bench.sh [BIN_DIR] [ROUNDS] [SECONDS]   (defaults: build/release/bin 5 15)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=$(cd "${1:-$root/build/release/bin}" && pwd)
rounds=${2:-5}
seconds=${3:-15}

work=$(mktemp -d "${TMPDIR:-/tmp}/kelmor-hosts-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

hosts=(listen c python csharp)
command_of() {
    case "$1" in
        listen) echo "$bin/kelmor-listen --seconds $seconds --log-level 2" ;;
        c) echo "$bin/kelmor-c-listen --seconds $seconds --log-level 2" ;;
        python) echo "env PYTHONPATH=$root/bindings/python PYTHONDONTWRITEBYTECODE=1 KELMOR_LIBRARY=$bin /usr/bin/python3 -m kelmor --seconds $seconds" ;;
        csharp) echo "mono $bin/kelmor-csharp-sample.exe --seconds $seconds" ;;
    esac
}

# Speech with a keyword every few seconds, for as long as a host listens.
raw=(-r 16000 -c 1 -b 16 -e signed-integer -t raw)
for text in "hey computer" "the weather is nice today" "hey jarvis"; do
    espeak-ng -v en-us -w "$work/say.wav" "$text"
    sox -D "$work/say.wav" "${raw[@]}" - >>"$work/once.raw"
    head -c 32000 /dev/zero >>"$work/once.raw"
done
for _ in $(seq $((seconds / 5 + 2))); do cat "$work/once.raw"; done >"$work/speech.raw"

printf 'pcm.!default { type pulse; server "unix:%s" }\nctl.!default { type pulse; server "unix:%s" }\n' \
    "$work/pulse/pulse/native" "$work/pulse/pulse/native" >"$work/.asoundrc"

for round in $(seq "$rounds"); do
    # A different order each round, so that no host always runs first or last.
    ordered=("${hosts[@]:$((round % 4))}" "${hosts[@]:0:$((round % 4))}")
    for host in "${ordered[@]}"; do
        # shellcheck disable=SC2046
        HOME="$work" "$root/tests/windows/pulse_session.sh" "$work/pulse" "$work/speech.raw" \
            --after-listener -- /usr/bin/time -f "%U %S %M" -o "$work/$host.time.$round" \
            $(command_of "$host") >"$work/$host.$round.out" 2>/dev/null || true
        wakes=$(grep -c '^WAKE ' "$work/$host.$round.out" || true)
        echo "round $round $host: $(cat "$work/$host.time.$round") ($wakes wakes)" >&2
    done
done

printf '\n%-10s %28s %28s\n' host "CPU s (user+sys), median [range]" "peak RSS MiB, median [range]"
for host in "${hosts[@]}"; do
    cat "$work/$host".time.* | awk -v host="$host" '
        { cpu[NR] = $1 + $2; rss[NR] = $3 / 1024 }
        function median(a, n,   i, j, t) {
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
            return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        END {
            n = NR; c = median(cpu, n); r = median(rss, n)
            printf "%-10s %12.2f [%.2f-%.2f] %14.1f [%.1f-%.1f]\n", host, c, cpu[1], cpu[n], r, rss[1], rss[n]
        }'
done
