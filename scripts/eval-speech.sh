#!/usr/bin/env bash
# Fetches the Debian packages of recorded speech that scripts/eval-speech.lock pins (package,
# version, sha256 of the .deb a line) with apt-get download, checks each against the lock and
# unpacks it with dpkg-deb -x into DEST/PACKAGE; then copies the lock to DEST/eval-speech.lock,
# which bench/eval/make_real_streams.py --debian-speech DEST reads. A package already unpacked
# from the same .deb is kept.
#
# Usage: scripts/eval-speech.sh DEST
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lock=$root/scripts/eval-speech.lock
dest=${1:?usage: eval-speech.sh DEST}
mkdir -p "$dest/debs"
dest=$(cd "$dest" && pwd)
updated=0
while read -r package version sha256; do
    case "$package" in ''|'#'*) continue ;; esac
    [ "$(cat "$dest/$package/.stamp" 2>/dev/null)" = "$sha256" ] && continue
    rm -f "$dest/debs/${package}_"*.deb
    echo "eval-speech: fetching $package $version"
    until (cd "$dest/debs" && apt-get download -qq -o APT::Sandbox::User=root "$package=$version"); do
        # apt-get finds nothing before its package lists are there: fetch them once.
        if [ "$updated" = 1 ]; then
            echo "eval-speech: apt-get download $package=$version failed" >&2
            exit 1
        fi
        apt-get update -qq
        updated=1
    done
    deb=$(ls "$dest/debs/${package}_"*.deb)
    if [ "$(sha256sum "$deb" | cut -d' ' -f1)" != "$sha256" ]; then
        echo "eval-speech: $deb does not match its checksum in $lock" >&2
        exit 1
    fi
    rm -rf "${dest:?}/$package"
    dpkg-deb -x "$deb" "$dest/$package"
    printf '%s\n' "$sha256" > "$dest/$package/.stamp"
    rm -f "$deb"
done < "$lock"
cp "$lock" "$dest/eval-speech.lock"
