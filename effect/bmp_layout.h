// SPDX-License-Identifier: MIT
// What the file pass needs to know of a BMP file, read from its first 54 bytes, and the one list
// of rules a BMP it accepts must meet.
//
// A BMP file starts with a 14-byte file header and an info header of biSize bytes; the pixel
// array starts at bfOffBits. Fields are little-endian and the file header's 32-bit fields sit off
// a 4-byte boundary, so the headers are handled as bytes.
//
//   offset  field          offset  field
//        0  bfType "BM"        22  biHeight (signed; negative means top-down rows)
//        2  bfSize             26  biPlanes
//       10  bfOffBits          28  biBitCount
//       14  biSize             30  biCompression (0: none)
//       18  biWidth (signed)   34  biSizeImage
#ifndef QUORVEL_EFFECT_BMP_LAYOUT_H
#define QUORVEL_EFFECT_BMP_LAYOUT_H

#include <cstddef>
#include <cstdint>

constexpr int kBmpHeaderBytes = 54;

// The header's fields as the file stores them, as far as its bytes go (0 beyond them).
struct BmpFields {
    std::uint32_t pixelOffset;  // bfOffBits
    std::uint32_t infoSize;     // biSize
    std::int32_t width;         // biWidth
    std::int32_t height;        // biHeight
    std::uint16_t bitCount;     // biBitCount
    std::uint32_t compression;  // biCompression
};

// What the header makes of the file, in the order the rules are checked: the first rule a header
// breaks is the one named.
enum class BmpVerdict {
    kAccepted,
    kNotBmp,             // no "BM"
    kCutShort,           // the file ends inside the 54 header bytes
    kOs2Header,          // a 12-byte info header: OS/2's BMP, not Windows'
    kShortInfoHeader,    // any other info header under 40 bytes
    kNotUncompressed24,  // a bit count other than 24, or compressed
    kTooLarge,           // a side of -2^31, or a pixel array past 4 GiB - 1
    kPixelsInHeaders,    // bfOffBits inside the headers
};

struct BmpLayout {
    std::uint32_t pixelOffset;  // bfOffBits
    std::int32_t width;         // |biWidth|
    std::int32_t height;        // |biHeight|
    std::uint64_t stride;       // bytes per stored row, padding included
    std::uint64_t pixelBytes;   // stride x height
    bool topDown;               // biHeight < 0: the first stored row is the top one
};

// Reads the first count bytes of a file into fields and judges them. On kAccepted the header
// describes an uncompressed 24-bit image whose pixel array this library can address, and layout
// is filled; nothing about the file's length is known here. A file cut inside its header is still
// told as OS/2's when its info header's size says so, as a small OS/2 picture can end there.
BmpVerdict ReadBmpLayout(const std::uint8_t* header, std::size_t count, BmpFields* fields, BmpLayout* layout);

// Stores the pixel array's size into biSizeImage.
void SetBmpImageSize(std::uint8_t* header, std::uint32_t pixelBytes);

#endif
