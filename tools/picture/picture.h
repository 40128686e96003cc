// SPDX-License-Identifier: MIT
// What the command's readers and writers of BMP, PNG and JPEG share: the input's bytes, the
// decoded picture's shape, the metadata that may go from one format to another, and the one report
// of how a picture's pass ended, whichever pass it was. Rows always go top to bottom, whatever
// order the file keeps them in.
#ifndef QUORVEL_TOOLS_PICTURE_PICTURE_H
#define QUORVEL_TOOLS_PICTURE_PICTURE_H

#include <cstddef>
#include <cstdint>

#include "bmp_layout.h"
#include "crystallize_samples.h"
#include "file_system.h"
#include "formats.h"
#include "metadata.h"
#include "mosaic_placement.h"

// The input, with its first bytes, which were read to tell its format before its reader began: a
// pipe cannot give them again.
struct ByteSource {
    InputFile file;
    std::uint8_t prefix[kFirstBytes];
    std::size_t prefixBytes;
    std::size_t prefixUsed;
    std::uint64_t bytesRead;  // from the input's start, prefix included
    int systemError;          // of the read that failed
};

// Reads up to count bytes, fewer only at the end of the input; -1 on a read error, with
// systemError set.
std::int64_t ReadSource(ByteSource* source, void* bytes, std::size_t count);

// A decoded picture: height rows, rowBytes apart, each width pixels of layout's samples (16-bit
// ones in the machine's byte order). Without a region the block grid starts at the first pixel the
// file stores: the top-left one, or the bottom-left one of a bottom-up BMP, as the library's own
// pass starts it.
struct PictureShape {
    std::uint32_t width;
    std::uint32_t height;
    SampleLayout layout;
    std::size_t rowBytes;
    bool bottomUpGrid;
};

// Metadata one format can hand to another: an ICC profile and EXIF (a TIFF structure, without
// JPEG's "Exif\0\0"). The bytes belong to the reader and live as long as it does.
struct PictureMetadata {
    const std::uint8_t* icc;
    std::size_t iccBytes;
    const std::uint8_t* exif;
    std::size_t exifBytes;
};

enum class PictureOutcome {
    kApplied,
    kInputNotOpened,  // systemError says why
    kInputNotRead,    // a read error: systemError says which
    kInputCutShort,   // the input ends before its picture does; bytesRead is 0 for an empty one
    kInputCorrupt,    // the codec refused it: reason says why
    kNotPicture,      // no format this command reads: inputTold and input say what it is, and for a
                      // BMP, bmpVerdict why it was refused
    kColourSpace,     // a JPEG neither grey nor YCbCr: colourSpace names it
    kInputForm,       // of a kind of its format this command does not read: reason says which
    kRegionOutside,   // the region and the picture have no pixel in common
    kOutputNotOpened,
    kOutputNotWritten,
    kOutputRefused,       // the output's format cannot hold the picture: reason says why
    kInputCodecMissing,   // the input format's library cannot be loaded: reason says why
    kOutputCodecMissing,  // and the output format's
    kNoMemory,
};

// As long as the codecs' longest message.
constexpr std::size_t kCodecReasonBytes = 200;

struct PictureReport {
    PictureOutcome outcome;
    PictureFormat input;   // what the input was told to be
    PictureFormat output;  // what was, or would have been, written
    int systemError;       // for a failed open, read, write or commit; 0 when there was none
    char reason[kCodecReasonBytes];
    char warning[kCodecReasonBytes];  // a codec's first warning about the input, or empty
    int warnings;                     // how many it gave; none of them is printed
    std::uint64_t bytesRead;
    bool inputTold;         // the input's first bytes named a format, input
    BmpVerdict bmpVerdict;  // what the BMP header reader made of a BMP input's header
    BmpFields bmpFields;
    const char* colourSpace;  // a JPEG's: "grey", "YCbCr", "RGB", "CMYK", "YCCK" or "unknown"
    std::int32_t width;       // once the input's header was read
    std::int32_t height;
    std::int32_t frames;  // an animated input's frames, or a TIFF's pages; 1 for a still picture
    // How many of them the output holds: all where its format holds frames (or, for pages, a TIFF),
    // the first alone otherwise.
    std::int32_t framesWritten;
    bool framesArePages;
    int orientation;  // the EXIF orientation a region was placed by; 0 or 1 for none
    // For a request with a list of regions: how many it held and how many touched the picture.
    std::int32_t regionCount;
    std::int32_t regionsPlaced;
    // For regions mosaicked in a JPEG's compressed blocks: the MCU's sides, and the most any region
    // was grown to them to the left, up, right and down, in stored pixels; mcuWidth 0 otherwise.
    std::int32_t mcuWidth;
    std::int32_t mcuHeight;
    std::int32_t grownBy[4];
};

// A region as the picture is shown, from its top-left corner: the rectangle, or the ellipse
// inscribed in it (the pixels whose centres lie inside it or on its edge).
enum class RegionShape { kRectangle, kEllipse };

struct MosaicRegion {
    RegionShape shape;
    std::int64_t x;
    std::int64_t y;
    std::int64_t width;  // at least 1
    std::int64_t height;
};

// What the pixels of the regions become: the mosaic of their own means; one flat colour; or a
// mosaic whose colours come from the pixels outside every region, so that nothing of what the
// regions hide can be read back from it.
enum class RegionPaint { kMosaic, kFill, kSecure };

// What a pass is asked to do.
struct PictureRequest {
    CrystallizeSettings crystallize;  // block sides in range
    PictureFormat output = PictureFormat::kPng;
    bool followInput = false;           // write the input's own format, not output
    int quality = kDefaultJpegQuality;  // for JPEG output, 1 to 100
    // Asked for by the user: a JPEG made from a JPEG is then encoded anew at quality, never mosaicked
    // in its compressed blocks.
    bool qualityGiven = false;
    // What a picture with alpha is put over where the output holds none, so that no colour
    // under a transparent pixel shows there.
    PictureColour background = kWhite;
    // A list of regions, in the order given, replaces crystallize's one region, and with paint
    // other than the mosaic the picture goes through the pass between formats even from BMP to
    // BMP. A pixel in several regions is painted as the first of them paints it. Fill and secure
    // make their pixels opaque; without a region they paint the whole picture.
    const MosaicRegion* regions = nullptr;
    std::int32_t regionCount = 0;
    RegionPaint paint = RegionPaint::kMosaic;
    PictureColour fill = kWhite;
    // What of the input's metadata the output keeps; embedded pictures never.
    MetadataKept metadata = MetadataKept::kSafe;
    // How many threads the picture's encoder may use, this one among them.
    int threads = 1;
};

// Whether request needs more than one plain rectangle of mosaic, which the library's pass cannot do.
constexpr bool NeedsRegionPass(const PictureRequest& request) {
    return request.regionCount > 0 || request.paint != RegionPaint::kMosaic;
}

// Where a test sees the pass between formats at work: see is called with every run of rows just
// before they go to the encoder, top to bottom, rowBytes apart, in the output's samples; a JPEG
// mosaicked in its blocks hands the encoder none.
struct RowWatch {
    void (*see)(void* context, const std::uint8_t* rows, std::int32_t rowCount, std::size_t rowBytes);
    void* context;
};

// Sets reason to text, cut to fit.
void SetReason(PictureReport* report, const char* text);

#endif
