// SPDX-License-Identifier: MIT
// Still GIF through giflib. The input's file is held whole and its one frame composed onto the
// logical screen while its rows are handed on; the output's rows are gathered into one frame that
// is given its palette and coded when the last has come.
#ifndef QUORVEL_TOOLS_PICTURE_GIF_FORMAT_H
#define QUORVEL_TOOLS_PICTURE_GIF_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "picture.h"

struct GifInput;

// Reads the file and its frame, de-interlaced: 8-bit RGB, or RGBA where the frame has a
// transparent index or leaves part of the screen uncovered. An animation is refused
// (kInputAnimated, with its frames). Null when the input cannot be read, report saying why.
GifInput* OpenGifInput(ByteSource* source, PictureShape* shape, PictureReport* report);

bool ReadGifRows(GifInput* input, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes, PictureReport* report);

void CloseGifInput(GifInput* input);

struct GifOutput;

// Starts a GIF of shape (8-bit RGB or RGBA) in file; a GIF carries no metadata. Null on failure,
// report saying why.
GifOutput* OpenGifOutput(OutputFile* file, const PictureShape& shape, PictureReport* report);

bool WriteGifRows(GifOutput* output, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                  PictureReport* report);

// Gives the frame its palette, exact where its colours fit in 256 (alpha below 128 as the one
// transparent index, the rest opaque), else 256 that libimagequant chooses, without dithering;
// and writes the file.
bool FinishGifOutput(GifOutput* output, PictureReport* report);

void CloseGifOutput(GifOutput* output);

#endif
