// SPDX-License-Identifier: MIT
// HEIC and AVIF through libheif, which decodes and encodes whole images: the input's file and its
// decoded primary image are held while its rows are handed on (libheif holds the coded planes
// besides while it decodes), and the output's rows are gathered into one image that is encoded
// when the last has come.
#ifndef QUORVEL_TOOLS_PICTURE_HEIF_FORMAT_H
#define QUORVEL_TOOLS_PICTURE_HEIF_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "picture.h"

struct HeifInput;

// Reads the file and decodes its primary image to 8-bit RGB, or RGBA where it has alpha, whatever
// its depth, with the file's rotation, mirroring and crop applied so that the rows are as a viewer
// shows them. Thumbnails, depth and other auxiliary images are never decoded. AV1 is decoded by
// aom where libheif has it rather than by dav1d, which prints its complaints about a damaged file
// on standard error. Null when the input cannot be read, report saying why.
HeifInput* OpenHeifInput(ByteSource* source, PictureShape* shape, PictureReport* report);

bool ReadHeifRows(HeifInput* input, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                  PictureReport* report);

// The primary image's ICC profile and EXIF. The rows are already turned as the file says, so the
// EXIF's orientation reads 1: a viewer must not turn them again, nor a region be placed by it.
PictureMetadata HeifMetadata(const HeifInput* input);

void CloseHeifInput(HeifInput* input);

// Whether this machine's libheif has an encoder for format (kHeic or kAvif); false where libheif
// itself cannot be loaded.
bool HeifCanWrite(PictureFormat format);

struct HeifOutput;

// Starts a HEIC or an AVIF (format) of shape (8-bit RGB or RGBA) in file, lossy at quality (1 to
// 100), with metadata's profile and EXIF as they are and no thumbnail. Refused (kOutputRefused)
// where libheif has no encoder for the format. Null on failure, report saying why.
HeifOutput* OpenHeifOutput(OutputFile* file, PictureFormat format, const PictureShape& shape, int quality,
                           const PictureMetadata& metadata, PictureReport* report);

bool WriteHeifRows(HeifOutput* output, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                   PictureReport* report);

// Encodes the image gathered and writes the file.
bool FinishHeifOutput(HeifOutput* output, PictureReport* report);

void CloseHeifOutput(HeifOutput* output);

#endif
