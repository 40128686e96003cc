// SPDX-License-Identifier: MIT
// The block filter: paints each blockSize x blockSize block of a pixel array with its mean colour.
#ifndef QUORVEL_EFFECT_CRYSTALLIZE_BLOCKS_H
#define QUORVEL_EFFECT_CRYSTALLIZE_BLOCKS_H

#include <cstdint>

#include "vector_unit.h"

// pixels holds height rows of stride bytes; a row starts with width pixels of 3 bytes, the rest is
// padding and is neither read nor written. The grid starts at the first pixel of the first row;
// edge blocks are clipped and averaged over the pixels they hold; means truncate. Every block is
// summed before it is painted, so all means come from the unfiltered image. pixels is left as it
// is when blockSize < 1, width or height <= 0, or stride < 3 * width.
void CrystallizeBlocks(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int32_t stride,
                       std::int32_t blockSize);

// The same with the given vector unit, which must be available; CrystallizeBlocks takes the best.
void CrystallizeBlocksUsing(VectorUnit unit, std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                            std::int32_t stride, std::int32_t blockSize);

// Blocks of blockWidth x blockHeight pixels, the first block row firstRows tall (1 to blockHeight)
// and the others blockHeight, so that a grid anchored at the last row instead of the first can be
// laid over rows stored bottom-up. pixels is left as it is for arguments out of range.
void CrystallizeBlockGrid(VectorUnit unit, std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                          std::int32_t stride, std::int32_t blockWidth, std::int32_t blockHeight,
                          std::int32_t firstRows);

// Blocks up to this many pixels wide and tall are summed in 16-bit column sums and divided by
// multiplication, both exact for them (their totals stay below 2^20); larger ones are summed one
// block at a time in 64 bits.
constexpr std::int32_t kLargestSummedBlock = 64;

// The bytes a painted row needs beyond its 3 * width, for the filter's scratch.
constexpr std::int64_t kPaintedRowSlack = 32;

// The row that every row of one block row is painted with, for callers that write it out
// rather than into the rows: rows holds rowCount rows of stride bytes, 1 <= rowCount <=
// kLargestSummedBlock, 1 <= blockWidth <= kLargestSummedBlock, width >= 1, stride >= 3 * width;
// painted receives 3 * width bytes and has kPaintedRowSlack more. rows is not changed.
void PaintBlockRow(VectorUnit unit, const std::uint8_t* rows, std::int32_t width, std::int32_t rowCount,
                   std::int32_t stride, std::int32_t blockWidth, std::uint8_t* painted);

#endif
