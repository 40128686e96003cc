#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Measures the command on a 4000 x 3000 WebP, lossy and lossless, against libvips, ImageMagick and
Pillow doing the same 10 x 10 mosaic, and writes the section on WebP into docs/benchmarks.md.

Usage: webp.py QUORVEL MARKDOWN  (bench/webp.sh builds QUORVEL and calls this)

The picture is drawn here from formulas (gradients, ripples, sharp-edged tiles and a hashed grain)
and written by Pillow, lossy at quality 90 and lossless; each tool writes WebP as its input was,
lossy at quality 90. Everything lives under /dev/shm, so no disk is timed. Each tool runs RUNS
times in turn with the others; its time is the median, its peak memory the largest maximum
resident set GNU time reports (for libvips's two commands, the larger of the two, their times
added).
"""
import datetime
import os
import platform
import sys
import tempfile

import numpy as np
from PIL import Image

from doc_sections import replace_section
from timed_run import measure_chains, tool_path

WIDTH, HEIGHT = 4000, 3000
RUNS = 5
QUALITY = 90
SECTION = "## WebP"

PILLOW = """
import sys
from PIL import Image
image = Image.open(sys.argv[1])
mosaic = image.reduce(10).resize(image.size, Image.NEAREST)
if sys.argv[3] == "lossless":
    mosaic.save(sys.argv[2], lossless=True)
else:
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


def chains(quorvel, python, scratch, source, out, lossless):
    vips_out = out + ("[lossless]" if lossless else f"[Q={QUALITY}]")
    magick = ["-define", "webp:lossless=true"] if lossless else ["-quality", str(QUALITY)]
    convert, vips = tool_path("convert"), tool_path("vips")
    mid = os.path.join(scratch, "mid.v")
    found = {"quorvel": [[quorvel, source, out]],
             "Pillow": [[python, "-c", PILLOW, source, out, "lossless" if lossless else "lossy"]]}
    if vips:
        found["libvips"] = [[vips, "shrink", source, mid, "10", "10"], [vips, "zoom", mid, vips_out, "10", "10"]]
    if convert:
        found["ImageMagick"] = [[convert, source, "-scale", "10%", "-scale", "1000%"] + magick + [out]]
    return found


def measure(quorvel, python, scratch, lossless):
    source = os.path.join(scratch, "in.webp")
    options = {"lossless": True} if lossless else {"quality": QUALITY}
    picture().save(source, **options)
    out = os.path.join(scratch, "out.webp")
    log = os.path.join(scratch, "log")
    tools = chains(quorvel, python, scratch, source, out, lossless)
    return os.path.getsize(source), measure_chains(tools, RUNS, out, log)


def section(results):
    lines = [SECTION, "",
             f"`bench/webp.sh` on {platform.machine()}, {datetime.date.today().isoformat()}: a {WIDTH} x {HEIGHT} "
             "WebP drawn from formulas, mosaicked in blocks of 10 x 10 and written as WebP of its own coding "
             f"(lossy at quality {QUALITY}, or lossless), the median of {RUNS} runs and the largest peak "
             "resident memory. libvips runs as `vips shrink` and `vips zoom` through a `.v` file on "
             "`/dev/shm`, their times added; ImageMagick as `convert -scale 10% -scale 1000%`; Pillow as "
             "`reduce(10)` and a nearest-neighbour `resize`.", ""]
    for label, (input_bytes, measured) in results:
        lines += [f"### {label} ({input_bytes / 2**20:.1f} MiB in)", "",
                  "| tool | time (s) | peak memory (MiB) | output (KiB) |", "|---|---:|---:|---:|"]
        for name, (seconds, peak, size) in measured.items():
            lines.append(f"| {name} | {seconds:.3f} | {peak:.0f} | {size / 1024:.0f} |")
        lines.append("")
    lines += ["The codec works on whole frames, so `quorvel` holds the input file and its decoded frame (3 "
              "bytes a pixel, 4 with alpha) until the last row has passed, and the frame it gathers until "
              "libwebp's encoder has taken its own copy: a WebP's memory grows with its pixels, unlike the "
              "PNG and JPEG passes.", ""]
    return lines


def main():
    quorvel, markdown = sys.argv[1], sys.argv[2]
    python = sys.executable
    results = []
    with tempfile.TemporaryDirectory(dir="/dev/shm") as scratch:
        for label, lossless in (("Lossy", False), ("Lossless", True)):
            input_bytes, measured = measure(quorvel, python, scratch, lossless)
            results.append((label, (input_bytes, measured)))
            for name, (seconds, peak, size) in measured.items():
                print(f"{label:8} {name:12} {seconds:7.3f} s {peak:7.0f} MiB {size / 1024:8.0f} KiB")
    replace_section(markdown, SECTION, section(results))


if __name__ == "__main__":
    main()
