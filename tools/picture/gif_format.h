// SPDX-License-Identifier: MIT
// GIF through giflib. The input's file is held whole (a still picture's only until its frame is
// out of it) and each frame composed onto the logical screen, which is held while its rows are
// handed on, with what a frame covers where its disposal restores it; the output's rows are
// gathered into one screen that is given its palette and coded when the last has come, once for a
// still picture and once a frame for an animation.
#ifndef QUORVEL_TOOLS_PICTURE_GIF_FORMAT_H
#define QUORVEL_TOOLS_PICTURE_GIF_FORMAT_H

#include <cstddef>
#include <cstdint>

#include "picture.h"

struct GifInput;

// Reads the file, walks every frame's records and composes the first, de-interlaced: 8-bit RGB
// for a still frame that covers its screen without a transparent index, else RGBA (an animation's
// frames always). Null when the input cannot be read, report saying why: a file whose frames
// together claim more pixels than its bytes could code is refused before any is decoded.
GifInput* OpenGifInput(ByteSource* source, PictureShape* shape, PictureReport* report);

bool ReadGifRows(GifInput* input, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes, PictureReport* report);

std::int32_t GifFrameCount(const GifInput* input);
// The NETSCAPE2.0 block's count, 0 for ever; 1 without the block.
std::int32_t GifLoops(const GifInput* input);
// The current frame's delay in milliseconds.
std::int32_t GifFrameDelay(const GifInput* input);
// After every row of the current frame: disposes of it as it says and draws the next onto the
// screen. False on a damaged or cut frame.
bool NextGifFrame(GifInput* input, PictureReport* report);
// Decodes the frames no one asked for, so that a damaged one is refused all the same.
bool FinishGifInput(GifInput* input, PictureReport* report);

void CloseGifInput(GifInput* input);

struct GifOutput;

// Starts a GIF of shape (8-bit RGB or RGBA) in file; a GIF carries no metadata. Null on failure,
// report saying why.
GifOutput* OpenGifOutput(OutputFile* file, const PictureShape& shape, PictureReport* report);

bool WriteGifRows(GifOutput* output, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                  PictureReport* report);

// Before the first rows: the output is an animation that plays loops times (0 for ever; 1 writes
// no NETSCAPE2.0 block). Its frames are whole screens, each with its own palette.
void SetGifAnimation(GifOutput* output, std::int32_t frames, std::int32_t loops);

// After an animation's frame's rows: codes the frame, shown for delayMs (to the nearest
// centisecond).
bool EndGifFrame(GifOutput* output, std::int32_t delayMs, PictureReport* report);

// Gives the frame its palette, exact where its colours fit in 256 (alpha below 128 as the one
// transparent index, the rest opaque), else 256 that libimagequant chooses, without dithering;
// and writes the file. An animation's frames are given theirs as each ends.
bool FinishGifOutput(GifOutput* output, PictureReport* report);

void CloseGifOutput(GifOutput* output);

#endif
