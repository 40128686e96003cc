#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Measures the command on a batch of many small files against cp -r and the tools people use
instead, on a memory file system and on the disk, and writes the results into docs/benchmarks.md.

Usage: batch.py QUORVEL DISK_FOLDER MARKDOWN  (bench/batch.sh builds QUORVEL and calls this)

Each round runs every tool once over the same input folder, in an order that turns by one each
round, so that a slow moment of the machine is shared out; every tool's time is set against
cp -r's in the same round.
"""
import datetime
import math
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

from machine_facts import file_system, machine_rows
from doc_sections import replace_section

FILES = 1000
WIDTH, HEIGHT = 640, 480
ROUNDS = 7
TARGET = 1.5                        # quorvel's time at most this many times cp -r's
SECTION = "## Many small files"
CHECKED = (0, FILES - 1)            # outputs compared pixel by pixel after each tool's first run

# A block's mean through a tenth of the size and back; sh -e stops at the first failure.
VIPS_LOOP = ('for f; do b=${f##*/}; vips shrink "$f" "$0/$b.v" 10 10; vips zoom "$0/$b.v" "$0/$b" 10 10; '
             'rm "$0/$b.v"; done')


def write_bmp(path, seed):
    stride = (3 * WIDTH + 3) // 4 * 4
    header = b"BM" + struct.pack("<IHHI", 54 + stride * HEIGHT, 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, stride * HEIGHT, 2835, 2835, 0, 0)
    with open(path, "wb") as out:
        out.write(header + random.Random(seed).randbytes(stride * HEIGHT))


def pixels(path):
    """The rows of a 24-bit BMP top to bottom, three bytes a pixel, whatever its info header."""
    with open(path, "rb") as source:
        data = source.read()
    offset, _, width, height, _, bits, compression = struct.unpack_from("<I I i i H H I", data, 10)
    if bits != 24 or compression != 0:
        raise ValueError(f"{path}: {bits} bits, compression {compression}")
    stride = (3 * width + 3) // 4 * 4
    rows = [data[offset + y * stride:offset + y * stride + 3 * width] for y in range(abs(height))]
    return rows if height < 0 else rows[::-1]


def largest_difference(path, reference):
    return max(max(abs(a - b) for a, b in zip(row, other)) for row, other in zip(pixels(path), pixels(reference)))


class Tool:
    def __init__(self, name, shown, command, names=False, makes_folder=False):
        self.name = name
        self.shown = shown          # the command as a shell would take it
        self.command = command      # (IN, OUT, inputs) -> argv
        self.names = names          # the inputs go on standard input, to xargs
        self.makes_folder = makes_folder


def tools(quorvel, jobs):
    chunk = math.ceil(FILES / jobs)
    scale = ["-scale", "10%", "-scale", "1000%"]
    listed = f"printf '%s\\0' IN/*.bmp | xargs -0 -P {jobs} -n {chunk}"
    split = ["xargs", "-0", "-P", str(jobs), "-n", str(chunk)]
    return [
        Tool("quorvel", f"quorvel -j {jobs} -o OUT IN/*.bmp",
             lambda i, o, inputs: [quorvel, "-j", str(jobs), "-o", o] + inputs),
        Tool("cp -r", "cp -r IN OUT", lambda i, o, inputs: ["cp", "-r", i, o], makes_folder=True),
        Tool(f"ImageMagick, {jobs} at once", f"{listed} mogrify -path OUT -scale 10% -scale 1000%",
             lambda i, o, inputs: split + ["mogrify", "-path", o] + scale, names=True),
        Tool("ImageMagick, one process", "mogrify -path OUT -scale 10% -scale 1000% IN/*.bmp",
             lambda i, o, inputs: ["mogrify", "-path", o] + scale + inputs),
        Tool(f"libvips, {jobs} at once", f"{listed} sh -ec '{VIPS_LOOP}' OUT",
             lambda i, o, inputs: split + ["sh", "-ec", VIPS_LOOP, o], names=True),
    ]


def run(tool, source, target, inputs):
    """One timed run into a fresh, synced target folder; its wall time in seconds."""
    shutil.rmtree(target, ignore_errors=True)
    if not tool.makes_folder:
        os.mkdir(target)
    # Nothing of the run before may still be on its way to the disk while this one is timed.
    os.sync()
    stdin = b"".join(name.encode() + b"\0" for name in inputs) if tool.names else None
    start = time.perf_counter()
    done = subprocess.run(tool.command(source, target, inputs), input=stdin, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, stdin=None if tool.names else subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{tool.name} exited {done.returncode}: {done.stderr.decode()[-2000:]}")
    made = sorted(os.listdir(target))
    if made != sorted(os.path.basename(name) for name in inputs):
        raise RuntimeError(f"{tool.name} left {len(made)} files in its folder, not the {FILES} pictures")
    return elapsed


def check(tool, source, target, quorvel, scratch):
    """How far the tool's pictures are from quorvel's single call on the same inputs."""
    worst = 0
    for index in CHECKED:
        name = f"{index:04d}.bmp"
        reference = os.path.join(scratch, "reference.bmp")
        subprocess.run([quorvel, os.path.join(source, name), reference], stdout=subprocess.DEVNULL, check=True)
        made = os.path.join(target, name)
        if tool.name == "cp -r":
            with open(made, "rb") as copy, open(os.path.join(source, name), "rb") as original:
                if copy.read() != original.read():
                    raise RuntimeError(f"cp -r changed {name}")
        elif tool.name == "quorvel":
            with open(made, "rb") as batch, open(reference, "rb") as single:
                if batch.read() != single.read():
                    raise RuntimeError(f"quorvel's batch wrote {name} otherwise than a single call")
        else:
            worst = max(worst, largest_difference(made, reference))
    return worst


def measure(shown, quorvel, jobs):
    place = os.path.abspath(shown)
    needed = 3 * FILES * (54 + 3 * WIDTH * HEIGHT)
    space = os.statvfs(place)
    if space.f_bavail * space.f_frsize < needed:
        sys.exit(f"bench/batch.py needs {needed >> 20} MiB free in {place}; it has "
                 f"{space.f_bavail * space.f_frsize >> 20} MiB")
    kind, mount = file_system(place)
    print(f"{place}: {kind}, mounted on {mount}", flush=True)
    scratch = tempfile.mkdtemp(prefix="quorvel-batch-", dir=place)
    try:
        source = os.path.join(scratch, "in")
        target = os.path.join(scratch, "out")
        os.mkdir(source)
        inputs = [os.path.join(source, f"{index:04d}.bmp") for index in range(FILES)]
        for index, name in enumerate(inputs):
            write_bmp(name, index)
        chosen = tools(quorvel, jobs)
        differences = {}
        for tool in chosen:
            print(f"  {tool.name}: a first run, and its pictures checked ...", flush=True)
            run(tool, source, target, inputs)
            differences[tool.name] = check(tool, source, target, quorvel, scratch)
        times = {tool.name: [] for tool in chosen}
        for round_ in range(ROUNDS):
            print(f"  round {round_ + 1} of {ROUNDS} ...", flush=True)
            turn = round_ % len(chosen)
            for tool in chosen[turn:] + chosen[:turn]:
                times[tool.name].append(run(tool, source, target, inputs))
        rows = []
        for tool in chosen:
            ratios = [t / c for t, c in zip(times[tool.name], times["cp -r"])]
            rows.append({"name": tool.name, "times": times[tool.name], "ratios": ratios,
                         "difference": differences[tool.name]})
            print(f"    {tool.name}: {FILES / statistics.median(times[tool.name]):,.0f} files/s, "
                  f"{statistics.median(ratios):.2f} x cp -r", flush=True)
        return {"shown": shown, "kind": kind, "mount": mount, "rows": rows}
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def machine():
    def version(command):
        return subprocess.run(command, capture_output=True, text=True).stdout.splitlines()[0]

    return machine_rows() + [
        ("Others", f"{version(['cp', '--version'])}; {' '.join(version(['mogrify', '-version']).split()[1:4])}; "
                   f"{version(['vips', '--version'])}"),
    ]


def spread(values, form):
    return f"{form.format(statistics.median(values))} ({form.format(min(values))}–{form.format(max(values))})"


def section(results, jobs, disk):
    size = 54 + 3 * WIDTH * HEIGHT
    lines = [
        SECTION,
        "",
        f"Measured on {datetime.date.today().isoformat()} by `sh bench/batch.sh` (which builds `build-bench/` and runs",
        f"`bench/batch.py`): {FILES:,} BMP files of {WIDTH} × {HEIGHT} (24-bit, pseudo-random pixels, {size:,} bytes",
        f"each, {FILES * size / 1e6:,.0f} MB in all), converted as one batch into an empty folder, under `/dev/shm`",
        f"and again in `{disk}/` on the disk. Every tool has the {jobs} processors: quorvel through `-j {jobs}`,",
        f"the others through `xargs -P {jobs}` over chunks of {math.ceil(FILES / jobs)} files. ImageMagick also runs "
        "as one plain",
        "`mogrify`, and `cp -r` as it is.",
        "",
        "| Machine | |",
        "|---|---|",
    ]
    lines += [f"| {name} | {value} |" for name, value in machine()]
    lines += [
        "",
        f"Each of {ROUNDS} rounds runs every tool once, in an order that turns by one each round, after a",
        "first run of each whose pictures are checked. Times are medians with the lowest and highest in",
        "brackets; × cp -r is the median of each round's ratio to cp -r in that round. Before each run",
        "the output folder of the run before is removed and the file system synced, untimed. On the disk",
        "a run ends when its files are in the page cache: the writeback that follows is timed for no tool.",
        "Difference is the largest channel difference from quorvel's picture in the first and the last",
        "file: the others round a block's mean where quorvel truncates it.",
        "",
        f"| quorvel ≤ {TARGET} × `cp -r` | Measured | |",
        "|---|---|---|",
    ]
    for r in results:
        ratio = statistics.median(next(row for row in r["rows"] if row["name"] == "quorvel")["ratios"])
        lines.append(f"| {r['kind']}, `{r['shown']}` | {ratio:.2f} × | {'met' if ratio <= TARGET else 'missed'} |")
    for r in results:
        lines += [
            "",
            f"### {r['kind']}: `{r['shown']}`, mounted on `{r['mount']}`",
            "",
            "| Tool | Files per second | Time (s) | × cp -r | Difference |",
            "|---|---|---|---|---|",
        ]
        for row in r["rows"]:
            rates = [FILES / t for t in row["times"]]
            difference = {"quorvel": "(the reference)", "cp -r": "(a copy)"}.get(row["name"], str(row["difference"]))
            ratio = "1" if row["name"] == "cp -r" else spread(row["ratios"], "{:.2f}")
            lines.append(f"| {row['name']} | {spread(rates, '{:,.0f}')} | {spread(row['times'], '{:.3f}')} | "
                         f"{ratio} | {difference} |")
    lines += ["", f"The commands, with `IN` holding the {FILES:,} files:", "", "```sh"]
    lines += [tool.shown for tool in tools("quorvel", jobs)]
    lines += ["```", ""]
    return lines


def main():
    quorvel, disk, markdown = sys.argv[1:4]
    quorvel = os.path.abspath(quorvel)
    jobs = len(os.sched_getaffinity(0))
    disk = os.path.normpath(disk)
    results = [measure("/dev/shm", quorvel, jobs), measure(disk + "/", quorvel, jobs)]
    replace_section(markdown, SECTION, section(results, jobs, disk))
    print(f"wrote the section on many small files of {markdown}")


if __name__ == "__main__":
    main()
