#!/usr/bin/env bash
# End to end under Wine: kelmor-listen.exe and kelmor.dll from the dist folder, copied with the
# laid-out model into a folder whose name is not ASCII, hear synthesized speech through Wine's
# audio driver from a private PulseAudio pipe source. Each keyword utterance must wake the host
# once; other speech, noise and silence never.
#
# Wine's capture buffer holds about 100 ms, and a process starved for longer on a busy machine
# loses audio (a PulseAudio client recording the same source beside it gets every sample), which
# can cost a keyword. So a keyword run with too few wakes is tried again, up to three times; too
# many wakes, or any wake on the other sounds, fail at once.
#
# Usage: listen_e2e.sh WINE DIST_BIN MODEL_FOLDER WORK_DIR [HOST]
#   DIST_BIN      the dist folder's bin/ (kelmor.dll, the engine DLLs, kelmor-listen.exe)
#   MODEL_FOLDER  a laid-out sherpa-onnx/ folder (kelmor-pack layout)
#   HOST          the host program in DIST_BIN (default kelmor-listen.exe); one that names the
#                 keyword last on its WAKE lines (kelmor-c-listen.exe) must name HEY_COMPUTER.
#                 Or a Node.js script (the Node.js package's bin/kelmor-listen.js, which names it
#                 too), run by the node.exe that KELMOR_WINE_NODE names with --library the copied
#                 folder; with KELMOR_E2E_BUNDLED=1 without it, so that the package uses the
#                 folder it carries (DIST_BIN and MODEL_FOLDER are then not used), with a cache of
#                 its own in WORK_DIR for keywords given as text
# Keywords given as text (Node.js hosts): KELMOR_E2E_KEYWORD, one passed with --keyword, and
# KELMOR_E2E_NAME, the name it must be heard by; all runs use one folder in the cache.
# Exit status: 0 passed, 1 failed, 77 skipped (a tool or the model is missing).
set -euo pipefail

wine=$1
dist_bin=$2
model=$3
work=$4
host=${5:-kelmor-listen.exe}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

for tool in espeak-ng sox; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "listen_e2e: $tool is not installed (scripts/setup.sh installs it)" >&2
        exit 77
    fi
done
bundled=${KELMOR_E2E_BUNDLED:-}
keyword=${KELMOR_E2E_KEYWORD:-}
expected_name=${KELMOR_E2E_NAME:-HEY_COMPUTER}
if [ -z "$bundled" ] && [ ! -f "$model/kelmor_config.bin" ]; then
    echo "listen_e2e: no laid-out model in $model" >&2
    exit 77
fi

