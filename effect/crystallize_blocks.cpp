// SPDX-License-Identifier: MIT
#include "crystallize_blocks.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "block_means.h"
#include "block_totals.h"
#include "column_sums.h"

namespace {

// Columns summed at once: the sums and the painted row stay in the first-level cache, and the
// filter needs no heap memory.
constexpr std::int64_t kChunkPixels = 1024;

static_assert(kLargestSummedBlock <= kMostSummedRows);

// A block is painted 24 bytes (8 pixels) at a time, or by PaintBlockMeans 32, which is why a
// painted row has kPaintedRowSlack bytes of room for the last stores to run past its end.
static_assert(kPaintedRowSlack >= 24 && kPaintedRowSlack >= kMeansSlack);
static_assert(kChunkPixels <= kMostMeanBlocks);

// Division by a block's pixel count as a multiplication: exact for every total a block of up to
// 64 x 64 pixels can have (below 2^20), since the multiplier's error times the total stays
// below 2^40.
std::uint64_t DivisionMultiplier(std::int64_t count) {
    return (std::uint64_t{1} << 40) / static_cast<std::uint64_t>(count) + 1;
}

std::uint64_t Divide(std::uint32_t total, std::uint64_t multiplier) { return (total * multiplier) >> 40; }

// Paints pixelCount pixels of colour (blue, green, red in the low three bytes) from painted on,
// writing up to 24 bytes beyond them.
inline void PaintPixels(std::uint8_t* painted, std::int64_t pixelCount, std::uint64_t colour) {
    // Eight bytes of the repeating three-byte pattern, starting at each of its phases.
    const std::uint64_t first = colour * (1 + (std::uint64_t{1} << 24) + (std::uint64_t{1} << 48));
    const std::uint64_t second = (first >> 16) | (first << 32);
    const std::uint64_t third = (first >> 8) | (first << 40);
    for (std::int64_t offset = 0; offset < 3 * pixelCount; offset += 24) {
        std::memcpy(painted + offset, &first, 8);
        std::memcpy(painted + offset + 8, &second, 8);
        std::memcpy(painted + offset + 16, &third, 8);
    }
}

// Paints blockCount blocks of blockWidth pixels with their means, from their totals.
inline void PaintBlocks(const std::uint32_t* totals, std::int64_t blockCount, std::int64_t blockWidth,
                        std::uint64_t multiplier, std::uint8_t* painted) {
    for (std::int64_t b = 0; b < blockCount; ++b, totals += 3, painted += 3 * blockWidth) {
        const std::uint64_t colour = Divide(totals[0], multiplier) | (Divide(totals[1], multiplier) << 8) |
                                     (Divide(totals[2], multiplier) << 16);
        PaintPixels(painted, blockWidth, colour);
    }
}

// One block row's painted row, a chunk of whole blocks at a time: add the rows into column sums,
// reduce each block's columns to its totals and paint it with their means. kBlockWidth is the block width when it is
// known at compile time, so that the loops over a block unroll; 0 when only blockWidth holds it.
template <std::int64_t kBlockWidth>
void PaintBlockRowByColumns(VectorUnit unit, const std::uint8_t* rows, std::int64_t width, std::int64_t rowCount,
                            std::ptrdiff_t stride, std::int64_t blockWidth, std::uint8_t* painted) {
    const std::int64_t size = kBlockWidth != 0 ? kBlockWidth : blockWidth;
    std::uint16_t sums[kChunkPixels * 3 + kWindowLanes];
    const std::int64_t chunkPixels = kChunkPixels / size * size;
    const std::uint64_t fullBlock = DivisionMultiplier(size * rowCount);
    const bool fits16 = size * rowCount * 255 <= 0xFFFF;
    for (std::int64_t x0 = 0; x0 < width; x0 += chunkPixels) {
        const std::int64_t pixelCount = std::min(chunkPixels, width - x0);
        const std::int64_t fullPixels = pixelCount / size * size;
        std::uint8_t* chunk = painted + 3 * x0;
        SumColumns(unit, rows + 3 * x0, stride, rowCount, 3 * pixelCount, sums);
        // The lanes past the last sum are read and ignored; they are zeroed so that they are defined.
        std::fill(sums + 3 * pixelCount, sums + 3 * pixelCount + kWindowLanes, 0);
        std::uint32_t totals[3 * kMostTotalledBlocks + 1];
        const bool painted16 = PaintBlockMeans(unit, sums, fullPixels / size, size, rowCount, chunk);
        for (std::int64_t bx = painted16 ? fullPixels : 0; bx < fullPixels; bx += size * kMostTotalledBlocks) {
            const std::int64_t blockCount = std::min(kMostTotalledBlocks, (fullPixels - bx) / size);
            BlockTotals(unit, fits16, sums + 3 * bx, blockCount, size, totals);
            PaintBlocks(totals, blockCount, size, fullBlock, chunk + 3 * bx);
        }
        if (fullPixels < pixelCount) {
            const std::int64_t edgeWidth = pixelCount - fullPixels;
            BlockTotals(unit, fits16, sums + 3 * fullPixels, 1, edgeWidth, totals);
            PaintBlocks(totals, 1, edgeWidth, DivisionMultiplier(edgeWidth * rowCount), chunk + 3 * fullPixels);
        }
    }
}

void PaintBlockRowUsing(VectorUnit unit, const std::uint8_t* rows, std::int64_t width, std::int64_t rowCount,
                        std::ptrdiff_t stride, std::int64_t blockWidth, std::uint8_t* painted) {
    if (blockWidth == 10)
        PaintBlockRowByColumns<10>(unit, rows, width, rowCount, stride, blockWidth, painted);
    else
        PaintBlockRowByColumns<0>(unit, rows, width, rowCount, stride, blockWidth, painted);
}

// One block row in place, a chunk of whole blocks at a time, so the painted row is on the stack.
void CrystallizeBlockRowByColumns(VectorUnit unit, std::uint8_t* rows, std::int64_t width, std::int64_t rowCount,
                                  std::ptrdiff_t stride, std::int64_t blockWidth) {
    std::uint8_t painted[kChunkPixels * 3 + kPaintedRowSlack];
    const std::int64_t chunkPixels = kChunkPixels / blockWidth * blockWidth;
    for (std::int64_t x0 = 0; x0 < width; x0 += chunkPixels) {
        const std::int64_t pixelCount = std::min(chunkPixels, width - x0);
        std::uint8_t* first = rows + 3 * x0;
        PaintBlockRowUsing(unit, first, pixelCount, rowCount, stride, blockWidth, painted);
        for (std::int64_t r = 0; r < rowCount; ++r) std::memcpy(first + r * stride, painted, 3 * pixelCount);
    }
}

// Blocks too large for 16-bit column sums or for division by multiplication, one at a time, with
// 64-bit totals.
void CrystallizeBlockRowByBlocks(std::uint8_t* rows, std::int64_t width, std::int64_t rowCount, std::ptrdiff_t stride,
                                 std::int64_t blockWidth) {
    for (std::int64_t x0 = 0; x0 < width; x0 += blockWidth) {
        const std::int64_t pixelCount = std::min(blockWidth, width - x0);
        std::uint64_t total[3] = {0, 0, 0};
        for (std::int64_t r = 0; r < rowCount; ++r) {
            const std::uint8_t* pixel = rows + r * stride + 3 * x0;
            for (std::int64_t i = 0; i < 3 * pixelCount; i += 3) {
                total[0] += pixel[i];
                total[1] += pixel[i + 1];
                total[2] += pixel[i + 2];
            }
        }
        const auto count = static_cast<std::uint64_t>(pixelCount * rowCount);
        const std::uint8_t mean[3] = {static_cast<std::uint8_t>(total[0] / count),
                                      static_cast<std::uint8_t>(total[1] / count),
                                      static_cast<std::uint8_t>(total[2] / count)};
        for (std::int64_t r = 0; r < rowCount; ++r) {
            std::uint8_t* pixel = rows + r * stride + 3 * x0;
            for (std::int64_t x = 0; x < pixelCount; ++x) std::memcpy(pixel + 3 * x, mean, 3);
        }
    }
}

}  // namespace

