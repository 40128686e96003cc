# SPDX-License-Identifier: MIT
"""A small picture and the mosaic the packages must make of it, for tests/package/debian.sh.

mosaic_model.py picture PATH        writes a 23 x 14 bottom-up 24-bit BMP whose rows end in 3 bytes
                                    of padding set to 0xAB and whose image size field is 0
mosaic_model.py mosaic INPUT OUTPUT writes what crystallizing INPUT must give: every 10 x 10 block
                                    (the grid from the first stored pixel, the far blocks clipped)
                                    painted with its truncated mean, the image size field set to the
                                    pixel array's size, every other byte as it was
"""
import struct
import sys

WIDTH, HEIGHT = 23, 14
BLOCK = 10


def stride(width):
    return (width * 3 + 3) // 4 * 4


def picture(path):
    row_bytes = stride(WIDTH)
    pixels = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            # Blue, green, red from formulas whose blocks have uneven sums, so truncation shows.
            pixels += bytes(((x * 37 + y * 11) % 256, (x * x + 3 * y) % 256, (255 - x * 7 - y * y) % 256))
        pixels += b"\xab" * (row_bytes - WIDTH * 3)
    offset = 14 + 40
    header = b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, 0, 2835, 2835, 0, 0)
    with open(path, "wb") as out:
        out.write(header + info + pixels)


def mosaic(source, target):
    data = bytearray(open(source, "rb").read())
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    width, height = abs(width), abs(height)
    row_bytes = stride(width)
    struct.pack_into("<I", data, 34, row_bytes * height)
    for top in range(0, height, BLOCK):
        for left in range(0, width, BLOCK):
            cells = [offset + y * row_bytes + x * 3
                     for y in range(top, min(top + BLOCK, height))
                     for x in range(left, min(left + BLOCK, width))]
            means = [sum(data[cell + c] for cell in cells) // len(cells) for c in range(3)]
            for cell in cells:
                data[cell:cell + 3] = bytes(means)
    with open(target, "wb") as out:
        out.write(data)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "picture":
        picture(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "mosaic":
        mosaic(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
