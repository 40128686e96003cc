#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Measures the command on PNG and JPEG against cp and the tools people use instead, and writes
the results into docs/benchmarks.md and a chart of their own.

Usage: formats.py QUORVEL MARKDOWN CHART  (bench/formats.sh builds QUORVEL and calls this)

The pictures are drawn here from formulas (smooth gradients, ripples, sharp-edged tiles, a fine
weave and a hashed grain, so that both codecs have realistic work to do) and streamed to their
files a band of rows at a time: the PNG through Python's own zlib, the JPEG as a PPM stream into
libjpeg-turbo's cjpeg. Everything lives under /dev/shm, so no disk is timed. Each format goes in
and out of its own format.

Every timed run of a tool is paired with a run of cp on the same input (A B A B ...), so that a
slow moment of the machine hits both sides; a tool's ratio to cp is the median of its paired
ratios. Peak memory is the process's maximum resident set as GNU time reports it, and for a chain
of processes the largest of its steps.
"""
import datetime
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from machine_facts import compiler_row, machine_rows
from doc_sections import replace_section
from timed_run import run, tool_path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

WIDTH, HEIGHT = 8000, 6000
HEIGHTS = (6000, 24000)             # quorvel's peak memory against the picture's height, at WIDTH
BAND = 250                          # rows drawn at a time
PAIRS = 11                          # quorvel / cp pairs per format
PEER_RUNS = 5                       # peer / cp pairs per format
HEIGHT_RUNS = 2                     # quorvel runs per height; the largest peak counts
SMALL = (2000, 1500)                # for where quorvel's instructions go, under callgrind
SHOWN_FUNCTIONS = 4                 # the named functions listed per format
QUALITY = 90
MEMORY_TARGET_MIB = 32
SECTION = "## PNG and JPEG"
FORMATS = (("PNG", "png"), ("JPEG", "jpg"))

PILLOW = """
import sys
from PIL import Image
image = Image.open(sys.argv[1])
mosaic = image.reduce(10).resize(image.size, Image.NEAREST)
if sys.argv[2].endswith(".jpg"):
    mosaic.save(sys.argv[2], quality=90, subsampling=0)
else:
    mosaic.save(sys.argv[2])
