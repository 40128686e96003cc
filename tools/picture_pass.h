// SPDX-License-Identifier: MIT
// The command's pass for every pairing of formats but BMP to BMP: the input read a band of block
// rows at a time, the band mosaicked by the sample filter, turned into the output's samples and
// written, through the effect's file layer, so that the output appears complete or not at all.
#ifndef QUORVEL_TOOLS_PICTURE_PASS_H
#define QUORVEL_TOOLS_PICTURE_PASS_H

#include <cstddef>
#include <cstdint>

#include "crystallize_file.h"
#include "picture.h"
#include "quorvel.h"

struct PictureRequest {
    CrystallizeSettings crystallize;  // block sides in range
    PictureFormat output = PictureFormat::kPng;
    bool followInput = false;  // write the input's own format, not output
    int quality = kDefaultJpegQuality;  // for JPEG output, 1 to 100
};

// Where a test sees the pass's work: see is called with every run of rows just before they go to
// the encoder, top to bottom, rowBytes apart, in the output's samples.
struct RowWatch {
    void (*see)(void* context, const std::uint8_t* rows, std::int32_t rowCount, std::size_t rowBytes);
    void* context;
};

// The format a file's first count bytes announce; false for none the command reads.
bool FormatOfFirstBytes(const std::uint8_t* bytes, std::size_t count, PictureFormat* format);

// Reads the picture at inputPath, BMP, PNG or JPEG as its first bytes say, mosaics it and writes
// it to outputPath. What goes from one format to another:
//   - to PNG, the samples as they are (16-bit stays 16-bit, alpha stays);
//   - to JPEG and BMP, 8-bit samples (16-bit rounded), grey kept grey in JPEG and spread over the
//     three colours in BMP, alpha left out;
//   - an ICC profile and EXIF between PNG and JPEG; within one format all its metadata.
// consumed holds the bytes an earlier pass already took from an input that cannot be read again,
// a pipe: they are read first there. A regular file is read from its start. watch may be null.
PictureReport CrystallizePicture(const QuorvelChar* inputPath, const QuorvelChar* outputPath,
                                 const PictureRequest& request, const std::uint8_t* consumed,
                                 std::size_t consumedBytes, const RowWatch* watch = nullptr);

#endif
