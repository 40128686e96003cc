#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Times the PNG writer on several threads and writes the results into docs/benchmarks.md.

Usage: png_threads.py QUORVEL MARKDOWN  (bench/png_threads.sh builds QUORVEL and calls this)

The pictures are bench/formats.py's 8000 x 6000 drawing under /dev/shm: as 8-bit RGB, as RGBA
(an alpha ramp added), as 16-bit RGB (each sample widened) and as 8-bit grey (its luma), each a PNG without filters at zlib's
level 1, and the RGB as a BMP. Each is written as PNG by the command under taskset on the first 1,
2 and 4 processors and on all of them, beside `vips copy x.png x.v` on the same processors: the
time to decode the PNG alone, the floor of the command's run (for the BMP, cp of the file). Each
time is the median of rounds that take the cases in turn; the peak memory is the largest. The sizes
of the command's files are set beside Pillow's default save of the same mosaic.
"""
import datetime
import os
import shutil
import statistics
import struct
import sys
import tempfile
import zlib

import numpy as np

from doc_sections import replace_section
from formats import BAND, HEIGHT, WIDTH, band_pixels, fresh, png_chunk
from timed_run import run, tool_path

ROUNDS = 3
SECTION = "## PNG on several threads"
KINDS = (("RGB", 3, 8), ("RGBA", 4, 8), ("RGB, 16-bit", 3, 16), ("grey", 1, 8))


def band(kind, first, rows):
    pixels = band_pixels(WIDTH, first, rows)
    channels, depth = kind[1], kind[2]
    if channels == 1:
        pixels = ((pixels.astype(np.uint32) @ np.array([77, 150, 29], dtype=np.uint32)) >> 8).astype(np.uint8)
    if channels == 4:
        y = np.arange(first, first + rows, dtype=np.uint32)[:, None]
        x = np.arange(WIDTH, dtype=np.uint32)[None, :]
        alpha = (128 + 100 * np.sin(x / 900.0 + y / 700.0)).astype(np.uint8)
        pixels = np.dstack([pixels, alpha])
    if depth == 16:
        wide = pixels.astype(">u2") * 257 + (np.arange(WIDTH, dtype=np.uint16)[None, :, None] & 7).astype(">u2")
        return wide.astype(">u2").tobytes(), 2 * channels * WIDTH
    return pixels.tobytes(), channels * WIDTH


def write_png(path, kind):
    colour = {1: 0, 3: 2, 4: 6}[kind[1]]
    compressor = zlib.compressobj(1)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, kind[2], colour, 0, 0, 0)))
        for first in range(0, HEIGHT, BAND):
            data, row_bytes = band(kind, first, min(BAND, HEIGHT - first))
            rows = np.frombuffer(data, dtype=np.uint8).reshape(-1, row_bytes)
            filtered = np.hstack([np.zeros((rows.shape[0], 1), dtype=np.uint8), rows]).tobytes()
            chunk = compressor.compress(filtered)
            if chunk:
                out.write(png_chunk(b"IDAT", chunk))
        out.write(png_chunk(b"IDAT", compressor.flush()) + png_chunk(b"IEND", b""))


def write_bmp(path):
    row_bytes = 3 * WIDTH
    with open(path, "wb") as out:
        out.write(b"BM" + struct.pack("<IHHI", 54 + row_bytes * HEIGHT, 0, 0, 54))
        out.write(struct.pack("<IiiHHIIiiII", 40, WIDTH, -HEIGHT, 1, 24, 0, row_bytes * HEIGHT, 2835, 2835, 0, 0))
        for first in range(0, HEIGHT, BAND):
            out.write(band_pixels(WIDTH, first, min(BAND, HEIGHT - first))[:, :, ::-1].tobytes())


def pillow_size(mosaic, folder):
    """Pillow's default save of the command's mosaic; None where Pillow cannot write it (16-bit RGB)."""
    from PIL import Image
    with open(mosaic, "rb") as png:
        depth = png.read(25)[24]
    # Pillow opens a 16-bit RGB PNG as 8-bit RGB: its file would hold half the samples' bits.
    if depth == 16:
        return None
    image = Image.open(mosaic)
    path = os.path.join(folder, "pillow.png")
    image.save(fresh(path))
    return os.path.getsize(path)


def main():
    quorvel, markdown = os.path.abspath(sys.argv[1]), sys.argv[2]
    vips, cp = tool_path("vips"), tool_path("cp")
    processors = len(os.sched_getaffinity(0))
    cores = sorted({1, 2, 4, processors} & set(range(1, processors + 1)))
    folder = tempfile.mkdtemp(prefix="quorvel-png-threads-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        inputs = []
        for kind in KINDS:
            path = os.path.join(folder, kind[0].replace(", ", "-").lower() + ".png")
            write_png(path, kind)
            inputs.append((f"PNG {kind[0]}", path, [vips, "copy", path, os.path.join(folder, "floor.v")]))
        bmp = os.path.join(folder, "rgb.bmp")
        write_bmp(bmp)
        inputs.append(("BMP RGB", bmp, [cp, bmp, os.path.join(folder, "floor.bmp")]))
        log = os.path.join(folder, "log")
        out = os.path.join(folder, "out.png")
        times = {}
        peaks = {}
        for _ in range(ROUNDS):
            for name, path, floor in inputs:
                for count in cores:
                    pin = ["taskset", "-c", f"0-{count - 1}"]
                    seconds, peak = run(pin + [quorvel, path, fresh(out)], log)
                    times.setdefault((name, count, "quorvel"), []).append(seconds)
                    peaks[(name, count)] = max(peaks.get((name, count), 0), peak)
                    seconds, _ = run(pin + floor, log)
                    times.setdefault((name, count, "floor"), []).append(seconds)
        sizes = {}
        for name, path, _ in inputs:
            run([quorvel, path, fresh(out)], log)
            sizes[name] = (os.path.getsize(out), pillow_size(out, folder))
    finally:
        shutil.rmtree(folder)

    load = os.getloadavg()[0]
    lines = [SECTION, "",
             f"Measured {datetime.date.today()} by `bench/png_threads.sh` on {processors} processors, load average "
             f"{load:.1f} at the end: the 8000 x 6000 pictures written as PNG by the command under `taskset` on "
             "the first N processors, beside the floor on the same processors (`vips copy x.png x.v`, which "
             "decodes the PNG alone; for the BMP, `cp`). Median of "
             f"{ROUNDS} rounds; peak memory the largest.", "",
             "| input | processors | quorvel s | floor s | quorvel / floor | peak MiB |",
             "|---|---:|---:|---:|---:|---:|"]
    for name, _, _ in inputs:
        for count in cores:
            ours = statistics.median(times[(name, count, "quorvel")])
            floor = statistics.median(times[(name, count, "floor")])
            lines.append(f"| {name} | {count} | {ours:.2f} | {floor:.2f} | {ours / floor:.2f} | {peaks[(name, count)]:.1f} |")
    lines += ["", "| input | quorvel's PNG bytes | Pillow's default save of it | quorvel / Pillow |", "|---|---:|---:|---:|"]
    for name, _, _ in inputs:
        ours, pillow = sizes[name]
        ratio = f"{ours / pillow:.3f}" if pillow else ""
        lines.append(f"| {name} | {ours} | {pillow if pillow else 'cannot write 16-bit RGB'} | {ratio} |")
    replace_section(markdown, SECTION, lines)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
