#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Measures quorvel against cp and the tools people use instead, and writes the results.

Usage: bench/run.py BUILD_DIR OUTPUT_MD OUTPUT_PNG  (bench/run.sh builds BUILD_DIR and calls this)

Every picture lives under /dev/shm, so reading and writing it costs what the page cache costs and
no disk is timed. Wall times come in paired runs (A B A B ...) so that a slow moment of the
machine hits both sides; peak memory is each process's maximum resident set.
"""
import datetime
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
import time

from machine_facts import first_value
from doc_sections import split_sections
from timed_run import run

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

WIDTH, HEIGHT = 8000, 6000          # 144 MB: the whole-call and the peers' picture
SMALL = (2000, 1500)                # for the instruction count under callgrind
HEIGHTS = (600, 6000, 24000)        # peak memory against the picture's height, at WIDTH
PAIRS = 21                          # A B pairs of quorvel and cp
PEER_RUNS = 3

TARGETS = {"time": 1.2, "memory_mib": 8.0, "instructions": 2.0, "filter": 0.5}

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


def machine():
    compiler = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    memory_kib = int(first_value("/proc/meminfo", "MemTotal", ":").split()[0])
    return {
        "cpu": first_value("/proc/cpuinfo", "model name", ":"),
        "cpus": os.cpu_count(),
        "memory": f"{memory_kib / 1024 / 1024:.0f} GiB",
        "kernel": platform.release(),
        "system": first_value("/etc/os-release", "PRETTY_NAME", "="),
        "compiler": compiler,
    }


def filter_alone(benchmark):
    output = subprocess.run([benchmark, "--benchmark_format=json", "--benchmark_min_time=0.5"],
                            capture_output=True, text=True, check=True).stdout
    report = json.loads(output)
    rates = {}
    for entry in report["benchmarks"]:
        if entry.get("error_occurred"):
            continue
        name = "memcpy" if entry["name"].startswith("CopyWithMemcpy") else entry["label"]
        rates[name] = entry["bytes_per_second"]
    return rates, report["context"].get("best_vector_unit", "unknown")


def thread_count(quorvel, source, target, log):
    """Threads the whole command ran on, from the clone calls strace saw; None without strace."""
    if shutil.which("strace") is None:
        return None
    trace = log + ".strace"
    run(["strace", "-f", "-qq", "-e", "trace=clone,clone3,fork,vfork", "-o", trace, quorvel, source, fresh(target)],
        log)
    with open(trace) as calls:
        return 1 + sum(1 for line in calls if "clone" in line or "fork" in line)


def instructions_per_pixel(quorvel, source, target, log):
    run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", quorvel, source, fresh(target)], log)
    with open(log) as report:
        for line in report:
            if "Collected :" in line:
                return int(line.split(":")[1]) / (SMALL[0] * SMALL[1])
    raise RuntimeError("callgrind reported no instruction count")


def peers(python):
    available = {
        "ImageMagick": shutil.which("convert") is not None,
        "GraphicsMagick": shutil.which("gm") is not None,
        "Pillow": subprocess.run([python, "-c", "import PIL"], capture_output=True).returncode == 0,
        "OpenCV": subprocess.run([python, "-c", "import cv2"], capture_output=True).returncode == 0,
    }
    commands = {
        "ImageMagick": lambda i, o: ["convert", i, "-scale", "10%", "-scale", "1000%", o],
        "GraphicsMagick": lambda i, o: ["gm", "convert", i, "-scale", "10%", "-scale", "1000%", o],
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
    build, markdown_path, chart_path = sys.argv[1:4]
    quorvel = os.path.join(build, "quorvel")
    benchmark = os.path.join(build, "bench", "quorvel_filter_benchmark")
    python = sys.executable
    # The tallest picture and its output, with the 144 MB one and its copies, at the peak.
    needed = 2 << 30
    shm = os.statvfs("/dev/shm")
    if shm.f_bavail * shm.f_frsize < needed:
        sys.exit(f"bench/run.py needs {needed >> 30} GiB free in /dev/shm (the page cache is what it measures); "
                 f"it has {shm.f_bavail * shm.f_frsize >> 20} MiB")
    scratch = tempfile.mkdtemp(prefix="quorvel-bench-", dir="/dev/shm")
    log = os.path.join(scratch, "log")
    try:
        results = {"machine": machine(), "date": datetime.date.today().isoformat()}
        print("the filter alone ...", flush=True)
        results["rates"], results["unit"] = filter_alone(benchmark)

        big = os.path.join(scratch, "big.bmp")
        write_bmp(big, WIDTH, HEIGHT, 1)
        ours = os.path.join(scratch, "quorvel.bmp")
        copied = os.path.join(scratch, "cp.bmp")
        print(f"quorvel against cp, {PAIRS} pairs ...", flush=True)
        pairs = []
        for _ in range(PAIRS):
            a = run([quorvel, big, fresh(ours)], log)
            b = run(["cp", big, fresh(copied)], log)
            pairs.append((a, b))
        results["quorvel_time"] = statistics.median(a[0] for a, _ in pairs)
        results["cp_time"] = statistics.median(b[0] for _, b in pairs)
        results["time_ratio"] = statistics.median(a[0] / b[0] for a, b in pairs)
        results["quorvel_memory"] = max(a[1] for a, _ in pairs)
        results["cp_memory"] = max(b[1] for _, b in pairs)
        results["threads"] = thread_count(quorvel, big, ours, log)

        print("peak memory against height ...", flush=True)
        results["memory_by_height"] = []
        for height in HEIGHTS:
            tall = os.path.join(scratch, "tall.bmp")
            write_bmp(tall, WIDTH, height, 2)
            results["memory_by_height"].append((height, run([quorvel, tall, fresh(ours + ".tall")], log)[1]))
            os.unlink(tall)
            os.unlink(ours + ".tall")

        print("instructions under callgrind ...", flush=True)
        small = os.path.join(scratch, "small.bmp")
        write_bmp(small, SMALL[0], SMALL[1], 3)
        results["instructions"] = instructions_per_pixel(quorvel, small, os.path.join(scratch, "small-out.bmp"), log)

        available, commands, shown = peers(python)
        results["peers"] = []
        reference = read_bmp(ours).astype(np.int16)
        for name, command in commands.items():
            if not available[name]:
                results["peers"].append({"name": name, "command": shown[name], "missing": True})
                continue
            print(f"{name} ...", flush=True)
            out = os.path.join(scratch, name + ".bmp")
            runs = [run(command(big, fresh(out)), log) for _ in range(PEER_RUNS)]
            difference = int(np.abs(read_bmp(out).astype(np.int16) - reference).max())
            results["peers"].append({
                "name": name, "command": shown[name], "missing": False,
                "time": statistics.median(t for t, _ in runs), "memory": max(m for _, m in runs),
                "difference": difference,
            })
            os.unlink(out)
        write_markdown(results, markdown_path, os.path.basename(chart_path))
        draw_chart(results, chart_path)
        print(f"wrote {markdown_path} and {chart_path}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def verdict(met):
    return "met" if met else "missed"


# The sections this script writes. Any other comes from another script (the ARM counts from
# bench/arm_instructions.sh, the batch of small files from bench/batch.sh) and stays as it is.
OWN_SECTIONS = ("## Targets", "## The filter alone", "## The whole call", "## Commands")


def write_markdown(r, path, chart):
    m = r["machine"]
    memcpy = r["rates"]["memcpy"]
    best = r["rates"][r["unit"]]
    heights = ", ".join(f"{h} rows: {mib:.1f} MiB" for h, mib in r["memory_by_height"])
    growth = r["memory_by_height"][-1][1] - r["memory_by_height"][0][1]
    lines = [
        "# Benchmarks",
        "",
        f"Measured on {r['date']} by `sh bench/run.sh --install` (which builds `build-bench/` and runs",
        "`bench/run.py`). Every file is under `/dev/shm`, so the page cache is all that is read and written.",
        "",
        "| Machine | |",
        "|---|---|",
        f"| Processor | {m['cpu']}, {m['cpus']} logical CPUs |",
        f"| Memory | {m['memory']} |",
        f"| System | {m['system']}, Linux {m['kernel']} |",
        f"| Compiler | {m['compiler']}, Release (`-O3`) |",
        f"| Filter's vector unit | {r['unit']} |",
        "",
        "![Time and peak memory against cp](" + chart + ")",
        "",
        "## Targets",
        "",
        "| Target | Measured | |",
        "|---|---|---|",
        f"| whole call on the 144 MB picture ≤ {TARGETS['time']} × `cp` | {r['time_ratio']:.3f} × "
        f"(median of {PAIRS} pairs) | {verdict(r['time_ratio'] <= TARGETS['time'])} |",
        f"| peak resident memory ≤ {TARGETS['memory_mib']:.0f} MiB, whatever the height | {r['quorvel_memory']:.1f} MiB; "
        f"{heights} | {verdict(r['quorvel_memory'] <= TARGETS['memory_mib'] and growth < 1)} |",
        f"| ≤ {TARGETS['instructions']:.0f} instructions per pixel, whole process, {SMALL[0]} × {SMALL[1]} | "
        f"{r['instructions']:.2f} | {verdict(r['instructions'] <= TARGETS['instructions'])} |",
        f"| filter ≥ {TARGETS['filter']:.0%} of memcpy's bytes per second | {best / memcpy:.0%} ({r['unit']}) | "
        f"{verdict(best / memcpy >= TARGETS['filter'])} |",
        "| one thread | " + ("not measured (no strace)" if r["threads"] is None else f"{r['threads']}") + " | "
        + ("" if r["threads"] is None else verdict(r["threads"] == 1)) + " |",
        "",
        f"## The filter alone ({WIDTH} × {HEIGHT}, 144 MB in memory)",
        "",
        "| | GB/s | of memcpy |",
        "|---|---|---|",
        f"| memcpy to another buffer | {memcpy / 1e9:.2f} | 100% |",
    ]
    for unit in ("plain", "sse2", "avx2"):
        if unit in r["rates"]:
            lines.append(f"| `CrystallizeBlocks`, {unit}, in place | {r['rates'][unit] / 1e9:.2f} | "
                         f"{r['rates'][unit] / memcpy:.0%} |")
    lines += [
        "",
        f"## The whole call and the tools people use instead ({WIDTH} × {HEIGHT}, top-down, 144 MB)",
        "",
        "Time is the median wall time; memory is the peak resident set. Difference is the largest",
        "channel difference from quorvel's picture: the others round a block's mean where quorvel",
        "truncates it, so 1 is the expected answer.",
        "",
        "| Tool | What it runs | Time (s) | × cp | Peak memory (MiB) | × cp | Difference |",
        "|---|---|---|---|---|---|---|",
        f"| cp | `cp IN OUT` | {r['cp_time']:.3f} | 1.00 | {r['cp_memory']:.1f} | 1.0 | |",
        f"| quorvel | `quorvel IN OUT` | {r['quorvel_time']:.3f} | {r['time_ratio']:.2f} | {r['quorvel_memory']:.1f} | "
        f"{r['quorvel_memory'] / r['cp_memory']:.1f} | (the reference) |",
    ]
    for p in r["peers"]:
        if p["missing"]:
            lines.append(f"| {p['name']} | {p['command']} | not installed (`sh bench/run.sh --install`) | | | | |")
        else:
            lines.append(f"| {p['name']} | `{p['command']}` | {p['time']:.3f} | {p['time'] / r['cp_time']:.1f} | "
                         f"{p['memory']:.1f} | {p['memory'] / r['cp_memory']:.1f} | {p['difference']} |")
    lines += [
        "",
        f"quorvel's time ratio is the median of the {PAIRS} paired ratios; the others' are their median",
        f"over {PEER_RUNS} runs against cp's median.",
        "",
        "Why quorvel takes longer than cp: cp has the kernel copy the file (`copy_file_range`), each",
        "page once. quorvel must see the pixels, so the kernel copies each page into the call's",
        "buffer, and then the painted rows into the new file: one copy more than cp makes, besides",
        "the filter's own work. Mapping the input instead of reading it would save that copy, but a",
        "mapped file that another program cuts short kills the host with SIGBUS, so the call reads.",
        "",
        "## Commands",
        "",
        "```sh",
        f"bench/quorvel_filter_benchmark --benchmark_format=json --benchmark_min_time=0.5",
        f"quorvel big.bmp quorvel.bmp; cp big.bmp cp.bmp          # {PAIRS} times, in turn",
        f"quorvel tall.bmp out.bmp                                  # {WIDTH} wide, "
        + ", ".join(str(h) for h in HEIGHTS) + " rows",
        "valgrind --tool=callgrind --callgrind-out-file=/dev/null quorvel small.bmp out.bmp",
        "strace -f -qq -e trace=clone,clone3,fork,vfork -o trace quorvel big.bmp out.bmp",
        "convert big.bmp -scale 10% -scale 1000% ImageMagick.bmp",
        "gm convert big.bmp -scale 10% -scale 1000% GraphicsMagick.bmp",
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
    names = ["quorvel"] + [p["name"] for p in r["peers"] if not p["missing"]]
    times = [r["time_ratio"]] + [p["time"] / r["cp_time"] for p in r["peers"] if not p["missing"]]
    memory = [r["quorvel_memory"] / r["cp_memory"]] + [p["memory"] / r["cp_memory"] for p in r["peers"]
                                                       if not p["missing"]]
    figure, axes = plt.subplots(1, 2, figsize=(10, 4))
    for axis, values, title in ((axes[0], times, "Wall time, × cp"), (axes[1], memory, "Peak memory, × cp")):
        bars = axis.bar(names, values, color=["#2a7f62"] + ["#8a8a8a"] * (len(names) - 1))
        axis.set_yscale("log")
        axis.axhline(1, color="black", linewidth=0.8)
        axis.set_title(title)
        axis.tick_params(axis="x", labelrotation=20)
        for bar, value in zip(bars, values):
            axis.annotate(f"{value:.2f}" if value < 10 else f"{value:.0f}", (bar.get_x() + bar.get_width() / 2, value),
                          ha="center", va="bottom", fontsize=8)
    figure.suptitle(f"{WIDTH} × {HEIGHT} 24-bit BMP (144 MB) in /dev/shm, {r['date']}")
    figure.tight_layout()
    figure.savefig(path, dpi=100)


if __name__ == "__main__":
    main()
