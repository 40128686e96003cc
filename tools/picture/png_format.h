// SPDX-License-Identifier: MIT
// PNG through libspng, a row at a time both ways. Interlaced input is decoded whole when it is
// opened; the output is never interlaced.
#ifndef QUORVEL_TOOLS_PICTURE_PNG_FORMAT_H
#define QUORVEL_TOOLS_PICTURE_PNG_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "picture.h"

struct PngInput;

// Reads the header and the chunks before the pixels. Palettes and grey below 8 bits come as 8-bit
// RGB(A) or grey; a tRNS colour key becomes an alpha channel; everything else keeps its type and
// depth. Null when the input cannot be read, report saying why.
PngInput* OpenPngInput(ByteSource* source, PictureShape* shape, PictureReport* report);

bool ReadPngRows(PngInput* input, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes, PictureReport* report);

// Reads the rest of the file, so that a cut or damaged tail is refused too.
bool FinishPngInput(PngInput* input, PictureReport* report);

PictureMetadata PngMetadata(const PngInput* input);

// An animated PNG (an acTL before the pixels) is read whole when it is opened, up to 1 GiB, and
// comes as RGBA at its depth, 8 or 16 bits, each frame composed onto the canvas; a picture of its
// own before the first frame is not shown. A still PNG is one frame that plays once.
std::int32_t PngFrameCount(const PngInput* input);
std::int32_t PngLoops(const PngInput* input);       // 0 forever
std::int32_t PngFrameDelay(const PngInput* input);  // the current frame's, in milliseconds
// After the current frame's last row: composes the next.
bool NextPngFrame(PngInput* input, PictureReport* report);

void ClosePngInput(PngInput* input);

struct PngOutput;

// Starts a PNG of shape's layout in file. from, when not null, is the PNG input whose ancillary
// chunks are carried over as kept keeps them (see metadata.h): iCCP, sRGB, gAMA, cHRM, pHYs and
// sBIT unless kNone, eXIf written anew, and under kAll tIME and the text chunks, the XMP filtered;
// otherwise metadata's profile and EXIF are written as they are. Null on failure, report saying
// why.
PngOutput* OpenPngOutput(OutputFile* file, const PictureShape& shape, PngInput* from, const PictureMetadata& metadata,
                         MetadataKept kept, PictureReport* report);

bool WritePngRows(PngOutput* output, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                  PictureReport* report);

// Before the first rows: an animation of frames (more than one) played loops times, 0 forever.
// Every frame is the whole picture, written after an fcTL, the first as IDAT and the rest as fdAT.
void SetPngAnimation(PngOutput* output, std::int32_t frames, std::int32_t loops);

// After the current frame's rows.
bool EndPngFrame(PngOutput* output, std::int32_t delayMs, PictureReport* report);

// Writes the chunks that follow the pixels, from's among them once it is finished.
bool FinishPngOutput(PngOutput* output, PngInput* from, PictureReport* report);

void ClosePngOutput(PngOutput* output);

// The threads a still picture's PNG output may filter and deflate on, this one among them; 1 (the
// default) for the caller's alone. Before the first rows.
void SetPngOutputThreads(PngOutput* output, int threads);

#endif
