// SPDX-License-Identifier: MIT
// WebP through libwebp, still and animated, lossy and lossless, with and without alpha. The codec
// works on whole frames: the input's file and its decoded frame are held while its rows are handed
// on (an animation's frames composed in turn on libwebpdemux's canvas), and the output's rows are
// gathered into one frame that is encoded when the last has come (an animation's by libwebpmux's
// encoder, which holds every frame encoded until the file is assembled).
#ifndef QUORVEL_TOOLS_PICTURE_WEBP_FORMAT_H
#define QUORVEL_TOOLS_PICTURE_WEBP_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "picture.h"

struct WebpInput;

// Reads the file, its RIFF chunks and its frame: 8-bit RGB, or RGBA where the file has alpha; an
// animation's first frame composed on its canvas, always RGBA. Null when the input cannot be read,
// report saying why.
WebpInput* OpenWebpInput(ByteSource* source, PictureShape* shape, PictureReport* report);

// 1 for a still picture.
std::int32_t WebpFrameCount(const WebpInput* input);
// The animation's loop count, 0 for ever; 1 for a still picture.
std::int32_t WebpLoops(const WebpInput* input);
// How long the frame whose rows are read shows, in milliseconds.
std::int32_t WebpFrameDelay(const WebpInput* input);
// After the last row of a frame that is not the last: composes the next. False where its
// bitstream is damaged, report saying so.
bool NextWebpFrame(WebpInput* input, PictureReport* report);

bool ReadWebpRows(WebpInput* input, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                  PictureReport* report);

// Whether the frame was coded losslessly.
// After the rows passed: an animation's frames that were not passed on (into a format of one
// picture) are decoded still, so that a damaged frame anywhere refuses the file.
bool FinishWebpInput(WebpInput* input, PictureReport* report);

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

// Before the first rows: the output is an animation of that many frames played loops times (0
// for ever). Without it the output is a still picture.
void SetWebpAnimation(WebpOutput* output, std::int32_t frames, std::int32_t loops);

// After each frame's rows, once SetWebpAnimation has been called: the frame shows for delayMs, or
// the nearest libwebp's encoder takes: 1 ms for 0, and 16777215 ms (24 bits) at most.
bool EndWebpFrame(WebpOutput* output, std::int32_t delayMs, PictureReport* report);

// Encodes the frame gathered, or assembles the animation, and writes the file.
bool FinishWebpOutput(WebpOutput* output, PictureReport* report);

void CloseWebpOutput(WebpOutput* output);

#endif
