// SPDX-License-Identifier: MIT
// Whole blocks painted with their means straight from their column sums, in one vector pass:
// 16-bit totals, division as a multiplication's high half, and the colour shuffled into place.
// The filter's second and third steps together, where the processor has the instructions.
#ifndef QUORVEL_EFFECT_BLOCK_MEANS_H
#define QUORVEL_EFFECT_BLOCK_MEANS_H

#include <cstdint>

#include "vector_unit.h"

// Division of every total a block of pixelCount pixels can have (up to 255 * pixelCount) by
// pixelCount, as (total * multiplier) >> (16 + shift). exact is false where no 16-bit multiplier
// gives every quotient: single pixels, and blocks whose totals do not fit 16 bits.
struct MeanDivisor {
    std::uint16_t multiplier;
    int shift;
    bool exact;
};

MeanDivisor DivisorOf(std::int64_t pixelCount);

// The bytes past a painted run that PaintBlockMeans may write.
constexpr std::int64_t kMeansSlack = 32;

// Paints blockCount adjacent blocks of blockWidth x blockRows pixels (blockCount <=
// kMostMeanBlocks) with the means of their column sums: sums holds 3 * blockWidth * blockCount
// channel sums and kWindowLanes readable ones more, painted receives 3 * blockWidth * blockCount
// bytes and up to kMeansSlack more. Returns false, having painted nothing, where unit has no such
// form or the blocks' division is not exact; the caller then totals and paints them itself.
bool PaintBlockMeans(VectorUnit unit, const std::uint16_t* sums, std::int64_t blockCount, std::int64_t blockWidth,
                     std::int64_t blockRows, std::uint8_t* painted);

constexpr std::int64_t kMostMeanBlocks = 1024;

#endif
