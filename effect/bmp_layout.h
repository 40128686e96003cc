// SPDX-License-Identifier: MIT
// What the file pass needs to know of a BMP file, read from its first 54 bytes.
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

#include <cstdint>

constexpr int kBmpHeaderBytes = 54;

struct BmpLayout {
    std::uint32_t pixelOffset;  // bfOffBits
    std::int32_t width;         // |biWidth|
    std::int32_t height;        // |biHeight|
    std::uint64_t stride;       // bytes per stored row, padding included
    std::uint64_t pixelBytes;   // stride x height
    bool topDown;               // biHeight < 0: the first stored row is the top one
};

// True when the header describes an uncompressed 24-bit image whose pixel array this library can
// address; fills layout then. Nothing about the file's length is known here.
bool ReadBmpLayout(const std::uint8_t* header, BmpLayout* layout);

// Stores the pixel array's size into biSizeImage.
void SetBmpImageSize(std::uint8_t* header, std::uint32_t pixelBytes);

#endif
