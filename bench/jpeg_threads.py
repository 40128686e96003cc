#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Measures a JPEG mosaicked into JPEG on several threads, and writes the results into
docs/benchmarks.md.

Usage: jpeg_threads.py QUORVEL MARKDOWN  (bench/jpeg_threads.sh builds QUORVEL and calls this)

The picture is the 8000 x 6000 JPEG of bench/formats.py (quality 90, 4:2:0), under /dev/shm.
quorvel -Q 90 decodes it, mosaics it and encodes it anew, with -j 1, 2, 4 and every processor
this process may run on: -j is the most threads a single picture's encoder uses, decoding staying
on the command's own thread. Beside it, the floors: libjpeg-turbo's djpeg decoding the file to
nothing, and libvips copying it into its own format. Each is timed as a median of rounds that
take the cases in turn; peak memory is the largest over the rounds. The output's size is set
against cjpeg's coding of the same mosaic at the same quality and sampling (4:4:4), with its
standard tables and with -optimize.
"""
import datetime
import os
import statistics
import struct
import subprocess
import sys
import tempfile

import numpy as np

from doc_sections import replace_section
from formats import HEIGHT, QUALITY, WIDTH, fresh, machine, write_picture
from timed_run import run, tool_path

ROUNDS = 15
SECTION = "## JPEG on several threads"
TARGET = 1.05


def bmp_as_ppm(bmp, ppm):
    """The 24-bit BMP's pixels written as a PPM, for cjpeg."""
    with open(bmp, "rb") as source:
        data = source.read()
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (3 * width + 3) & ~3
    rows = np.frombuffer(data, np.uint8, stride * abs(height), offset).reshape(abs(height), stride)
    pixels = rows[:, :3 * width].reshape(abs(height), width, 3)[:, :, ::-1]
    if height > 0:
        pixels = pixels[::-1]
    with open(ppm, "wb") as out:
        out.write(f"P6\n{width} {abs(height)}\n255\n".encode() + np.ascontiguousarray(pixels).tobytes())


def main():
    quorvel, markdown = sys.argv[1], sys.argv[2]
    processors = len(os.sched_getaffinity(0))
    threads = sorted({1, 2, 4, processors})
    scratch = tempfile.mkdtemp(prefix="quorvel-jpeg-threads-", dir="/dev/shm")
    source = os.path.join(scratch, "in.jpg")
    write_picture(source, "jpg", WIDTH, HEIGHT)
    log = os.path.join(scratch, "log")
    out = os.path.join(scratch, "out.jpg")
    cases = [(f"quorvel -j {n} -Q {QUALITY}", [quorvel, "-j", str(n), "-Q", str(QUALITY), source, out])
             for n in threads]
    cases += [("djpeg -outfile /dev/null", [tool_path("djpeg"), "-outfile", "/dev/null", source]),
              ("vips copy x.jpg x.v", [tool_path("vips"), "copy", source, os.path.join(scratch, "x.v")])]
    times = {name: [] for name, _ in cases}
    peaks = {name: 0.0 for name, _ in cases}
    load_before = os.getloadavg()[0]
    for _ in range(ROUNDS):
        for name, command in cases:
            seconds, peak = run(command, log)
            times[name].append(seconds)
            peaks[name] = max(peaks[name], peak)
    load_after = os.getloadavg()[0]
    median = {name: statistics.median(values) for name, values in times.items()}
    floor = median["djpeg -outfile /dev/null"]

    # The same output on every number of threads, and its size against cjpeg's of the mosaic.
    outputs = set()
    for n in threads:
        subprocess.run([quorvel, "-j", str(n), "-Q", str(QUALITY), source, fresh(out)], check=True)
        with open(out, "rb") as written:
            outputs.add(written.read())
    size = os.path.getsize(out)
    bmp, ppm = os.path.join(scratch, "mosaic.bmp"), os.path.join(scratch, "mosaic.ppm")
    subprocess.run([quorvel, source, bmp], check=True)
    bmp_as_ppm(bmp, ppm)
    sizes, same = {}, {}
    for label, extra in (("standard tables", []), ("-optimize", ["-optimize"])):
        coded = os.path.join(scratch, "cjpeg.jpg")
        subprocess.run([tool_path("cjpeg"), "-quality", str(QUALITY), "-sample", "1x1"] + extra +
                       ["-outfile", coded, ppm], check=True)
        sizes[label] = os.path.getsize(coded)
        with open(coded, "rb") as written:
            same[label] = written.read() in outputs
    for name in os.listdir(scratch):
        os.unlink(os.path.join(scratch, name))
    os.rmdir(scratch)

    four = median[f"quorvel -j 4 -Q {QUALITY}"]
    lines = [SECTION, "",
             f"Measured {datetime.date.today().isoformat()} by `bench/jpeg_threads.sh`: the {WIDTH} × {HEIGHT} JPEG "
             f"(quality {QUALITY}, 4:2:0) mosaicked and written as JPEG at quality {QUALITY}, each case the median "
             f"of {ROUNDS} rounds that take the cases in turn, on tmpfs. The machine is shared: its load average "
             f"was {load_before:.1f} before the runs and {load_after:.1f} after, on {os.cpu_count()} processors, "
             f"so the times spread; the sizes do not.", "",
             "| case | time | against djpeg's decoding | peak memory |", "|---|---|---|---|"]
    for name, _ in cases:
        lines.append(f"| `{name}` | {median[name]:.3f} s | {median[name] / floor:.2f} × | {peaks[name]:.1f} MiB |")
    met = four <= TARGET * floor
    lines += ["",
              f"Target: on 4 threads within {TARGET} × the decode floor: {four / floor:.2f} ×, "
              f"{'met' if met else 'missed'}. The command's own thread decodes into the encoder's bands (64 to 80 "
              "rows, ending on a block row) and hands each to the encoder's threads, which mosaic it before coding "
              "it, so the decoding is the least it "
              "can take; the encoder's last step, writing the bands' kept symbols with the picture's own tables, runs "
              "on every thread once the picture is whole.", "",
              "| output | bytes |", "|---|---|",
              f"| quorvel | {size} |",
              f"| cjpeg -quality {QUALITY} -sample 1x1, standard tables | {sizes['standard tables']} |",
              f"| cjpeg -quality {QUALITY} -sample 1x1 -optimize | {sizes['-optimize']} |", "",
              f"Target: no larger than the optimized coding: {size / sizes['-optimize']:.4f} × it, "
              f"{'met' if size <= sizes['-optimize'] else 'missed'}; "
              f"{'the same file on every number of threads' if len(outputs) == 1 else 'the files differ between numbers of threads'}"
              f"{', byte for byte the optimized coding' if same['-optimize'] else ', not byte for byte the optimized coding'}.",
              ""]
    lines += ["| | |", "|---|---|"] + [f"| {key} | {value} |" for key, value in machine(tool_path("python3"))]
    replace_section(markdown, SECTION, lines)


if __name__ == "__main__":
    main()
