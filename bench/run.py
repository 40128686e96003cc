#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Measures quorvel against cp, the floors a copy cannot go below and the tools people use instead,
and writes the results.

Usage: bench/run.py [--quick] [--disk FOLDER] BUILD_DIR OUTPUT_MD OUTPUT_PNG
(bench/run.sh builds BUILD_DIR and calls this)

The whole call is timed on three picture sizes on two file systems: tmpfs (/dev/shm), where
reading and writing cost what the page cache costs, and a disk file system, by default the one
that holds BUILD_DIR (--disk FOLDER names another). Input and output are on the same file system,
and the input is in the page cache. Each round runs quorvel, then cp, then the floors (cat, a
plain read and write loop in C with 256 KiB and with 1 MiB chunks), each into a fresh output after
a sync, so that nothing of the run before is still on its way to the disk; every command's ratio
to cp is the ratio to cp's run in the same round. A run ends when its output is in the page cache:
the writeback that follows is timed for no command. Wall times and peaks come from
bench/timed_command.c, which forks and waits for each command, so no start of Python or of GNU
time is in them. --quick runs a few rounds of everything, for trying the script out.
"""
import argparse
import datetime
import filecmp
import hashlib
import json
import os
import platform
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

from machine_facts import file_system, first_value
from doc_sections import split_sections
from timed_run import run_timed, tool_path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

WIDTH, HEIGHT = 8000, 6000          # 144 MB: the peers' picture, and the largest of the whole call's
SIZES = ((WIDTH, HEIGHT), (2000, 1500), (640, 480))
SMALL = (2000, 1500)                # for the instruction count under callgrind
HEIGHTS = (600, 6000, 24000)        # peak memory against the picture's height, at WIDTH
ROUNDS = {"full": (21, 41, 101), "quick": (3, 5, 7)}        # per size, in the order of SIZES
STARTS = {"full": 301, "quick": 11}                         # rounds of the start-up comparison
PEER_RUNS = {"full": 3, "quick": 1}
FILTER_TIME = {"full": 0.5, "quick": 0.05}                  # Google Benchmark's --benchmark_min_time
CHUNKS = (128 << 10, 256 << 10, 1 << 20)     # the read and write loop's buffers (cp's is 128 KiB)
HALVES = ("read", "write")
SHOWN_SYSCALLS = 4                  # per command, in the table of where the time goes
# How a command ends its output, shown in that table whatever their share.
COMMIT_SYSCALLS = ("fallocate", "ftruncate", "fchmod", "fchown", "rename", "renameat", "renameat2", "fsync",
                   "fdatasync")

TARGETS = {"time": 1.0, "memory_mib": 0.5, "instructions": 1.0, "filter": 0.5}

PILLOW = """
import sys
from PIL import Image
image = Image.open(sys.argv[1])
image.reduce(10).resize(image.size, Image.NEAREST).save(sys.argv[2])
"""

OPENCV = """
import sys
import cv2
image = cv2.imread(sys.argv[1])
height, width = image.shape[:2]
small = cv2.resize(image, (width // 10, height // 10), interpolation=cv2.INTER_AREA)
cv2.imwrite(sys.argv[2], cv2.resize(small, (width, height), interpolation=cv2.INTER_NEAREST))
"""


def write_bmp(path, width, height, seed):
    """A top-down 24-bit BMP of random pixels, so that every tool's block grid starts at row 0."""
    stride = (3 * width + 3) // 4 * 4
    header = b"BM" + struct.pack("<IHHI", 54 + stride * height, 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, width, -height, 1, 24, 0, stride * height, 2835, 2835, 0, 0)
    generator = random.Random(seed)
    with open(path, "wb") as out:
        out.write(header)
        for first in range(0, height, 256):
            out.write(generator.randbytes(stride * min(256, height - first)))


def read_bmp(path):
    """The pixels of an uncompressed 24- or 32-bit BMP as rows top to bottom of (blue, green, red)."""
    data = np.fromfile(path, dtype=np.uint8)
    offset, info_size, width, height, _, bits, compression = struct.unpack_from("<I I i i H H I", data, 10)
    if compression == 3 and bits == 32:
        masks = struct.unpack_from("<III", data, 54)
        if masks != (0xFF0000, 0xFF00, 0xFF):
            raise ValueError(f"{path}: unexpected bit fields {masks}")
    elif compression != 0 or bits not in (24, 32):
        raise ValueError(f"{path}: {bits} bits, compression {compression}")
    rows = abs(height)
    stride = (bits * width + 31) // 32 * 4
    array = data[offset:offset + stride * rows].reshape(rows, stride)[:, : width * bits // 8]
    pixels = array.reshape(rows, width, bits // 8)[:, :, :3]
    return pixels if height < 0 else pixels[::-1]


def fresh(path):
    if os.path.exists(path):
        os.unlink(path)
    return path


def digest(path):
    with open(path, "rb") as source:
        return hashlib.file_digest(source, "sha256").hexdigest()


def picture_bytes(size):
    width, height = size
    return 54 + (3 * width + 3) // 4 * 4 * height


def name_of(size):
    return f"{size[0]} × {size[1]}"


def chunk_name(chunk):
    return f"{chunk >> 20} MiB" if chunk >= 1 << 20 else f"{chunk >> 10} KiB"


def machine():
    compiler = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    copier = subprocess.run([tool_path("cp"), "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    memory_kib = int(first_value("/proc/meminfo", "MemTotal", ":").split()[0])
    return {
        "cpu": first_value("/proc/cpuinfo", "model name", ":"),
        "cpus": len(os.sched_getaffinity(0)),
        "memory": f"{memory_kib / 1024 / 1024:.0f} GiB",
        "kernel": platform.release(),
        "system": first_value("/etc/os-release", "PRETTY_NAME", "="),
        "compiler": compiler,
        "cp": copier,
    }


def filter_alone(benchmark, min_time):
    output = subprocess.run([benchmark, "--benchmark_format=json", f"--benchmark_min_time={min_time}"],
                            capture_output=True, text=True, check=True).stdout
    report = json.loads(output)
    rates, copies = {}, {}
    for entry in report["benchmarks"]:
        if entry.get("error_occurred"):
            continue
        if entry["name"].startswith("CopyWithMemcpy/"):
            copies[int(entry["name"].split("/")[1])] = entry["bytes_per_second"]
        else:
            rates[entry["label"]] = entry["bytes_per_second"]
    rates["memcpy"] = copies[3 * WIDTH * HEIGHT]
    return rates, copies, report["context"].get("best_vector_unit", "unknown")


def thread_count(timer, quorvel, source, target, log):
    """Threads the whole command ran on, from the clone calls strace saw; None without strace."""
    strace = tool_path("strace")
    if strace is None:
        return None
    trace = log + ".strace"
    run_timed(timer, [strace, "-f", "-qq", "-e", "trace=clone,clone3,fork,vfork", "-o", trace, quorvel, source,
                      fresh(target)], log)
    with open(trace) as calls:
        return 1 + sum(1 for line in calls if "clone" in line or "fork" in line)


def instructions_per_pixel(timer, quorvel, source, target, log):
    """The whole process's instructions, start and exit included, per pixel of the picture."""
    run_timed(timer, [tool_path("valgrind"), "--tool=callgrind", "--callgrind-out-file=/dev/null", quorvel, source,
                      fresh(target)], log)
    with open(log) as report:
        for line in report:
            if "Collected :" in line:
                return int(line.split(":")[1]) / (SMALL[0] * SMALL[1])
    raise RuntimeError("callgrind reported no instruction count")


def start_costs(timer, quorvel, rounds, log):
    """What starting and ending a process costs each command, which a shell loop over small files
    pays per file: each round runs each once, in turn, with nothing to do but say its version."""
    chosen = {"quorvel --version": [quorvel, "--version"], "cp --version": [tool_path("cp"), "--version"]}
    times = {name: [] for name in chosen}
    for _ in range(rounds):
        for name, argv in chosen.items():
            times[name].append(run_timed(timer, argv, log)[0])
    run_timed(timer, [tool_path("valgrind"), "--tool=callgrind", "--callgrind-out-file=/dev/null", quorvel,
                      "--version"], log)
    with open(log) as report:
        instructions = next(int(line.split(":")[1]) for line in report if "Collected :" in line)
    return {"times": {name: spread(values) for name, values in times.items()}, "instructions": instructions,
            "rounds": rounds}


class Command:
    def __init__(self, name, shown, argv, to_stdout=False, copies=True):
        self.name = name
        self.shown = shown          # the command as a shell would take it
        self.argv = argv            # (IN, OUT) -> argv
        self.to_stdout = to_stdout  # OUT is the command's standard output, as with > OUT
        self.copies = copies        # OUT must be the same bytes as IN


def commands(quorvel, copy_loop):
    cp, cat = tool_path("cp"), tool_path("cat")
    chosen = [
        Command("quorvel", "quorvel IN OUT", lambda i, o: [quorvel, i, o], copies=False),
        Command("cp", "cp IN OUT", lambda i, o: [cp, i, o]),
        Command("cat", "cat IN > OUT", lambda i, o: [cat, i], to_stdout=True),
    ]
    for chunk in CHUNKS:
        chosen.append(Command(f"read/write loop, {chunk_name(chunk)}", f"quorvel_copy_loop {chunk} IN OUT",
                              lambda i, o, chunk=chunk: [copy_loop, str(chunk), i, o]))
    # Each half of the loop alone, which together are the least a program that reads every byte
    # into itself and writes every byte out can take.
    for half in HALVES:
        chosen.append(Command(f"{half} alone, {chunk_name(CHUNKS[0])}",
                              f"quorvel_copy_loop --{half}-only {CHUNKS[0]} IN OUT",
                              lambda i, o, half=half: [copy_loop, f"--{half}-only", str(CHUNKS[0]), i, o],
                              copies=False))
    return chosen


def timed(timer, command, source, target, log):
    fresh(target)
    # Nothing of the run before may still be on its way to the disk while this one is timed.
    os.sync()
    return run_timed(timer, command.argv(source, target), log, output=target if command.to_stdout else None)


def syscall_summary(timer, command, source, target, log):
    """Wall time in each system call the command made (strace -c -w), and its wall time under strace."""
    trace = log + ".syscalls"
    fresh(target)
    os.sync()
    wall = run_timed(timer, [tool_path("strace"), "-f", "-c", "-w", "-o", trace] + command.argv(source, target),
                        log, output=target if command.to_stdout else None)[0]
    calls = []
    with open(trace) as report:
        for line in report:
            parts = line.split()
            if len(parts) < 5 or parts[-1] == "total" or not parts[0][0].isdigit():
                continue
            calls.append({"name": parts[-1], "seconds": float(parts[1]), "calls": int(parts[3])})
    calls.sort(key=lambda call: -call["seconds"])
    return {"wall": wall, "calls": calls, "total": sum(call["seconds"] for call in calls)}


def spread(values):
    """Median, quartiles and extremes of a list of numbers."""
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive") if len(values) > 1 else values * 3
    return {"median": median, "q1": q1, "q3": q3, "min": min(values), "max": max(values)}


def measure_file_system(place, shown, chosen, rounds, timer, log):
    """Every command on every size in place: times, ratios to cp's run of the same round, peaks."""
    kind, mount = file_system(place)
    print(f"{place}: {kind}, mounted on {mount}", flush=True)
    needed = picture_bytes(SIZES[0]) * (len(chosen) + 2)
    space = os.statvfs(place)
    if space.f_bavail * space.f_frsize < needed:
        sys.exit(f"bench/run.py needs {needed >> 20} MiB free in {place}; it has "
                 f"{space.f_bavail * space.f_frsize >> 20} MiB")
    scratch = tempfile.mkdtemp(prefix="quorvel-bench-", dir=place)
    sizes = []
    syscalls = None
    try:
        for seed, (size, count) in enumerate(zip(SIZES, rounds), 10):
            print(f"  {name_of(size)}: {count} rounds of {', '.join(c.name for c in chosen)} ...", flush=True)
            source = os.path.join(scratch, "in.bmp")
            write_bmp(source, *size, seed)
            os.sync()
            targets = {c.name: os.path.join(scratch, f"out-{index}.bmp") for index, c in enumerate(chosen)}
            # A first round, untimed: the input is read into the page cache, and every output checked.
            for c in chosen:
                timed(timer, c, source, targets[c.name], log)
                if c.copies and not filecmp.cmp(source, targets[c.name], shallow=False):
                    raise RuntimeError(f"{c.name} did not copy {source}")
            made = digest(targets["quorvel"])
            runs = {c.name: [] for c in chosen}
            for _ in range(count):
                for c in chosen:
                    runs[c.name].append(timed(timer, c, source, targets[c.name], log))
            rows = {}
            for c in chosen:
                times = [run[0] for run in runs[c.name]]
                ratios = [run[0] / base[0] for run, base in zip(runs[c.name], runs["cp"])]
                rows[c.name] = {"time": spread(times), "ratio": spread(ratios),
                                "peak": max(run[1] for run in runs[c.name]),
                                "user": statistics.mean(run[2] for run in runs[c.name]),
                                "system": statistics.mean(run[3] for run in runs[c.name])}
            q = rows["quorvel"]
            print(f"    quorvel {q['time']['median']:.4f} s, {q['ratio']['median']:.3f} x cp "
                  f"({q['ratio']['q1']:.3f}-{q['ratio']['q3']:.3f}); peak {q['peak']:.2f} MiB, "
                  f"cp {rows['cp']['peak']:.2f} MiB", flush=True)
            if size == SIZES[0]:
                syscalls = {c.name: syscall_summary(timer, c, source, targets[c.name], log) for c in chosen}
            sizes.append({"size": size, "rounds": count, "rows": rows, "digest": made})
            for path in list(targets.values()) + [source]:
                fresh(path)
        return {"place": place, "shown": shown, "kind": kind, "mount": mount, "sizes": sizes, "syscalls": syscalls}
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        os.sync()


def peers(python):
    convert, gm = tool_path("convert"), tool_path("gm")
    available = {
        "ImageMagick": convert is not None,
        "GraphicsMagick": gm is not None,
        "Pillow": subprocess.run([python, "-c", "import PIL"], capture_output=True).returncode == 0,
        "OpenCV": subprocess.run([python, "-c", "import cv2"], capture_output=True).returncode == 0,
    }
    commands = {
        "ImageMagick": lambda i, o: [convert, i, "-scale", "10%", "-scale", "1000%", o],
        "GraphicsMagick": lambda i, o: [gm, "convert", i, "-scale", "10%", "-scale", "1000%", o],
        "Pillow": lambda i, o: [python, "-c", PILLOW, i, o],
        "OpenCV": lambda i, o: [python, "-c", OPENCV, i, o],
    }
    shown = {
        "ImageMagick": "convert IN -scale 10% -scale 1000% OUT",
        "GraphicsMagick": "gm convert IN -scale 10% -scale 1000% OUT",
        "Pillow": "image.reduce(10).resize(image.size, Image.NEAREST)",
        "OpenCV": "cv2.resize(INTER_AREA) to a tenth, cv2.resize(INTER_NEAREST) back",
    }
    return available, commands, shown


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a few rounds of everything, to try the script out")
    parser.add_argument("--disk", help="the folder on a disk file system to measure in (default: BUILD_DIR)")
    parser.add_argument("build")
    parser.add_argument("markdown")
    parser.add_argument("chart")
    arguments = parser.parse_args()
    mode = "quick" if arguments.quick else "full"
    build = arguments.build
    quorvel = os.path.abspath(os.path.join(build, "quorvel"))
    benchmark = os.path.join(build, "bench", "quorvel_filter_benchmark")
    timer = os.path.abspath(os.path.join(build, "bench", "quorvel_timed_command"))
    copy_loop = os.path.abspath(os.path.join(build, "bench", "quorvel_copy_loop"))
    disk = os.path.normpath(arguments.disk or build)
    python = sys.executable
    # The tallest picture and its output, with the 144 MB one and its copies, at the peak.
    needed = 2 << 30
    shm = os.statvfs("/dev/shm")
    if shm.f_bavail * shm.f_frsize < needed:
        sys.exit(f"bench/run.py needs {needed >> 30} GiB free in /dev/shm (the page cache is what it measures); "
                 f"it has {shm.f_bavail * shm.f_frsize >> 20} MiB")
    results = {"machine": machine(), "date": datetime.date.today().isoformat(), "mode": mode,
               "rounds": ROUNDS[mode], "peer_runs": PEER_RUNS[mode]}
    print("the filter alone, and memcpy ...", flush=True)
    results["rates"], results["memcpy"], results["unit"] = filter_alone(benchmark, FILTER_TIME[mode])

    scratch = tempfile.mkdtemp(prefix="quorvel-bench-", dir="/dev/shm")
    log = os.path.join(scratch, "log")
    try:
        chosen = commands(quorvel, copy_loop)
        results["commands"] = [(c.name, c.shown) for c in chosen]
        results["systems"] = [measure_file_system("/dev/shm", "/dev/shm", chosen, ROUNDS[mode], timer, log),
                              measure_file_system(os.path.abspath(disk), disk + "/", chosen, ROUNDS[mode], timer,
                                                  log)]
        for sizes in zip(*(s["sizes"] for s in results["systems"])):
            if len({size["digest"] for size in sizes}) != 1:
                raise RuntimeError(f"quorvel wrote {name_of(sizes[0]['size'])} otherwise on the two file systems")
        tmpfs_big = results["systems"][0]["sizes"][0]["rows"]

        big = os.path.join(scratch, "big.bmp")
        write_bmp(big, WIDTH, HEIGHT, 1)
        ours = os.path.join(scratch, "quorvel.bmp")
        results["threads"] = thread_count(timer, quorvel, big, ours, log)

        print("peak memory against height ...", flush=True)
        results["memory_by_height"] = []
        for height in HEIGHTS:
            tall = os.path.join(scratch, "tall.bmp")
            write_bmp(tall, WIDTH, height, 2)
            results["memory_by_height"].append((height, run_timed(timer, [quorvel, tall, fresh(ours + ".tall")],
                                                                  log)[1]))
            os.unlink(tall)
            os.unlink(ours + ".tall")

        print("the start of a run ...", flush=True)
        results["start"] = start_costs(timer, quorvel, STARTS[mode], log)

        print("instructions under callgrind ...", flush=True)
        small = os.path.join(scratch, "small.bmp")
        write_bmp(small, SMALL[0], SMALL[1], 3)
        results["instructions"] = instructions_per_pixel(timer, quorvel, small, os.path.join(scratch, "small-out.bmp"),
                                                         log)

        available, peer_commands, shown = peers(python)
        results["peers"] = []
        run_timed(timer, [quorvel, big, fresh(ours)], log)
        reference = read_bmp(ours).astype(np.int16)
        cp_time = tmpfs_big["cp"]["time"]["median"]
        for name, command in peer_commands.items():
            if not available[name]:
                results["peers"].append({"name": name, "command": shown[name], "missing": True})
                continue
            print(f"{name} ...", flush=True)
            out = os.path.join(scratch, name + ".bmp")
            runs = [run_timed(timer, command(big, fresh(out)), log) for _ in range(PEER_RUNS[mode])]
            difference = int(np.abs(read_bmp(out).astype(np.int16) - reference).max())
            time = statistics.median(run[0] for run in runs)
            results["peers"].append({
                "name": name, "command": shown[name], "missing": False, "time": time, "ratio": time / cp_time,
                "memory": max(run[1] for run in runs), "difference": difference,
            })
            os.unlink(out)
        write_markdown(results, arguments.markdown, os.path.basename(arguments.chart))
        draw_chart(results, arguments.chart)
        print(f"wrote {arguments.markdown} and {arguments.chart}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def verdict(met):
    return "met" if met else "missed"


def ratio_text(r, form="{:.2f}"):
    return (f"{form.format(r['median'])} (IQR {form.format(r['q1'])}–{form.format(r['q3'])}, "
            f"range {form.format(r['min'])}–{form.format(r['max'])})")


def mib(value):
    return f"{value:.2f}"


# The sections this script writes. Any other comes from another script (the ARM counts from
# bench/arm_instructions.sh, the batch of small files from bench/batch.sh, PNG and JPEG from
# bench/formats.sh) and stays as it is.
OWN_SECTIONS = ("## Targets", "## The filter alone", "## The whole call", "## Floors", "## Where the time goes on",
                "## Starting the command", "## Commands")


def write_markdown(r, path, chart):
    m = r["machine"]
    memcpy = r["rates"]["memcpy"]
    best = r["rates"][r["unit"]]
    systems = r["systems"]
    heights = ", ".join(f"{h} rows: {peak:.2f} MiB" for h, peak in r["memory_by_height"])
    growth = max(peak for _, peak in r["memory_by_height"]) - min(peak for _, peak in r["memory_by_height"])
    where = " and ".join(f"{s['kind']} (`{s['shown']}`, mounted on `{s['mount']}`)" for s in systems)
    lines = [
        "# Benchmarks",
        "",
        f"Measured on {r['date']} by `sh bench/run.sh --install` (which builds `build-bench/` and runs",
        f"`bench/run.py`), on {where}.",
        "Input and output are always on the same file system, and the input is in the page cache.",
    ]
    if r["mode"] == "quick":
        lines += ["", "**A quick run (`--quick`): too few rounds for the numbers to mean much.**"]
    lines += [
        "",
        "| Machine | |",
        "|---|---|",
        f"| Processor | {m['cpu']}, {m['cpus']} logical CPUs |",
        f"| Memory | {m['memory']} |",
        f"| System | {m['system']}, Linux {m['kernel']} |",
        f"| Compiler | {m['compiler']}, Release (`-O3`) |",
        f"| cp | {m['cp']} |",
        f"| Filter's vector unit | {r['unit']} |",
        "",
        "![Time and peak memory against cp](" + chart + ")",
        "",
        "## Targets",
        "",
        "× cp is the median of the paired ratios (each quorvel run against the cp run that follows it),",
        "with the interquartile range in brackets.",
        "",
        "| Target | Measured | |",
        "|---|---|---|",
    ]
    for s in systems:
        for index in (0, len(SIZES) - 1):
            size = s["sizes"][index]
            ratio = size["rows"]["quorvel"]["ratio"]
            lines.append(f"| whole call on {name_of(size['size'])} ≤ {TARGETS['time']:.1f} × `cp`, {s['kind']} | "
                         f"{ratio['median']:.3f} × ({ratio['q1']:.3f}–{ratio['q3']:.3f}; {size['rounds']} pairs) | "
                         f"{verdict(ratio['median'] <= TARGETS['time'])} |")
    worst = max((size["rows"]["quorvel"]["peak"] - size["rows"]["cp"]["peak"], size["size"], s["kind"])
                for s in systems for size in s["sizes"])
    lines += [
        f"| peak memory ≤ `cp`'s + {TARGETS['memory_mib']} MiB at every size, both file systems | largest "
        f"difference {worst[0]:+.2f} MiB ({name_of(worst[1])}, {worst[2]}) | "
        f"{verdict(worst[0] <= TARGETS['memory_mib'])} |",
        f"| ≤ {TARGETS['instructions']:.1f} instruction per pixel, whole process, {name_of(SMALL)} | "
        f"{r['instructions']:.3f} | {verdict(r['instructions'] <= TARGETS['instructions'])} |",
        f"| peak memory the same whatever the height (within 1 MiB) | {heights} | {verdict(growth < 1)} |",
        f"| filter ≥ {TARGETS['filter']:.0%} of memcpy's bytes per second | {best / memcpy:.0%} ({r['unit']}) | "
        f"{verdict(best / memcpy >= TARGETS['filter'])} |",
        "| one thread | " + ("not measured (no strace)" if r["threads"] is None else f"{r['threads']}") + " | "
        + ("" if r["threads"] is None else verdict(r["threads"] == 1)) + " |",
        "",
        "Where a time target is missed, the floor it meets: a program that must see every byte reads",
        "the file into itself and writes it out again, two copies where cp's `copy_file_range` makes",
        "one inside the kernel. Each half alone, measured in the same rounds on the largest picture",
        "(on a small one each half's own start would be counted twice):",
        "",
        "| Picture | File system | read alone × cp | write alone × cp | both | quorvel × cp |",
        "|---|---|---|---|---|---|",
    ]
    for s in systems:
        for index in (0,):
            rows = s["sizes"][index]["rows"]
            halves = [rows[f"{half} alone, {chunk_name(CHUNKS[0])}"]["ratio"]["median"] for half in HALVES]
            lines.append(f"| {name_of(SIZES[index])} | {s['kind']} | {halves[0]:.2f} | {halves[1]:.2f} | "
                         f"{sum(halves):.2f} | {rows['quorvel']['ratio']['median']:.2f} |")
    lines += [
        "",
        "## The whole call against cp, on tmpfs and on the disk",
        "",
        f"Pictures of pseudo-random pixels, top-down 24-bit BMP. Each of the rounds ({', '.join(map(str, r['rounds']))}"
        " for the three sizes)",
        "runs quorvel, then cp, then the floors below, each into a fresh output after a sync (untimed),",
        "so that nothing of the run before is on its way to the disk. × cp is the median of the rounds'",
        "ratios of quorvel's run to cp's, with their interquartile range (IQR) and their lowest and",
        "highest. A run ends when its output is in the page cache; the writeback that follows is timed for",
        "neither. Peak memory is the largest maximum resident set over the rounds (`wait4`'s `ru_maxrss`).",
        "",
        "| Picture | File system | quorvel (s) | cp (s) | quorvel × cp | Peak: quorvel (MiB) | cp (MiB) | "
        "Difference (MiB) |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for index, size in enumerate(SIZES):
        for s in systems:
            rows = s["sizes"][index]["rows"]
            q, c = rows["quorvel"], rows["cp"]
            lines.append(f"| {name_of(size)} ({picture_bytes(size) / 1e6:.1f} MB) | {s['kind']} | "
                         f"{q['time']['median']:.4f} | {c['time']['median']:.4f} | {ratio_text(q['ratio'], '{:.3f}')} | "
                         f"{mib(q['peak'])} | {mib(c['peak'])} | {q['peak'] - c['peak']:+.2f} |")
    lines += [
        "",
        "## Floors",
        "",
        "What a copy of the same file costs, measured in the same rounds as quorvel and cp: `cat IN > OUT`",
        "(the redirection made by the timer, in the timed child, as a shell makes it) and",
        "`bench/copy_loop.c`, a plain loop of `read` and `write` through one buffer of "
        + ", ".join(chunk_name(chunk) for chunk in CHUNKS[:-1]) + f" or {chunk_name(CHUNKS[-1])}, and each",
        f"half of it alone through {chunk_name(CHUNKS[0])}: the file read and nothing written, or the file's",
        "length written from the buffer and nothing read. memcpy is",
        "the in-memory copy of the picture's pixel bytes (Google Benchmark, `CopyWithMemcpy`), the least",
        "a program that copies every byte once in user space spends besides its system calls. User and",
        "system are the means over the rounds of the processor time each command spent in itself and in",
        "the kernel (`wait4`'s `ru_utime` and `ru_stime`: the kernel splits each run's time between the",
        "two by the clock ticks that fell in each, so one short run's split is coarse, the mean is not).",
        "",
    ]
    for s in systems:
        lines += [
            f"### {s['kind']}: `{s['shown']}`, mounted on `{s['mount']}`",
            "",
            "| Picture | Command | Time (s) | × cp | User (s) | System (s) | Peak memory (MiB) |",
            "|---|---|---|---|---|---|---|",
        ]
        for index, size in enumerate(SIZES):
            rows = s["sizes"][index]["rows"]
            cp_time = rows["cp"]["time"]["median"]
            for name, _ in r["commands"]:
                row = rows[name]
                ratio = "1" if name == "cp" else ratio_text(row["ratio"])
                lines.append(f"| {name_of(size)} | {name} | {row['time']['median']:.4f} | {ratio} | "
                             f"{row['user']:.4f} | {row['system']:.4f} | {mib(row['peak'])} |")
            pixels = 3 * size[0] * size[1]
            seconds = pixels / r["memcpy"][pixels]
            lines.append(f"| {name_of(size)} | memcpy of {pixels / 1e6:.1f} MB in memory | {seconds:.4f} | "
                         f"{seconds / cp_time:.2f} | | | |")
        lines.append("")
    lines += [
        "## Where the time goes on the disk and on tmpfs",
        "",
        f"One more run of each command on {name_of(SIZES[0])} on each file system, under",
        "`strace -f -c -w`: the wall time spent inside each system call (the largest named, then those",
        "that reserve, commit or flush the output, whatever their share), against the run's wall time",
        "under strace. strace slows every call, so these are proportions, not times; the time outside",
        "system calls is the command's own work (and strace's).",
        "",
        "| File system | Command | Wall time under strace (s) | In system calls (s) | Largest calls: seconds (calls) | "
        "Reserving and committing |",
        "|---|---|---|---|---|---|",
    ]
    kernel_copiers = [name for name, summary in systems[0]["syscalls"].items()
                      if all(any(call["name"] == "copy_file_range" for call in s["syscalls"][name]["calls"])
                             for s in systems)]
    for s in systems:
        for name, summary in s["syscalls"].items():
            largest = ", ".join(f"`{call['name']}` {call['seconds']:.4f} ({call['calls']})"
                                for call in summary["calls"][:SHOWN_SYSCALLS])
            commit = ", ".join(f"`{call['name']}` {call['seconds']:.5f} ({call['calls']})"
                               for call in summary["calls"] if call["name"] in COMMIT_SYSCALLS) or "none"
            lines.append(f"| {s['kind']} | {name} | {summary['wall']:.4f} | {summary['total']:.4f} | {largest} | "
                         f"{commit} |")
    lines += [
        "",
        f"{' and '.join(kernel_copiers) or 'None of the commands'} had the kernel copy the file "
        "(`copy_file_range`), each page",
        "once inside the kernel, without it passing through the process. quorvel and the read and write",
        "loop must see the bytes, so the kernel copies each page into the process's buffer (`read`) and",
        "each written one out of it (`write`, `writev`): two copies where cp makes one, and quorvel's",
        "filter besides.",
        "",
        "## Starting the command",
        "",
        "What each run pays before and after its picture, as a shell loop over small files pays it per",
        f"file: {r['start']['rounds']} rounds of each command with nothing to do but print its version, from the",
        "timer's fork to its wait. The command maps no codec until a PNG or JPEG needs one.",
        "",
        "| Command | Time (ms) | Instructions |",
        "|---|---|---|",
        f"| `quorvel --version` | {r['start']['times']['quorvel --version']['median'] * 1000:.3f} "
        f"(IQR {r['start']['times']['quorvel --version']['q1'] * 1000:.3f}–"
        f"{r['start']['times']['quorvel --version']['q3'] * 1000:.3f}) | {r['start']['instructions']:,} |",
        f"| `cp --version` | {r['start']['times']['cp --version']['median'] * 1000:.3f} "
        f"(IQR {r['start']['times']['cp --version']['q1'] * 1000:.3f}–"
        f"{r['start']['times']['cp --version']['q3'] * 1000:.3f}) | |",
        "",
        f"## The filter alone ({WIDTH} × {HEIGHT}, 144 MB in memory)",
        "",
        "| | GB/s | of memcpy |",
        "|---|---|---|",
        f"| memcpy to another buffer | {memcpy / 1e9:.2f} | 100% |",
    ]
    for unit in ("plain", "sse2", "avx2", "neon"):
        if unit in r["rates"]:
            lines.append(f"| `CrystallizeBlocks`, {unit}, in place | {r['rates'][unit] / 1e9:.2f} | "
                         f"{r['rates'][unit] / memcpy:.0%} |")
    tmpfs_big = systems[0]["sizes"][0]["rows"]
    lines += [
        "",
        f"## The whole call and the tools people use instead ({WIDTH} × {HEIGHT}, top-down, 144 MB, tmpfs)",
        "",
        "Time is the median wall time; memory is the peak resident set. Difference is the largest",
        "channel difference from quorvel's picture: the others round a block's mean where quorvel",
        "truncates it, so 1 is the expected answer. The ImageMagick and GraphicsMagick commands are",
        "Debian's, from `/usr/bin`.",
        "",
        "| Tool | What it runs | Time (s) | × cp | Peak memory (MiB) | × cp | Difference |",
        "|---|---|---|---|---|---|---|",
        f"| cp | `cp IN OUT` | {tmpfs_big['cp']['time']['median']:.3f} | 1.00 | {tmpfs_big['cp']['peak']:.1f} | 1.0 | |",
        f"| quorvel | `quorvel IN OUT` | {tmpfs_big['quorvel']['time']['median']:.3f} | "
        f"{tmpfs_big['quorvel']['ratio']['median']:.2f} | {tmpfs_big['quorvel']['peak']:.1f} | "
        f"{tmpfs_big['quorvel']['peak'] / tmpfs_big['cp']['peak']:.1f} | (the reference) |",
    ]
    for p in r["peers"]:
        if p["missing"]:
            lines.append(f"| {p['name']} | {p['command']} | not installed (`sh bench/run.sh --install`) | | | | |")
        else:
            lines.append(f"| {p['name']} | `{p['command']}` | {p['time']:.3f} | {p['ratio']:.1f} | "
                         f"{p['memory']:.1f} | {p['memory'] / tmpfs_big['cp']['peak']:.1f} | {p['difference']} |")
    lines += [
        "",
        f"quorvel's ratio is the median of the {r['rounds'][0]} paired ratios above; the others' are their",
        f"median over {r['peer_runs']} run(s) against cp's median.",
        "",
        "## Commands",
        "",
        "Each timed command runs under `quorvel_timed_command` (`bench/timed_command.c`), which takes the",
        "time from its fork to its `wait4` and the peak from `wait4`'s resource usage.",
        "",
        "```sh",
        "bench/quorvel_filter_benchmark --benchmark_format=json --benchmark_min_time=0.5",
        "sync; quorvel in.bmp out.bmp                 # each round, on each file system, at each size:",
        "sync; cp in.bmp out.bmp",
        "sync; cat in.bmp > out.bmp",
    ]
    lines += [f"sync; bench/quorvel_copy_loop {chunk} in.bmp out.bmp" for chunk in CHUNKS]
    lines += [f"sync; bench/quorvel_copy_loop --{half}-only {CHUNKS[0]} in.bmp out.bmp" for half in HALVES]
    lines += [
        "strace -f -c -w -o summary quorvel in.bmp out.bmp  # and each of the others, on the largest picture",
        "quorvel --version; cp --version                    # each round of the start, in turn",
        "valgrind --tool=callgrind --callgrind-out-file=/dev/null quorvel --version",
        f"quorvel tall.bmp out.bmp                                  # {WIDTH} wide, "
        + ", ".join(str(h) for h in HEIGHTS) + " rows",
        "valgrind --tool=callgrind --callgrind-out-file=/dev/null quorvel small.bmp out.bmp",
        "strace -f -qq -e trace=clone,clone3,fork,vfork -o trace quorvel big.bmp out.bmp",
        "/usr/bin/convert big.bmp -scale 10% -scale 1000% ImageMagick.bmp",
        "/usr/bin/gm convert big.bmp -scale 10% -scale 1000% GraphicsMagick.bmp",
        "python3 -c 'image.reduce(10).resize(image.size, Image.NEAREST).save(...)'   # Pillow",
        "python3 -c 'cv2.resize(image, (w // 10, h // 10), interpolation=cv2.INTER_AREA) ...'   # OpenCV",
        "```",
        "",
    ]
    kept = []
    if os.path.exists(path):
        with open(path) as old:
            kept = [part for part in split_sections(old.read())[1:] if not part.startswith(OWN_SECTIONS)]
    with open(path, "w") as out:
        out.write("\n\n".join(part.rstrip("\n") for part in ["\n".join(lines)] + kept) + "\n")


def draw_chart(r, path):
    figure, axes = plt.subplots(1, 3, figsize=(15, 4.2))
    floor_name = f"read/write loop, {chunk_name(CHUNKS[0])}"    # marked on the bars
    # quorvel against cp at each size on each file system, with the interquartile range.
    axis = axes[0]
    colours = ("#2a7f62", "#c07a2a")
    width = 0.38
    for offset, (s, colour) in enumerate(zip(r["systems"], colours)):
        ratios = [size["rows"]["quorvel"]["ratio"] for size in s["sizes"]]
        medians = [x["median"] for x in ratios]
        below = [x["median"] - x["q1"] for x in ratios]
        above = [x["q3"] - x["median"] for x in ratios]
        places = [i + (offset - 0.5) * width for i in range(len(SIZES))]
        bars = axis.bar(places, medians, width, yerr=[below, above], capsize=3, color=colour, label=s["kind"])
        floor = [size["rows"][floor_name]["ratio"]["median"] for size in s["sizes"]]
        axis.scatter(places, floor, marker="_", s=300, color="black", zorder=3,
                     label=floor_name if offset == 0 else None)
        for bar, value, top in zip(bars, medians, (x["q3"] for x in ratios)):
            axis.annotate(f"{value:.2f}", (bar.get_x() + bar.get_width() / 2, top), ha="center", va="bottom",
                          fontsize=8, xytext=(0, 2), textcoords="offset points")
    axis.axhline(1, color="black", linewidth=0.8)
    axis.set_xticks(range(len(SIZES)), [name_of(size) for size in SIZES])
    axis.set_title("quorvel's wall time, × cp (median, IQR)")
    axis.set_ylim(0, max(1.5, axis.get_ylim()[1]))
    axis.legend(fontsize=7, loc="upper right")

    tmpfs_big = r["systems"][0]["sizes"][0]["rows"]
    present = [p for p in r["peers"] if not p["missing"]]
    names = ["quorvel"] + [p["name"] for p in present]
    times = [tmpfs_big["quorvel"]["ratio"]["median"]] + [p["ratio"] for p in present]
    memory = [tmpfs_big["quorvel"]["peak"] / tmpfs_big["cp"]["peak"]] + [p["memory"] / tmpfs_big["cp"]["peak"]
                                                                        for p in present]
    for axis, values, title in ((axes[1], times, f"{name_of(SIZES[0])} on tmpfs: wall time, × cp"),
                                (axes[2], memory, f"{name_of(SIZES[0])} on tmpfs: peak memory, × cp")):
        bars = axis.bar(names, values, color=["#2a7f62"] + ["#8a8a8a"] * (len(names) - 1))
        axis.set_yscale("log")
        axis.axhline(1, color="black", linewidth=0.8)
        axis.set_title(title)
        axis.tick_params(axis="x", labelrotation=20)
        for bar, value in zip(bars, values):
            axis.annotate(f"{value:.2f}" if value < 10 else f"{value:.0f}", (bar.get_x() + bar.get_width() / 2, value),
                          ha="center", va="bottom", fontsize=8)
    disk = r["systems"][1]
    figure.suptitle(f"24-bit BMP, tmpfs (/dev/shm) and {disk['kind']} ({disk['shown']}), {r['date']}")
    figure.tight_layout()
    figure.savefig(path, dpi=100)


if __name__ == "__main__":
    main()