rm -rf "$work"
mkdir -p "$work"
app="$work/Kelmor ü 模型"
mkdir -p "$app"
if [ -z "$bundled" ]; then
    cp "$dist_bin"/* "$app/"
    cp -r "$model" "$app/sherpa-onnx"
fi
# KELMOR_E2E_AUDIO_SETTINGS: the text of an audio settings file laid out beside the model; the
# library must then say at load that it uses the noise suppressor. It says so before the host has
# a log callback, to the debugger output, which Wine writes to standard error with +debugstr.
rm -f "$app/sherpa-onnx/kelmor_audio.ini"
if [ -n "${KELMOR_E2E_AUDIO_SETTINGS:-}" ] && [ -z "$bundled" ]; then
    printf '%s\n' "$KELMOR_E2E_AUDIO_SETTINGS" >"$app/sherpa-onnx/kelmor_audio.ini"
    export WINEDEBUG=-all,+debugstr
fi

# 16 kHz mono s16le.
raw=(-r 16000 -c 1 -b 16 -e signed-integer -t raw)
speak() {
    espeak-ng -v en-us -w "$work/say.wav" "$1"
    sox -D "$work/say.wav" "${raw[@]}" -
}
silence() {  # tenths of a second
    head -c $(($1 * 3200)) /dev/zero
}
noise() {  # seconds, volume
    sox -n "${raw[@]}" - synth "$1" pinknoise vol "$2"
}
# Lays a faint noise floor (about -64 dBFS, far below the quiet gate) under NAME.raw, as any
# microphone has. The Windows engine, run under Wine, can miss a keyword that follows a second or
# more of exact digital zeros; the Linux engine does not.
add_noise_floor() {
    local seconds
    seconds=$(($(stat -c %s "$work/$1.raw") / 32000 + 1))
    noise "$seconds" 0.003 >"$work/floor.raw"
    sox -m -v 1 "${raw[@]}" "$work/$1.raw" -v 1 "${raw[@]}" "$work/floor.raw" \
        "${raw[@]}" "$work/$1.mixed.raw"
    mv "$work/$1.mixed.raw" "$work/$1.raw"
}
# The keyword: the model's own recording of "hey computer" when KELMOR_KEYWORD_WAV names it (half
# a second of silence, then a clear start), else synthesized. Whether a synthesized keyword, which
# starts softly, is heard depends on where it falls among the capture buffers and the stream
# renewal after each second of quiet; the quiet before each keyword here ends at least half a
# second away from a whole second.
keyword() {
    if [ -n "${KELMOR_KEYWORD_WAV:-}" ] && [ -f "$KELMOR_KEYWORD_WAV" ]; then
        sox -D "$KELMOR_KEYWORD_WAV" "${raw[@]}" -
    else
        silence 5; speak "hey computer"
    fi
}
{
    keyword; silence 10
    speak "the weather is nice today"; silence 10
    keyword; silence 15
} >"$work/keywords.raw"
{
    silence 10; speak "good morning everyone"; silence 10
    noise 2 0.3; silence 10
    speak "please open the window"; silence 15
} >"$work/others.raw"
add_noise_floor keywords
add_noise_floor others

# The host's command line, before --seconds. Node.js for Windows is handed Windows paths (the
# drive Z: is the root folder) and the level by name; its output goes to files, as below.
windows_path() {
    local path=${1//\//\\}
    echo "Z:$path"
}
case "$host" in
    *.js)
        if [ ! -f "${KELMOR_WINE_NODE:-}" ]; then
            echo "listen_e2e: KELMOR_WINE_NODE names no node.exe" >&2
            exit 77
        fi
        command=("$wine" "$KELMOR_WINE_NODE" "$(windows_path "$host")" --log-level info)
        if [ -n "$bundled" ]; then
            # The cache's folder for the keywords goes in a folder whose name is not ASCII.
            KELMOR_CACHE=$(windows_path "$app/cache")
            export KELMOR_CACHE
        else
            command+=(--library "$(windows_path "$app")")
        fi
        if [ -n "$keyword" ]; then
            command+=(--keyword "$keyword")
        fi
        ;;
    *) command=("$wine" "$app/$host" --log-level 1) ;;
esac

# listen NAME: feeds NAME.raw once the host listens; sets `wakes` to its number of WAKE lines.
listen() {
    local name=$1
    local feed="$work/$name.raw"
    # Startup under Wine and the model load come before the feed starts.
    local seconds=$(($(stat -c %s "$feed") / 32000 + 6))
    local status=0
    "$here/pulse_session.sh" "$work/pulse-$name" "$feed" --after-listener -- \
        "${command[@]}" --seconds "$seconds" \
        >"$work/$name.out" 2>"$work/$name.err" || status=$?
    if [ "$status" = 77 ]; then
        exit 77
    fi
    wakes=$(grep -c '^WAKE ' "$work/$name.out" || true)
    local errors
    errors=$(grep -c '^ERROR ' "$work/$name.err" || true)
    echo "$name: exit $status, $wakes WAKE lines, $errors ERROR lines"
    if [ "$status" != 0 ] || [ "$errors" != 0 ]; then
        show "$name"
        exit 1
    fi
}

show() {
    echo "--- $1: standard output"
    cat "$work/$1.out"
    echo "--- $1: standard error"
    cat "$work/$1.err"
}

for attempt in 1 2 3; do
    listen keywords
    if [ "$wakes" -gt 2 ]; then
        echo "more wakes than keyword utterances (2)"
        show keywords
        exit 1
    fi
    if [ "$host" != kelmor-listen.exe ] &&
        tr -d '\r' <"$work/keywords.out" | grep '^WAKE ' | grep -qv " $expected_name\$"; then
        echo "a WAKE line without the keyword's name $expected_name"
        show keywords
        exit 1
    fi
    [ "$wakes" = 2 ] && break
    if [ "$attempt" = 3 ]; then
        echo "fewer wakes than keyword utterances (2) in three runs"
        show keywords
        exit 1
    fi
    echo "fewer wakes than keyword utterances (2): trying again"
done

listen others
if [ "$wakes" != 0 ]; then
    echo "woken by other speech, noise or silence"
    show others
    exit 1
fi
if [ -n "${KELMOR_E2E_AUDIO_SETTINGS:-}" ] &&
    ! grep -q 'audio front end: noise suppression' "$work/keywords.err"; then
    echo "the library did not take up the audio settings file"
    show keywords
    exit 1
fi
# Every run with the same keywords used the folder the first one made, and the model's own
# keywords none.
if [ -n "$bundled" ]; then
    folders=0
    if [ -d "$app/cache" ]; then
        folders=$(find "$app/cache" -mindepth 1 -maxdepth 1 -type d ! -name '.*' | wc -l)
    fi
    if [ "$folders" != "$([ -n "$keyword" ] && echo 1 || echo 0)" ]; then
        echo "the cache holds $folders folders for keywords, after runs with one set"
        ls -la "$app/cache" 2>&1 || true
        exit 1
    fi
fi
