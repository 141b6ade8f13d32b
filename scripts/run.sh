#!/usr/bin/env bash
# Builds everything (release) and runs the main job: kelmor-listen, a host that loads the library
# beside it and prints a WAKE line for each keyword heard on the default microphone.
#
# Usage: scripts/run.sh [kelmor-listen options]   e.g. scripts/run.sh --seconds 30
# Set KELMOR_MODEL_DIR to use a model other than the one in models/ the build defaults to.
#
# Exit status: kelmor-listen's (0 after listening until stopped, 1 when it could not listen, 2
# for a bad argument); 1 when no keyword model is found, before anything is built; non-zero when
# setting up or building fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. "$root/scripts/host-layout.sh"

# Without a model kelmor-listen could only say that the library did not initialise: stop before
# listening, saying what is missing and how to get it. A model named in the environment is checked
# before anything is set up or built; the build's own (models/ by default) once it is configured.
no_model() {
    echo "run.sh: no keyword model in $1 (tokens.txt and keywords.txt missing): unset" \
        "KELMOR_MODEL_DIR to use the English model in models/ of this checkout, or point it at a" \
        "sherpa-onnx keyword-spotting model folder (sherpa-onnx-kws-zipformer-*, from the" \
        "kws-models release of github.com/k2-fsa/sherpa-onnx)" >&2
    exit 1
}
has_model() { [ -f "$1/tokens.txt" ] && [ -f "$1/keywords.txt" ]; }
configure=()
if [ -n "${KELMOR_MODEL_DIR:-}" ]; then
    has_model "$KELMOR_MODEL_DIR" || no_model "$KELMOR_MODEL_DIR"
    configure+=(-D "KELMOR_MODEL_DIR=$KELMOR_MODEL_DIR")
fi

"$root/scripts/setup.sh"
cmake --preset release "${configure[@]}" >/dev/null
model=$(host_model "$root/build/release/bin")
has_model "$model" || no_model "$model"
cmake --build --preset release
exec "$root/build/release/bin/kelmor-listen" "$@"
