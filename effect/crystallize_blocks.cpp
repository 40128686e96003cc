#include "crystallize_blocks.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// Columns summed at once: the sums and the painted row stay in the first-level cache, and the
// filter needs no heap memory.
constexpr std::int64_t kChunkPixels = 1024;

// Up to 64 rows of bytes, a column's sum fits 16 bits (64 x 255 = 16320), which lets the column
// sums run on twice as many lanes as 32-bit sums would.
constexpr std::int32_t kLargestSummedBlock = 64;

// One block row, a chunk of whole blocks at a time: add the rows into column sums, reduce each
// block's columns to its mean, build the painted row once and copy it into every row.
void CrystallizeBlockRowByColumns(std::uint8_t* rows, std::int64_t width, std::int64_t rowCount, std::ptrdiff_t stride,
                                  std::int64_t blockSize) {
    std::uint16_t sums[kChunkPixels * 3];
    std::uint8_t painted[kChunkPixels * 3];
    const std::int64_t chunkPixels = kChunkPixels / blockSize * blockSize;
    for (std::int64_t x0 = 0; x0 < width; x0 += chunkPixels) {
        const std::int64_t pixelCount = std::min(chunkPixels, width - x0);
        const std::int64_t byteCount = 3 * pixelCount;
        std::uint8_t* first = rows + 3 * x0;
        for (std::int64_t i = 0; i < byteCount; ++i) sums[i] = first[i];
        for (std::int64_t r = 1; r < rowCount; ++r) {
            const std::uint8_t* row = first + r * stride;
            for (std::int64_t i = 0; i < byteCount; ++i) sums[i] = static_cast<std::uint16_t>(sums[i] + row[i]);
        }
        for (std::int64_t bx = 0; bx < pixelCount; bx += blockSize) {
            const std::int64_t blockWidth = std::min(blockSize, pixelCount - bx);
            std::uint32_t total[3] = {0, 0, 0};
            for (std::int64_t x = bx; x < bx + blockWidth; ++x)
                for (int c = 0; c < 3; ++c) total[c] += sums[3 * x + c];
            const auto count = static_cast<std::uint32_t>(blockWidth * rowCount);
            const std::uint8_t mean[3] = {static_cast<std::uint8_t>(total[0] / count),
                                          static_cast<std::uint8_t>(total[1] / count),
                                          static_cast<std::uint8_t>(total[2] / count)};
            for (std::int64_t x = bx; x < bx + blockWidth; ++x) std::memcpy(painted + 3 * x, mean, 3);
        }
        for (std::int64_t r = 0; r < rowCount; ++r) std::memcpy(first + r * stride, painted, byteCount);
    }
}

// Blocks too tall for 16-bit column sums, one at a time.
void CrystallizeBlockRowByBlocks(std::uint8_t* rows, std::int64_t width, std::int64_t rowCount, std::ptrdiff_t stride,
                                 std::int64_t blockSize) {
    for (std::int64_t x0 = 0; x0 < width; x0 += blockSize) {
        const std::int64_t blockWidth = std::min(blockSize, width - x0);
        std::uint64_t total[3] = {0, 0, 0};
        for (std::int64_t r = 0; r < rowCount; ++r) {
            const std::uint8_t* pixel = rows + r * stride + 3 * x0;
            for (std::int64_t i = 0; i < 3 * blockWidth; ++i) total[i % 3] += pixel[i];
        }
        const auto count = static_cast<std::uint64_t>(blockWidth * rowCount);
        const std::uint8_t mean[3] = {static_cast<std::uint8_t>(total[0] / count),
                                      static_cast<std::uint8_t>(total[1] / count),
                                      static_cast<std::uint8_t>(total[2] / count)};
        for (std::int64_t r = 0; r < rowCount; ++r) {
            std::uint8_t* pixel = rows + r * stride + 3 * x0;
            for (std::int64_t x = 0; x < blockWidth; ++x) std::memcpy(pixel + 3 * x, mean, 3);
        }
    }
}

}  // namespace

void CrystallizeBlocks(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int32_t stride,
                       std::int32_t blockSize) {
    if (blockSize < 1 || width <= 0 || height <= 0 || stride < 3 * static_cast<std::int64_t>(width)) return;
    for (std::int64_t y0 = 0; y0 < height; y0 += blockSize) {
        const std::int64_t rowCount = std::min<std::int64_t>(blockSize, height - y0);
        std::uint8_t* rows = pixels + y0 * stride;
        if (blockSize <= kLargestSummedBlock)
            CrystallizeBlockRowByColumns(rows, width, rowCount, stride, blockSize);
        else
            CrystallizeBlockRowByBlocks(rows, width, rowCount, stride, blockSize);
    }
}
