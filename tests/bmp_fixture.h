// SPDX-License-Identifier: MIT
// Test fixtures made on the spot: BMP files and the plain crystallize model.
#ifndef QUORVEL_TESTS_BMP_FIXTURE_H
#define QUORVEL_TESTS_BMP_FIXTURE_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

struct BmpShape {
    std::int32_t width;
    std::int32_t height;           // negative: top-down rows
    std::size_t gapBytes = 0;      // between the info header and the pixel array
    std::size_t trailerBytes = 0;  // after the pixel array
    std::uint32_t seed = 1;
};

// A 24-bit BMP whose pixels, padding, gap and trailer are pseudo-random and whose untouched
// header fields hold values a reader would notice were lost.
Bytes MakeBmp(const BmpShape& shape);

std::uint32_t GetU32(const Bytes& bytes, std::size_t offset);
void PutU32(Bytes& bytes, std::size_t offset, std::uint32_t value);

// The filter as described, one block and one pixel at a time, with means taken from a copy.
void ModelCrystallize(std::uint8_t* pixels, int width, int height, int stride, int blockSize);

// What a successful call must write for this input.
Bytes ExpectedOutput(const Bytes& input);

// A rectangle in a picture's own coordinates, from its top-left corner whatever its row order.
struct PictureRegion {
    std::int64_t x;
    std::int64_t y;
    std::int64_t width;
    std::int64_t height;
};

// The same for blocks of blockWidth x blockHeight and, when region is not null, only the part of
// the region inside the picture, with the grid anchored at the top-left corner of what is left of it once clipped;
// without a region the grid is anchored at the first stored pixel (the bottom-left of a bottom-up picture). Worked out
// in top-left coordinates, one pixel at a time.
Bytes ExpectedMosaic(const Bytes& input, int blockWidth, int blockHeight, const PictureRegion* region);

// Paths as std::filesystem takes them, so that wide names work on Windows.
Bytes ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const Bytes& bytes);

std::u16string Utf16(const std::string& utf8);

#endif
