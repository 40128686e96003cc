// SPDX-License-Identifier: MIT
// 24-bit BMP for the command's other formats: read into top-to-bottom RGB rows and written from
// them. A BMP going to BMP never comes here: the library's own pass keeps it byte for byte.
#ifndef QUORVEL_TOOLS_PICTURE_BMP_FORMAT_H
#define QUORVEL_TOOLS_PICTURE_BMP_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "picture.h"

struct BmpInput;

// Reads the header, which the library's own header reader judges: the same uncompressed 24-bit
// BMP the library reads, report's bmpVerdict saying why another is refused. A top-down picture is
// then read as it comes; a bottom-up one a band at a time from its end, or, from a pipe, whole.
// Null when the input cannot be read, report saying why.
BmpInput* OpenBmpInput(ByteSource* source, PictureShape* shape, PictureReport* report);

bool ReadBmpRows(BmpInput* input, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes, PictureReport* report);

void CloseBmpInput(BmpInput* input);

// The bytes a written BMP's row takes: three per pixel, padded to 4.
std::size_t BmpRowBytes(std::uint32_t width);

// Writes the headers of a top-down 24-bit BMP of shape into file; the rows that follow are
// BmpRowBytes apart, in blue, green, red order, padding zeroed. False when a BMP cannot hold the
// picture or the file cannot be written, report saying why.
bool StartBmpOutput(OutputFile* file, const PictureShape& shape, PictureReport* report);

bool WriteBmpRows(OutputFile* file, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                  PictureReport* report);

#endif
