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

bool Brand(const std::uint8_t* bytes, const char* brand) { return std::memcmp(bytes, brand, 4) == 0; }

// A HEIF file starts with its ftyp box: its size, "ftyp", the major brand, a minor version and the
// compatible brands. AV1's brands make an AVIF; HEVC's, or the plain image brands alone, a HEIC.
bool HeifOfFirstBytes(const std::uint8_t* bytes, std::size_t count, PictureFormat* format) {
    if (count < 12 || std::memcmp(bytes + 4, "ftyp", 4) != 0) return false;
    const std::size_t size =
        std::size_t{bytes[0]} << 24 | std::size_t{bytes[1]} << 16 | std::size_t{bytes[2]} << 8 | std::size_t{bytes[3]};
    if (size < 16) return false;
    const std::size_t end = size < count ? size : count;
    bool image = false;
    bool hevc = false;
    for (std::size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4) {
        const std::uint8_t* brand = bytes + at;
        if (Brand(brand, "avif") || Brand(brand, "avis")) {
            *format = PictureFormat::kAvif;
            return true;
        }
        hevc = hevc || Brand(brand, "heic") || Brand(brand, "heix") || Brand(brand, "heim") || Brand(brand, "heis") ||
               Brand(brand, "hevc") || Brand(brand, "hevx");
        image = image || Brand(brand, "mif1") || Brand(brand, "msf1");
    }
    if (!hevc && !image) return false;
    *format = PictureFormat::kHeic;
    return true;
}

}  // namespace

bool FormatOfFirstBytes(const std::uint8_t* bytes, std::size_t count, PictureFormat* format) {
    if (HeifOfFirstBytes(bytes, count, format)) return true;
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
