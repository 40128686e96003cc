#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Measures the command on a 4000 x 3000 HEIC written as HEIC, against libvips and ImageMagick doing
the same 10 x 10 mosaic (and Pillow, where it reads HEIC), and writes the section on HEIC into
docs/benchmarks.md.

Usage: heif.py QUORVEL MARKDOWN  (bench/heif.sh builds QUORVEL and calls this)

The picture is drawn here from formulas (gradients, ripples, sharp-edged tiles and a hashed grain),
written as PNG by Pillow and made a HEIC at quality 90 by libheif's heif-enc; each tool writes HEIC
at quality 90 through the same libheif and x265. Everything lives under /dev/shm, so no disk is
timed. Each tool runs RUNS times in turn with the others; its time is the median, its peak memory
the largest maximum resident set GNU time reports (for libvips's two commands, the larger of the
two, their times added).
"""
import datetime
import os
import platform
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

from doc_sections import replace_section
from timed_run import measure_chains, tool_path

WIDTH, HEIGHT = 4000, 3000
RUNS = 3
QUALITY = 90
SECTION = "## HEIC"

PILLOW = """
import sys
from PIL import Image
image = Image.open(sys.argv[1])
mosaic = image.reduce(10).resize(image.size, Image.NEAREST)
mosaic.save(sys.argv[2], quality=90)
"""


def picture():
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)
    red = 128 + 100 * np.sin(x / 97) * np.cos(y / 71)
    green = (x + y) / (WIDTH + HEIGHT) * 255
    tiles = ((x // 160 + y // 120) % 2) * 90
    grain = (np.sin(x * 12.9898 + y * 78.233) * 43758.5453) % 1 * 40
    blue = tiles + grain
    return Image.fromarray(np.clip(np.dstack([red, green, blue]), 0, 255).astype(np.uint8), "RGB")


def pillow_reads_heic(source):
    try:
        Image.open(source).load()
        return True
    except Exception:
        return False


def magick_reads_heic(convert):
    listing = subprocess.run([convert, "-list", "format"], capture_output=True, text=True).stdout
    return any(line.split()[:1] in (["HEIC"], ["HEIC*"]) and "r" in line.split()[2] for line in listing.splitlines()
               if len(line.split()) > 2)


def chains(quorvel, python, scratch, source, out):
    convert, vips = tool_path("convert"), tool_path("vips")
    mid = os.path.join(scratch, "mid.v")
    found = {"quorvel": [[quorvel, source, out]]}
    if vips:
        found["libvips"] = [[vips, "shrink", source, mid, "10", "10"],
                            [vips, "zoom", mid, f"{out}[Q={QUALITY},compression=hevc]", "10", "10"]]
    if convert and magick_reads_heic(convert):
        found["ImageMagick"] = [[convert, source, "-scale", "10%", "-scale", "1000%", "-quality", str(QUALITY), out]]
    if pillow_reads_heic(source):
        found["Pillow"] = [[python, "-c", PILLOW, source, out]]
    return found


def measure(quorvel, python, scratch):
    png = os.path.join(scratch, "in.png")
    source = os.path.join(scratch, "in.heic")
    picture().save(png)
    subprocess.run(["heif-enc", "-q", str(QUALITY), "-o", source, png], check=True, stdout=subprocess.DEVNULL)
    os.unlink(png)
    out = os.path.join(scratch, "out.heic")
    log = os.path.join(scratch, "log")
    tools = chains(quorvel, python, scratch, source, out)
    measured = measure_chains(tools, RUNS, out, log)
    return os.path.getsize(source), measured, "Pillow" in tools


def section(input_bytes, measured, pillow):
    lines = [SECTION, "",
             f"`bench/heif.sh` on {platform.machine()}, {datetime.date.today().isoformat()}: a {WIDTH} x {HEIGHT} "
             f"HEIC ({input_bytes / 2**20:.1f} MiB) drawn from formulas and made by `heif-enc -q {QUALITY}`, "
             f"mosaicked in blocks of 10 x 10 and written as HEIC at quality {QUALITY}, every tool through "
             f"the same libheif and x265; the median of {RUNS} runs and the largest peak resident memory. "
             "libvips runs as `vips shrink` and `vips zoom` through a `.v` file on `/dev/shm`, their times "
             "added; ImageMagick as `convert -scale 10% -scale 1000%`.", ""]
    if not pillow:
        lines += ["Pillow is left out: Debian's python3-pil reads no HEIC (it has no HEIF plugin).", ""]
    lines += ["| tool | time (s) | peak memory (MiB) | output (KiB) |", "|---|---:|---:|---:|"]
    for name, (seconds, peak, size) in measured.items():
        lines.append(f"| {name} | {seconds:.3f} | {peak:.0f} | {size / 1024:.0f} |")
    lines += ["",
              "libheif decodes and encodes whole images, so `quorvel` holds the decoded picture (3 bytes a "
              "pixel) until its last row has passed and gathers the output's in libheif's own plane; most "
              "of the time is x265's and libde265's, which every tool here shares.", ""]
    return lines


def main():
    quorvel, markdown = sys.argv[1], sys.argv[2]
    python = sys.executable
    with tempfile.TemporaryDirectory(dir="/dev/shm") as scratch:
        input_bytes, measured, pillow = measure(quorvel, python, scratch)
        for name, (seconds, peak, size) in measured.items():
            print(f"{name:12} {seconds:7.3f} s {peak:7.0f} MiB {size / 1024:8.0f} KiB")
    replace_section(markdown, SECTION, section(input_bytes, measured, pillow))


if __name__ == "__main__":
    main()
