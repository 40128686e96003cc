// The picture formats the command writes, by the names --format takes. A format added here is
// accepted by the options, listed by --help and given to the job that writes it.
#ifndef QUORVEL_TOOLS_FORMATS_H
#define QUORVEL_TOOLS_FORMATS_H

enum class PictureFormat { kBmp, kPng, kJpeg };

struct FormatName {
    const char* name;
    PictureFormat format;
    // A second extension an output of this format is known by, which -f does not take; or null.
    const char* extension;
};

inline constexpr FormatName kFormatNames[] = {
    {"bmp", PictureFormat::kBmp, nullptr},
    {"png", PictureFormat::kPng, nullptr},
    {"jpeg", PictureFormat::kJpeg, "jpg"},
};

#endif
