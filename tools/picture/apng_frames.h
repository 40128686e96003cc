// SPDX-License-Identifier: MIT
// The animation chunks of a PNG (acTL, fcTL, fdAT), which libspng passes over: the chunks walked
// and checked, frames composed onto the canvas, and the chunks an animated PNG is written with.
#ifndef QUORVEL_TOOLS_PICTURE_APNG_FRAMES_H
#define QUORVEL_TOOLS_PICTURE_APNG_FRAMES_H

#include <cstddef>
#include <cstdint>

constexpr std::uint8_t kApngDisposeNone = 0;
constexpr std::uint8_t kApngDisposeBackground = 1;
constexpr std::uint8_t kApngDisposePrevious = 2;
constexpr std::uint8_t kApngBlendSource = 0;
constexpr std::uint8_t kApngBlendOver = 1;

// The chunk bytes the PNG format's CRC covers, continued from crc (0 to begin).
std::uint32_t PngCrc(const std::uint8_t* bytes, std::size_t count, std::uint32_t crc = 0);

std::uint32_t BigEndian32(const std::uint8_t* bytes);
void PutBigEndian32(std::uint8_t* bytes, std::uint32_t value);

bool IsChunkType(const std::uint8_t* type, const char* name);

struct ApngFrame {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t x;
    std::uint32_t y;
    std::int32_t delayMs;
    std::uint8_t dispose;
    std::uint8_t blend;
    bool defaultImage;      // its pixels are the IDAT's
    std::size_t dataAt;     // where its first fdAT starts in the chunks walked
    std::size_t dataBytes;  // its fdATs' payloads, sequence numbers left out
};

struct ApngAnimation {
    ApngFrame* frames;  // from malloc
    std::int32_t frameCount;
    std::int32_t plays;  // 0 forever
};

// Walks chunks (whole ones, up to and including IEND, each CRC checked) for an animation of a
// width x height canvas: sequence numbers in order, every frame inside the canvas, with data, and
// as many as acTL says. False with reason saying why the file is refused.
bool WalkApngChunks(const std::uint8_t* chunks, std::size_t count, std::uint32_t width, std::uint32_t height,
                    ApngAnimation* animation, const char** reason);

// The frame's fdAT payloads, each handed on as it comes.
void EachApngData(const std::uint8_t* chunks, const ApngFrame& frame,
                  void (*take)(void* context, const std::uint8_t* bytes, std::size_t count), void* context);

// The frame's RGBA pixels (sampleBytes 1 or 2, in the machine's order), width * 4 * sampleBytes
// a row, put on the canvas at its offsets by its blend.
void ComposeApngFrame(std::uint8_t* canvas, std::size_t canvasRowBytes, const std::uint8_t* pixels,
                      const ApngFrame& frame, int sampleBytes);

// Copies the frame's rectangle between the canvas and a canvas-sized copy (from the canvas when
// save), or clears it on the canvas when copy is null.
void CopyApngRectangle(std::uint8_t* canvas, std::uint8_t* copy, std::size_t canvasRowBytes, const ApngFrame& frame,
                       int sampleBytes, bool save);

// A chunk of type with payload, length and CRC, into out (12 + count bytes).
void MakePngChunk(std::uint8_t* out, const char* type, const std::uint8_t* payload, std::size_t count);

// The payloads of acTL and of a full-canvas fcTL (dispose none, blend source).
void MakeActl(std::uint8_t out[8], std::uint32_t frames, std::uint32_t plays);
void MakeFctl(std::uint8_t out[26], std::uint32_t sequence, std::uint32_t width, std::uint32_t height,
              std::int32_t delayMs);

#endif
