#!/usr/bin/env bash
# Installs the Python bindings from the checkout into a fresh virtual environment, as a user
# would, without reaching a package index: Debian's /usr/bin/python3 with python3-venv, its
# setuptools and wheel (build without isolation) and its pytest (system site packages).
#
# Usage: python_venv.sh SOURCE VENV
set -euo pipefail
source=$1
venv=$2
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
# pip builds in the folder it is given: a copy keeps the checkout clean.
mkdir -p "$venv/src"
cp -r "$source/pyproject.toml" "$source/README.md" "$source/kelmor" "$venv/src/"
"$venv/bin/python" -m pip install --quiet --no-index --no-build-isolation \
    --disable-pip-version-check "$venv/src"
"$venv/bin/python" -c 'import kelmor; print("installed kelmor", kelmor.__version__)'
