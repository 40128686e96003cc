#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Measures a JPEG's regions painted in its own blocks, and writes the results into
docs/benchmarks.md.

Usage: jpeg_blocks.py QUORVEL MARKDOWN  (bench/jpeg_blocks.sh builds QUORVEL and calls this)

The picture is the 8000 x 6000 JPEG of bench/formats.py (quality 90, 4:2:0), under /dev/shm. With
one region and with the ten of bench/regions.py, each of these writes a JPEG: quorvel as it is,
mosaicking the regions in the file's blocks; quorvel -Q 90, which decodes the whole picture and
encodes it anew at the file's quality; ImageMagick and libvips, cutting each region out, shrinking
it to a tenth and back and putting it in place, at quality 90 (rectangles, where quorvel draws the
odd regions as ellipses). Each run is timed as a median of rounds that take the cases in turn;
peak memory is the largest over the rounds, for a chain of commands the largest of its steps.
Every output is decoded and compared with the input outside the regions, each grown to the
16-pixel MCUs, to count the pixels each tool changed where nothing was asked. The decoding is
djpeg's without fancy upsampling, in which a pixel depends on its own blocks alone: a decoder that
blends a pixel's chroma with its neighbours' shows a pixel-wide seam beside a changed block.
"""
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import numpy as np

from doc_sections import replace_section
from formats import HEIGHT, QUALITY, WIDTH, fresh, jpeg_sampling, machine, run_chain, write_picture
from regions import BOXES, region_arguments, region_pixels
from timed_run import tool_path

ROUNDS = 5
SECTION = "## JPEG regions in their blocks"
MCU = 16


def clipped(box):
    x, y, w, h = box
    return x, y, min(w, WIDTH - x), min(h, HEIGHT - y)


def magick_chain(boxes, source, out, scratch):
    command = [tool_path("convert"), source]
    for x, y, w, h in map(clipped, boxes):
        command += ["(", "+clone", "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-scale", f"{w // 10}x{h // 10}!",
                    "-scale", f"{w}x{h}!", ")", "-geometry", f"+{x}+{y}", "-composite"]
    return [command + ["-quality", str(QUALITY), out]]


def vips_chain(boxes, source, out, scratch):
    vips = tool_path("vips")
    commands = []
    base = source
    for index, (x, y, w, h) in enumerate(map(clipped, boxes)):
        cut, small, back = (os.path.join(scratch, f"{name}{index}.v") for name in ("cut", "small", "back"))
        commands += [[vips, "extract_area", base, cut, str(x), str(y), str(w), str(h)],
                     [vips, "shrink", cut, small, "10", "10"], [vips, "zoom", small, back, "10", "10"]]
        last = index == len(boxes) - 1
        into = f"{out}[Q={QUALITY}]" if last else os.path.join(scratch, f"base{index}.v")
        commands.append([vips, "insert", base, back, into, str(x), str(y)])
        base = into
    return commands


def tools(quorvel):
    return [
        ("quorvel, in the blocks", lambda b, i, o, s: [[quorvel] + region_arguments(b) + [i, o]]),
        (f"quorvel -Q {QUALITY}, the whole picture anew",
         lambda b, i, o, s: [[quorvel, "-Q", str(QUALITY)] + region_arguments(b) + [i, o]]),
        ("ImageMagick", magick_chain),
        ("libvips", vips_chain),
    ]


def decoded(path, scratch):
    """The JPEG's pixels as djpeg -nosmooth gives them, an (height, width, 3) array."""
    ppm = os.path.join(scratch, "decoded.ppm")
    subprocess.run([tool_path("djpeg"), "-nosmooth", "-outfile", ppm, path], check=True)
    with open(ppm, "rb") as source:
        data = source.read()
    os.unlink(ppm)
    # P6, width, height and the largest value, each followed by one blank.
    fields, at = [], 0
    while len(fields) < 4:
        end = at
        while data[end] not in b" \t\r\n":
            end += 1
        fields.append(data[at:end])
        at = end + 1
    width, height = int(fields[1]), int(fields[2])
    return np.frombuffer(data, dtype=np.uint8, count=width * height * 3, offset=at).reshape(height, width, 3)


