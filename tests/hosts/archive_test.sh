#!/usr/bin/env bash
# The Linux SDK archive as a user gets it: cpack makes it from the build, it is unpacked into a
# temporary folder, a C++ host and a C host are built against it with find_package(kelmor) and
# with pkg-config, the model is laid out beside the library with the archive's kelmor-pack, and
# each host must hear the keywords of the speech it is given (run under kelmor_with_speech, which
# names them in KELMOR_TEST_KEYWORDS). When the build packs the Node.js package, the archive must
# carry it, and it is installed from there and heard through the archive's libraries too.
#
# Usage: archive_test.sh BUILD_DIR CONSUMER_DIR MODEL_DIR CC CXX
# For a cross build's archive: KELMOR_TOOLCHAIN_FILE builds the hosts, KELMOR_TEST_EMULATOR runs
# every program of the archive and every host, and KELMOR_TEST_NODE is the Node.js that loads the
# package (under the emulator too).
set -euo pipefail
build=$1
consumer=$2
model=$3
cc=$4
cxx=$5
emulator=()
[ -z "${KELMOR_TEST_EMULATOR:-}" ] || emulator=("$KELMOR_TEST_EMULATOR")
toolchain=()
[ -z "${KELMOR_TOOLCHAIN_FILE:-}" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$KELMOR_TOOLCHAIN_FILE")
node=(node)
[ -z "${KELMOR_TEST_NODE:-}" ] || node=("${emulator[@]}" "$KELMOR_TEST_NODE")

expected=${KELMOR_TEST_KEYWORDS:?run under kelmor_with_speech}
seconds=${KELMOR_TEST_SECONDS:-6}
count_expected=$(wc -w <<<"$expected")
# After the last keyword come 3.5 s of gap and silence: a quarter of the time given to listen.
grace=$(( (seconds + 3) / 4 ))
work=$(mktemp -d "${TMPDIR:-/tmp}/kelmor-archive-XXXXXX")
trap 'rm -rf "$work"' EXIT

cpack -G TGZ --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" ||
    { cat "$work/cpack.log"; exit 1; }
archive=$(ls "$work"/packages/kelmor-*-linux-*.tar.gz)
echo "archive: $(basename "$archive") ($(du -h "$archive" | cut -f1))"
mkdir "$work/unpacked"
tar -xzf "$archive" -C "$work/unpacked"
# Somewhere else than where it was unpacked: nothing in it may name its first folder.
sdk="$work/elsewhere/kelmor"
mkdir -p "$work/elsewhere"
mv "$work/unpacked"/kelmor-* "$sdk"

for lib in libkelmor.so libkelmor_c.so; do
    soname=$(readelf -d "$sdk/lib/$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
    if [ -z "$soname" ] || [ ! -e "$sdk/lib/$soname" ]; then
        echo "$lib: no SONAME, or no file of that name beside it (soname '$soname')"
        exit 1
    fi
    echo "$lib: SONAME $soname"
done

"${emulator[@]}" "$sdk/bin/kelmor-pack" layout --model-dir "$model" --keywords "$model/keywords.txt" \
    --dest "$sdk/lib" >/dev/null

# With find_package.
cmake -S "$consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$sdk" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    "${toolchain[@]}" >"$work/cmake.log" || { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/cmake-build" >>"$work/cmake.log" || { cat "$work/cmake.log"; exit 1; }

# With pkg-config; the run path names the unpacked libraries.
export PKG_CONFIG_PATH="$sdk/lib/pkgconfig"
mkdir "$work/pc-build"
libdir=$(pkg-config --variable=libdir kelmor)
# shellcheck disable=SC2046
"$cc" -std=c89 -pedantic-errors -Wall -Werror -o "$work/pc-build/c_host" \
    "$sdk/share/kelmor/examples/kelmor_c_listen.c" \
    $(pkg-config --cflags --libs kelmor_c) -Wl,-rpath,"$libdir"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -Wall -Werror -o "$work/pc-build/cxx_host" "$consumer/host.cpp" \
    $(pkg-config --cflags --libs kelmor) -Wl,-rpath,"$libdir"

# Runs a host (the arguments after OUT) with its standard output in OUT, its standard error in
# OUT.err. Once OUT holds a WAKE line for each expected keyword, the host is given the time to hear
# the rest of the speech and is then interrupted (every host here ends on SIGINT) rather than
# waited for until its --seconds: under an emulator the time it needs varies with the machine's
# load, and waiting for the worst case costs minutes.
listen() {
    local out=$1
    shift
    "$@" >"$out" 2>"$out.err" &
    local pid=$! heard_at=""
    while kill -0 "$pid" 2>/dev/null; do
        if [ -z "$heard_at" ] && [ "$(grep -c '^WAKE ' "$out" || true)" -ge "$count_expected" ]; then
            heard_at=$SECONDS
        fi
        if [ -n "$heard_at" ] && [ $((SECONDS - heard_at)) -ge "$grace" ]; then
            kill -INT "$pid" 2>/dev/null || true
            break
        fi
        sleep 0.2
    done
    wait "$pid" || true
}

# The archive's own tools: kelmor-listen finds the library in lib/ beside bin/.
listen "$work/listen" "${emulator[@]}" "$sdk/bin/kelmor-listen" --seconds "$seconds" --log-level 3
wakes=$(grep -c '^WAKE ' "$work/listen" || true)
status=0
if [ "$wakes" != "$count_expected" ]; then
    echo "FAIL bin/kelmor-listen woke $wakes times"
    cat "$work/listen.err"
    status=1
fi
for build_kind in cmake-build pc-build; do
    # The library's load-time lines and the engine's go to standard error: shown on failure.
    err="$work/$build_kind.out.err"
    listen "$work/$build_kind.out" "${emulator[@]}" "$work/$build_kind/c_host" \
        --seconds "$seconds" --log-level 3
    names=$(awk '/^WAKE /{print $NF}' "$work/$build_kind.out" | xargs)
    if [ "$names" = "$expected" ]; then
        echo "ok   $build_kind/c_host heard: $names"
    else
        echo "FAIL $build_kind/c_host heard: '$names', expected '$expected'"
        cat "$err"
        status=1
    fi
    listen "$work/$build_kind.out" "${emulator[@]}" "$work/$build_kind/cxx_host" "$seconds"
    wakes=$(grep -c '^WAKE ' "$work/$build_kind.out" || true)
    if [ "$wakes" = "$count_expected" ]; then
        echo "ok   $build_kind/cxx_host woke $wakes times"
    else
        echo "FAIL $build_kind/cxx_host woke $wakes times, expected $count_expected"
        cat "$err"
        status=1
    fi
done

# The Node.js package, when the build makes one: in the archive, installed from there with npm
# (offline: it has no dependencies), hearing the keywords through the archive's libraries.
if compgen -G "$build/packages/node/kelmor-*.tgz" >/dev/null; then
    tarball=$(compgen -G "$sdk/share/kelmor/node/kelmor-*.tgz" | head -n 1 || true)
    if [ -z "$tarball" ]; then
        echo "FAIL share/kelmor/node holds no kelmor-*.tgz"
        status=1
    elif ! "$(dirname "${BASH_SOURCE[0]}")/../../bindings/node/test/install.sh" "$tarball" \
            "$work/node" >"$work/npm.log" 2>&1; then
        echo "FAIL npm install $(basename "$tarball")"
        cat "$work/npm.log"
        status=1
    else
        listen_js="$work/node/node_modules/kelmor/bin/kelmor-listen.js"
        listen "$work/node.out" env KELMOR_LIBRARY="$sdk/lib" "${node[@]}" "$listen_js" \
            --seconds "$seconds" --log-level error
        names=$(awk '/^WAKE /{print $NF}' "$work/node.out" | xargs)
        if [ "$names" = "$expected" ]; then
            echo "ok   node package $(basename "$tarball") heard: $names"
        else
            echo "FAIL node package $(basename "$tarball") heard: '$names', expected '$expected'"
            cat "$work/node.out.err"
            status=1
        fi
    fi
fi
exit "$status"
