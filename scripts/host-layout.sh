# Sourced by scripts/eval.sh and scripts/keyword-scaling.sh: lays out a folder as a host ships
# the library.
#
#   host_layout BIN DEST PHRASES [--keywords | --phrases] [LAYOUT OPTION]...
#
# Copies libkelmor.so and the engine libraries from BIN (a build's bin folder) into DEST and lays
# the keyword model out beside them with `kelmor-pack layout`, the keywords packed from the plain
# phrases in the file PHRASES (or, with --keywords, from keyword lines in pieces) and any further
# options handed to it (--noise-suppression MODE). The model is the one the build in BIN was
# configured with.
host_layout() {
    local bin=$1 dest=$2 phrases=$3 kind=${4:---phrases}
    shift $(($# < 4 ? $# : 4))
    local model
    model=$(host_model "$bin")
    rm -rf "$dest"
    mkdir -p "$dest"
    cp "$bin"/libkelmor.so "$bin"/libsherpa-onnx-c-api.so "$bin"/libonnxruntime.so "$dest"/
    "$bin/kelmor-pack" layout --model-dir "$model" "$kind" "$phrases" --dest "$dest" "$@" >/dev/null
}

# The keyword model the build in BIN was configured with.
host_model() {
    sed -n 's/^KELMOR_MODEL_DIR:PATH=//p' "$1/../CMakeCache.txt"
}
