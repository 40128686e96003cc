// The picture formats the command writes, by the names --format takes. A format added here is
// accepted by the options, listed by --help and given to the job that writes it.
#ifndef QUORVEL_TOOLS_FORMATS_H
#define QUORVEL_TOOLS_FORMATS_H

enum class PictureFormat { kBmp };

struct FormatName {
    const char* name;
    PictureFormat format;
};

inline constexpr FormatName kFormatNames[] = {
    {"bmp", PictureFormat::kBmp},
};

#endif
