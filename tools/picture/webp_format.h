// SPDX-License-Identifier: MIT
// Still WebP through libwebp, lossy and lossless, with and without alpha. The codec works on whole
// frames: the input's file and its decoded frame are held while its rows are handed on, and the
// output's rows are gathered into one frame that is encoded when the last has come.
#ifndef QUORVEL_TOOLS_PICTURE_WEBP_FORMAT_H
#define QUORVEL_TOOLS_PICTURE_WEBP_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "picture.h"

struct WebpInput;

// Reads the file, its RIFF chunks and its frame: 8-bit RGB, or RGBA where the file has alpha. An
// animation is refused (kInputAnimated, with its frames). Null when the input cannot be read,
// report saying why.
WebpInput* OpenWebpInput(ByteSource* source, PictureShape* shape, PictureReport* report);

bool ReadWebpRows(WebpInput* input, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                  PictureReport* report);

// Whether the frame was coded losslessly.
bool WebpIsLossless(const WebpInput* input);

// The ICC profile and the EXIF of the ICCP and EXIF chunks; the XMP chunk is kept for a WebP
// output.
PictureMetadata WebpMetadata(const WebpInput* input);

void CloseWebpInput(WebpInput* input);

struct WebpOutput;

// Starts a WebP of shape (8-bit RGB or RGBA) in file, lossless or lossy at quality (1 to 100),
// with metadata's profile and EXIF as they are; from, when not null, is the WebP input whose XMP
// goes on, filtered, under kAll (see metadata.h). Null on failure, report saying why.
WebpOutput* OpenWebpOutput(OutputFile* file, const PictureShape& shape, bool lossless, int quality,
                           const WebpInput* from, const PictureMetadata& metadata, MetadataKept kept,
                           PictureReport* report);

bool WriteWebpRows(WebpOutput* output, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                   PictureReport* report);

// Encodes the frame gathered and writes the file.
bool FinishWebpOutput(WebpOutput* output, PictureReport* report);

void CloseWebpOutput(WebpOutput* output);

#endif