def outside_mask(boxes):
    """The pixels outside every box grown outward to whole MCUs."""
    mask = np.ones((HEIGHT, WIDTH), dtype=bool)
    for x, y, w, h in map(clipped, boxes):
        left, top = x // MCU * MCU, y // MCU * MCU
        right, bottom = -(-(x + w) // MCU) * MCU, -(-(y + h) // MCU) * MCU
        mask[top:bottom, left:right] = False
    return mask


def measure(quorvel, scratch, log):
    source = os.path.join(scratch, "in.jpg")
    print(f"drawing the {WIDTH} x {HEIGHT} JPEG ...", flush=True)
    write_picture(source, "jpg", WIDTH, HEIGHT)
    sampling = jpeg_sampling(source)
    out = os.path.join(scratch, "out.jpg")
    counts = (("one region", BOXES[:1]), ("ten regions", BOXES))
    found = {(count, name): {"times": [], "memory": 0.0} for count, _ in counts for name, _ in tools(quorvel)}
    original = decoded(source, scratch)
    for round_ in range(ROUNDS + 1):
        for count, boxes in counts:
            for name, chain in tools(quorvel):
                entry = found[(count, name)]
                seconds, peak = run_chain(chain(boxes, source, fresh(out), scratch), log)
                if round_ == 0:
                    entry["bytes"] = os.path.getsize(out)
                    mask = outside_mask(boxes)
                    changed = np.any(decoded(out, scratch) != original, axis=2) & mask
                    entry["changed"] = changed.sum() / mask.sum()
                    continue
                entry["times"].append(seconds)
                entry["memory"] = max(entry["memory"], peak)
        print(f"  round {round_} of {ROUNDS} done", flush=True)
    for entry in found.values():
        entry["time"] = statistics.median(entry["times"])
    return {"cases": found, "input": os.path.getsize(source), "sampling": sampling, "counts": counts}


def section(result, quorvel):
    lines = [
        SECTION, "",
        f"Measured on {datetime.date.today().isoformat()} by `sh bench/jpeg_blocks.sh`, on tmpfs (`/dev/shm`): the "
        f"{WIDTH} × {HEIGHT} JPEG of the sections above (quality {QUALITY}, {result['sampling']}, "
        f"{result['input'] / 1e6:.1f} MB) written as a JPEG with one region and with the ten of the section on "
        f"regions, the median of {ROUNDS} rounds that take the cases in turn, and the largest peak memory over them. "
        f"ImageMagick and libvips cut each region out, shrink it to a tenth and scale it back "
        f"(`convert IN ( +clone -crop WxH+X+Y +repage -scale W/10xH/10! -scale WxH! ) -geometry +X+Y -composite "
        f"-quality {QUALITY} OUT`, and `vips extract_area`, `shrink`, `zoom` and `insert` through `.v` files), "
        f"with rectangles where quorvel draws five of the ten as ellipses. \"Changed outside\" counts the pixels "
        f"outside the regions, each grown to the {MCU}-pixel MCUs, whose colour differs from the input's as "
        f"`djpeg -nosmooth` decodes both (without fancy upsampling, which blends each pixel's chroma with its "
        f"neighbours' and so shows a pixel-wide seam beside any block that changed).",
        "",
    ]
    lines += ["| Machine | |", "|---|---|"] + [f"| {key} | {value} |" for key, value in machine(sys.executable)]
    lines += ["", "| Regions | Tool | Time (s) | × quorvel in the blocks | Peak memory (MiB) | Output (MB) "
              "| × input's size | Changed outside |", "|---|---|---|---|---|---|---|---|"]
    verdicts = []
    for count, _ in result["counts"]:
        ours = result["cases"][(count, tools(quorvel)[0][0])]
        anew = result["cases"][(count, tools(quorvel)[1][0])]
        for name, _ in tools(quorvel):
            entry = result["cases"][(count, name)]
            lines.append(f"| {count} | {name} | {entry['time']:.3f} | {entry['time'] / ours['time']:.2f} | "
                         f"{entry['memory']:.1f} | {entry['bytes'] / 1e6:.2f} | {entry['bytes'] / result['input']:.3f} | "
                         f"{entry['changed']:.1%} |")
        faster = ours["time"] < anew["time"]
        size = abs(ours["bytes"] / result["input"] - 1)
        verdicts.append(f"| {count}: faster than the whole picture anew | {ours['time']:.3f} s against "
                        f"{anew['time']:.3f} s | {'met' if faster else 'missed'} |")
        verdicts.append(f"| {count}: the file within 2 % of the input's size | {size:.2%} apart | "
                        f"{'met' if size <= 0.02 else 'missed'} |")
        verdicts.append(f"| {count}: nothing changed outside the grown regions | {ours['changed']:.1%} | "
                        f"{'met' if ours['changed'] == 0 else 'missed'} |")
    lines += ["", "| Target | Measured | |", "|---|---|---|"] + verdicts
    lines += ["", "Every block outside the grown regions is the input's, bit for bit, so an output smaller than the "
              "input is the detail the mosaic took away under the regions: the ten regions' rectangles cover "
              f"{region_pixels(BOXES) / (WIDTH * HEIGHT):.1%} of the pixels, the one region's "
              f"{region_pixels(BOXES[:1]) / (WIDTH * HEIGHT):.1%}."]
    return lines


def main():
    quorvel, markdown_path = os.path.abspath(sys.argv[1]), sys.argv[2]
    for tool in ("cjpeg", "djpeg", "convert", "vips"):
        if tool_path(tool) is None:
            sys.exit(f"bench/jpeg_blocks.py needs {tool}")
    needed = 3 << 30
    shm = os.statvfs("/dev/shm")
    if shm.f_bavail * shm.f_frsize < needed:
        sys.exit(f"bench/jpeg_blocks.py needs {needed >> 30} GiB free in /dev/shm")
    scratch = tempfile.mkdtemp(prefix="quorvel-jpeg-blocks-", dir="/dev/shm")
    log = os.path.join(scratch, "log")
    try:
        result = measure(quorvel, scratch, log)
        replace_section(markdown_path, SECTION, section(result, quorvel))
        print(f"wrote the section on a JPEG's regions in its blocks of {markdown_path}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
