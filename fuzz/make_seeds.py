#!/usr/bin/env python3
"""Writes the fuzzers' seed corpus: make_seeds.py FOLDER makes FOLDER/file_pass,
FOLDER/block_filter and FOLDER/sample_filter. Every seed is made here from the rules of the format, so the corpus belongs
to the project and is the same on every run."""
import os
import random
import struct
import sys


def bmp(width, height, gap=0, trailer=0, info_size=40, bits=24, compression=0, seed=1):
    stride = (abs(width) * bits + 31) // 32 * 4
    pixels = stride * abs(height)
    off_bits = 14 + info_size + gap
    generator = random.Random(seed)
    header = b"BM" + struct.pack("<IHHI", off_bits + pixels + trailer, 0, 0, off_bits)
    info = struct.pack("<IiiHHIIiiII", info_size, width, height, 1, bits, compression, 0, 2835, 2835, 0, 0)
    info += bytes(max(0, info_size - 40))
    return header + info + generator.randbytes(gap + pixels + trailer)


def file_pass_seeds():
    yield "1x1", bmp(1, 1)
    yield "7x3", bmp(7, 3)
    yield "10x10", bmp(10, 10)
    yield "11x13", bmp(11, 13)
    yield "23x7-top-down", bmp(23, -7)
    yield "negative-width", bmp(-5, 4)
    yield "gap-and-trailer", bmp(12, 9, gap=16, trailer=40)
    yield "v5-header", bmp(9, 11, info_size=124)
    yield "64x2", bmp(64, 2)
    yield "wide-gathered-rows", bmp(1401, 3, trailer=5)
    yield "zero-width", bmp(0, 5, trailer=3)
    yield "zero-height", bmp(6, 0)
    yield "8-bit", bmp(8, 8, bits=8, gap=1024)
    yield "rle8", bmp(8, 8, bits=8, compression=1)
    yield "bit-fields", bmp(8, 8, bits=32, compression=3, gap=12)
    yield "core-header", bmp(4, 4, info_size=12)
    yield "truncated", bmp(20, 20)[:700]
    yield "header-only", bmp(20, 20)[:54]
    yield "claims-many-rows", bmp(3, 3)[:22] + struct.pack("<i", 1 << 20) + bmp(3, 3)[26:]


def block_filter_seeds():
    # width (int16), height (int8), stride beyond 3 x width (int16), block size (int8), pixels.
    generator = random.Random(7)
    for width, height, extra, block in ((10, 10, 2, 10), (37, 29, 0, 3), (130, 40, 5, 64), (9, 9, 0, 65),
                                        (1, 1, 1, 1), (25, 13, 1, 16), (300, 20, 0, 10), (8, 5, -3, 10),
                                        (1100, 12, 3, 10)):
        name = f"{width}x{height}-extra{extra}-block{block}"
        yield name, struct.pack("<hbhb", width, height, extra, block) + generator.randbytes(64)


def sample_filter_seeds():
    # layout (byte), width (int16), rows (int8), stride beyond the row (int8), block width, block
    # height and first block row (int8 each), a mask of the samples (byte), samples.
    generator = random.Random(11)
    for layout, width, rows, extra, block_width, block_height, first in (
            (0, 10, 10, 0, 10, 10, 10), (1, 37, 29, 1, 3, 5, 2), (2, 130, 40, 3, 64, 64, 64), (3, 25, 13, 0, 16, 4, 1),
            (4, 9, 9, 2, 10, 10, 7), (5, 300, 20, 0, 17, 5, 5), (6, 20, 20, 1, 100, 100, 100), (7, 41, 12, 0, 7, 3, 2)):
        name = f"layout{layout}-{width}x{rows}-block{block_width}x{block_height}-first{first}"
        yield name, struct.pack("<BhbbbbbB", layout, width, rows, extra, block_width, block_height, first,
                                layout % 5) + generator.randbytes(96)


def main():
    folder = sys.argv[1]
    for target, seeds in (("file_pass", file_pass_seeds()), ("block_filter", block_filter_seeds()),
                          ("sample_filter", sample_filter_seeds())):
        os.makedirs(os.path.join(folder, target), exist_ok=True)
        for name, data in seeds:
            with open(os.path.join(folder, target, name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
