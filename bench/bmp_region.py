#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Times a small region of a large BMP written as a BMP against cp of the same file, and writes the
results into docs/benchmarks.md.

Usage: bmp_region.py QUORVEL TIMER MARKDOWN  (bench/bmp_region.sh builds QUORVEL and TIMER,
bench/timed_command.c, and calls this)

In each folder of QUORVEL_BMP_REGION_FOLDERS (colon-separated; by default the disk's temporary
folder and /dev/shm) an 8000 x 6000 bottom-up BMP is written and read once, so that the page cache
holds it; then rounds take in turn the command with a 64 x 64 region, cp of the file to a new file
beside it, and the whole-picture mosaic for comparison. Each output is removed before its run, so
every run writes a new file. TIMER's clock runs from its fork to its wait, which matters for runs
of a few milliseconds. Times are medians and quartiles over the rounds, peak memory the largest.
QUORVEL_BMP_REGION_NOTE, when set, is a sentence the section gives on where the folders were.
"""
import datetime
import os
import shutil
import statistics
import struct
import sys
import tempfile

from doc_sections import replace_section
from machine_facts import compiler_row, file_system, machine_rows
from timed_run import run_timed, tool_path

WIDTH, HEIGHT = 8000, 6000
REGION = "4000,3000,64,64"
ROUNDS = 41
SECTION = "## A BMP region against cp"


def write_bmp(path):
    stride = (3 * WIDTH + 3) // 4 * 4
    size = stride * HEIGHT
    header = b"BM" + struct.pack("<IHHI", 54 + size, 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, size, 2835, 2835, 0, 0)
    row = os.urandom(stride)
    with open(path, "wb") as out:
        out.write(header)
        for y in range(HEIGHT):
            out.write(row[y % 97:] + row[:y % 97])
    with open(path, "rb") as warm:
        while warm.read(1 << 24):
            pass


def fresh(path):
    if os.path.exists(path):
        os.unlink(path)
    return path


def machine():
    return machine_rows() + [
        compiler_row(),
        ("Load", f"{os.getloadavg()[0]:.1f} (one minute) when the section was written"),
    ]


def measure(quorvel, timer, cp, folder):
    scratch = tempfile.mkdtemp(prefix="quorvel-bmp-region-", dir=folder)
    log = os.path.join(scratch, "log")
    source = os.path.join(scratch, "in.bmp")
    try:
        print(f"{folder}: drawing the {WIDTH} x {HEIGHT} BMP ...", flush=True)
        write_bmp(source)
        cases = [
            ("a 64 × 64 region", [quorvel, "-r", REGION, source]),
            ("cp", [cp, source]),
            ("the whole picture", [quorvel, source]),
        ]
        found = {name: {"times": [], "memory": 0.0} for name, _ in cases}
        for round_ in range(ROUNDS + 1):
            for name, command in cases:
                seconds, peak, _, _ = run_timed(timer, command + [fresh(os.path.join(scratch, "out.bmp"))], log)
                if round_ == 0:
                    continue
                found[name]["times"].append(seconds)
                found[name]["memory"] = max(found[name]["memory"], peak)
        for entry in found.values():
            entry["time"] = statistics.median(entry["times"])
            entry["quartiles"] = statistics.quantiles(entry["times"], n=4)[::2]
        return {"system": file_system(scratch)[0], "cases": found}
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def section(results):
    lines = [
        SECTION, "",
        f"Measured on {datetime.date.today().isoformat()} by `sh bench/bmp_region.sh`: an {WIDTH} × {HEIGHT} "
        f"bottom-up BMP (144 MB, in the page cache) with the region `-r {REGION}` written as a BMP, against `cp` "
        f"of the same file to a new file in the same folder, the median and quartiles of {ROUNDS} rounds that "
        f"take the cases in turn, each timed from its fork to its wait, and the largest peak memory over them. The load of the machine, which is shared, moves "
        f"these times by a tenth or more.",
        "",
        "Where the file system clones a whole file by sharing its blocks (XFS, btrfs, bcachefs: `FICLONE`, as "
        "cp does there), the output starts as a clone of the input and only the pages that hold the region's "
        "bytes are written over it. Elsewhere the rows outside the region's block rows, and the bytes around "
        "the pixel array, go from the input to the output by the system's own copy (`copy_file_range`) where "
        "the file system copies by itself: ZFS shares the blocks, NFS, SMB and Ceph copy on the server. On ext4 "
        "and tmpfs the kernel's copy goes a page at a time and was slower than the pass's own reads and writes, "
        "which it then uses.",
        "",
    ]
    note = os.environ.get("QUORVEL_BMP_REGION_NOTE")
    if note:
        lines += [note, ""]
    lines += ["| Machine | |", "|---|---|"] + [f"| {key} | {value} |" for key, value in machine()]
    lines += ["", "| File system | Run | Time (s) | Quartiles (s) | × cp | Peak memory (MiB) |",
              "|---|---|---|---|---|---|"]
    verdicts = []
    for result in results:
        cp = result["cases"]["cp"]
        for name, entry in result["cases"].items():
            low, high = entry["quartiles"]
            lines.append(f"| {result['system']} | {name} | {entry['time']:.4f} | {low:.4f} to {high:.4f} | "
                         f"{entry['time'] / cp['time']:.2f} | {entry['memory']:.1f} |")
        region = result["cases"]["a 64 × 64 region"]
        ratio = region["time"] / cp["time"]
        verdicts.append(f"| {result['system']} | {ratio:.2f} × cp | {'met' if ratio <= 1.0 else 'missed'} |")
    lines += ["", "Target: the region within 1.0 × cp's time.", "", "| File system | Measured | |",
              "|---|---|---|"] + verdicts
    return lines


def main():
    quorvel, timer, markdown_path = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    cp = tool_path("cp")
    default = os.environ.get("TMPDIR") or "/tmp"
    folders = [f for f in os.environ.get("QUORVEL_BMP_REGION_FOLDERS", f"{default}:/dev/shm").split(":") if f]
    results = []
    for folder in folders:
        free = os.statvfs(folder)
        if free.f_bavail * free.f_frsize < 4 * WIDTH * HEIGHT * 3:
            print(f"{folder}: less than {4 * WIDTH * HEIGHT * 3 >> 20} MiB free, left out", flush=True)
            continue
        results.append(measure(quorvel, timer, cp, folder))
    replace_section(markdown_path, SECTION, section(results))
    print(f"wrote the section on a BMP region of {markdown_path}")


if __name__ == "__main__":
    main()
