#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Make the sample picture for Quorvel's documentation.

    python3 docs/make_sample.py sample
        writes docs/sample.bmp, a 317 x 203 sunset scene as an uncompressed,
        bottom-up, 24-bit BMP.

    python3 docs/make_sample.py picture QUORVEL_COMMAND
        runs QUORVEL_COMMAND on docs/sample.bmp and writes
        docs/before-after.png: the original and the mosaic side by side,
        each scaled up 2x.

The sample picture is the project's own: it is generated here from formulas,
with no third-party content.  Only the Python standard library is used, and
the output is the same on every run.
"""

import math
import os
import shlex
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "sample.bmp")
PICTURE = os.path.join(HERE, "before-after.png")

# Neither a multiple of 10 (edge blocks get clipped) nor of 4 (rows get padding).
WIDTH, HEIGHT = 317, 203
SCALE = 2
GAP = 16
GAP_COLOUR = (255, 255, 255)


def noise(*ints):
    """Integer hash in [0, 1); used instead of random so output never depends on the Python version."""
    h = 2166136261
    for v in ints:
        h = ((h ^ (v & 0xFFFFFFFF)) * 16777619) & 0xFFFFFFFF
        h ^= h >> 13
        h = (h * 0x5BD1E995) & 0xFFFFFFFF
        h ^= h >> 15
    return h / 4294967296.0


def mix(a, b, t):
    t = min(1.0, max(0.0, t))
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def gradient(stops, t):
    for (t0, c0), (t1, c1) in zip(stops, stops[1:]):
        if t <= t1:
            return mix(c0, c1, (t - t0) / (t1 - t0))
    return stops[-1][1]


SKY = [
    (0.00, (18, 14, 58)),
    (0.30, (82, 34, 108)),
    (0.55, (196, 62, 102)),
    (0.78, (250, 128, 70)),
    (1.00, (255, 206, 120)),
]
HORIZON = 0.64 * HEIGHT
SUN_X, SUN_Y, SUN_R = 0.66 * WIDTH, 0.40 * HEIGHT, 42.0


def far_ridge(x):
    return 0.56 * HEIGHT + 9 * math.sin(x * 0.021 + 1.3) + 5 * math.sin(x * 0.067 + 0.4)


def mid_ridge(x):
    return 0.66 * HEIGHT + 11 * math.sin(x * 0.015 + 4.0) + 4 * math.sin(x * 0.093)


def near_ridge(x):
    return 0.80 * HEIGHT + 10 * math.sin(x * 0.011 + 2.2) + 3 * math.sin(x * 0.051 + 1.0)


# Fir trees on the near hill: (x of trunk, height, half width at the base).
TREES = [(18 + 29 * i + int(noise(i, 7) * 14), 16 + int(noise(i, 8) * 20), 5 + int(noise(i, 9) * 4))
         for i in range(11)]
BIRDS = [(60, 40, 6), (74, 34, 5), (86, 45, 4), (118, 28, 5)]


def in_tree(x, y):
    for tx, th, tw in TREES:
        base = near_ridge(tx) + 2
        top = base - th
        if top <= y <= base:
            # Zig-zag edge gives the tree tiers of branches.
            tier = ((y - top) % 6) / 6.0
            half = tw * ((y - top) / th) * (0.6 + 0.4 * tier)
            if abs(x - tx) <= half + 0.5:
                return True
    return False


def in_bird(x, y):
    for bx, by, s in BIRDS:
        dx = abs(x - bx)
        if dx <= s and abs(y - (by - s * 0.5 + dx * 0.5 - 0.35 * dx * dx / s)) < 0.7:
            return True
    return False


def scene(x, y):
    """Colour at a point; y grows downwards."""
    c = gradient(SKY, y / HORIZON)

    # Sun glow, then the disc with the striped lower half of a retro sun.
    d = math.hypot(x - SUN_X, y - SUN_Y)
    c = mix(c, (255, 180, 110), 0.45 * math.exp(-max(0.0, d - SUN_R) / 28.0))
    if d <= SUN_R:
        v = (y - (SUN_Y - SUN_R)) / (2 * SUN_R)
        stripe = v > 0.5 and ((y - SUN_Y) % 9) < 1.5 + 5 * (v - 0.5)
        if not stripe:
            c = mix((255, 236, 130), (255, 96, 88), v)

    if in_bird(x, y):
        c = (40, 20, 50)

    # Haze makes each ridge lighter the farther it is.
    if y >= far_ridge(x):
        c = mix((150, 66, 110), (120, 50, 100), (y - far_ridge(x)) / 30)
    if y >= mid_ridge(x):
        c = mix((92, 34, 84), (70, 26, 72), (y - mid_ridge(x)) / 30)
        # Rows of vines on the middle hill: fine stripes that the mosaic averages away.
        if (x + 2 * (y - mid_ridge(x))) % 7 < 2:
            c = mix(c, (140, 60, 96), 0.8)
    if y >= near_ridge(x) or in_tree(x, y):
        c = (34, 16, 44)
        if y >= near_ridge(x) + 4:
            # Checked field with fine light threads.
            u, w = int(x // 12), int((y - near_ridge(x)) // 6)
            c = (48, 22, 56) if (u + w) % 2 else (30, 14, 40)
            if int(x) % 4 == 0:
                c = mix(c, (230, 120, 90), 0.5)
    return c


def star(x, y):
    """Sparse single-pixel stars, fading out towards the horizon."""
    if y > 0.45 * HEIGHT or noise(x, y, 1) > 0.012:
        return 0.0
    return (0.4 + 0.6 * noise(x, y, 2)) * (1 - y / (0.45 * HEIGHT))


def render():
    """Rows of (r, g, b) integers, top row first."""
    rows = []
    for y in range(HEIGHT):
        row = []
        for x in range(WIDTH):
            # 2x2 supersampling keeps the silhouettes smooth.
            acc = [0.0, 0.0, 0.0]
            for sy in (0.25, 0.75):
                for sx in (0.25, 0.75):
                    for i, v in enumerate(scene(x + sx, y + sy)):
                        acc[i] += v
            c = [a / 4 for a in acc]
            s = star(x, y)
            if s and y < far_ridge(x):
                c = mix(c, (255, 250, 230), s)
            row.append(tuple(int(round(min(255.0, max(0.0, v)))) for v in c))
        rows.append(row)
    return rows


def write_bmp(path, rows):
    height, width = len(rows), len(rows[0])
    stride = (width * 3 + 3) & ~3
    pad = b"\0" * (stride - width * 3)
    data = bytearray()
    for row in reversed(rows):  # BMP stores the bottom row first
        for r, g, b in row:
            data += bytes((b, g, r))
        data += pad
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(data), 0, 0, 14 + 40)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


def read_bmp(path):
    """Rows of (r, g, b), top row first, from an uncompressed 24-bit BMP."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"BM" or len(data) < 54:
        raise ValueError("%s is not a BMP file" % path)
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height, _, bits, compression = struct.unpack_from("<iiHHI", data, 18)
    if bits != 24 or compression != 0:
        raise ValueError("%s is not an uncompressed 24-bit BMP" % path)
    top_down = height < 0
    height = abs(height)
    stride = (width * 3 + 3) & ~3
    rows = []
    for i in range(height):
        start = offset + i * stride
        line = data[start:start + width * 3]
        if len(line) < width * 3:
            raise ValueError("%s is truncated" % path)
        rows.append([(line[j + 2], line[j + 1], line[j]) for j in range(0, width * 3, 3)])
    if not top_down:
        rows.reverse()
    return rows


