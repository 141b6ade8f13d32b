#!/usr/bin/env bash
# Installs the Python bindings from the checkout into a fresh virtual environment, as a user
# would, without reaching a package index: Debian's /usr/bin/python3 with python3-venv; the
# package builds with the standard library alone. The environment also sees the system's site
# packages, for Debian's pytest.
#
# Usage: python_venv.sh SOURCE VENV
set -euo pipefail
source=$1
venv=$2
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install --quiet --no-index --disable-pip-version-check "$source"
"$venv/bin/python" -c 'import kelmor; print("installed kelmor", kelmor.__version__)'
