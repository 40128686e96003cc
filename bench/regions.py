#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Measures what regions cost against the whole-picture mosaic, and writes the results into
docs/benchmarks.md.

Usage: regions.py QUORVEL MARKDOWN  (bench/regions.sh builds QUORVEL and calls this)

The 8000 x 6000 PNG and JPEG are the pictures of bench/formats.py, drawn the same way under
/dev/shm. For each, the command runs: the whole-picture mosaic; a region of one pixel, which is the
pass with next to no mosaic, decoding and encoding the picture as it is, the floor of any run with
regions; one region; ten regions (rectangles
and ellipses, as a face detector's boxes lie: apart, some overlapping, one at an edge); the same
ten as --secure and as --fill. Each run is timed as a median of rounds that take the cases in turn,
so that a slow moment of the machine hits all of them; peak memory is the largest over the rounds.
As a shared machine's times move by a tenth from one round to the next, the same cases are also
counted in instructions under callgrind, on a 2000 x 1500 picture with the boxes a quarter of the
size: a count that does not move.
"""
import datetime
import os
import shutil
import statistics
import sys
import tempfile

from doc_sections import replace_section
from formats import FORMATS, HEIGHT, SMALL, WIDTH, fresh, instruction_shares, machine, write_picture
from timed_run import run, tool_path

ROUNDS = 7
SECTION = "## Regions"

# Ten boxes of 300 to 900 pixels in the 8000 x 6000 picture: two overlap, one leaves the right
# edge. Odd ones are ellipses.
BOXES = [
    (400, 300, 600, 800), (1500, 450, 500, 650), (1800, 800, 700, 700), (3200, 600, 900, 900),
    (5000, 200, 400, 500), (7500, 1000, 800, 600), (900, 3000, 600, 600), (2800, 3500, 300, 400),
    (4500, 4000, 800, 900), (6300, 4800, 700, 600),
]


def region_arguments(boxes):
    arguments = []
    for index, (x, y, w, h) in enumerate(boxes):
        arguments += ["-e" if index % 2 else "-r", f"{x},{y},{w},{h}"]
    return arguments


def cases(scale=1):
    scaled = [tuple(side // scale for side in box) for box in BOXES]
    ten = region_arguments(scaled)
    return [
        ("whole picture", []),
        ("a one-pixel region", ["-r", "0,0,1,1"]),
        ("one region", region_arguments(scaled[:1])),
        ("ten regions", ten),
        ("ten regions, `--secure`", ten + ["--secure"]),
        ("ten regions, `--fill black`", ten + ["--fill", "black"]),
    ]


def region_pixels(boxes):
    """How many pixels the boxes' rectangles cover, overlaps counted once, clipped to the picture."""
    covered = set()
    for x, y, w, h in boxes:
        for row in range(y, min(y + h, HEIGHT), 50):
            for column in range(x, min(x + w, WIDTH), 50):
                covered.add((row // 50, column // 50))
    return len(covered) * 2500


def measure(label, kind, quorvel, scratch, log):
    source = os.path.join(scratch, f"in.{kind}")
    print(f"{label}: drawing the {WIDTH} x {HEIGHT} picture ...", flush=True)
    write_picture(source, kind, WIDTH, HEIGHT)
    out = os.path.join(scratch, f"out.{kind}")
    found = {name: {"times": [], "memory": 0.0} for name, _ in cases()}
    for round_ in range(ROUNDS + 1):
        for name, arguments in cases():
            seconds, peak = run([quorvel] + arguments + [source, fresh(out)], log)
            if round_ == 0:
                found[name]["bytes"] = os.path.getsize(out)
                continue
            found[name]["times"].append(seconds)
            found[name]["memory"] = max(found[name]["memory"], peak)
        print(f"  round {round_} of {ROUNDS} done", flush=True)
    os.unlink(source)
    os.unlink(out)
    for entry in found.values():
        entry["time"] = statistics.median(entry["times"])
    print(f"{label}: instructions at {SMALL[0]} x {SMALL[1]} ...", flush=True)
    small = os.path.join(scratch, f"small.{kind}")
    write_picture(small, kind, *SMALL)
    for name, arguments in cases(WIDTH // SMALL[0]):
        found[name]["instructions"] = instruction_shares(quorvel, small, out, log, arguments)["total"]
    os.unlink(small)
    os.unlink(out)
    return {"label": label, "cases": found}


def section(results):
    lines = [
        SECTION, "",
        f"Measured on {datetime.date.today().isoformat()} by `sh bench/regions.sh`, on tmpfs (`/dev/shm`): "
        f"the {WIDTH} × {HEIGHT} PNG and JPEG of the section above, each written in its own format, "
        f"the median of {ROUNDS} rounds that take the cases in turn, and the largest peak memory over them.",
        "",
        f"The ten regions are boxes of 300 to 900 pixels, five rectangles and five ellipses, two of them "
        f"overlapping and one leaving the picture; their rectangles cover "
        f"{region_pixels(BOXES) / (WIDTH * HEIGHT):.1%} of the pixels. "
        f"A region of one pixel leaves the picture as it is: the pass alone, decoding and encoding it, the floor "
        f"of any run with regions, whose outputs hold the picture's own detail, which costs the encoder more than "
        f"the flat blocks of the whole-picture mosaic.",
        "",
    ]
    lines += ["| Machine | |", "|---|---|"] + [f"| {key} | {value} |" for key, value in machine(sys.executable)]
    lines += ["", "| Format | Run | Time (s) | × whole picture | × one-pixel region | Peak memory (MiB) | Output (MB) "
              f"| Instructions at {SMALL[0]} × {SMALL[1]} (M) | × one-pixel region |", "|---|---|---|---|---|---|---|---|---|"]
    verdicts = []
    for result in results:
        whole = result["cases"]["whole picture"]
        floor = result["cases"]["a one-pixel region"]
        for name, _ in cases():
            entry = result["cases"][name]
            lines.append(f"| {result['label']} | {name} | {entry['time']:.3f} | {entry['time'] / whole['time']:.2f} | "
                         f"{entry['time'] / floor['time']:.2f} | {entry['memory']:.1f} | {entry['bytes'] / 1e6:.1f} | "
                         f"{entry['instructions'] / 1e6:.1f} | {entry['instructions'] / floor['instructions']:.2f} |")
        for name in ("ten regions", "ten regions, `--secure`"):
            entry = result["cases"][name]
            met = entry["time"] <= whole["time"] and entry["memory"] <= whole["memory"] + 1
            verdicts.append(f"| {result['label']}, {name} | {entry['time'] / whole['time']:.2f} × the whole "
                            f"picture's time, {entry['memory']:.1f} MiB against {whole['memory']:.1f} | "
                            f"{'met' if met else 'missed'} |")
    lines += ["", "Target: regions cost no more than the whole-picture mosaic, in time and in peak memory "
              "(within 1 MiB).", "", "| Case | Measured | |", "|---|---|---|"] + verdicts
    floors = []
    for result in results:
        ten = result["cases"]["ten regions"]["instructions"]
        floor = result["cases"]["a one-pixel region"]["instructions"]
        whole = result["cases"]["whole picture"]["instructions"]
        floors.append(f"{result['label']} {ten / floor:.2f} × the one-pixel region's instructions "
                      f"(the whole-picture mosaic {whole / floor:.2f} ×)")
    lines += ["", "Where the target is missed, the floor it meets: a picture with regions keeps its own detail "
              "everywhere else, which the encoder takes longer over than the flat blocks of a whole-picture "
              "mosaic, so any run with regions costs about what passing the picture unchanged costs. Ten regions "
              "take " + " and ".join(floors) + "."]
    lines += ["", "A JPEG written as a JPEG with regions, but for `--secure`, is painted in its own compressed blocks "
              "(the section below), which holds the picture's coefficients: its peak memory is theirs, not a band's, "
              "the price of leaving every pixel outside the regions as it was."]
    return lines


def main():
    quorvel, markdown_path = os.path.abspath(sys.argv[1]), sys.argv[2]
    if tool_path("cjpeg") is None:
        sys.exit("bench/regions.py draws its JPEG picture with cjpeg (libjpeg-turbo-progs)")
    needed = 1 << 30
    shm = os.statvfs("/dev/shm")
    if shm.f_bavail * shm.f_frsize < needed:
        sys.exit(f"bench/regions.py needs {needed >> 30} GiB free in /dev/shm")
    scratch = tempfile.mkdtemp(prefix="quorvel-regions-", dir="/dev/shm")
    log = os.path.join(scratch, "log")
    try:
        results = [measure(label, kind, quorvel, scratch, log) for label, kind in FORMATS]
        replace_section(markdown_path, SECTION, section(results))
        print(f"wrote the section on regions of {markdown_path}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
