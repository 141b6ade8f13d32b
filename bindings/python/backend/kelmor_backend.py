"""Builds the kelmor package with nothing but the interpreter's standard library.

The package is pure Python, so a wheel is a zip of its files with the metadata beside them. This
backend needs no setuptools or wheel, so `pip install --no-index bindings/python` works in any
virtual environment without reaching a package index (with build isolation or without).
Hooks: build_wheel, build_sdist, build_editable (PEP 517, PEP 660).

Built with the setting native=DIR (the build's native bundle: the libraries, the engine, the model
and kelmor-pack), the wheel carries that folder as kelmor/_native and is tagged for this
platform, or for the one the setting platform=TAG names (a cross build's: linux_aarch64), so that
it listens after one install with nothing else. The build makes it with
    python3 backend/kelmor_backend.py --native DIR --out DIR [--platform TAG]
"""

import base64
import hashlib
import io
import os
import re
import stat
import sys
import sysconfig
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


def _native_files(native):
    """The native bundle's files as (archive path, path on disk), under kelmor/_native."""
    found = []
    for folder, dirs, files in os.walk(native):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            arc = os.path.relpath(path, native).replace(os.sep, "/")
            found.append((f"{PACKAGE}/_native/{arc}", path))
    if not found:
        raise ValueError(f"no native bundle in {native}")
    return found


def _platform_tag(platform=None):
    """The wheel's platform tag: `platform` as given (a cross build's target), else this system's."""
    return re.sub(r"[^A-Za-z0-9]", "_", platform or sysconfig.get_platform())


def _write_wheel(wheel_directory, files, platform=None):
    """Writes a wheel of `files` ((archive path, bytes, executable) triples) plus its dist-info:
    pure Python, or for `platform` when it carries native files."""
    project = _project()
    name = project["name"].replace("-", "_")
    version = project["version"]
    info = f"{name}-{version}.dist-info"
    tag = f"py3-none-{platform}" if platform else "py3-none-any"
    purelib = "false" if platform else "true"
    files = list(files) + [
        (f"{info}/METADATA", _metadata(project).encode("utf-8"), False),
        (
            f"{info}/WHEEL",
            (f"Wheel-Version: 1.0\nGenerator: kelmor_backend\nRoot-Is-Purelib: {purelib}\n"
             f"Tag: {tag}\n").encode("ascii"),
            False,
        ),
    ]
    record = io.StringIO()
    for path, data, _ in files:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
        record.write(f"{path},sha256={digest.decode()},{len(data)}\n")
    record.write(f"{info}/RECORD,,\n")
    files.append((f"{info}/RECORD", record.getvalue().encode("utf-8"), False))

    filename = f"{name}-{version}-{tag}.whl"
    # Written under a temporary name and renamed: a wheel is never seen half written.
    final = os.path.join(wheel_directory, filename)
    partial = final + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data, executable in files:
            entry = zipfile.ZipInfo(path, ZIP_TIME)
            # pip keeps the executable bit: kelmor-pack and the shared libraries need it.
            entry.external_attr = (stat.S_IFREG | (0o755 if executable else 0o644)) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data, compresslevel=9)
    os.replace(partial, final)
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


def _executable(path):
    return os.access(path, os.X_OK)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = [(arc, _read(path), False) for arc, path in _sources()]
    settings = config_settings or {}
    native = settings.get("native")
    if not native:
        return _write_wheel(wheel_directory, files)
    files += [(arc, _read(path), _executable(path)) for arc, path in _native_files(native)]
    return _write_wheel(wheel_directory, files, _platform_tag(settings.get("platform")))


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file puts the source folder on sys.path: edits take effect without reinstalling.
    return _write_wheel(wheel_directory,
                        [(f"{PACKAGE}.pth", (ROOT + "\n").encode("utf-8"), False)])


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


def main(argv):
    import argparse

    parser = argparse.ArgumentParser(description="Builds the kelmor wheel with a native bundle.")
    parser.add_argument("--native", required=True, help="the build's native bundle folder")
    parser.add_argument("--out", required=True, help="where the wheel is written")
    parser.add_argument("--platform", help="the platform the bundle is for (default: this one), "
                        "as sysconfig names it: linux-aarch64 or linux_aarch64")
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    settings = {"native": args.native, "platform": args.platform}
    print(os.path.join(args.out, build_wheel(args.out, settings)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
