#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""bench/tiff.py QUORVEL BENCHMARKS_MD: times quorvel's 10 x 10 mosaic of a 4000 x 3000 LZW TIFF,
and its peak memory, against libvips, ImageMagick's convert and Pillow doing the same mosaic into
a Deflate TIFF, each beside cp of the input; writes the "## TIFF" section of BENCHMARKS_MD."""
import datetime
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from doc_sections import replace_section  # noqa: E402
from timed_run import run, tool_path  # noqa: E402

import numpy as np  # noqa: E402

WIDTH, HEIGHT = 4000, 3000
RUNS = 7
SECTION = "## TIFF"

PILLOW = """
import sys
from PIL import Image
image = Image.open(sys.argv[1])
mosaic = image.reduce(10).resize(image.size, Image.NEAREST)
mosaic.save(sys.argv[2], compression="tiff_adobe_deflate")
"""


def write_picture(path):
    """Smooth shading with noise, different in every channel, as a photograph's LZW TIFF would be."""
    from PIL import Image

    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    noise = np.random.default_rng(23).integers(0, 24, size=(HEIGHT, WIDTH, 3))
    channels = [(x * (3 + c) + y * (5 - c)) * 200 // (WIDTH + HEIGHT) // 2 + 20 * c for c in range(3)]
    pixels = np.clip(np.stack(channels, axis=2) + noise, 0, 255).astype(np.uint8)
    Image.fromarray(pixels, "RGB").save(path, compression="tiff_lzw")


def tools(quorvel, scratch):
    vips, convert = tool_path("vips"), tool_path("convert")
    python = "/usr/bin/python3"
    middle = os.path.join(scratch, "mid.v")
    return [
        ("quorvel", "quorvel in.tif out.tif", lambda i, o: [[quorvel, i, o]], True),
        ("libvips",
         "vips shrink in.tif mid.v 10 10 && vips zoom mid.v out.tif[compression=deflate,predictor=horizontal] 10 10",
         lambda i, o: [[vips, "shrink", i, middle, "10", "10"],
                       [vips, "zoom", middle, o + "[compression=deflate,predictor=horizontal]", "10", "10"]],
         vips is not None),
        ("ImageMagick", "convert in.tif -scale 10% -scale 1000% -compress Zip out.tif",
         lambda i, o: [[convert, i, "-scale", "10%", "-scale", "1000%", "-compress", "Zip", o]], convert is not None),
        ("Pillow", "reduce(10), resize(NEAREST), save(compression=\"tiff_adobe_deflate\")",
         lambda i, o: [[python, "-c", PILLOW, i, o]], os.path.exists(python)),
    ]


def run_chain(commands, log):
    results = [run(command, log) for command in commands]
    return sum(t for t, _ in results), max(m for _, m in results)


def decoded(path):
    from PIL import Image

    with Image.open(path) as image:
        return np.asarray(image.convert("RGB"), dtype=np.int16)


def main():
    quorvel, markdown = sys.argv[1], sys.argv[2]
    rows = []
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as scratch:
        log = os.path.join(scratch, "log")
        source = os.path.join(scratch, "in.tif")
        print(f"drawing the {WIDTH} x {HEIGHT} LZW TIFF ...", flush=True)
        write_picture(source)
        input_bytes = os.path.getsize(source)
        copied = os.path.join(scratch, "cp.tif")
        reference = None
        for name, shown, chain, available in tools(quorvel, scratch):
            if not available:
                rows.append((name, shown, None))
                continue
            out = os.path.join(scratch, f"{name}.tif")
            run_chain(chain(source, out), log)
            pixels = decoded(out)
            if reference is None:
                reference, difference = pixels, "—"
            else:
                difference = f"{np.abs(pixels - reference).max()}"
            pairs = []
            for _ in range(RUNS):
                pairs.append((run_chain(chain(source, out), log), run(["cp", source, copied], log)))
            measured = {
                "time": statistics.median(a[0] for a, _ in pairs),
                "ratio": statistics.median(a[0] / b[0] for a, b in pairs),
                "memory": max(a[1] for a, _ in pairs),
                "bytes": os.path.getsize(out),
                "difference": difference,
            }
            print(f"  {name}: {measured['time']:.3f} s, {measured['memory']:.1f} MiB", flush=True)
            rows.append((name, shown, measured))
            os.unlink(out)
    lines = [
        SECTION,
        "",
        f"`bench/tiff.sh` makes a {WIDTH} x {HEIGHT} RGB TIFF of shading and noise, LZW-compressed by",
        f"Pillow ({input_bytes / 1e6:.1f} MB), in `/dev/shm`, and has each tool write its 10 x 10 mosaic as a",
        f"Deflate TIFF. Times are medians of {RUNS} runs, each beside a `cp` of the input; memory is the",
        "largest peak resident set GNU time saw. libvips runs as two commands through a `.v` file, its",
        "times added. Difference is the largest channel difference from quorvel's output: the others",
        "take a block's mean rounded, where quorvel truncates it.",
        "",
        "| Tool | Command | Time | × cp | Peak memory | Output | Difference |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: |",
    ]
    for name, shown, measured in rows:
        if measured is None:
            lines.append(f"| {name} | `{shown}` | not installed | | | | |")
            continue
        lines.append(f"| {name} | `{shown}` | {measured['time']:.3f} s | {measured['ratio']:.1f} | "
                     f"{measured['memory']:.1f} MiB | {measured['bytes'] / 1e3:.0f} kB | {measured['difference']} |")
    lines += [
        "",
        "quorvel reads the input a strip at a time and holds its Deflate output in memory until it is",
        "finished, as libtiff goes back to write the strips' offsets; a mosaic's output is small.",
        "",
        f"Measured on {datetime.date.today().isoformat()} by `sh bench/tiff.sh`, on {os.cpu_count()} processors.",
    ]
    replace_section(markdown, SECTION, lines)


if __name__ == "__main__":
    main()
