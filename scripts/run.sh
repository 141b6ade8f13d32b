#!/usr/bin/env bash
# Builds everything (release) and runs the main job: kelmor-listen, a host that loads the library
# beside it and prints a WAKE line for each keyword heard on the default microphone.
#
# Usage: scripts/run.sh [kelmor-listen options]   e.g. scripts/run.sh --seconds 30
# Set KELMOR_MODEL_DIR to use a model other than the shared one the build defaults to.
#
# Exit status: kelmor-listen's (0 after listening until stopped, 1 when it could not listen, 2
# for a bad argument); 1 when no keyword model is found for the build, before anything is built;
# non-zero when setting up or building fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. "$root/scripts/host-layout.sh"

"$root/scripts/setup.sh"
configure=()
[ -n "${KELMOR_MODEL_DIR:-}" ] && configure+=(-D "KELMOR_MODEL_DIR=$KELMOR_MODEL_DIR")
cmake --preset release "${configure[@]}" >/dev/null
# The build lays the model out beside the library only when it finds one: without it kelmor-listen
# could only say that the library did not initialise.
model=$(host_model "$root/build/release/bin")
if [ ! -f "$model/tokens.txt" ] || [ ! -f "$model/keywords.txt" ]; then
    echo "run.sh: no keyword model in $model (tokens.txt and keywords.txt missing): put a" \
        "sherpa-onnx keyword-spotting model folder there (sherpa-onnx-kws-zipformer-*), or set" \
        "KELMOR_MODEL_DIR to one" >&2
    exit 1
fi
cmake --build --preset release
exec "$root/build/release/bin/kelmor-listen" "$@"
