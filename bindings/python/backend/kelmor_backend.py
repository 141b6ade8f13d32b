"""Builds the kelmor package with nothing but the interpreter's standard library.

The package is pure Python, so a wheel is a zip of its files with the metadata beside them. This
backend needs no setuptools or wheel, so `pip install --no-index bindings/python` works in any
virtual environment without reaching a package index (with build isolation or without).
Hooks: build_wheel, build_sdist, build_editable (PEP 517, PEP 660).
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "kelmor"
# Fixed timestamps, so that the same sources give the same archives.
ZIP_TIME = (2020, 1, 1, 0, 0, 0)


def _project():
    """The simple `key = "value"` lines of pyproject.toml's [project] table."""
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    table = re.search(r"^\[project\]\n(.*?)(?=^\[|\Z)", text, re.M | re.S).group(1)
    return dict(re.findall(r'^([\w-]+)\s*=\s*"([^"]*)"\s*$', table, re.M))


def _metadata(project):
    with open(os.path.join(ROOT, project["readme"]), encoding="utf-8") as f:
        readme = f.read()
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {project['name']}\n"
        f"Version: {project['version']}\n"
        f"Summary: {project['description']}\n"
        f"Requires-Python: {project['requires-python']}\n"
        "Description-Content-Type: text/markdown\n"
        "\n" + readme
    )


def _sources():
    """The package's files, as (path in the archive, path on disk), in a stable order."""
    found = []
    for folder, dirs, files in os.walk(os.path.join(ROOT, PACKAGE)):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith(".py"):
                path = os.path.join(folder, name)
                found.append((os.path.relpath(path, ROOT).replace(os.sep, "/"), path))
    return found


def _write_wheel(wheel_directory, files):
    """Writes a wheel of `files` ((archive path, bytes) pairs) plus its dist-info."""
    project = _project()
    name = project["name"].replace("-", "_")
    version = project["version"]
    info = f"{name}-{version}.dist-info"
    files = list(files) + [
        (f"{info}/METADATA", _metadata(project).encode("utf-8")),
        (
            f"{info}/WHEEL",
            b"Wheel-Version: 1.0\nGenerator: kelmor_backend\nRoot-Is-Purelib: true\n"
            b"Tag: py3-none-any\n",
        ),
    ]
    record = io.StringIO()
    for path, data in files:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        record.write(f"{path},sha256={digest.decode()},{len(data)}\n")
    record.write(f"{info}/RECORD,,\n")
    files.append((f"{info}/RECORD", record.getvalue().encode("utf-8")))

    filename = f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files:
            entry = zipfile.ZipInfo(path, ZIP_TIME)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return filename


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, [(arc, _read(path)) for arc, path in _sources()])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file puts the source folder on sys.path: edits take effect without reinstalling.
    return _write_wheel(wheel_directory, [(f"{PACKAGE}.pth", (ROOT + "\n").encode("utf-8"))])


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = f"{project['name']}-{project['version']}"
    filename = f"{base}.tar.gz"
    members = [(arc, path) for arc, path in _sources()]
    for extra in ("pyproject.toml", project["readme"], "backend/kelmor_backend.py"):
        members.append((extra, os.path.join(ROOT, extra)))
    pkg_info = _metadata(project).encode("utf-8")
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as sdist:
        for arc, data in [(a, _read(p)) for a, p in members] + [("PKG-INFO", pkg_info)]:
            entry = tarfile.TarInfo(f"{base}/{arc}")
            entry.size = len(data)
            entry.mode = 0o644
            entry.mtime = 1577836800
            sdist.addfile(entry, io.BytesIO(data))
    return filename
