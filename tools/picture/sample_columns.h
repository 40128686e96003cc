// SPDX-License-Identifier: MIT
// The general filter's innermost loop in vector form: column sums of 8-bit samples over a block
// row, plain or weighted by each pixel's alpha, and of 16-bit samples, plain or weighted.
#ifndef QUORVEL_TOOLS_PICTURE_SAMPLE_COLUMNS_H
#define QUORVEL_TOOLS_PICTURE_SAMPLE_COLUMNS_H

#include <cstddef>
#include <cstdint>

#include "vector_unit.h"

// sums[i] = the sum of sample i of pixelCount pixels of channels samples over rowCount rows
// (1 to 4096) of stride bytes; where weighted (2 or 4 channels, the last alpha), each colour
// sample is multiplied by its pixel's alpha first and alpha is summed as it is. Returns how many
// leading pixels it summed with unit's instructions (which must be available): all of them, or
// none where unit has no form for the layout or the row is too short for one; the caller sums
// the others.
std::int64_t SumSampleColumns(VectorUnit unit, const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount,
                              std::int64_t pixelCount, int channels, bool weighted, std::uint32_t* sums);

// The same for 16-bit samples in the machine's byte order, at any byte address, unweighted:
// sums[i] over rowCount rows (1 to 4096) of pixelCount pixels of channels samples. AVX2 alone
// has a form.
std::int64_t SumWideSampleColumns(VectorUnit unit, const std::uint8_t* rows, std::ptrdiff_t stride,
                                  std::int64_t rowCount, std::int64_t pixelCount, int channels, std::uint32_t* sums);

// The same weighted by each pixel's alpha (2 or 4 channels, the last alpha), into 64-bit sums: a
// 16-bit sample times a 16-bit alpha needs 32 bits already. AVX2 alone has a form.
std::int64_t SumWideWeightedColumns(VectorUnit unit, const std::uint8_t* rows, std::ptrdiff_t stride,
                                    std::int64_t rowCount, std::int64_t pixelCount, int channels,
                                    std::uint64_t* sums);

#endif
