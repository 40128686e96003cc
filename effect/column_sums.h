// SPDX-License-Identifier: MIT
// Column sums of a few rows of bytes, the filter's innermost loop.
#ifndef QUORVEL_EFFECT_COLUMN_SUMS_H
#define QUORVEL_EFFECT_COLUMN_SUMS_H

#include <cstddef>
#include <cstdint>

#include "vector_unit.h"

// The most rows whose column sums fit 16 bits.
constexpr std::int64_t kMostSummedRows = 257;

// sums[i] = rows[i] + rows[stride + i] + ... over rowCount rows, for i < byteCount, with
// 1 <= rowCount <= kMostSummedRows, using unit's instructions (which must be available).
void SumColumns(VectorUnit unit, const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount,
                std::int64_t byteCount, std::uint16_t* sums);

#endif