"""

OPENCV = """
import sys
import cv2
image = cv2.imread(sys.argv[1])
height, width = image.shape[:2]
small = cv2.resize(image, (width // 10, height // 10), interpolation=cv2.INTER_AREA)
mosaic = cv2.resize(small, (width, height), interpolation=cv2.INTER_NEAREST)
options = [cv2.IMWRITE_JPEG_QUALITY, 90] if sys.argv[2].endswith(".jpg") else []
if not cv2.imwrite(sys.argv[2], mosaic, options):
    sys.exit("cv2.imwrite failed")
"""


# ---------------------------------------------------------------------------------------------
# The pictures

def band_pixels(width, first, rows):
    """Rows first .. first + rows of the picture as a (rows, width, 3) uint8 array of RGB.

    The same formula for every height, so a taller picture goes on where a shorter one stops."""
    y = np.arange(first, first + rows, dtype=np.float32)[:, None]
    x = np.arange(width, dtype=np.float32)[None, :]
    red = 120 + 80 * np.sin(x / 1300 + y / 2100) + 25 * np.sin((x + 2 * y) / 97)
    green = 125 + 85 * np.cos(y / 1700 - x / 2900) + 20 * np.sin(x / 53) * np.cos(y / 71)
    blue = 130 + 95 * np.sin(np.hypot(x - 4000, y - 3000) / 800) + 15 * np.sin(x / 23 + np.sin(y / 37))
    # Edges: a checkerboard of 173 x 131 tiles whose contrast comes and goes, and a fine weave.
    tiles = 36 * ((np.floor(x / 173) + np.floor(y / 131)) % 2 - 0.5) * np.sin(x / 2500 + y / 1900)
    weave = 12 * np.sin(0.9 * x + 0.4 * y) * np.sin(1.3 * y) * np.cos(x / 300)
    red, green, blue = red + tiles + weave, green - tiles + weave, blue + tiles - weave
    # A grain from a hash of the pixel's position: deterministic, and as costly to code as noise.
    xs = np.arange(width, dtype=np.uint32)[None, :]
    ys = np.arange(first, first + rows, dtype=np.uint32)[:, None]
    pixels = np.empty((rows, width, 3), dtype=np.uint8)
    for channel, smooth in enumerate((red, green, blue)):
        h = xs * np.uint32(374761393) + ys * np.uint32(668265263) + np.uint32(channel * 2246822519 & 0xFFFFFFFF)
        h = (h ^ (h >> np.uint32(13))) * np.uint32(1274126177)
        h = h ^ (h >> np.uint32(16))
        grain = (h & np.uint32(15)).astype(np.float32) - 7.5
        pixels[:, :, channel] = np.clip(smooth + grain, 0, 255).astype(np.uint8)
    return pixels


def png_filtered(raw, previous):
    """The PNG rows of raw (rows, bytes) with a filter byte each, chosen as libpng does: the filter
    whose output has the smallest sum of absolute values as signed bytes. previous is the row
    above the first (zeros for the picture's first row)."""
    rows, length = raw.shape
    x = raw.astype(np.int16)
    up = np.vstack([previous[None, :].astype(np.int16), x[:-1]])
    left = np.zeros_like(x)
    left[:, 3:] = x[:, :-3]
    up_left = np.zeros_like(x)
    up_left[:, 3:] = up[:, :-3]
    p = left + up - up_left
    pa, pb, pc = np.abs(p - left), np.abs(p - up), np.abs(p - up_left)
    paeth = np.where((pa <= pb) & (pa <= pc), left, np.where(pb <= pc, up, up_left))
    candidates = np.stack([x, x - left, x - up, x - (left + up) // 2, x - paeth]).astype(np.uint8)
    signed = candidates.view(np.int8).astype(np.int16)
    choice = np.abs(signed).sum(axis=2, dtype=np.int64).argmin(axis=0)
    chosen = candidates[choice, np.arange(rows)]
    return np.hstack([choice.astype(np.uint8)[:, None], chosen]).tobytes()


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def write_png(path, width, height):
    """An 8-bit RGB PNG, not interlaced, compressed at zlib's default level, one band at a time."""
    compressor = zlib.compressobj(6)
    previous = np.zeros(3 * width, dtype=np.uint8)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        for first in range(0, height, BAND):
            raw = band_pixels(width, first, min(BAND, height - first)).reshape(-1, 3 * width)
            data = compressor.compress(png_filtered(raw, previous))
            previous = raw[-1]
            if data:
                out.write(png_chunk(b"IDAT", data))
        out.write(png_chunk(b"IDAT", compressor.flush()) + png_chunk(b"IEND", b""))


def write_jpeg(path, width, height):
    """A baseline JPEG at quality 90 (cjpeg's defaults otherwise: 4:2:0, Huffman tables not
    optimized), from a PPM stream of the same pixels."""
    with subprocess.Popen([tool_path("cjpeg"), "-quality", str(QUALITY), "-baseline", "-outfile", path],
                          stdin=subprocess.PIPE) as cjpeg:
        cjpeg.stdin.write(f"P6\n{width} {height}\n255\n".encode())
        for first in range(0, height, BAND):
            cjpeg.stdin.write(band_pixels(width, first, min(BAND, height - first)).tobytes())
        cjpeg.stdin.close()
        if cjpeg.wait() != 0:
            raise RuntimeError(f"cjpeg exited {cjpeg.returncode}")


def write_picture(path, kind, width, height):
    (write_png if kind == "png" else write_jpeg)(path, width, height)


def jpeg_sampling(path):
    """The sampling of a JPEG's frame as J:a:b (4:4:4, 4:2:0, ...), from its SOF marker."""
    with open(path, "rb") as source:
        data = source.read(1 << 16)
    at = 2
    while at + 4 <= len(data):
        marker, length = data[at + 1], struct.unpack_from(">H", data, at + 2)[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            count = data[at + 9]
            factors = [(data[at + 11 + 3 * i] >> 4, data[at + 11 + 3 * i] & 15) for i in range(count)]
            if count == 1:
                return "grey"
            (h, v), chroma = factors[0], factors[1]
            if chroma != (1, 1):
                return "other"
            return {(1, 1): "4:4:4", (2, 1): "4:2:2", (2, 2): "4:2:0", (4, 1): "4:1:1"}.get((h, v), f"{h}x{v}")
        at += 2 + length
    return "unknown"


def decoded(path):
    """The picture's pixels as an (height, width, 3) int16 array, through Pillow."""
    from PIL import Image
    with Image.open(path) as image:
        return np.asarray(image.convert("RGB"), dtype=np.uint8).astype(np.int16)


# ---------------------------------------------------------------------------------------------
# Running the tools

def run_chain(commands, log):
    """Runs the commands one after the other: their summed time and the largest of their peaks."""
    results = [run(command, log) for command in commands]
    return sum(t for t, _ in results), max(m for _, m in results)


def fresh(path):
    if os.path.exists(path):
        os.unlink(path)
    return path


class Tool:
    def __init__(self, name, shown, chain, available):
        self.name = name
        self.shown = shown          # (IN, OUT) -> the command as a shell would take it
        self.chain = chain          # (IN, OUT, scratch) -> a list of argv, run one after the other
        self.available = available


def python_has(python, module):
    return subprocess.run([python, "-c", f"import {module}"], capture_output=True).returncode == 0


def tools(quorvel, python, kind):
    jpeg = kind == "jpg"
    magick_jpeg = ["-quality", str(QUALITY), "-sampling-factor", "1x1"] if jpeg else []
    vips_out = f"[Q={QUALITY},subsample_mode=off]" if jpeg else ""
    convert, gm, vips = tool_path("convert"), tool_path("gm"), tool_path("vips")
    return [
        Tool("quorvel", lambda i, o: f"quorvel {i} {o}", lambda i, o, s: [[quorvel, i, o]], True),
        Tool("libvips",
             lambda i, o: f"vips shrink {i} mid.v 10 10 && vips zoom mid.v "
                          + (f"'{o}{vips_out}'" if vips_out else o) + " 10 10",
             lambda i, o, s: [[vips, "shrink", i, os.path.join(s, "mid.v"), "10", "10"],
                              [vips, "zoom", os.path.join(s, "mid.v"), o + vips_out, "10", "10"]],
             vips is not None),
        Tool("ImageMagick",
             lambda i, o: " ".join(["convert", i, "-scale", "10%", "-scale", "1000%"] + magick_jpeg + [o]),
             lambda i, o, s: [[convert, i, "-scale", "10%", "-scale", "1000%"] + magick_jpeg + [o]],
             convert is not None),
        Tool("GraphicsMagick",
             lambda i, o: " ".join(["gm convert", i, "-scale", "10%", "-scale", "1000%"] + magick_jpeg + [o]),
             lambda i, o, s: [[gm, "convert", i, "-scale", "10%", "-scale", "1000%"] + magick_jpeg + [o]],
             gm is not None),
        Tool("Pillow",
             lambda i, o: "image.reduce(10).resize(image.size, Image.NEAREST).save(OUT"
                          + (", quality=90, subsampling=0)" if jpeg else ")"),
             lambda i, o, s: [[python, "-c", PILLOW, i, o]], python_has(python, "PIL")),
        Tool("OpenCV",
             lambda i, o: "cv2.resize(INTER_AREA) to a tenth, cv2.resize(INTER_NEAREST) back, cv2.imwrite("
                          + ("IMWRITE_JPEG_QUALITY 90)" if jpeg else "defaults)"),
             lambda i, o, s: [[python, "-c", OPENCV, i, o]], python_has(python, "cv2")),
    ]


def idat_stream(path):
    """The PNG's zlib stream: its IDAT chunks' data, joined."""
    with open(path, "rb") as source:
        data = source.read()
    at, parts = 8, []
    while at < len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        if kind == b"IDAT":
            parts.append(data[at + 8:at + 8 + length])
        at += 12 + length
    return b"".join(parts)


def decoding_alone(kind, source, log):
    """What reading the input costs before any mosaic: for PNG, zlib's inflate of its IDAT stream
    in this process (the same zlib every tool here reads PNG with); for JPEG, libjpeg-turbo's
    djpeg decoding it to nothing. The median of PEER_RUNS runs, in seconds."""
    times = []
    for _ in range(PEER_RUNS):
        if kind == "png":
            stream = idat_stream(source)
            start = time.perf_counter()
            zlib.decompress(stream)
            times.append(time.perf_counter() - start)
            del stream
        else:
            times.append(run([tool_path("djpeg"), "-outfile", "/dev/null", source], log)[0])
    return statistics.median(times)


CALLGRIND_LINE = re.compile(r"^\s*([\d,]+) \(\s*([\d.]+)%\)\s+(.*?):(\S.*?) \[(.+)\]\s*$")


def instruction_shares(quorvel, source, out, log, arguments=()):
    """Where the command's instructions go on a small picture, with arguments before its paths: the
    total, the share of each shared object and the largest named functions, as callgrind counts them."""
    profile = out + ".callgrind"
    run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile}", quorvel, *arguments, source, fresh(out)],
        log)
    report = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", profile],
                            capture_output=True, text=True, check=True).stdout
    os.unlink(profile)
    total, objects, functions = None, {}, []
    for line in report.splitlines():
        if "PROGRAM TOTALS" in line:
            total = int(line.split()[0].replace(",", ""))
            continue
        match = CALLGRIND_LINE.match(line)
        if not match:
            continue
        count = int(match.group(1).replace(",", ""))
        function, where = match.group(4), os.path.basename(match.group(5))
        objects[where] = objects.get(where, 0) + count
        if not function.startswith("0x"):
            functions.append((count, function, where))
    if total is None:
        raise RuntimeError("callgrind_annotate reported no total")
    functions.sort(reverse=True)
    return {"total": total, "objects": sorted(((c, o) for o, c in objects.items()), reverse=True),
            "functions": functions[:SHOWN_FUNCTIONS]}


def short_name(function):
    """A C++ function's name without its namespace noise, return type and parameters."""
    name = re.sub(r"\(anonymous namespace\)::", "", function)
    name = re.sub(r"\(.*\)$", "", name)
    return re.sub(r"^[\w:*&]+ (?=[\w:~]+(<|$))", "", name)


def where_instructions_go(quorvel, scratch, log):
    if shutil.which("valgrind") is None or shutil.which("callgrind_annotate") is None:
        return None
    found = {}
    for label, kind in FORMATS:
        source = os.path.join(scratch, f"small.{kind}")
        print(f"{label}: quorvel's instructions at {SMALL[0]} x {SMALL[1]} under callgrind ...", flush=True)
        write_picture(source, kind, *SMALL)
        found[label] = instruction_shares(quorvel, source, os.path.join(scratch, f"small-out.{kind}"), log)
        os.unlink(source)
        os.unlink(os.path.join(scratch, f"small-out.{kind}"))
    return found


def measure_format(label, kind, quorvel, python, scratch, log):
    source = os.path.join(scratch, f"in.{kind}")
    print(f"{label}: drawing the {WIDTH} x {HEIGHT} picture ...", flush=True)
    write_picture(source, kind, WIDTH, HEIGHT)
    copied = os.path.join(scratch, f"cp.{kind}")
    result = {"label": label, "kind": kind, "input_bytes": os.path.getsize(source), "rows": []}
    if kind == "jpg":
        result["input_sampling"] = jpeg_sampling(source)
    reference = None
    for tool in tools(quorvel, python, kind):
        row = {"name": tool.name, "shown": tool.shown(f"in.{kind}", f"out.{kind}"), "missing": not tool.available}
        result["rows"].append(row)
        if not tool.available:
            continue
        out = os.path.join(scratch, f"{tool.name}.{kind}")
        count = PAIRS if tool.name == "quorvel" else PEER_RUNS
        print(f"  {tool.name}: a first run, then {count} pairs with cp ...", flush=True)
        run_chain(tool.chain(source, fresh(out), scratch), log)
        row["output_bytes"] = os.path.getsize(out)
        if kind == "jpg":
            row["sampling"] = jpeg_sampling(out)
        if python_has(python, "PIL"):
            pixels = decoded(out)
            if reference is None:
                reference = pixels
                row["difference"] = None
            else:
                gap = np.abs(pixels - reference)
                row["difference"] = int(gap.max()) if kind == "png" else float(gap.mean())
                del pixels, gap
        pairs = []
        for _ in range(count):
            a = run_chain(tool.chain(source, fresh(out), scratch), log)
            b = run(["cp", source, fresh(copied)], log)
            pairs.append((a, b))
        row["time"] = statistics.median(a[0] for a, _ in pairs)
        row["cp_time"] = statistics.median(b[0] for _, b in pairs)
        row["ratio"] = statistics.median(a[0] / b[0] for a, b in pairs)
        row["memory"] = max(a[1] for a, _ in pairs)
        row["cp_memory"] = max(b[1] for _, b in pairs)
        result.setdefault("cp_times", []).extend(b[0] for _, b in pairs)
        print(f"    {row['time']:.3f} s, {row['ratio']:.1f} x cp; {row['memory']:.1f} MiB", flush=True)
        os.unlink(out)
    for extra in ("mid.v", f"cp.{kind}"):
        if os.path.exists(os.path.join(scratch, extra)):
            os.unlink(os.path.join(scratch, extra))
    measured = [row for row in result["rows"] if not row["missing"]]
    result["cp_time"] = statistics.median(result["cp_times"])
    result["cp_memory"] = max(row["cp_memory"] for row in measured)
    print("  reading alone ...", flush=True)
    result["decoding_alone"] = decoding_alone(kind, source, log)
    os.unlink(source)
    return result


def memory_by_height(quorvel, scratch, log):
    found = {}
    for label, kind in FORMATS:
        found[label] = []
        for height in HEIGHTS:
            source = os.path.join(scratch, f"tall.{kind}")
            out = os.path.join(scratch, f"tall-out.{kind}")
            print(f"{label}: quorvel's peak at {WIDTH} x {height} ...", flush=True)
            write_picture(source, kind, WIDTH, height)
            size = os.path.getsize(source)
            runs = [run([quorvel, source, fresh(out)], log) for _ in range(HEIGHT_RUNS)]
            found[label].append({"height": height, "bytes": size, "memory": max(m for _, m in runs),
                                 "time": min(t for t, _ in runs)})
            print(f"    {found[label][-1]['memory']:.1f} MiB", flush=True)
            os.unlink(source)
            os.unlink(out)
    return found


# ---------------------------------------------------------------------------------------------
# The document and the chart

def version_facts(python):
    def first_line(command):
        try:
            done = subprocess.run(command, capture_output=True, text=True)
        except OSError:
            return None
        lines = (done.stdout or done.stderr).strip().splitlines()
        return lines[0] if done.returncode == 0 and lines else None

    architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()

    def package(name):
        done = subprocess.run(["dpkg-query", "-W", "-f=${Version}", f"{name}:{architecture}"], capture_output=True,
                              text=True)
        return done.stdout.strip() if done.returncode == 0 else None

    facts = []
    for shown, version in (
            ("libspng", package("libspng0")), ("libjpeg-turbo", package("libjpeg62-turbo")),
            ("zlib", package("zlib1g"))):
        if version:
            facts.append(f"{shown} {version}")
    convert = tool_path("convert")
    if convert:
        words = (first_line([convert, "-version"]) or "").split()
        facts.append(" ".join(words[1:4]))
    gm = tool_path("gm")
    if gm:
        facts.append(" ".join((first_line([gm, "version"]) or "").split()[:3]))
    vips = tool_path("vips")
    if vips:
        facts.append(first_line([vips, "--version"]) or "vips")
    for name, module in (("Pillow", "PIL"), ("OpenCV", "cv2")):
        version = first_line([python, "-c", f"import {module}; print({module}.__version__)"])
        if version:
            facts.append(f"{name} {version}")
    return facts


def machine(python):
    return machine_rows() + [
        compiler_row(),
        ("Codecs and others", "; ".join(version_facts(python))),
    ]


def verdict(met):
    return "met" if met else "missed"


def speed_verdict(result):
    ours = next(row for row in result["rows"] if row["name"] == "quorvel")
    peers = [row for row in result["rows"] if row["name"] != "quorvel" and not row["missing"]]
    if not peers:
        return "no peer installed", "not measured"
    fastest = min(peers, key=lambda row: row["ratio"])
    ahead = [row["name"] for row in peers if row["ratio"] <= ours["ratio"]]
    text = (f"quorvel {ours['time']:.3f} s ({ours['ratio']:.1f} × cp); the fastest of {len(peers)} peers, "
            f"{fastest['name']}, {fastest['time']:.3f} s ({fastest['ratio']:.1f} × cp)")
    if ahead:
        text += "; quorvel is slower than " + (", ".join(ahead[:-1]) + " and " if len(ahead) > 1 else "") + ahead[-1]
    return text, verdict(not ahead)


def section(results, heights, shares, python, chart):
    lines = [
        SECTION,
        "",
        f"Measured on {datetime.date.today().isoformat()} by `sh bench/formats.sh --install` (which builds "
        "`build-bench-formats/` and runs",
        f"`bench/formats.py`): an {WIDTH} × {HEIGHT} 8-bit RGB PNG and an {WIDTH} × {HEIGHT} baseline JPEG at",
        f"quality {QUALITY} (made by cjpeg), drawn by the script from formulas (gradients, ripples, tiles with sharp",
        "edges, a fine weave and a hashed grain of ±8 levels), each mosaicked in 10 × 10 blocks into its",
        "own format. Every file is under `/dev/shm`, so no disk is timed.",
        "",
        "| Machine | |",
        "|---|---|",
    ]
    lines += [f"| {name} | {value} |" for name, value in machine(python)]
    worst = max(entry["memory"] for entry in sum(heights.values(), []))
    memory_text = "; ".join(
        f"{label}: " + ", ".join(f"{entry['height']} rows {entry['memory']:.1f} MiB" for entry in entries)
        for label, entries in heights.items())
    lines += [
        "",
        f"Targets: faster than every peer on both formats; peak memory at most {MEMORY_TARGET_MIB} MiB at any height.",
        "",
        "| Target | Measured | |",
        "|---|---|---|",
    ]
    for result in results:
        text, met = speed_verdict(result)
        lines.append(f"| {result['label']}: faster than every peer | {text} | {met} |")
    lines += [
        f"| peak memory ≤ {MEMORY_TARGET_MIB} MiB at any height | {memory_text} | "
        f"{verdict(worst <= MEMORY_TARGET_MIB)} |",
        "",
        f"![quorvel and the others on PNG and JPEG, against cp]({chart})",
        "",
        f"Each tool runs once untimed, then {PAIRS} times (quorvel) or {PEER_RUNS} times (the others), each run",
        "followed by `cp` of the same input; time is the median wall time, × cp the median of the",
        "paired ratios. Peak memory is the largest resident set over the timed runs (GNU time's `%M`);",
        "libvips runs as two commands through a `.v` file on `/dev/shm`: their times are added and the",
        "larger peak counts. The others run with their defaults, threads included (quorvel uses one).",
        "Difference is against quorvel's output, decoded with Pillow: for PNG the largest channel",
        "difference (a tool that rounds a block's mean where quorvel truncates it is 1 off), for JPEG the",
        "mean channel difference, since every encoder's losses differ. Output is the size of the file",
        "written, with each tool's own PNG settings (OpenCV's default is zlib's fastest level); Sampling",
        "is the JPEG written: every tool but OpenCV is told to keep full chroma (4:4:4) as quorvel does,",
        "and OpenCV 4.6's `imwrite` has no setting for it.",
    ]
    for result in results:
        jpeg = result["kind"] == "jpg"
        header = "| Tool | What it runs | Time (s) | × cp | Peak memory (MiB) | × cp | Output (MB) |"
        header += " Sampling |" if jpeg else ""
        header += " Difference |"
        lines += [
            "",
            f"### {result['label']}: {WIDTH} × {HEIGHT}, {result['input_bytes'] / 1e6:.1f} MB"
            + (f", {result['input_sampling']}" if jpeg else ""),
            "",
            header,
            "|---" * (8 + jpeg) + "|",
            f"| cp | `cp in.{result['kind']} out.{result['kind']}` | {result['cp_time']:.3f} | 1 | "
            f"{result['cp_memory']:.1f} | 1 | {result['input_bytes'] / 1e6:.1f} |" + (" |" if jpeg else "") + " |",
        ]
        for row in result["rows"]:
            if row["missing"]:
                lines.append(f"| {row['name']} | `{row['shown']}` | not installed (`sh bench/formats.sh --install`) "
                             "| | | |" + (" |" if jpeg else "") + " | |")
                continue
            if "difference" not in row:
                difference = "not checked (no Pillow)"
            elif row["difference"] is None:
                difference = "(the reference)"
            else:
                difference = f"{row['difference']:.2f}" if jpeg else str(row["difference"])
            lines.append(
                f"| {row['name']} | `{row['shown']}` | {row['time']:.3f} | {row['ratio']:.1f} | {row['memory']:.1f} | "
                f"{row['memory'] / result['cp_memory']:.1f} | {row['output_bytes'] / 1e6:.1f} |"
                + (f" {row['sampling']} |" if jpeg else "") + f" {difference} |")
    lines += [
        "",
        "### Where quorvel's time goes",
        "",
        "Reading the input alone, before any mosaic: for PNG zlib's inflate of the input's IDAT stream",
        "(in Python's process, through the same zlib that every tool here reads PNG with), for JPEG",
        f"`djpeg -outfile /dev/null in.jpg` (libjpeg-turbo); medians of {PEER_RUNS} runs.",
        "",
        "| Format | quorvel (s) | Reading alone (s) | The rest: filter, writing, coding (s) |",
        "|---|---|---|---|",
    ]
    for result in results:
        ours = next(row for row in result["rows"] if row["name"] == "quorvel")
        lines.append(f"| {result['label']} | {ours['time']:.3f} | {result['decoding_alone']:.3f} | "
                     f"{ours['time'] - result['decoding_alone']:.3f} |")
    if shares is not None:
        lines += [
            "",
            f"Instructions of the whole command on a {SMALL[0]} × {SMALL[1]} picture drawn the same way, as",
            "`valgrind --tool=callgrind` counts them (self cost; the codecs' own functions are named where",
            "their libraries export them):",
            "",
            "| Format | Instructions per pixel | By library | Largest named functions |",
            "|---|---|---|---|",
        ]
        for label, found in shares.items():
            total = found["total"]
            libraries = ", ".join(f"{name} {count / total:.0%}" for count, name in found["objects"][:4])
            functions = ", ".join(f"`{short_name(function)}` ({where}) {count / total:.0%}"
                                  for count, function, where in found["functions"])
            lines.append(f"| {label} | {total / (SMALL[0] * SMALL[1]):.0f} | {libraries} | {functions} |")
    lines += [
        "",
        "### quorvel's peak memory against the picture's height",
        "",
        "| Format | Width × height | Input (MB) | Peak memory (MiB) | Time (s) |",
        "|---|---|---|---|---|",
    ]
    for label, entries in heights.items():
        for entry in entries:
            lines.append(f"| {label} | {WIDTH} × {entry['height']} | {entry['bytes'] / 1e6:.1f} | "
                         f"{entry['memory']:.1f} | {entry['time']:.3f} |")
    lines += [
        "",
        f"The largest peak of {HEIGHT_RUNS} runs and the shortest time, on pictures drawn by the same formulas",
        "(the taller one goes on where the shorter stops).",
        "",
        "To measure it all again:",
        "",
        "```sh",
        "sh bench/formats.sh --install    # without --install, the tools that are missing are listed as such",
        "```",
        "",
    ]
    return lines


def draw_chart(results, heights, path):
    figure, axes = plt.subplots(1, 3, figsize=(14, 4.2))
    names = [row["name"] for row in results[0]["rows"] if not row["missing"]]
    offsets = np.arange(len(names))
    width = 0.38
    colours = {"PNG": "#2a7f62", "JPEG": "#3a62a8"}
    for axis, key, title in ((axes[0], "ratio", "Wall time, × cp"), (axes[1], "memory", "Peak memory, × cp")):
        highest = 1
        for shift, result in zip((-width / 2, width / 2), results):
            rows = {row["name"]: row for row in result["rows"] if not row["missing"]}
            values = [rows[name][key] / (result["cp_memory"] if key == "memory" else 1) if name in rows else 0
                      for name in names]
            highest = max([highest] + values)
            bars = axis.bar(offsets + shift, values, width, label=result["label"], color=colours[result["label"]])
            for bar, value in zip(bars, values):
                if value:
                    axis.annotate(f"{value:.1f}" if value < 10 else f"{value:.0f}",
                                  (bar.get_x() + bar.get_width() / 2, value), ha="center", va="bottom", fontsize=7)
        axis.set_yscale("log")
        axis.set_ylim(0.5, highest * 4)
        axis.axhline(1, color="black", linewidth=0.8)
        axis.set_xticks(offsets, names, rotation=25, ha="right")
        axis.set_title(title)
        axis.legend(fontsize=8, loc="upper left", ncol=2)
    axis = axes[2]
    for label, entries in heights.items():
        axis.plot([e["height"] for e in entries], [e["memory"] for e in entries], marker="o", label=label,
                  color=colours[label])
    axis.axhline(MEMORY_TARGET_MIB, color="#b03030", linestyle="--", linewidth=0.9, label=f"{MEMORY_TARGET_MIB} MiB")
    axis.set_ylim(0, MEMORY_TARGET_MIB * 1.25)
    axis.set_xticks(list(HEIGHTS), [f"{WIDTH} × {h}" for h in HEIGHTS])
    axis.set_title("quorvel's peak memory (MiB) against height")
    axis.legend(fontsize=8)
    today = datetime.date.today().isoformat()
    figure.suptitle(f"{WIDTH} × {HEIGHT} PNG and JPEG in /dev/shm, 10 × 10 blocks, {today}")
    figure.tight_layout()
    figure.savefig(path, dpi=100)


def main():
    quorvel, markdown_path, chart_path = sys.argv[1:4]
    quorvel = os.path.abspath(quorvel)
    python = sys.executable
    if tool_path("cjpeg") is None:
        sys.exit("bench/formats.py draws its JPEG pictures with cjpeg (libjpeg-turbo-progs)")
    # The tallest PNG with its output, or the 8000 x 6000 one with every tool's output at once.
    needed = 3 << 30
    shm = os.statvfs("/dev/shm")
    if shm.f_bavail * shm.f_frsize < needed:
        sys.exit(f"bench/formats.py needs {needed >> 30} GiB free in /dev/shm; it has "
                 f"{shm.f_bavail * shm.f_frsize >> 20} MiB")
    scratch = tempfile.mkdtemp(prefix="quorvel-formats-", dir="/dev/shm")
    log = os.path.join(scratch, "log")
    try:
        results = [measure_format(label, kind, quorvel, python, scratch, log) for label, kind in FORMATS]
        heights = memory_by_height(quorvel, scratch, log)
        shares = where_instructions_go(quorvel, scratch, log)
        replace_section(markdown_path, SECTION,
                        section(results, heights, shares, python, os.path.basename(chart_path)))
        draw_chart(results, heights, chart_path)
        print(f"wrote the section on PNG and JPEG of {markdown_path}, and {chart_path}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
