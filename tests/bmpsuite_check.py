#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the quorvel command over every BMP file under a folder and checks each answer.

Usage: bmpsuite_check.py FOLDER COMMAND...

COMMAND is the quorvel command, after the emulator and its arguments when it is cross-built; the
input and output paths are added to it.

For every file the expected outcome comes from this script's own reading of the rules (the
header checks, the file's length, the mean of each block, truncated), not from the library: a
file the rules accept must give exit 0, nothing on either stream and exactly the expected bytes;
any other file must give exit 1 and one line on standard error naming it, saying that the file
is cut short when its header was good, and leave no output behind.
"""
import os
import struct
import subprocess
import sys
import tempfile

APPLIED = "applied"
NOT_READ = "not read"
NOT_BMP = "not a BMP the rules accept"
CUT_SHORT = "ends before its picture does"


def expected_outcome(data):
    """What a call must make of data and, when it succeeds, the bytes it must write."""
    if len(data) < 54:
        return NOT_READ, None
    off_bits, info_size, width, height = struct.unpack_from("<IIii", data, 10)
    bit_count, = struct.unpack_from("<H", data, 28)
    compression, = struct.unpack_from("<I", data, 30)
    if (data[:2] != b"BM" or info_size < 40 or bit_count != 24 or compression != 0
            or width == -2**31 or height == -2**31):
        return NOT_BMP, None
    width, height = abs(width), abs(height)
    stride = (24 * width + 31) // 32 * 4
    pixel_bytes = stride * height
    if pixel_bytes > 0xFFFFFFFF or off_bits < 14 + info_size:
        return NOT_BMP, None
    if len(data) < off_bits + pixel_bytes:
        return NOT_READ, None
    out = bytearray(data)
    out[34:38] = struct.pack("<I", pixel_bytes)
    for y0 in range(0, height, 10):
        for x0 in range(0, width, 10):
            rows = range(y0, min(y0 + 10, height))
            columns = range(x0, min(x0 + 10, width))
            count = len(rows) * len(columns)
            for channel in range(3):
                total = sum(data[off_bits + y * stride + 3 * x + channel] for y in rows for x in columns)
                for y in rows:
                    for x in columns:
                        out[off_bits + y * stride + 3 * x + channel] = total // count
    return APPLIED, bytes(out)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    folder, command = sys.argv[1], sys.argv[2:]
    paths = sorted(os.path.join(root, name) for root, _, names in os.walk(folder) for name in names
                   if name.lower().endswith(".bmp"))
    if not paths:
        sys.exit(f"no BMP files under {folder}")
    failures = []
    applied = 0
    with tempfile.TemporaryDirectory() as scratch:
        target = os.path.join(scratch, "out.bmp")
        for path in paths:
            with open(path, "rb") as source:
                data = source.read()
            line, expected = expected_outcome(data)
            run = subprocess.run(command + [path, target], capture_output=True, text=True)
            written = None
            if os.path.exists(target):
                with open(target, "rb") as result:
                    written = result.read()
                os.unlink(target)
            name = os.path.relpath(path, folder)
            if expected is not None:
                said = run.stdout + run.stderr
                if said:
                    failures.append(f"{name}: printed {said!r}")
                elif run.returncode != 0:
                    failures.append(f"{name}: exit {run.returncode}")
                elif written != expected:
                    failures.append(f"{name}: output differs")
            else:
                start = f"quorvel: {path}: "
                message = run.stderr[len(start):-1]
                # A good header and too few bytes after it: the pixels are what is missing.
                cut_short = line == NOT_READ and len(data) >= 54
                if run.stdout or not run.stderr.startswith(start) or run.stderr.count("\n") != 1:
                    failures.append(f"{name}: printed {run.stdout!r} and {run.stderr!r}")
                elif cut_short != (message == CUT_SHORT):
                    failures.append(f"{name}: said {message!r} ({line})")
                elif run.returncode != 1:
                    failures.append(f"{name}: exit {run.returncode}")
                elif written is not None:
                    failures.append(f"{name}: left an output")
            if os.listdir(scratch):
                failures.append(f"{name}: left {os.listdir(scratch)}")
            applied += expected is not None
    for failure in failures:
        print(failure)
    print(f"bmpsuite: {len(paths)} files, {applied} crystallized, {len(paths) - applied} refused, "
          f"{len(failures)} wrong")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
