#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Counts the instructions the filter and the whole call take per pixel on 32-bit and 64-bit ARM,
under qemu-user, and writes them into the ARM section of docs/benchmarks.md.

Usage: arm_instructions.py MARKDOWN ARMHF_BUILD AARCH64_BUILD

qemu runs each program one guest instruction per translation block (-singlestep) and logs every
block it executes (-d exec,nochain); the log's lines are then the instructions the program ran in
user mode, as callgrind counts them on x86. These are counts, not times: an emulator says nothing
about a real processor's speed, but the counts are exact and repeat run after run.
"""
import datetime
import os
import random
import struct
import subprocess
import sys
import tempfile

from doc_sections import replace_section

WIDTH, HEIGHT = 2000, 1500
PIXELS = WIDTH * HEIGHT
SECTION = "## On ARM"

# (name, qemu, the target's loader, build, qemu processor or None, the command's vector unit).
# Programs start through their loader, as the toolchain files in cmake/ have the tests start.
TARGETS = [
    ("armhf, NEON", "qemu-arm", "/usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3", 1, None, "neon"),
    ("armhf, no NEON", "qemu-arm", "/usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3", 1, "cortex-a9,neon=off",
     "plain"),
    ("aarch64", "qemu-aarch64", "/usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1", 2, None, "neon"),
]


def count(qemu, loader, cpu, arguments):
    command = [qemu, "-singlestep", "-d", "exec,nochain", "-D", "/dev/stdout"]
    if cpu:
        command += ["-cpu", cpu]
    command += [loader, "--library-path", os.path.dirname(loader)]
    # grep counts the log's lines far faster than Python reads them.
    trace = subprocess.Popen(command + arguments, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    counted = subprocess.run(["grep", "-c", "^Trace"], stdin=trace.stdout, capture_output=True, text=True)
    trace.stdout.close()
    if trace.wait() != 0:
        sys.exit(f"{' '.join(arguments)} failed under {qemu}")
    return int(counted.stdout)


def write_bmp(path):
    stride = (3 * WIDTH + 3) // 4 * 4
    header = b"BM" + struct.pack("<IHHI", 54 + stride * HEIGHT, 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, stride * HEIGHT, 2835, 2835, 0, 0)
    with open(path, "wb") as out:
        out.write(header + random.Random(1).randbytes(stride * HEIGHT))


def main():
    markdown, *builds = sys.argv[1:]
    rows = []
    with tempfile.TemporaryDirectory(prefix="quorvel-arm-") as scratch:
        picture = os.path.join(scratch, "in.bmp")
        output = os.path.join(scratch, "out.bmp")
        write_bmp(picture)
        for name, qemu, loader, build, cpu, unit in TARGETS:
            root = builds[build - 1]
            quorvel = os.path.join(root, "quorvel")
            probe = os.path.join(root, "bench", "quorvel_filter_instructions")
            print(f"{name} ...", flush=True)
            reading = count(qemu, loader, cpu, [probe, "none", picture])
            units = ["plain"] + (["neon"] if unit == "neon" else [])
            filters = {u: count(qemu, loader, cpu, [probe, u, picture]) - reading for u in units}
            start = count(qemu, loader, cpu, [quorvel, "--version"])
            process = count(qemu, loader, cpu, [quorvel, picture, output])
            rows.append((name, unit, filters, process - start, process))
    limits = {"armhf, NEON": 3.0, "aarch64": 2.0}
    lines = [
        SECTION,
        "",
        f"Counted on {datetime.date.today().isoformat()} by `sh bench/arm_instructions.sh`, under qemu-user "
        f"({subprocess.run(['qemu-arm', '--version'], capture_output=True, text=True).stdout.splitlines()[0]}), "
        f"on a {WIDTH} × {HEIGHT} picture.",
        "qemu runs one instruction per translation block (`-singlestep`) and logs each block it runs",
        "(`-d exec,nochain`), so the log has a line per instruction run in user mode. These are counts,",
        "not times. The filter's count is the probe's (`bench/filter_instructions.cpp`) less the same run",
        "that only reads the picture; the call's is the command's less `quorvel --version`, which is",
        "its start. armhf without NEON is the same build on a Cortex-A9 with NEON turned off",
        "(`-cpu cortex-a9,neon=off`): the library finds no NEON and takes the plain form.",
        "",
        "| Target | Command's unit | Filter, plain | Filter, NEON | Whole call | Whole process | Target |",
        "|---|---|---|---|---|---|---|",
    ]
    for name, unit, filters, call, process in rows:
        neon = f"{filters['neon'] / PIXELS:.2f}" if "neon" in filters else "–"
        limit = limits.get(name)
        verdict = f"≤ {limit:.0f}: {'met' if call / PIXELS <= limit else 'missed'}" if limit else "none: runs where NEON is missing"
        lines.append(f"| {name} | {unit} | {filters['plain'] / PIXELS:.2f} | {neon} | {call / PIXELS:.2f} | "
                     f"{process / PIXELS:.2f} | {verdict} |")
    lines += [
        "",
        "Instructions per pixel. On aarch64 the plain form is what the compiler makes of portable C++",
        "(it vectorises the column sums itself); the NEON form is the one the library chooses. The filter",
        "alone paints its rows in place, copying each block row's painted row into all of its rows; the",
        "call writes wide rows from the painted row directly (gathered writes), which is why it takes",
        "fewer instructions than the filter.",
        "",
        "```sh",
        "qemu-arm -singlestep -d exec,nochain -D /dev/stdout /usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3 \\",
        "    --library-path /usr/arm-linux-gnueabihf/lib build-bench-armhf/quorvel in.bmp out.bmp | grep -c '^Trace'",
        "```",
        "",
    ]
    replace_section(markdown, SECTION, lines)
    print(f"wrote the ARM section of {markdown}")


if __name__ == "__main__":
    main()
