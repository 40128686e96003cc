#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Measures the command on an animated GIF of 300 frames of 640 x 480 against libvips, ImageMagick
and Pillow doing the same 10 x 10 mosaic of every frame, and writes the section on animated GIF
into docs/benchmarks.md.

Usage: gif.py QUORVEL MARKDOWN  (bench/gif.sh builds QUORVEL and calls this)

The animation is drawn here from formulas (a gradient and ripples that move from frame to frame,
and a square that crosses them) and written by Pillow, each frame in its own palette of 256
colours, 40 ms a frame, looping for ever. Each tool composes every frame, mosaics it and writes an
animated GIF. Everything lives under /dev/shm, so no disk is timed. Each tool runs RUNS times in
turn with the others; its time is the median, its peak memory the largest maximum resident set
GNU time reports (for libvips's two commands, the larger of the two, their times added).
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

WIDTH, HEIGHT, FRAMES = 640, 480, 300
RUNS = 3
SECTION = "## Animated GIF"
# Debian's ImageMagick may hold 256 MiB of pixels and 1 GiB on disk, less than the animation's
# frames take (8 bytes a pixel); a policy of the scratch folder's lets it hold them.
MAGICK_POLICY = """<policymap>
  <policy domain="resource" name="memory" value="4GiB"/>
  <policy domain="resource" name="map" value="8GiB"/>
  <policy domain="resource" name="area" value="4GP"/>
  <policy domain="resource" name="disk" value="16GiB"/>
</policymap>
"""

PILLOW = """
import sys
from PIL import Image, ImageSequence
image = Image.open(sys.argv[1])
frames, delays = [], []
for frame in ImageSequence.Iterator(image):
    delays.append(frame.info.get("duration", 0))
    rgba = frame.convert("RGBA")
    frames.append(rgba.reduce(10).resize(rgba.size, Image.NEAREST))
frames[0].save(sys.argv[2], save_all=True, append_images=frames[1:], duration=delays, loop=0)
"""


def animation(path):
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)
    frames = []
    for k in range(FRAMES):
        red = 128 + 100 * np.sin((x + 4 * k) / 47) * np.cos((y - 2 * k) / 31)
        green = (x + y + 3 * k) % (WIDTH + HEIGHT) / (WIDTH + HEIGHT) * 255
        blue = 128 + 90 * np.sin((x - y + 5 * k) / 23)
        rgb = np.clip(np.dstack([red, green, blue]), 0, 255).astype(np.uint8)
        left, top = (2 * k) % (WIDTH - 80), (k * 3) % (HEIGHT - 80)
        rgb[top:top + 80, left:left + 80] = (250, 250, 40)
        frames.append(Image.fromarray(rgb, "RGB").quantize(256, method=Image.Quantize.FASTOCTREE,
                                                           dither=Image.Dither.NONE))
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=40, loop=0, optimize=False)


def frame_count(python, path):
    script = "import sys\nfrom PIL import Image\nprint(Image.open(sys.argv[1]).n_frames)"
    return int(subprocess.run([python, "-c", script, path], capture_output=True, check=True, text=True).stdout)


def chains(quorvel, python, scratch, source, out):
    convert, vips = tool_path("convert"), tool_path("vips")
    mid = os.path.join(scratch, "mid.v")
    found = {"quorvel": [[quorvel, "-b", "10", source, out]],
             "Pillow": [[python, "-c", PILLOW, source, out]]}
    if vips:
        # The frames one above the other, as libvips holds an animation, each 480 rows.
        found["libvips"] = [[vips, "shrink", source + "[n=-1]", mid, "10", "10"],
                            [vips, "zoom", mid, out, "10", "10"]]
    if convert:
        with open(os.path.join(scratch, "policy.xml"), "w") as policy:
            policy.write(MAGICK_POLICY)
        os.environ["MAGICK_CONFIGURE_PATH"] = scratch
        found["ImageMagick"] = [[convert, source, "-coalesce", "-scale", "10%", "-scale", "1000%", out]]
    return found


def measure(quorvel, python, scratch):
    source = os.path.join(scratch, "in.gif")
    animation(source)
    out = os.path.join(scratch, "out.gif")
    log = os.path.join(scratch, "log")
    tools = chains(quorvel, python, scratch, source, out)
    def check(name):
        frames = frame_count(python, out)
        if frames != FRAMES:
            raise RuntimeError(f"{name} wrote {frames} frames, not {FRAMES}")

    return os.path.getsize(source), measure_chains(tools, RUNS, out, log, check)


def section(input_bytes, measured, missing, load):
    lines = [SECTION, "",
             f"`bench/gif.sh` on {platform.machine()} ({os.cpu_count()} processors, shared: a load of {load:.0f} as "
             f"it began), {datetime.date.today().isoformat()}: an animated GIF of "
             f"{FRAMES} frames of {WIDTH} x {HEIGHT} ({input_bytes / 2**20:.1f} MiB) drawn from moving formulas, "
             "every frame mosaicked in blocks of 10 x 10 and written as an animated GIF, the median of "
             f"{RUNS} runs and the largest peak resident memory. libvips runs as `vips shrink` and `vips zoom` "
             "(its GIF saver is cgif's, with libimagequant) through a `.v` file on `/dev/shm`, the frames "
             "one above the other, their times added; ImageMagick as `convert -coalesce -scale 10% -scale "
             "1000%`, allowed 4 GiB of memory by a policy of its own; Pillow composes each frame, `reduce(10)` and a nearest-neighbour `resize`.", "",
             "| tool | time (s) | peak memory (MiB) | output (KiB) |", "|---|---:|---:|---:|"]
    for name, (seconds, peak, size) in measured.items():
        lines.append(f"| {name} | {seconds:.3f} | {peak:.0f} | {size / 1024:.0f} |")
    lines.append("")
    if missing:
        lines += [f"Not installed here, so left out: {', '.join(missing)}.", ""]
    lines += ["`quorvel` holds the input file, the screen it composes each frame on (4 bytes a pixel, and "
              "what a frame covers where its disposal restores it) and the screen it gathers for the "
              "output, whose colours are turned to indices in place; every frame is written whole with a "
              "palette of its own, exact where the mosaic's colours fit in 256, else chosen by "
              "libimagequant from the frame's distinct colours.", ""]
    return lines


def main():
    quorvel, markdown = sys.argv[1], sys.argv[2]
    python = sys.executable
    load = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(dir="/dev/shm") as scratch:
        input_bytes, measured = measure(quorvel, python, scratch)
    for name, (seconds, peak, size) in measured.items():
        print(f"{name:12} {seconds:7.3f} s {peak:7.0f} MiB {size / 1024:8.0f} KiB")
    missing = [name for name in ("libvips", "ImageMagick") if name not in measured]
    replace_section(markdown, SECTION, section(input_bytes, measured, missing, load))


if __name__ == "__main__":
    main()