void CrystallizeBlocks(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int32_t stride,
                       std::int32_t blockSize) {
    CrystallizeBlocksUsing(BestVectorUnit(), pixels, width, height, stride, blockSize);
}

void CrystallizeBlocksUsing(VectorUnit unit, std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                            std::int32_t stride, std::int32_t blockSize) {
    CrystallizeBlockGrid(unit, pixels, width, height, stride, blockSize, blockSize, blockSize);
}

void CrystallizeBlockGrid(VectorUnit unit, std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                          std::int32_t stride, std::int32_t blockWidth, std::int32_t blockHeight,
                          std::int32_t firstRows) {
    if (blockWidth < 1 || blockHeight < 1 || firstRows < 1 || firstRows > blockHeight || width <= 0 || height <= 0 ||
        stride < 3 * static_cast<std::int64_t>(width))
        return;
    const bool byColumns = blockWidth <= kLargestSummedBlock && blockHeight <= kLargestSummedBlock;
    for (std::int64_t y0 = 0; y0 < height;) {
        const std::int64_t rowCount = std::min<std::int64_t>(y0 == 0 ? firstRows : blockHeight, height - y0);
        std::uint8_t* rows = pixels + y0 * stride;
        if (byColumns)
            CrystallizeBlockRowByColumns(unit, rows, width, rowCount, stride, blockWidth);
        else
            CrystallizeBlockRowByBlocks(rows, width, rowCount, stride, blockWidth);
        y0 += rowCount;
    }
}

void PaintBlockRow(VectorUnit unit, const std::uint8_t* rows, std::int32_t width, std::int32_t rowCount,
                   std::int32_t stride, std::int32_t blockWidth, std::uint8_t* painted) {
    PaintBlockRowUsing(unit, rows, width, rowCount, stride, blockWidth, painted);
}
