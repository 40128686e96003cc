#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the fuzzers' seed corpus: make_seeds.py FOLDER [TARGET...] makes FOLDER/file_pass,
FOLDER/block_filter, FOLDER/sample_filter, FOLDER/regions_file, FOLDER/png_pass, FOLDER/jpeg_pass,
FOLDER/bmp_pass, FOLDER/webp_pass, FOLDER/tiff_pass, FOLDER/gif_pass and FOLDER/heif_pass,
or only the targets named. Every seed is
made here, BMP, PNG and tiled TIFF from the rules of the format, JPEG, WebP, GIF and the other TIFF with
Pillow's encoders from pixels made here, HEIC and AVIF with libheif's heif-enc (libheif-examples) from them, so the corpus belongs to the project and is the same on every run."""
import os
import random
import struct
import sys
import zlib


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


def bmp_pass_seeds():
    yield from file_pass_seeds()
    # No rows and a vast width: the writers once set aside a row of it before asking whether
    # their format holds a picture without rows.
    yield "no-rows-vast-width", bmp(0x39000000, 0, trailer=4)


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


def regions_file_seeds():
    yield "rectangles", b"1,2,3,4\n-5,-6,7,8\n"
    yield "comments", b"# faces\n\n  ellipse 3,2,12,9   # first\r\n\t-4, 10 ,12,8\n#\n"
    yield "bad-line", b"1,2,3,4\nellipse\n5,6,7,8\n"
    yield "largest", b"2147483647,-2147483647,2147483647,1\nellipse -1,-1,1,2147483647"
    yield "empty", b"# nothing\n\n"


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, colour, depth, interlace=0, extra=b"", seed=1):
    """A PNG written from the format's rules: every row filtered with filter type 0 (none)."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    generator = random.Random(seed)
    # Adam7's seven passes each hold every pixel on their own grid of rows and columns.
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    sizes = [(width, height)] if not interlace else [
        ((width - x + dx - 1) // dx, (height - y + dy - 1) // dy) for x, y, dx, dy in passes]
    raw = b"".join(b"\0" + generator.randbytes((w * channels * depth + 7) // 8)
                   for w, h in sizes if w > 0 for _ in range(h))
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    chunks = png_chunk(b"IHDR", header) + extra
    if colour == 3:
        chunks += png_chunk(b"PLTE", generator.randbytes(3 * (1 << depth)))
        chunks += png_chunk(b"tRNS", generator.randbytes(1 << depth))
    return b"\x89PNG\r\n\x1a\n" + chunks + png_chunk(b"IDAT", zlib.compress(raw)) + png_chunk(b"IEND", b"")


def exif_orientation(orientation):
    """An EXIF TIFF structure, big-endian, whose IFD0 holds the orientation alone."""
    return b"MM\0*" + struct.pack(">IHHHIHHI", 8, 1, 0x0112, 3, 1, orientation, 0, 0)


def png_pass_seeds():
    text = png_chunk(b"tEXt", b"Title\0mosaic") + png_chunk(b"gAMA", struct.pack(">I", 45455))
    for name, width, height, colour, depth in (("grey1", 13, 7, 0, 1), ("grey8", 20, 11, 0, 8),
                                                ("grey16", 9, 9, 0, 16), ("rgb8", 21, 12, 2, 8),
                                                ("rgb16", 10, 6, 2, 16), ("palette4", 15, 8, 3, 4),
                                                ("grey-alpha8", 12, 12, 4, 8), ("rgba8", 17, 9, 6, 8),
                                                ("rgba16", 8, 5, 6, 16)):
        yield name, png(width, height, colour, depth, extra=text)
    yield "rgb8-interlaced", png(11, 10, 2, 8, interlace=1)
    # Colour keys, which become an alpha channel.
    yield "grey8-key", png(14, 9, 0, 8, extra=png_chunk(b"tRNS", struct.pack(">H", 7)))
    yield "rgb16-key", png(9, 7, 2, 16, extra=png_chunk(b"tRNS", struct.pack(">HHH", 1, 2, 3)))
    # Turned a quarter by its EXIF orientation, which places a region.
    yield "rgb8-orientation-6", png(15, 9, 2, 8, extra=png_chunk(b"eXIf", exif_orientation(6)))
    # Text and a profile that decompress to megabytes, and more text chunks than are allowed.
    ztxt = png_chunk(b"zTXt", b"Comment\0\0" + zlib.compress(bytes(6 << 20), 9))
    yield "ztxt-megabytes", png(8, 8, 2, 8, extra=ztxt + ztxt)
    yield "iccp-megabytes", png(8, 8, 2, 8, extra=png_chunk(b"iCCP", b"ICC\0\0" + zlib.compress(bytes(4 << 20), 9)))
    yield "1001-text-chunks", png(8, 8, 0, 8, extra=png_chunk(b"tEXt", b"k\0") * 1001)
    yield "apng-rgba8", apng(12, 9, 6, 8)
    yield "apng-palette-hidden", apng(10, 7, 3, 4, hidden=True)
    yield "apng-rgb16", apng(8, 6, 2, 16)


def apng(width, height, colour, depth, hidden=False):
    """An animation of three frames: every disposal and both blends, at offsets; with hidden, the
    picture's own image comes before the first frame control chunk and is no frame of it."""
    still = png(width, height, colour, depth, seed=2)
    body = still[8:still.index(b"IDAT") - 4]
    idat = still[still.index(b"IDAT") - 4:-12]
    frames = [(width, height, 0, 0, 0, 0), (width // 2, height // 2, 1, 2, 1, 1), (width - 3, 3, 3, height - 3, 2, 1)]
    sequence = 0
    chunks = body + png_chunk(b"acTL", struct.pack(">II", len(frames), 0))
    for index, (w, h, x, y, dispose, blend) in enumerate(frames):
        control = png_chunk(b"fcTL", struct.pack(">IIIIIHHBB", sequence, w, h, x, y, 1, 10 * index, dispose, blend))
        sequence += 1
        if index == 0 and not hidden:
            chunks += control + idat
            continue
        if index == 0:
            chunks += idat
        own = png(w, h, colour, depth, seed=3 + index)
        data = own[own.index(b"IDAT") + 4:-16]
        chunks += control + png_chunk(b"fdAT", struct.pack(">I", sequence) + data)
        sequence += 1
    return b"\x89PNG\r\n\x1a\n" + chunks + png_chunk(b"IEND", b"")


def metadata_seeds():
    """The first byte chooses the filter: 0 and 1 EXIF, 2 XMP, 3 Photoshop's resources."""
    ascii_entry = struct.pack(">HHII", 0x010F, 2, 11, 62)
    exif = (b"MM\0*" + struct.pack(">IH", 8, 4) + ascii_entry + struct.pack(">HHIHH", 0x0112, 3, 1, 6, 0)
            + struct.pack(">HHII", 0x8769, 4, 1, 74) + struct.pack(">HHII", 0x8825, 4, 1, 92) + struct.pack(">I", 110)
            + b"QuorvelCam\0\0"
            + struct.pack(">H", 1) + struct.pack(">HHII", 0x9000, 7, 4, 0x30323332) + struct.pack(">I", 0)
            + struct.pack(">H", 1) + struct.pack(">HHII", 0x0001, 2, 2, 0x4E000000) + struct.pack(">I", 0)
            + struct.pack(">H", 2) + struct.pack(">HHIHH", 0x0103, 3, 1, 6, 0) + struct.pack(">HHII", 0x0201, 4, 1, 140)
            + struct.pack(">I", 0) + b"\xff\xd8\xff\xd9")
    yield "exif-safe", b"\0" + exif
    yield "exif-all", b"\1" + exif
    yield "exif-little", b"\1" + b"II*\0" + struct.pack("<IHHHIHHI", 8, 1, 0x0112, 3, 1, 8, 0, 0)
    yield "xmp", (b"\2<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                  b"<rdf:Description xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='3'><xmp:Thumbnails>"
                  b"<rdf:Alt><rdf:li>" + b"QUJD" * 80 + b"</rdf:li></rdf:Alt></xmp:Thumbnails><!-- c --><![CDATA[x]]>"
                  b"</rdf:Description></rdf:RDF></x:xmpmeta>")
    iptc = b"\x1c\x02\x50" + struct.pack(">H", 3) + b"Ada" + b"\x1c\x02\xca" + struct.pack(">H", 4) + b"\xff\xd8\xff\xd9"
    yield "photoshop", (b"\3" + b"8BIM\x04\x04\0\0" + struct.pack(">I", len(iptc)) + iptc + b"\0"
                        + b"8BIM\x04\x0c\0\0" + struct.pack(">I", 4) + b"\xff\xd8\xff\xd9")


def jpeg_pass_seeds():
    import io

    from PIL import Image  # Debian's python3-pil; only the JPEG seeds need it

    generator = random.Random(5)
    for name, mode, width, height, options in (("grey", "L", 19, 11, {}),
                                               ("colour-420", "RGB", 33, 17, {"subsampling": 2}),
                                               ("colour-444", "RGB", 16, 16, {"subsampling": 0}),
                                               ("colour-progressive", "RGB", 21, 13, {"progressive": True}),
                                               ("colour-optimized", "RGB", 40, 24, {"optimize": True, "comment": b"mosaic"}),
                                               ("grey-exif-icc", "L", 12, 8,
                                                {"exif": b"Exif\0\0MM\0*\0\0\0\x08\0\0",
                                                 "icc_profile": bytes(range(128))}),
                                               ("colour-orientation-8", "RGB", 14, 10,
                                                {"exif": b"Exif\0\0" + exif_orientation(8)})):
        picture = Image.frombytes(mode, (width, height),
                                  generator.randbytes(width * height * len(mode)))
        out = io.BytesIO()
        picture.save(out, "JPEG", quality=80, **options)
        yield name, out.getvalue()
    # A progressive grey picture's frame header made to claim 2000 x 2000 behind comments that pad
    # the file past the check of its length, and one whose first scan comes again until it has
    # 1001 scans.
    out = io.BytesIO()
    Image.frombytes("L", (8, 8), generator.randbytes(64)).save(out, "JPEG", quality=80, progressive=True)
    small = out.getvalue()
    frame = small.index(b"\xff\xc2")
    claim = small[:frame + 5] + struct.pack(">HH", 2000, 2000) + small[frame + 9:]
    yield "claims-more-behind-comments", claim[:2] + (b"\xff\xfe" + struct.pack(">H", 1002) + bytes(1000)) * 4 + claim[2:]
    scans = [at for at in range(len(small) - 1) if small[at:at + 2] == b"\xff\xda"]
    # The first scan's header and data, up to the marker after it (the next scan's tables).
    data = scans[0] + 2 + struct.unpack(">H", small[scans[0] + 2:scans[0] + 4])[0]
    end = next(at for at in range(data, len(small) - 1) if small[at] == 0xff and small[at + 1] not in (0, *range(0xd0, 0xd8)))
    first = small[scans[0]:end]
    yield "1001-scans", small[:end] + first * (1001 - len(scans)) + small[end:]


def webp_pass_seeds():
    import io

    from PIL import Image  # Debian's python3-pil, built with libwebp

    generator = random.Random(7)
    for name, mode, width, height, options in (("lossless-rgb", "RGB", 19, 11, {"lossless": True}),
                                               ("lossless-rgba", "RGBA", 23, 13, {"lossless": True}),
                                               ("lossy-rgb", "RGB", 33, 17, {"quality": 80}),
                                               ("lossy-rgba", "RGBA", 16, 16, {"quality": 60}),
                                               ("lossless-exif-icc", "RGB", 12, 8,
                                                {"lossless": True, "exif": b"Exif\0\0" + exif_orientation(6),
                                                 "icc_profile": bytes(range(128))})):
        picture = Image.frombytes(mode, (width, height), generator.randbytes(width * height * len(mode)))
        out = io.BytesIO()
        picture.save(out, "WEBP", **options)
        yield name, out.getvalue()
    frames = [Image.frombytes("RGB", (8, 8), generator.randbytes(192)) for _ in range(3)]
    out = io.BytesIO()
    frames[0].save(out, "WEBP", save_all=True, append_images=frames[1:], lossless=True)
    yield "animation-3-frames", out.getvalue()
    # Lossy frames with alpha that change in part, so that libwebp's encoder stores rectangles at
    # offsets, blended and disposed; played three times.
    canvas = Image.frombytes("RGBA", (24, 16), generator.randbytes(24 * 16 * 4))
    moving = [canvas]
    for step in range(1, 4):
        frame = moving[-1].copy()
        frame.paste((250, 20 * step, 90, 255 if step % 2 else 0), (step * 4, 3, step * 4 + 7, 10))
        moving.append(frame)
    out = io.BytesIO()
    moving[0].save(out, "WEBP", save_all=True, append_images=moving[1:], duration=[30, 70, 10, 120], loop=3,
                   quality=50)
    yield "animation-lossy-alpha", out.getvalue()


def tiff_tiled(width, height, side, samples, seed):
    """An uncompressed little-endian RGB or grey TIFF in tiles of side x side, made by hand."""
    generator = random.Random(seed)
    across, down = -(-width // side), -(-height // side)
    tile = side * side * samples
    tiles = [generator.randbytes(tile) for _ in range(across * down)]
    data_at = 8
    entries_at = data_at + tile * len(tiles)
    offsets_at = entries_at + 2 + 14 * 12 + 4
    counts_at = offsets_at + 4 * len(tiles)
    bits_at = counts_at + 4 * len(tiles)
    entries = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, samples, bits_at if samples > 2 else 8),
               (259, 3, 1, 1), (262, 3, 1, 2 if samples >= 3 else 1), (274, 3, 1, 6), (277, 3, 1, samples),
               (284, 3, 1, 1), (322, 3, 1, side), (323, 3, 1, side), (324, 4, len(tiles), offsets_at),
               (325, 4, len(tiles), counts_at), (338, 3, 1, 2), (339, 3, 1, 1)]
    if samples not in (2, 4):
        entries = [entry for entry in entries if entry[0] != 338]
    directory = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        directory += struct.pack("<HHII", tag, kind, count, value)
    directory += struct.pack("<I", 0)
    directory = directory.ljust(offsets_at - entries_at, b"\0")
    offsets = b"".join(struct.pack("<I", data_at + i * tile) for i in range(len(tiles)))
    counts = struct.pack("<I", tile) * len(tiles)
    bits = struct.pack("<H", 8) * samples
    return b"II*\0" + struct.pack("<I", entries_at) + b"".join(tiles) + directory + offsets + counts + bits


def tiff_pass_seeds():
    import io

    from PIL import Image  # Debian's python3-pil

    generator = random.Random(7)
    for name, mode, width, height, options in (("grey", "L", 19, 11, {}),
                                               ("grey-16", "I;16", 13, 9, {}),
                                               ("rgb-lzw", "RGB", 33, 17, {"compression": "tiff_lzw"}),
                                               ("rgba-deflate", "RGBA", 21, 13, {"compression": "tiff_adobe_deflate"}),
                                               ("grey-alpha-packbits", "LA", 12, 8, {"compression": "packbits"}),
                                               ("rgb-jpeg", "RGB", 24, 16, {"compression": "jpeg"}),
                                               ("rgb-icc", "RGB", 10, 6, {"icc_profile": bytes(range(128))}),
                                               ("palette", "P", 8, 8, {}),
                                               ("cmyk", "CMYK", 8, 8, {})):
        picture = Image.frombytes(mode, (width, height),
                                  generator.randbytes(width * height * (2 if mode == "I;16" else len(mode))))
        out = io.BytesIO()
        picture.save(out, "TIFF", **options)
        yield name, out.getvalue()
    out = io.BytesIO()
    pages = [Image.frombytes("RGB", (6, 4), generator.randbytes(72)) for _ in range(3)]
    pages[0].save(out, "TIFF", save_all=True, append_images=pages[1:])
    yield "three-pages", out.getvalue()
    out = io.BytesIO()
    mixed = [Image.frombytes("RGB", (6, 4), generator.randbytes(72)),
             Image.frombytes("L", (9, 5), generator.randbytes(45)),
             Image.frombytes("RGBA", (3, 7), generator.randbytes(84))]
    mixed[0].save(out, "TIFF", save_all=True, append_images=mixed[1:], compression="tiff_lzw")
    yield "three-mixed-pages-lzw", out.getvalue()
    yield "tiled-rgb-orientation-6", tiff_tiled(20, 12, 16, 3, 1)
    yield "tiled-rgba", tiff_tiled(9, 17, 16, 4, 2)


def gif_pass_seeds():
    """Pillow's GIFs, each given the GIF89a signature the target's reader starts from."""
    for name, data in gif_files():
        yield name, b"GIF89a" + data[6:]


def gif_files():
    import io

    from PIL import Image  # Debian's python3-pil

    generator = random.Random(7)
    for name, width, height, options in (("plain", 19, 11, {}),
                                         ("interlaced", 23, 17, {"interlace": True}),
                                         ("transparent", 16, 12, {"transparency": 3}),
                                         ("many-colours", 40, 30, {})):
        picture = Image.frombytes("RGB", (width, height), generator.randbytes(width * height * 3))
        picture = picture.quantize(256 if name == "many-colours" else 16)
        out = io.BytesIO()
        picture.save(out, "GIF", **options)
        yield name, out.getvalue()
    # The same frame on a screen larger than it, the screen's sides after the signature.
    small = io.BytesIO()
    Image.frombytes("L", (9, 7), generator.randbytes(63)).save(small, "GIF")
    yield "screen-larger", small.getvalue()[:6] + struct.pack("<HH", 15, 12) + small.getvalue()[10:]
    frames = [Image.frombytes("RGB", (8, 8), generator.randbytes(192)).quantize(8) for _ in range(3)]
    out = io.BytesIO()
    frames[0].save(out, "GIF", save_all=True, append_images=frames[1:], duration=50)
    yield "animation-3-frames", out.getvalue()
    # Frames smaller than the screen, at offsets, with every disposal and a loop count.
    frames = [Image.frombytes("RGB", (12, 10), generator.randbytes(360)).quantize(8)]
    frames += [Image.frombytes("RGB", (5 + k, 4), generator.randbytes((5 + k) * 12)).quantize(8) for k in range(3)]
    out = io.BytesIO()
    frames[0].save(out, "GIF", save_all=True, append_images=frames[1:], duration=[20, 30, 40, 50], loop=3,
                   disposal=[1, 2, 3, 0], transparency=2, optimize=False)
    data = bytearray(out.getvalue())
    # Pillow places every frame at the corner: move each later one by its index.
    at = data.find(b"\x2c", 13 + 3 * 256 if data[10] & 0x80 else 13)
    k = 0
    while at >= 0 and k < 4:
        data[at + 1:at + 5] = struct.pack("<HH", k * 2, k)
        k += 1
        at = data.find(b"\x21\xf9", at + 10)
        at = data.find(b"\x2c", at) if at >= 0 else -1
    yield "animation-disposals-offsets", bytes(data)


def heif_pass_seeds():
    import subprocess
    import tempfile

    from PIL import Image

    generator = random.Random(11)
    with tempfile.TemporaryDirectory() as scratch:
        for name, mode, width, height, options in (("heic-rgb", "RGB", 24, 16, []),
                                                   ("heic-rgba", "RGBA", 17, 9, []),
                                                   ("heic-thumbnail", "RGB", 64, 40, ["-t", "16"]),
                                                   ("avif-rgb", "RGB", 20, 12, ["-A"]),
                                                   ("avif-rgba", "RGBA", 13, 11, ["-A"])):
            source = os.path.join(scratch, name + ".png")
            made = os.path.join(scratch, name + ".out")
            Image.frombytes(mode, (width, height), generator.randbytes(width * height * len(mode))).save(source)
            subprocess.run(["heif-enc", "-q", "50", *options, "-o", made, source], check=True,
                           stdout=subprocess.DEVNULL)
            with open(made, "rb") as coded:
                data = coded.read()
            # Under the target's major brand, an AVIF told by the avif brand among the others.
            yield name, data[:8] + b"heic" + data[12:] if name.startswith("avif") else data


def main():
    folder = sys.argv[1]
    targets = {"file_pass": file_pass_seeds, "block_filter": block_filter_seeds,
               "sample_filter": sample_filter_seeds, "regions_file": regions_file_seeds, "metadata": metadata_seeds,
               "png_pass": png_pass_seeds,
               "jpeg_pass": jpeg_pass_seeds, "bmp_pass": bmp_pass_seeds, "webp_pass": webp_pass_seeds,
               "tiff_pass": tiff_pass_seeds, "gif_pass": gif_pass_seeds, "heif_pass": heif_pass_seeds}
    for target in sys.argv[2:] or targets:
        os.makedirs(os.path.join(folder, target), exist_ok=True)
        for name, data in targets[target]():
            with open(os.path.join(folder, target, name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
