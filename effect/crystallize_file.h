// SPDX-License-Identifier: MIT
// The BMP file pass as a function that reports its outcome to its caller rather than printing it.
// ROZOzivode is CrystallizeFile with 10 x 10 blocks, no region, and its outcome's line on
// standard output; the command calls CrystallizeFile itself and says what happened in its own
// words.
#ifndef QUORVEL_EFFECT_CRYSTALLIZE_FILE_H
#define QUORVEL_EFFECT_CRYSTALLIZE_FILE_H

#include <cstddef>
#include <cstdint>

#include "bmp_layout.h"
#include "quorvel.h"

// The largest block side; totals of a 4096 x 4096 block of 255s still fit 32 bits.
constexpr std::int32_t kLargestBlockSide = 4096;

struct CrystallizeSettings {
    std::int32_t blockWidth = 10;  // 1 to kLargestBlockSide
    std::int32_t blockHeight = 10;
    // Only this rectangle is mosaicked, in the picture's own coordinates from its top-left corner
    // whatever its row order; the rest is left byte for byte. It is clipped to the picture first,
    // and the block grid is anchored at the top-left corner of what is left. Without a region the grid is anchored at
    // the first stored pixel, as the library's own call anchors it.
    bool hasRegion = false;
    std::int64_t regionX = 0;
    std::int64_t regionY = 0;
    std::int64_t regionWidth = 0;
    std::int64_t regionHeight = 0;
};

enum class FileOutcome {
    kApplied,
    kInputNotOpened,
    kInputNotRead,
    kNotBmp,
    kOutputNotOpened,
    kOutputNotWritten,
    kNoMemory,
    kRegionOutside,  // the region and the picture have no pixel in common
};

struct FileReport {
    FileOutcome outcome;
    // The system's error number for a failed open, read, write or rename; 0 when there was none
    // (a short file, a header refused).
    int systemError;
    // The input's first bytes, as many as were read (up to 54): they tell what a refused input is.
    std::uint8_t header[kBmpHeaderBytes];
    std::size_t headerBytes;
    // The picture's size when its header was accepted.
    std::int32_t width;
    std::int32_t height;
};

// Reads the BMP at inputPath, mosaics it as settings say and writes it to outputPath, with the
// same guarantees as ROZOzivode: the output appears complete or not at all. settings must hold
// block sides in range.
FileReport CrystallizeFile(const QuorvelChar* inputPath, const QuorvelChar* outputPath,
                           const CrystallizeSettings& settings);

#endif
