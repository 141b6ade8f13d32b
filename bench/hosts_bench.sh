#!/usr/bin/env bash
# What a host pays for the language it is written in: the whole process of each host (all
# threads, user+system CPU, peak resident memory, and the times its threads went to sleep of their
# own accord, each followed by a wakeup, from /usr/bin/time) listening to the same speech fed at
# real time through a private PulseAudio pipe source, in alternated rounds:
#
#   kelmor-listen      C++ on the library's own exports (the simplest host a user would write)
#   kelmor-c-listen    C on kelmor_c
#   python -m kelmor   Python over kelmor_c with ctypes (Debian's /usr/bin/python3)
#   mono sample        C# over kelmor_c with P/Invoke (Debian's mono)
#   node kelmor-listen Node.js over kelmor_c with the Node-API addon (when the build staged the
#                      package and node is installed)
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

node_package=$(cd "$bin/.." && pwd)/bindings/node/package
hosts=(listen c python csharp)
if command -v node >/dev/null && [ -f "$node_package/bin/kelmor-listen.js" ]; then
    hosts+=(node)
fi
command_of() {
    case "$1" in
        listen) echo "$bin/kelmor-listen --seconds $seconds --log-level 2" ;;
        c) echo "$bin/kelmor-c-listen --seconds $seconds --log-level 2" ;;
        python) echo "env PYTHONPATH=$root/bindings/python PYTHONDONTWRITEBYTECODE=1 KELMOR_LIBRARY=$bin /usr/bin/python3 -m kelmor --seconds $seconds" ;;
        csharp) echo "mono $bin/kelmor-csharp-sample.exe --seconds $seconds" ;;
        node) echo "env KELMOR_LIBRARY=$bin node $node_package/bin/kelmor-listen.js --seconds $seconds --log-level warn" ;;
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
    shift_by=$((round % ${#hosts[@]}))
    ordered=("${hosts[@]:$shift_by}" "${hosts[@]:0:$shift_by}")
    for host in "${ordered[@]}"; do
        # shellcheck disable=SC2046
        HOME="$work" "$root/tests/windows/pulse_session.sh" "$work/pulse" "$work/speech.raw" \
            --after-listener -- /usr/bin/time -f "%U %S %M %w" -o "$work/$host.time.$round" \
            $(command_of "$host") >"$work/$host.$round.out" 2>/dev/null || true
        wakes=$(grep -c '^WAKE ' "$work/$host.$round.out" || true)
        echo "round $round $host: $(cat "$work/$host.time.$round") ($wakes wakes)" >&2
    done
done

printf '\n%-10s %28s %28s %26s\n' host "CPU s (user+sys), median [range]" \
    "peak RSS MiB, median [range]" "wakeups per s, median"
for host in "${hosts[@]}"; do
    cat "$work/$host".time.* | awk -v host="$host" -v seconds="$seconds" '
        { cpu[NR] = $1 + $2; rss[NR] = $3 / 1024; wake[NR] = $4 / seconds }
        function median(a, n,   i, j, t) {
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
            return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        END {
            n = NR; c = median(cpu, n); r = median(rss, n); w = median(wake, n)
            printf "%-10s %12.2f [%.2f-%.2f] %14.1f [%.1f-%.1f] %26.1f\n", host, c, cpu[1], cpu[n], r, rss[1], rss[n], w
        }'
done
