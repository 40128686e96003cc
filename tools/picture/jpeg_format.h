// SPDX-License-Identifier: MIT
// JPEG through libjpeg-turbo, scanline by scanline both ways. Progressive input is decoded too,
// the codec then holding its whole coefficient image; so does a JPEG mosaicked in its own blocks.
#ifndef QUORVEL_TOOLS_PICTURE_JPEG_FORMAT_H
#define QUORVEL_TOOLS_PICTURE_JPEG_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "crystallize_samples.h"
#include "picture.h"

struct JpegInput;

// Reads the header and the markers before the picture. Grey comes as grey, YCbCr as RGB; any
// other colour space is refused. Null when the input cannot be read, report saying why.
JpegInput* OpenJpegInput(ByteSource* source, PictureShape* shape, PictureReport* report);

bool ReadJpegRows(JpegInput* input, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                  PictureReport* report);

bool FinishJpegInput(JpegInput* input, PictureReport* report);

PictureMetadata JpegMetadata(JpegInput* input);

void CloseJpegInput(JpegInput* input);

struct JpegOutput;

// Starts a JPEG of shape (grey or RGB, 8-bit) in file at quality (1 to 100), with every channel
// at full resolution so that block edges stay sharp; RGB is written as YCbCr. metadata's profile
// and EXIF, as kept keeps them, are written. from, when not null, is the JPEG input whose markers
// follow in their order as far as kept keeps them (see metadata.h): its JFIF marker is written
// anew, with its density unless kept is kNone, and its Adobe marker, which describes the old
// coding, is left out. Null on failure, report saying why.
JpegOutput* OpenJpegOutput(OutputFile* file, const PictureShape& shape, int quality, const JpegInput* from,
                           const PictureMetadata& metadata, MetadataKept kept, PictureReport* report);

// How many threads the output may code on, this one among them; 1 unless set before the first
// rows. The rows are coded in bands, on other threads where it has more than one; the bands' scans
// are kept, with the standard Huffman tables, until the picture is whole, then joined into one
// scan written with the tables that code it in the fewest bits.
void SetJpegOutputThreads(JpegOutput* output, int threads);

bool WriteJpegRows(JpegOutput* output, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                   PictureReport* report);

// Where the next count rows of rowBytes may be put for WriteJpegRows to take without a copy, in
// the band being filled; null where it has no room for them whole, or codes on one thread.
std::uint8_t* JpegRowsToFill(JpegOutput* output, std::uint32_t count, std::size_t rowBytes);

// The mosaic of a run of rows, left to the worker that codes their band.
struct JpegRowMosaic {
    std::int32_t firstColumn;
    std::int32_t columnCount;
    std::int32_t firstBlockColumns;  // blockWidth but where the grid's first column is clipped
    std::int32_t blockWidth;
    std::int32_t blockHeight;
    std::int32_t firstBlockRows;
    SampleLayout layout;
};

// JpegRowsToFill, with the rows put there mosaicked so by the worker before it codes them, not
// by the caller; null, and nothing left to the worker, where JpegRowsToFill gives null.
std::uint8_t* JpegRowsToMosaic(JpegOutput* output, std::uint32_t count, std::size_t rowBytes,
                               const JpegRowMosaic& mosaic);

bool FinishJpegOutput(JpegOutput* output, PictureReport* report);

void CloseJpegOutput(JpegOutput* output);

// JPEG to JPEG without decoding the picture: the input's coefficients are read whole (two bytes a
// sample, within the progressive decode's bound) and only the blocks under the regions are
// decoded, mosaicked and encoded again with the file's own quantization tables; every other
// coefficient is written as it was, in the input's sampling, progression and restart interval.
JpegInput* OpenJpegBlocks(ByteSource* source, PictureShape* shape, PictureReport* report);

// What of a region is painted: the whole region once grown to MCUs, or the pixels in it of the
// rectangle or the ellipse inscribed in the box.
enum class JpegRegionShape { kGrown, kRectangle, kEllipse };

// A region in the stored pixels, [left, right) x [top, bottom) inside the picture, its box as
// placed, unclipped. Its grid is anchored at the corner the picture shows top-left: the right or
// bottom edge when anchorRight or anchorBottom say so.
struct JpegBlockRegion {
    std::uint64_t left;
    std::uint64_t top;
    std::uint64_t right;
    std::uint64_t bottom;
    JpegRegionShape shape;
    std::int64_t boxLeft;
    std::int64_t boxTop;
    std::int64_t boxWidth;
    std::int64_t boxHeight;
    bool anchorRight;
    bool anchorBottom;
};

// Grows each region outward to whole MCUs (in place; past the picture's edge as far as its last
// MCU), paints the region's shape in the blocks it then covers, with fill or else with the mean of
// each blockWidth x blockHeight block, the first region painting what several cover, and writes
// the picture to file with from's markers as kept keeps them. Blocks none of whose samples
// changed are written as they were. from is read to its end.
bool WriteJpegBlocks(JpegInput* from, OutputFile* file, JpegBlockRegion* regions, std::int32_t regionCount,
                     const PictureColour* fill, std::int32_t blockWidth, std::int32_t blockHeight,
                     const PictureMetadata& metadata, MetadataKept kept, PictureReport* report);

#endif
