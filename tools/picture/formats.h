// SPDX-License-Identifier: MIT
// The picture formats the command tells from a file's first bytes, and the ones it reads and
// writes by the names --format takes. A format added to kFormatNames is accepted by the options,
// listed by --help and given to the job that writes it.
#ifndef QUORVEL_TOOLS_PICTURE_FORMATS_H
#define QUORVEL_TOOLS_PICTURE_FORMATS_H

#include <cstddef>
#include <cstdint>

// BMP, PNG, JPEG, WebP, TIFF, GIF, HEIC and AVIF are read and written; the others are only told, so that a user hears
// what the file is.
enum class PictureFormat { kBmp, kPng, kJpeg, kGif, kTiff, kWebp, kHeic, kAvif };

constexpr bool IsReadable(PictureFormat format) {
    return format == PictureFormat::kBmp || format == PictureFormat::kPng || format == PictureFormat::kJpeg ||
           format == PictureFormat::kWebp || format == PictureFormat::kTiff || format == PictureFormat::kGif ||
           format == PictureFormat::kHeic || format == PictureFormat::kAvif;
}

constexpr int kDefaultJpegQuality = 90;

// An 8-bit colour, red first.
struct PictureColour {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
};

inline constexpr PictureColour kWhite = {255, 255, 255};

struct FormatName {
    const char* name;
    PictureFormat format;
    // A second extension an output of this format is known by, which -f takes too; or null.
    const char* extension;
};

inline constexpr FormatName kFormatNames[] = {
    {"bmp", PictureFormat::kBmp, nullptr},  {"png", PictureFormat::kPng, nullptr},
    {"jpeg", PictureFormat::kJpeg, "jpg"},  {"webp", PictureFormat::kWebp, nullptr},
    {"tiff", PictureFormat::kTiff, "tif"},  {"gif", PictureFormat::kGif, nullptr},
    {"heif", PictureFormat::kHeic, "heic"}, {"avif", PictureFormat::kAvif, nullptr},
};

// As messages name it.
constexpr const char* FormatTitle(PictureFormat format) {
    switch (format) {
        case PictureFormat::kBmp:
            return "BMP";
        case PictureFormat::kPng:
            return "PNG";
        case PictureFormat::kJpeg:
            return "JPEG";
        case PictureFormat::kGif:
            return "GIF";
        case PictureFormat::kTiff:
            return "TIFF";
        case PictureFormat::kWebp:
            return "WebP";
        case PictureFormat::kHeic:
            return "HEIC";
        case PictureFormat::kAvif:
            return "AVIF";
    }
    return "";
}

// The most first bytes any format needs to be told: a BMP's whole header, which its pass reads.
constexpr std::size_t kFirstBytes = 54;

// The format a file's first count bytes announce; false for none the command knows.
bool FormatOfFirstBytes(const std::uint8_t* bytes, std::size_t count, PictureFormat* format);

#endif