def write_png(path, rows):
    height, width = len(rows), len(rows[0])
    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter type: none
        for px in row:
            raw += bytes(px)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
                + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def upscale(rows, k):
    out = []
    for row in rows:
        wide = [px for px in row for _ in range(k)]
        out.extend(list(wide) for _ in range(k))
    return out


def side_by_side(left, right):
    height = max(len(left), len(right))
    blank_l, blank_r = [GAP_COLOUR] * len(left[0]), [GAP_COLOUR] * len(right[0])
    gap = [GAP_COLOUR] * GAP
    return [(left[y] if y < len(left) else blank_l) + gap + (right[y] if y < len(right) else blank_r)
            for y in range(height)]


def make_sample():
    write_bmp(SAMPLE, render())
    print("wrote %s (%d x %d)" % (SAMPLE, WIDTH, HEIGHT))


def make_picture(command):
    if not os.path.exists(SAMPLE):
        make_sample()
    fd, out = tempfile.mkstemp(suffix=".bmp")
    os.close(fd)
    try:
        try:
            result = subprocess.run(command + [SAMPLE, out])
        except OSError as e:
            sys.exit("cannot run %s: %s" % (command[0], e))
        if result.returncode != 0:
            print("%s failed with exit status %d" % (" ".join(command), result.returncode), file=sys.stderr)
            sys.exit(result.returncode if result.returncode > 0 else 1)
        try:
            before, after = read_bmp(SAMPLE), read_bmp(out)
        except ValueError as e:
            sys.exit(str(e))
    finally:
        os.unlink(out)
    write_png(PICTURE, side_by_side(upscale(before, SCALE), upscale(after, SCALE)))
    print("wrote %s" % PICTURE)


def main(argv):
    if len(argv) == 2 and argv[1] == "sample":
        make_sample()
    elif len(argv) >= 3 and argv[1] == "picture":
        # One argument may hold a whole command line, e.g. "build/quorvel".
        command = shlex.split(argv[2]) if len(argv) == 3 else argv[2:]
        make_picture(command)
    else:
        sys.exit("usage: %s sample | picture QUORVEL_COMMAND" % argv[0])


if __name__ == "__main__":
    main(sys.argv)
