// SPDX-License-Identifier: MIT
// Blocks' totals of each channel (blue, green, red) from the column sums of their pixels, the
// filter's second step, in each vector form.
#ifndef QUORVEL_EFFECT_BLOCK_TOTALS_H
#define QUORVEL_EFFECT_BLOCK_TOTALS_H

#include <cstdint>

#include "vector_unit.h"

// The vector forms read this many lanes from each pixel's sums on, so sums must have this many
// readable lanes past the last block's last column sum (their values are ignored).
constexpr std::int64_t kWindowLanes = 8;

// The most blocks BlockTotals takes at once.
constexpr std::int64_t kMostTotalledBlocks = 64;

// totals[3 * b + c] = the sum of channel c's column sums over block b, for blockCount adjacent
// blocks of blockWidth pixels from sums on (blockCount <= kMostTotalledBlocks). totals has room
// for one value more, which the vector forms may write. They serve blocks whose totals fit 16
// bits (fits16), the plain form any.
void BlockTotals(VectorUnit unit, bool fits16, const std::uint16_t* sums, std::int64_t blockCount,
                 std::int64_t blockWidth, std::uint32_t* totals);

#endif
