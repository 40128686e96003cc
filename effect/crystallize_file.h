// SPDX-License-Identifier: MIT
// The BMP file pass as a function that reports its outcome to its caller rather than printing it.
// ROZOzivode is CrystallizeFile with 10 x 10 blocks, no region, and its outcome's line on
// standard output; the command hands the pass an input it has opened and whose first bytes it has
// read, and says what happened in its own words.
#ifndef QUORVEL_EFFECT_CRYSTALLIZE_FILE_H
#define QUORVEL_EFFECT_CRYSTALLIZE_FILE_H

#include <cstddef>
#include <cstdint>

#include "bmp_layout.h"
#include "file_system.h"
#include "mosaic_placement.h"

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
    // What the header reader made of the input's first bytes, and the fields it read.
    BmpVerdict verdict;
    BmpFields fields;
    // The picture's size when its header was accepted.
    std::int32_t width;
    std::int32_t height;
};

// Reads the BMP at inputPath, mosaics it as settings say and writes it to outputPath, with the
// same guarantees as ROZOzivode: the output appears complete or not at all. settings must hold
// block sides in range; a null outputPath cannot be opened.
FileReport CrystallizeFile(const PathChar* inputPath, const PathChar* outputPath, const CrystallizeSettings& settings);

// The same for an input already open, whose first headerBytes bytes (at most kBmpHeaderBytes, and
// fewer only where the input ends) the caller has read into header. The input is closed in every
// case, before the output is put in place, which may be over the input itself. Unlike
// CrystallizeFile, which the library's export calls without a region, it paints a small region
// over a clone of the input where the file system clones a whole file (see CloneInputToOutput).
FileReport CrystallizeOpenFile(InputFile* input, const std::uint8_t* header, std::size_t headerBytes,
                               const PathChar* outputPath, const CrystallizeSettings& settings);

#endif
