#!/usr/bin/env bash
# Installs the packed Node.js package into an empty folder as a user would: `npm install` of the
# tarball, offline, with a cache of its own (the package has no dependencies, so nothing is
# fetched), then checks what a user gets: the package resolves, and its command is linked.
#
# Usage: install.sh TARBALL PREFIX
set -euo pipefail
tarball=$1
prefix=$2

rm -rf "$prefix"
mkdir -p "$prefix"
export NPM_CONFIG_UPDATE_NOTIFIER=false
npm install --offline --no-audit --no-fund --cache "$prefix/.npm-cache" --prefix "$prefix" \
    "$tarball"
cd "$prefix"
node -e 'const k = require("kelmor"); console.log(`installed kelmor ${k.version}`)'
usage=$("$prefix/node_modules/.bin/kelmor-listen" --help 2>&1 || true)
case "$usage" in
    "usage: kelmor-listen "*) ;;
    *) echo "node_modules/.bin/kelmor-listen does not run: $usage"; exit 1 ;;
esac
