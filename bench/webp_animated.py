#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Measures the command on an animated WebP of 100 frames of 640 x 480 against libvips, ImageMagick
and Pillow doing the same 10 x 10 mosaic on every frame, and writes the section on animated WebP
into docs/benchmarks.md.

Usage: webp_animated.py QUORVEL MARKDOWN  (bench/webp_animated.sh builds QUORVEL and calls this)

The frames are drawn here from formulas that move from frame to frame (ripples, a gradient and
sharp-edged tiles sliding, a hashed grain) and written by Pillow, lossy at quality 90, with delays
of 40, 60 and 80 ms in turn, looping for ever; each tool writes an animated WebP, lossy at quality
90. Everything lives under /dev/shm, so no disk is timed. Each tool runs RUNS times in turn with
the others; its time is the median, its peak memory the largest maximum resident set GNU time
reports (for libvips's two commands, the larger of the two, their times added).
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

WIDTH, HEIGHT, FRAMES = 640, 480, 100
RUNS = 3
QUALITY = 90
SECTION = "## Animated WebP"

PILLOW = """
import sys
from PIL import Image, ImageSequence
image = Image.open(sys.argv[1])
frames, delays = [], []
for frame in ImageSequence.Iterator(image):
    frame = frame.convert("RGBA")
    frames.append(frame.reduce(10).resize(frame.size, Image.NEAREST))
    delays.append(frame.info["duration"])
frames[0].save(sys.argv[2], save_all=True, append_images=frames[1:], duration=delays,
               loop=image.info.get("loop", 0), quality=90)
"""


def frames():
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)
    for k in range(FRAMES):
        red = 128 + 100 * np.sin((x + 4 * k) / 47) * np.cos(y / 31)
        green = (x + y + 6 * k) % (WIDTH + HEIGHT) / (WIDTH + HEIGHT) * 255
        tiles = (((x + 3 * k) // 80 + y // 60) % 2) * 90
        grain = (np.sin(x * 12.9898 + y * 78.233 + k) * 43758.5453) % 1 * 40
        yield Image.fromarray(np.clip(np.dstack([red, green, tiles + grain]), 0, 255).astype(np.uint8), "RGB")


def chains(quorvel, python, scratch, source, out):
    convert, vips = tool_path("convert"), tool_path("vips")
    mid = os.path.join(scratch, "mid.v")
    found = {"quorvel": [[quorvel, "-Q", str(QUALITY), source, out]],
             "Pillow": [[python, "-c", PILLOW, source, out]]}
    if vips:
        # Every frame, one above the other: 480 rows a frame are 48 blocks, so no block crosses two.
        found["libvips"] = [[vips, "shrink", source + "[n=-1]", mid, "10", "10"],
                            [vips, "zoom", mid, out + f"[Q={QUALITY}]", "10", "10"]]
    if convert:
        found["ImageMagick"] = [[convert, source, "-coalesce", "-scale", "10%", "-scale", "1000%",
                                 "-quality", str(QUALITY), out]]
    return found


def frame_count(path):
    with Image.open(path) as image:
        return image.n_frames


def measure(quorvel, python, scratch):
    source = os.path.join(scratch, "in.webp")
    drawn = list(frames())
    drawn[0].save(source, save_all=True, append_images=drawn[1:], duration=[40 + k % 3 * 20 for k in range(FRAMES)],
                  loop=0, quality=QUALITY)
    out = os.path.join(scratch, "out.webp")
    log = os.path.join(scratch, "log")
    tools = chains(quorvel, python, scratch, source, out)
    def check(name):
        if frame_count(out) != FRAMES:
            raise RuntimeError(f"{name} wrote {frame_count(out)} frames, not {FRAMES}")

    return os.path.getsize(source), measure_chains(tools, RUNS, out, log, check)


def section(input_bytes, measured):
    lines = [SECTION, "",
             f"`bench/webp_animated.sh` on {platform.machine()}, {datetime.date.today().isoformat()}: an animated "
             f"WebP of {FRAMES} frames of {WIDTH} x {HEIGHT} ({input_bytes / 2**20:.1f} MiB) drawn from formulas "
             f"that move, lossy at quality {QUALITY}, every frame mosaicked in blocks of 10 x 10 and written as an "
             f"animated WebP, lossy at quality {QUALITY}; the median of {RUNS} runs and the largest peak resident "
             "memory. libvips runs as `vips shrink` and `vips zoom` on the frames one above the other through a "
             "`.v` file on `/dev/shm`, their times added; ImageMagick as `convert -coalesce -scale 10% -scale "
             "1000%`; Pillow composes each frame, `reduce(10)` and a nearest-neighbour `resize`.", "",
             "| tool | time (s) | peak memory (MiB) | output (KiB) |", "|---|---:|---:|---:|"]
    for name, (seconds, peak, size) in measured.items():
        lines.append(f"| {name} | {seconds:.3f} | {peak:.0f} | {size / 1024:.0f} |")
    lines += ["", "`quorvel` holds the input file, libwebp's decoder's canvas and the one it keeps for disposal "
              "(4 bytes a pixel each), the frame it gathers, and libwebp's encoder, which keeps every frame "
              "encoded until the file is assembled and a few canvases to choose how to store the next: its "
              "memory grows with the canvas and the encoded output, not with the frames' pixels all told. "
              "Most of its time (all but a third of a second) is libwebp's encoder at its default method, 4, "
              "trying each frame as a whole and as the rectangle that changed, disposed and not; Pillow's "
              "animated writer uses method 0 unless told, faster and larger.", ""]
    return lines


def main():
    quorvel, markdown = sys.argv[1], sys.argv[2]
    python = sys.executable
    with tempfile.TemporaryDirectory(dir="/dev/shm") as scratch:
        input_bytes, measured = measure(quorvel, python, scratch)
    for name, (seconds, peak, size) in measured.items():
        print(f"{name:12} {seconds:7.3f} s {peak:7.0f} MiB {size / 1024:8.0f} KiB")
    replace_section(markdown, SECTION, section(input_bytes, measured))


if __name__ == "__main__":
    main()
