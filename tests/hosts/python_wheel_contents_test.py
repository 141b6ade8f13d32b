"""Checks the Python wheel the build made, without installing it: what a cross build's wheel gets
in place of being installed and run (the build machine's interpreter cannot load its libraries).

- one wheel, tagged py3-none-linux_MACHINE in its name and in its WHEEL file;
- RECORD lists every other file with its size and hash;
- the native bundle is there whole, every ELF file in it built for MACHINE, and kelmor-pack
  executable (pip keeps the bit).

Usage: python_wheel_contents_test.py WHEEL_DIR MACHINE   (MACHINE: x86_64, aarch64)
"""

import base64
import hashlib
import pathlib
import stat
import struct
import sys
import zipfile

# ELF e_machine values.
ELF_MACHINES = {"x86_64": 62, "aarch64": 183}
BUNDLE = "kelmor/_native/"
EXPECTED = ["libkelmor.so.0.1", "libkelmor_c.so", "libsherpa-onnx-c-api.so", "libonnxruntime.so",
            "libsentencepiece.so.0", "kelmor-pack", "sherpa-onnx/kelmor_config.bin",
            "sherpa-onnx/tokens.txt", "sherpa-onnx/bpe.model"]


def problems(wheel_dir, machine):
    wheels = sorted(pathlib.Path(wheel_dir).glob("kelmor-*.whl"))
    if len(wheels) != 1:
        return [f"expected one wheel in {wheel_dir}, found {[w.name for w in wheels]}"]
    wheel = wheels[0]
    tag = f"py3-none-linux_{machine}"
    found = []
    if not wheel.name.endswith(f"-{tag}.whl"):
        found.append(f"{wheel.name} is not tagged {tag}")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        info = next((n.rsplit("/", 1)[0] for n in names if n.endswith(".dist-info/WHEEL")), None)
        if info is None:
            return found + ["no .dist-info/WHEEL"]
        header = archive.read(f"{info}/WHEEL").decode()
        for line in (f"Tag: {tag}", "Root-Is-Purelib: false"):
            if line not in header.splitlines():
                found.append(f"WHEEL lacks '{line}'")

        record = {}
        for line in archive.read(f"{info}/RECORD").decode().splitlines():
            path, digest, size = line.rsplit(",", 2)
            record[path] = (digest, size)
        for name in names:
            if name == f"{info}/RECORD":
                continue
            data = archive.read(name)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
            if record.get(name) != (f"sha256={digest.decode()}", str(len(data))):
                found.append(f"RECORD does not match {name}")

        for name in EXPECTED:
            if BUNDLE + name not in names:
                found.append(f"no {BUNDLE}{name}")
        elf_count = 0
        for entry in archive.infolist():
            if not entry.filename.startswith(BUNDLE):
                continue
            head = archive.open(entry).read(20)
            if head[:4] != b"\x7fELF":
                continue
            elf_count += 1
            (e_machine,) = struct.unpack_from("<H", head, 18)
            if e_machine != ELF_MACHINES[machine]:
                found.append(f"{entry.filename} is built for ELF machine {e_machine}, not {machine}")
            executable = (entry.external_attr >> 16) & stat.S_IXUSR
            if entry.filename == BUNDLE + "kelmor-pack" and not executable:
                found.append(f"{entry.filename} is not executable")
        if elf_count < 6:
            found.append(f"only {elf_count} ELF files in {BUNDLE}")
    print(f"{wheel.name}: {len(names)} files")
    return found


def main(argv):
    if len(argv) != 3 or argv[2] not in ELF_MACHINES:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    found = problems(argv[1], argv[2])
    for problem in found:
        print("FAIL", problem)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
