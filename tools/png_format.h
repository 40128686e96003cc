// The PNG pass: a PNG read a row at a time through libspng, mosaicked a band of block rows at a
// time, and written as PNG through the library's file layer, so that it appears complete or not at
// all. Interlaced input is decoded whole; the output is never interlaced.
#ifndef QUORVEL_TOOLS_PNG_FORMAT_H
#define QUORVEL_TOOLS_PNG_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "crystallize_file.h"
#include "quorvel.h"

struct PngReport {
    // kApplied, the input's and output's faults as for a BMP, and kNotBmp for an input that does
    // not start as a PNG, its first bytes in header.
    FileReport file;
    // libspng's reason when it refused the input, with file.outcome kInputNotRead; null otherwise.
    const char* codecReason;
};

// Reads the PNG at inputPath, mosaics it as settings say and writes it as PNG to outputPath.
// consumed holds the bytes an earlier pass already took from an input that cannot be read
// again, a pipe: they are read first there. A regular file is read from its start.
PngReport CrystallizePng(const QuorvelChar* inputPath, const QuorvelChar* outputPath,
                         const CrystallizeSettings& settings, const std::uint8_t* consumed, std::size_t consumedBytes);

#endif
