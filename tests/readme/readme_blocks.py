#!/usr/bin/env python3
"""Runs the README's own command blocks, as written, so that the README cannot drift from what
works. Any Python 3.8 or later; standard library only.

A block takes part when the line right before its opening fence is a marker:

    <!-- readme-test: group=linux expect='WAKE 1' -->      runs the block with bash
    <!-- readme-test: group=linux save=host.c -->          writes the block to host.c first

- `group` chooses the run the block belongs to (`--group`, default linux).
- `save=FILE` writes the block's text to FILE (relative to the README's folder) instead of
  running it, for a later block to use; saved files are removed at the end.
- `expect=REGEX` must be found in what the block prints (standard output and error).
Blocks run in the README's order, each in its own `bash -euo pipefail`, in the README's folder,
with HOME set to `--home` (where a block may put an .asoundrc that points ALSA's default capture
device at a file, so that blocks that listen hear that file).

Usage: readme_blocks.py README [--group G] [--home DIR] [--list]
"""

import argparse
import os
import re
import shlex
import subprocess
import sys
import time

MARKER = re.compile(r"^<!-- readme-test:(.*)-->\s*$")
FENCE = re.compile(r"^(```+)(\w*)\s*$")


def parse(readme):
    """The marked blocks: dicts with line, lang, text and the marker's settings."""
    with open(readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    blocks = []
    i = 0
    while i < len(lines):
        marker = MARKER.match(lines[i])
        if not marker:
            i += 1
            continue
        fence = FENCE.match(lines[i + 1]) if i + 1 < len(lines) else None
        if not fence:
            raise SystemExit(f"{readme}:{i + 1}: a readme-test marker must precede a fence")
        settings = dict(item.split("=", 1) for item in shlex.split(marker.group(1)))
        end = i + 2
        while end < len(lines) and lines[end] != fence.group(1):
            end += 1
        if end == len(lines):
            raise SystemExit(f"{readme}:{i + 2}: the block is not closed")
        blocks.append(dict(settings, line=i + 2, lang=fence.group(2),
                           text="\n".join(lines[i + 2:end]) + "\n"))
        i = end + 1
    return blocks


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("readme")
    parser.add_argument("--group", default="linux")
    parser.add_argument("--home", help="HOME for the blocks (default: the caller's)")
    parser.add_argument("--list", action="store_true", help="only list the blocks")
    args = parser.parse_args()

    root = os.path.dirname(os.path.abspath(args.readme))
    blocks = [b for b in parse(args.readme) if b.get("group", "linux") == args.group]
    if not blocks:
        print(f"no blocks in group {args.group}", file=sys.stderr)
        return 1
    env = dict(os.environ)
    # As on a fresh machine: no local folder of wheels for pip to fall back on.
    env.pop("PIP_FIND_LINKS", None)
    if args.home:
        env["HOME"] = os.path.abspath(args.home)
        os.makedirs(env["HOME"], exist_ok=True)
    saved = []
    try:
        for block in blocks:
            where = f"README.md:{block['line']}"
            if args.list:
                print(where, block.get("save", block["lang"]), block.get("expect", ""))
                continue
            if "save" in block:
                path = os.path.join(root, block["save"])
                if os.path.exists(path) and path not in saved:
                    with open(path, encoding="utf-8") as f:
                        if f.read() != block["text"]:
                            print(f"{where}: {block['save']} exists; not overwritten",
                                  file=sys.stderr)
                            return 1
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(block["text"])
                saved.append(path)
                print(f"== {where}: saved {block['save']}", flush=True)
                continue
            print(f"== {where}: running\n{block['text']}", end="", flush=True)
            started = time.monotonic()
            run = subprocess.run(["bash", "-euo", "pipefail", "-c", block["text"]], cwd=root,
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL)
            output = run.stdout.decode("utf-8", "replace")
            print(output, end="" if output.endswith("\n") or not output else "\n")
            seconds = time.monotonic() - started
            if run.returncode != 0:
                print(f"== {where}: FAILED with exit status {run.returncode} ({seconds:.0f} s)")
                return 1
            expect = block.get("expect")
            if expect and not re.search(expect, output):
                print(f"== {where}: FAILED: the output holds no match for {expect!r}")
                return 1
            print(f"== {where}: passed ({seconds:.0f} s)", flush=True)
    finally:
        for path in saved:
            os.remove(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
