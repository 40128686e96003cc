#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the quorvel command over every PNG file under a folder, into each format it writes.

Usage: pngsuite_check.py FOLDER COMMAND...

COMMAND is the quorvel command, after the emulator and its arguments when it is cross-built; the
input and output paths are added to it.

A file whose name starts with "x" is a corrupt one: the command must exit 1, say one line on
standard error naming it and leave no output. Every other file must be written with exit 0 and
nothing said: as PNG, a well-formed file (every chunk's checksum right, the pixels' length what
its header says) of the input's size, in the colour type and depth the input's own header and
tRNS call for; as BMP, a top-down 24-bit file of every row; as JPEG, a file from its start marker
to its end marker. The pixels themselves are checked against a model by the test suites.
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def chunks(data):
    """The file's chunks as (type, data); raises ValueError for a broken one."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("no PNG signature")
    at = 8
    while at < len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        body = data[at + 8:at + 8 + length]
        crc, = struct.unpack_from(">I", data, at + 8 + length)
        if zlib.crc32(kind + body) != crc:
            raise ValueError("bad checksum in " + kind.decode("latin-1"))
        yield kind, body
        at += 12 + length


def header(data):
    for kind, body in chunks(data):
        if kind == b"IHDR":
            return struct.unpack(">IIBBBBB", body)
    raise ValueError("no IHDR")


def expected_type(data):
    """The colour type and depth the command writes for this input."""
    width, height, depth, colour, _, _, _ = header(data)
    keyed = any(kind == b"tRNS" for kind, _ in chunks(data))
    if colour == 3:
        return (6 if keyed else 2), 8
    if colour == 0 and keyed:
        return 4, 16 if depth == 16 else 8
    if colour == 2 and keyed:
        return 6, depth
    return colour, max(depth, 8)


def check_png(source, written):
    width, height, depth, colour, _, _, interlace = header(written)
    if (width, height) != header(source)[:2]:
        return "not the input's size"
    if (colour, depth) != expected_type(source):
        return "colour type %d, depth %d" % (colour, depth)
    if interlace != 0:
        return "interlaced"
    pixels = zlib.decompress(b"".join(body for kind, body in chunks(written) if kind == b"IDAT"))
    if len(pixels) != height * (1 + width * CHANNELS[colour] * depth // 8):
        return "pixels of the wrong length"
    return None


def check_bmp(source, written):
    width, height = header(source)[:2]
    stride = (3 * width + 3) // 4 * 4
    if written[:2] != b"BM" or struct.unpack_from("<ii", written, 18) != (width, -height):
        return "not a top-down BMP of the input's size"
    if len(written) != 54 + stride * height:
        return "%d bytes" % len(written)
    return None


def check_jpeg(source, written):
    if written[:2] != b"\xff\xd8" or written[-2:] != b"\xff\xd9":
        return "not a whole JPEG"
    return None


CHECKS = (("out.png", check_png), ("out.bmp", check_bmp), ("out.jpg", check_jpeg))


def main():
    folder, command = sys.argv[1], sys.argv[2:]
    names = sorted(name for name in os.listdir(folder) if name.endswith(".png"))
    if not names:
        sys.exit("no PNG files in " + folder)
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as source_file:
                source = source_file.read()
            for output_name, check in CHECKS:
                output = os.path.join(scratch, output_name)
                run = subprocess.run(command + [path, output], capture_output=True, timeout=120)
                err = run.stderr.decode("utf-8", "replace")
                if name.startswith("x"):
                    lines = err.splitlines()
                    if (run.returncode != 1 or len(lines) != 1 or not lines[0].startswith("quorvel: " + path + ": ")
                            or os.listdir(scratch)):
                        failures.append("%s to %s: exit %d, %r, left %s"
                                        % (name, output_name, run.returncode, err, os.listdir(scratch)))
                    continue
                if run.returncode != 0 or err or run.stdout:
                    failures.append("%s to %s: exit %d, %r" % (name, output_name, run.returncode, err))
                    continue
                with open(output, "rb") as written_file:
                    written = written_file.read()
                os.remove(output)
                try:
                    problem = check(source, written)
                except (ValueError, struct.error, zlib.error) as error:
                    problem = str(error)
                if problem:
                    failures.append("%s to %s: %s" % (name, output_name, problem))
    print("%d files, %d into each of PNG, BMP and JPEG; %d failures" % (len(names), len(names), len(failures)))
    for failure in failures:
        print("FAIL " + failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
