// SPDX-License-Identifier: MIT
// The picture formats the command reads and writes, by the names --format takes. A format added
// here is accepted by the options, listed by --help and given to the job that writes it.
#ifndef QUORVEL_TOOLS_FORMATS_H
#define QUORVEL_TOOLS_FORMATS_H

enum class PictureFormat { kBmp, kPng, kJpeg };

constexpr int kDefaultJpegQuality = 90;

struct FormatName {
    const char* name;
    PictureFormat format;
    // A second extension an output of this format is known by, which -f does not take; or null.
    const char* extension;
    const char* title;  // as messages name it
};

inline constexpr FormatName kFormatNames[] = {
    {"bmp", PictureFormat::kBmp, nullptr, "BMP"},
    {"png", PictureFormat::kPng, nullptr, "PNG"},
    {"jpeg", PictureFormat::kJpeg, "jpg", "JPEG"},
};

constexpr const char* FormatTitle(PictureFormat format) {
    for (const FormatName& name : kFormatNames)
        if (name.format == format) return name.title;
    return "";
}

#endif
