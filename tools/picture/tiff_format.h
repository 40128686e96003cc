// SPDX-License-Identifier: MIT
// TIFF through libtiff. A file is read at offsets, a strip or a row of tiles at a time, since a
// TIFF's directory may point anywhere in it; a TIFF from a pipe is first held whole, up to
// kMostTiffStreamBytes. The output is built in memory, as libtiff goes back to fill in offsets,
// and written out whole when it is finished: one file's Deflate strips, which a mosaic keeps small,
// all pages' together for a file of several.
#ifndef QUORVEL_TOOLS_PICTURE_TIFF_FORMAT_H
#define QUORVEL_TOOLS_PICTURE_TIFF_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "picture.h"

// The most of a TIFF read from a pipe or a terminal that is held to read it.
constexpr std::uint64_t kMostTiffStreamBytes = std::uint64_t{256} << 20;

struct TiffInput;

// Reads the first page. Bilevel, which comes as 8-bit grey, and 8- and 16-bit grey and RGB,
// each with or without an alpha channel (associated alpha comes unassociated), in strips or
// tiles, uncompressed or in LZW, Deflate, PackBits or JPEG; grey stored white-is-zero comes as
// black-is-zero. Every other form is refused, and so is a file of several pages any of which is of
// such a form. Reduced-resolution directories (thumbnails) are no pages and are never read, nor
// are SubIFDs. Null when the input cannot be read, report saying why.
TiffInput* OpenTiffInput(ByteSource* source, PictureShape* shape, PictureReport* report);

bool ReadTiffRows(TiffInput* input, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                  PictureReport* report);

// 1 for a single page.
std::int32_t TiffPageCount(const TiffInput* input);

// After all rows of the current page: opens the next page and gives its shape. False when it
// cannot be read, report saying why.
bool NextTiffPage(TiffInput* input, PictureShape* shape, PictureReport* report);

// The ICC profile and, as an EXIF structure of IFD0 alone, the orientation tag, when the first
// page has them; later pages' are not read.
PictureMetadata TiffMetadata(const TiffInput* input);

void CloseTiffInput(TiffInput* input);

struct TiffOutput;

// Starts a TIFF of shape's layout, Deflate strips with horizontal differencing, writing metadata's
// profile and the orientation of its EXIF. Null on failure, report saying why.
TiffOutput* OpenTiffOutput(OutputFile* file, const PictureShape& shape, const PictureMetadata& metadata,
                           PictureReport* report);

bool WriteTiffRows(TiffOutput* output, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                   PictureReport* report);

// Ends the current page, all its rows written, and begins the next, of shape, without metadata:
// its rows follow as the first page's did. Every page of a file of several gets its PageNumber
// (its number from 0, and the total).
bool NextTiffOutputPage(TiffOutput* output, const PictureShape& shape, PictureReport* report);

// Writes the directory and then the whole file.
bool FinishTiffOutput(TiffOutput* output, PictureReport* report);

void CloseTiffOutput(TiffOutput* output);

#endif
