// SPDX-License-Identifier: MIT
#include "formats.h"

#include <cstring>

namespace {

struct Signature {
    std::uint8_t bytes[8];
    std::size_t length;
    std::size_t offset;  // where the bytes sit in the file
    PictureFormat format;
};

// The start-of-image marker alone tells a JPEG, so that one cut right after it is told as one.
constexpr Signature kSignatures[] = {
    {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, 8, 0, PictureFormat::kPng},
    {{0xff, 0xd8}, 2, 0, PictureFormat::kJpeg},
    {{'B', 'M'}, 2, 0, PictureFormat::kBmp},
    {{'G', 'I', 'F', '8', '7', 'a'}, 6, 0, PictureFormat::kGif},
    {{'G', 'I', 'F', '8', '9', 'a'}, 6, 0, PictureFormat::kGif},
    {{'I', 'I', '*', 0}, 4, 0, PictureFormat::kTiff},
    {{'M', 'M', 0, '*'}, 4, 0, PictureFormat::kTiff},
    {{'I', 'I', '+', 0}, 4, 0, PictureFormat::kTiff},  // BigTIFF
    {{'M', 'M', 0, '+'}, 4, 0, PictureFormat::kTiff},
    {{'W', 'E', 'B', 'P'}, 4, 8, PictureFormat::kWebp},  // after "RIFF" and the chunk's length
};

}  // namespace

bool FormatOfFirstBytes(const std::uint8_t* bytes, std::size_t count, PictureFormat* format) {
    for (const Signature& signature : kSignatures) {
        if (count < signature.offset + signature.length) continue;
        if (signature.offset == 8 && std::memcmp(bytes, "RIFF", 4) != 0) continue;
        if (std::memcmp(bytes + signature.offset, signature.bytes, signature.length) == 0) {
            *format = signature.format;
            return true;
        }
    }
    return false;
}
