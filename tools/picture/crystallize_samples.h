// SPDX-License-Identifier: MIT
// The block filter for pictures other than 24-bit BMP: any of 1 to 4 channels of 8- or 16-bit
// samples, the last channel alpha where there is one. The command's pass between formats uses it;
// the library's own BMP pass has its faster 3-byte filter, and the library holds nothing of this.
#ifndef QUORVEL_TOOLS_PICTURE_CRYSTALLIZE_SAMPLES_H
#define QUORVEL_TOOLS_PICTURE_CRYSTALLIZE_SAMPLES_H

#include <cstddef>
#include <cstdint>

#include "vector_unit.h"

struct SampleLayout {
    std::int32_t channels;     // 1 to 4: grey, grey + alpha, RGB, RGBA
    std::int32_t sampleBytes;  // 1, or 2 for 16-bit samples in the machine's own byte order
    bool hasAlpha;             // the last channel is alpha
};

// Paints each block of blockWidth x blockHeight pixels of rows with its mean: rows holds
// rowCount rows of stride bytes, each starting with width pixels of channels samples. The grid
// starts at the first pixel of the first row, its first block row firstRows tall (1 to
// blockHeight) and the others blockHeight; edge blocks are clipped. Where there is alpha, a
// block's colour channels are the alpha-weighted mean (sum of colour x alpha / sum of alpha,
// truncated; 0 for a block that is wholly transparent) and its alpha the plain mean, so that
// transparent pixels do not darken their block. Means truncate. Every block is summed before it
// is painted. Sums are 64-bit, exact for every block up to 4096 x 4096 of 16-bit samples. rows
// is left as it is for arguments out of range.
void CrystallizeSamples(std::uint8_t* rows, std::int32_t width, std::int32_t rowCount, std::ptrdiff_t stride,
                        const SampleLayout& layout, std::int32_t blockWidth, std::int32_t blockHeight,
                        std::int32_t firstRows);

// The mosaic of a band of rowCount rows: columnCount pixels from firstColumn, the grid's first
// block column firstBlockColumns wide (blockWidth where it is not clipped) and its own run.
void CrystallizeBand(std::uint8_t* rows, std::int32_t rowCount, std::ptrdiff_t stride, const SampleLayout& layout,
                     std::int32_t firstColumn, std::int32_t columnCount, std::int32_t firstBlockColumns,
                     std::int32_t blockWidth, std::int32_t blockHeight, std::int32_t firstBlockRows);

// The same with unit's instructions, which must be available; CrystallizeSamples takes the
// fastest. Every unit gives the same bytes.
void CrystallizeSamplesUsing(VectorUnit unit, std::uint8_t* rows, std::int32_t width, std::int32_t rowCount,
                             std::ptrdiff_t stride, const SampleLayout& layout, std::int32_t blockWidth,
                             std::int32_t blockHeight, std::int32_t firstRows);

#endif
