// The command's JPEG pass: a JPEG file decoded scanline by scanline, mosaicked band by band on its
// decoded pixels and encoded again, with its APPn markers and comments, through the effect's file
// layer, so that the output appears complete or not at all.
#ifndef QUORVEL_TOOLS_JPEG_FORMAT_H
#define QUORVEL_TOOLS_JPEG_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "crystallize_file.h"
#include "quorvel.h"

constexpr int kDefaultJpegQuality = 90;

// As long as the codec's longest message.
constexpr std::size_t kJpegReasonBytes = 200;

enum class JpegOutcome {
    kApplied,
    kInputNotOpened,
    kInputNotRead,   // a read error: systemError says which
    kInputCutShort,  // the file ends before its picture does; bytesRead is 0 for an empty one
    kInputCorrupt,   // the codec refused it: reason says why
    kColourSpace,    // neither grey nor YCbCr: colourSpace names it
    kOutputNotOpened,
    kOutputNotWritten,
    kNoMemory,
    kRegionOutside,  // the region and the picture have no pixel in common
};

struct JpegReport {
    JpegOutcome outcome;
    int systemError;                 // for a failed open, read, write or commit; 0 when there was none
    char reason[kJpegReasonBytes];   // the codec's words for why it stopped, or empty
    char warning[kJpegReasonBytes];  // the codec's first warning about the input, or empty
    int warnings;                    // how many it gave; none of them is printed
    std::uint64_t bytesRead;
    const char* colourSpace;  // the input's: "grey", "YCbCr", "RGB", "CMYK", "YCCK" or "unknown"
    std::int32_t components;
    // The picture's size once its header was read.
    std::int32_t width;
    std::int32_t height;
};

// Where a test sees the pass's work: see is called with every run of rows just before they go to
// the encoder, top to bottom, rowBytes apart (width x components samples each).
struct JpegRowWatch {
    void (*see)(void* context, const std::uint8_t* rows, std::int32_t rowCount, std::size_t rowBytes);
    void* context;
};

// Reads the JPEG at inputPath, mosaics its decoded pixels as settings say (the grid at the top-left
// corner, or at a region's) and writes the result to outputPath at quality (1 to 100) with every
// channel at full resolution, so that block edges stay sharp. Grey stays grey; YCbCr is mosaicked
// in RGB and written as YCbCr. The input's APPn markers (EXIF, ICC profile, XMP and the rest) and
// comments follow in their order; a JFIF marker is written anew with the input's density, and an
// Adobe marker, which describes the old coding, is left out. Progressive input is decoded too,
// the codec then holding its whole coefficient image. settings must hold block sides in range;
// watch may be null.
JpegReport CrystallizeJpeg(const QuorvelChar* inputPath, const QuorvelChar* outputPath,
                           const CrystallizeSettings& settings, int quality, const JpegRowWatch* watch = nullptr);

#endif
