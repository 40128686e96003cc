#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""bench/tiff_pages.py QUORVEL BENCHMARKS_MD: times quorvel's 10 x 10 mosaic of every page of a
TIFF of ten 2480 x 3508 RGB LZW pages (A4 at 300 dpi), and its peak memory, against ImageMagick's
convert, libvips and Pillow mosaicking every page into a Deflate TIFF; writes the section
"## Multi-page TIFF" of BENCHMARKS_MD."""
import datetime
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from doc_sections import replace_section  # noqa: E402
from timed_run import run, tool_path  # noqa: E402

import numpy as np  # noqa: E402

WIDTH, HEIGHT, PAGES = 2480, 3508, 10
RUNS = 3
SECTION = "## Multi-page TIFF"

PILLOW = """
import sys
from PIL import Image, ImageSequence
pages = [page.reduce(10).resize(page.size, Image.NEAREST) for page in ImageSequence.Iterator(Image.open(sys.argv[1]))]
pages[0].save(sys.argv[2], compression="tiff_adobe_deflate", save_all=True, append_images=pages[1:])
"""


def write_pages(path):
    """Pages of shading and noise, each its own, as scanned pages' LZW TIFF would be."""
    from PIL import Image

    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    generator = np.random.default_rng(23)
    pages = []
    for page in range(PAGES):
        noise = generator.integers(0, 24, size=(HEIGHT, WIDTH, 3))
        channels = [(x * (3 + c + page) + y * (5 - c)) * 200 // (WIDTH + HEIGHT) // 3 + 20 * c for c in range(3)]
        pages.append(Image.fromarray(np.clip(np.stack(channels, axis=2) + noise, 0, 255).astype(np.uint8), "RGB"))
    pages[0].save(path, compression="tiff_lzw", save_all=True, append_images=pages[1:])


def tools(quorvel, scratch):
    vips, convert = tool_path("vips"), tool_path("convert")
    python = "/usr/bin/python3"
    middle = os.path.join(scratch, "mid.v")
    return [
        ("quorvel", "quorvel in.tif out.tif", lambda i, o: [[quorvel, i, o]], True),
        ("ImageMagick", f"convert in.tif -scale 10% -scale {WIDTH}x{HEIGHT}! -compress Zip out.tif",
         lambda i, o: [[convert, i, "-scale", "10%", "-scale", f"{WIDTH}x{HEIGHT}!", "-compress", "Zip", o]],
         convert is not None),
        ("libvips",
         "vips shrink in.tif[n=-1] mid.v 10 10 && vips zoom mid.v out.tif[compression=deflate,predictor=horizontal]"
         " 10 10",
         lambda i, o: [[vips, "shrink", i + "[n=-1]", middle, "10", "10"],
                       [vips, "zoom", middle, o + "[compression=deflate,predictor=horizontal]", "10", "10"]],
         vips is not None),
        ("Pillow", "ImageSequence: reduce(10), resize(NEAREST), save(save_all=True, compression=\"tiff_adobe_deflate\")",
         lambda i, o: [[python, "-c", PILLOW, i, o]], os.path.exists(python)),
    ]


def run_chain(commands, log):
    results = [run(command, log) for command in commands]
    return sum(t for t, _ in results), max(m for _, m in results)


def page_sizes(path):
    from PIL import Image, ImageSequence

    with Image.open(path) as image:
        return [page.size for page in ImageSequence.Iterator(image)]


def main():
    quorvel, markdown = sys.argv[1], sys.argv[2]
    rows = []
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as scratch:
        log = os.path.join(scratch, "log")
        source = os.path.join(scratch, "in.tif")
        print(f"drawing {PAGES} pages of {WIDTH} x {HEIGHT} ...", flush=True)
        write_pages(source)
        input_bytes = os.path.getsize(source)
        copied = os.path.join(scratch, "cp.tif")
        for name, shown, chain, available in tools(quorvel, scratch):
            if not available:
                rows.append((name, shown, None))
                continue
            out = os.path.join(scratch, f"{name}.tif")
            run_chain(chain(source, out), log)
            sizes = page_sizes(out)
            pages = f"{len(sizes)} of {sizes[0][0]} x {sizes[0][1]}" if len(set(sizes)) == 1 else f"{len(sizes)}"
            pairs = []
            for _ in range(RUNS):
                pairs.append((run_chain(chain(source, out), log), run(["cp", source, copied], log)))
            measured = {
                "time": statistics.median(a[0] for a, _ in pairs),
                "ratio": statistics.median(a[0] / b[0] for a, b in pairs),
                "memory": max(a[1] for a, _ in pairs),
                "bytes": os.path.getsize(out),
                "pages": pages,
            }
            print(f"  {name}: {measured['time']:.3f} s, {measured['memory']:.1f} MiB, pages {pages}", flush=True)
            rows.append((name, shown, measured))
            os.unlink(out)
    lines = [
        SECTION,
        "",
        f"`bench/tiff_pages.sh` makes a TIFF of {PAGES} RGB pages of {WIDTH} x {HEIGHT} (A4 at 300 dpi) of",
        f"shading and noise, LZW-compressed by Pillow ({input_bytes / 1e6:.1f} MB), in `/dev/shm`, and has",
        "each tool write the 10 x 10 mosaic of every page as a Deflate TIFF. Times are medians of",
        f"{RUNS} runs, each beside a `cp` of the input; memory is the largest peak resident set GNU time",
        "saw. libvips loads every page as one tall picture (`[n=-1]`) and runs as two commands through",
        "a `.v` file, its times added; its blocks run across the pages' edges, as 3508 rows are no",
        "whole number of blocks, and the Pages column says what it wrote.",
        "",
        "| Tool | Command | Time | × cp | Peak memory | Output | Pages |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: |",
    ]
    for name, shown, measured in rows:
        if measured is None:
            lines.append(f"| {name} | `{shown}` | not installed | | | | |")
            continue
        lines.append(f"| {name} | `{shown}` | {measured['time']:.3f} s | {measured['ratio']:.1f} | "
                     f"{measured['memory']:.1f} MiB | {measured['bytes'] / 1e6:.1f} MB | {measured['pages']} |")
    lines += [
        "",
        "quorvel reads one page at a time, a strip at a time, and holds the Deflate output of every",
        "page in memory until the last is finished, as libtiff goes back to write each page's offsets:",
        "its memory grows with the output's size, a mosaic's being small, not with the pages' pixels.",
        "",
        f"Measured on {datetime.date.today().isoformat()} by `sh bench/tiff_pages.sh`, on {os.cpu_count()} processors"
        f" (load average {os.getloadavg()[0]:.0f} at the end).",
    ]
    replace_section(markdown, SECTION, lines)


if __name__ == "__main__":
    main()
