// SPDX-License-Identifier: MIT
#include "crystallize_samples.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "crystallize_blocks.h"
#include "mosaic_placement.h"
#include "sample_columns.h"

namespace {

// The column sums of one chunk of a block row stay this small, on the stack and in the
// first-level cache.
constexpr std::size_t kChunkSumBytes = 16384;

// A column's sum over up to 4096 rows fits 32 bits for 8-bit samples, even weighted by an 8-bit
// alpha, and for plain 16-bit samples; a 16-bit sample times a 16-bit alpha already needs 32 bits.
template <typename Sample, bool kAlpha>
using ColumnSum = std::conditional_t<sizeof(Sample) == 2 && kAlpha, std::uint64_t, std::uint32_t>;

static_assert(std::uint64_t{kLargestBlockSide} * 255 * 255 <= 0xFFFFFFFF);
static_assert(std::uint64_t{kLargestBlockSide} * 65535 <= 0xFFFFFFFF);

// 16-bit samples may start at any byte: stride and rows need not be even.
template <typename Sample>
inline Sample LoadSample(const std::uint8_t* samples, std::int64_t index) {
    Sample sample;
    std::memcpy(&sample, samples + index * static_cast<std::int64_t>(sizeof(Sample)), sizeof(Sample));
    return sample;
}

// Adds rowCount rows of pixelCount pixels into sums, one per sample; colours are weighted by
// their pixel's alpha where there is one.
template <typename Sample, int kChannels, bool kAlpha>
void SumColumnsPlain(const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount, std::int64_t pixelCount,
                     ColumnSum<Sample, kAlpha>* sums) {
    using Sum = ColumnSum<Sample, kAlpha>;
    std::fill(sums, sums + kChannels * pixelCount, Sum{0});
    for (std::int64_t r = 0; r < rowCount; ++r) {
        const std::uint8_t* row = rows + r * stride;
        if constexpr (kAlpha) {
            for (std::int64_t x = 0; x < pixelCount; ++x) {
                const Sum alpha = LoadSample<Sample>(row, kChannels * x + kChannels - 1);
                for (int c = 0; c < kChannels - 1; ++c)
                    sums[kChannels * x + c] += Sum{LoadSample<Sample>(row, kChannels * x + c)} * alpha;
                sums[kChannels * x + kChannels - 1] += alpha;
            }
        } else {
            for (std::int64_t i = 0; i < kChannels * pixelCount; ++i) sums[i] += LoadSample<Sample>(row, i);
        }
    }
}

// Every layout has a vector form; the plain loop sums what they leave.
template <typename Sample, int kChannels, bool kAlpha>
void SumColumns(VectorUnit unit, const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount,
                std::int64_t pixelCount, ColumnSum<Sample, kAlpha>* sums) {
    std::int64_t done = 0;
    if constexpr (sizeof(Sample) == 1)
        done = SumSampleColumns(unit, rows, stride, rowCount, pixelCount, kChannels, kAlpha, sums);
    else if constexpr (!kAlpha)
        done = SumWideSampleColumns(unit, rows, stride, rowCount, pixelCount, kChannels, sums);
    else
        done = SumWideWeightedColumns(unit, rows, stride, rowCount, pixelCount, kChannels, sums);
    SumColumnsPlain<Sample, kChannels, kAlpha>(rows + kChannels * sizeof(Sample) * done, stride, rowCount,
                                               pixelCount - done, sums + kChannels * done);
}

// Paints pixelCount pixels of the block's first row with the means of its totals; the block
// row's other rows are copied from it a chunk at a time.
template <typename Sample, int kChannels, bool kAlpha>
void PaintBlock(std::uint8_t* block, std::int64_t rowCount, std::int64_t pixelCount, const std::uint64_t* totals) {
    const auto count = static_cast<std::uint64_t>(pixelCount * rowCount);
    Sample mean[kChannels];
    if constexpr (kAlpha) {
        const std::uint64_t alpha = totals[kChannels - 1];
        for (int c = 0; c < kChannels - 1; ++c) mean[c] = static_cast<Sample>(alpha == 0 ? 0 : totals[c] / alpha);
        mean[kChannels - 1] = static_cast<Sample>(alpha / count);
    } else {
        for (int c = 0; c < kChannels; ++c) mean[c] = static_cast<Sample>(totals[c] / count);
    }
    constexpr std::size_t kPixelBytes = sizeof(mean);
    for (std::int64_t x = 0; x < pixelCount; ++x) std::memcpy(block + kPixelBytes * x, mean, kPixelBytes);
}

// One block row: its columns are summed a chunk at a time, each block's columns added into its
// totals, and a block is painted as soon as its last column is in, so a block wider than a
// chunk is still summed whole first. The first row of the blocks a chunk finishes is painted
// pixel by pixel and the other rows copied from it in one run each.
template <typename Sample, int kChannels, bool kAlpha>
void CrystallizeBlockRow(VectorUnit unit, std::uint8_t* rows, std::int64_t width, std::int64_t rowCount,
                         std::ptrdiff_t stride, std::int64_t blockWidth) {
    using Sum = ColumnSum<Sample, kAlpha>;
    constexpr std::int64_t kChunkPixels = kChunkSumBytes / sizeof(Sum) / kChannels;
    constexpr std::int64_t kPixelBytes = kChannels * sizeof(Sample);
    Sum sums[kChunkPixels * kChannels];
    std::uint64_t totals[kChannels] = {};
    std::int64_t blockStart = 0;
    for (std::int64_t x0 = 0; x0 < width; x0 += kChunkPixels) {
        const std::int64_t chunkEnd = std::min(x0 + kChunkPixels, width);
        SumColumns<Sample, kChannels, kAlpha>(unit, rows + kPixelBytes * x0, stride, rowCount, chunkEnd - x0, sums);
        const std::int64_t paintedFrom = blockStart;
        for (std::int64_t x = x0; x < chunkEnd;) {
            const std::int64_t blockEnd = std::min(blockStart + blockWidth, width);
            const std::int64_t end = std::min(blockEnd, chunkEnd);
            for (; x < end; ++x)
                for (int c = 0; c < kChannels; ++c) totals[c] += sums[kChannels * (x - x0) + c];
            if (x == blockEnd) {
                PaintBlock<Sample, kChannels, kAlpha>(rows + kPixelBytes * blockStart, rowCount, blockEnd - blockStart,
                                                      totals);
                std::fill(totals, totals + kChannels, std::uint64_t{0});
                blockStart = blockEnd;
            }
        }
        // Every column up to the chunk's end is summed, so the painted ones may be overwritten.
        const std::uint8_t* painted = rows + kPixelBytes * paintedFrom;
        for (std::int64_t r = 1; r < rowCount; ++r)
            std::memcpy(rows + r * stride + kPixelBytes * paintedFrom, painted,
                        static_cast<std::size_t>(kPixelBytes * (blockStart - paintedFrom)));
    }
}

template <typename Sample, int kChannels, bool kAlpha>
void CrystallizeGrid(VectorUnit unit, std::uint8_t* rows, std::int64_t width, std::int64_t rowCount,
                     std::ptrdiff_t stride, std::int64_t blockWidth, std::int64_t blockHeight, std::int64_t firstRows) {
    for (std::int64_t y0 = 0; y0 < rowCount;) {
        const std::int64_t blockRows = std::min(y0 == 0 ? firstRows : blockHeight, rowCount - y0);
        CrystallizeBlockRow<Sample, kChannels, kAlpha>(unit, rows + y0 * stride, width, blockRows, stride, blockWidth);
        y0 += blockRows;
    }
}

using GridFunction = void (*)(VectorUnit, std::uint8_t*, std::int64_t, std::int64_t, std::ptrdiff_t, std::int64_t,
                              std::int64_t, std::int64_t);

template <typename Sample>
GridFunction GridFor(std::int32_t channels, bool hasAlpha) {
    switch (channels) {
        case 1:
            return CrystallizeGrid<Sample, 1, false>;
        case 2:
            return hasAlpha ? CrystallizeGrid<Sample, 2, true> : CrystallizeGrid<Sample, 2, false>;
        case 3:
            return hasAlpha ? CrystallizeGrid<Sample, 3, true> : CrystallizeGrid<Sample, 3, false>;
        default:
            return hasAlpha ? CrystallizeGrid<Sample, 4, true> : CrystallizeGrid<Sample, 4, false>;
    }
}

}  // namespace

void CrystallizeSamples(std::uint8_t* rows, std::int32_t width, std::int32_t rowCount, std::ptrdiff_t stride,
                        const SampleLayout& layout, std::int32_t blockWidth, std::int32_t blockHeight,
                        std::int32_t firstRows) {
    CrystallizeSamplesUsing(BestVectorUnit(), rows, width, rowCount, stride, layout, blockWidth, blockHeight,
                            firstRows);
}

void CrystallizeSamplesUsing(VectorUnit unit, std::uint8_t* rows, std::int32_t width, std::int32_t rowCount,
                             std::ptrdiff_t stride, const SampleLayout& layout, std::int32_t blockWidth,
                             std::int32_t blockHeight, std::int32_t firstRows) {
    // A lone alpha channel has no colour to weight.
    const bool layoutValid = layout.channels >= 1 && layout.channels <= 4 &&
                             (layout.sampleBytes == 1 || layout.sampleBytes == 2) &&
                             !(layout.hasAlpha && layout.channels == 1);
    if (rows == nullptr || !layoutValid || width <= 0 || rowCount <= 0 || blockWidth < 1 ||
        blockWidth > kLargestBlockSide || blockHeight < 1 || blockHeight > kLargestBlockSide || firstRows < 1 ||
        firstRows > blockHeight || stride < std::int64_t{width} * layout.channels * layout.sampleBytes)
        return;
    // 8-bit RGB is the library's own 3-byte layout (its channel order makes no difference to the
    // means), whose filter sums, totals and paints in vector form.
    if (layout.channels == 3 && layout.sampleBytes == 1 && !layout.hasAlpha && stride <= INT32_MAX) {
        CrystallizeBlockGrid(unit, rows, width, rowCount, static_cast<std::int32_t>(stride), blockWidth, blockHeight,
                             firstRows);
        return;
    }
    const GridFunction grid = layout.sampleBytes == 1 ? GridFor<std::uint8_t>(layout.channels, layout.hasAlpha)
                                                      : GridFor<std::uint16_t>(layout.channels, layout.hasAlpha);
    grid(unit, rows, width, rowCount, stride, blockWidth, blockHeight, firstRows);
}

void CrystallizeBand(std::uint8_t* rows, std::int32_t rowCount, std::ptrdiff_t stride, const SampleLayout& layout,
                     std::int32_t firstColumn, std::int32_t columnCount, std::int32_t firstBlockColumns,
                     std::int32_t blockWidth, std::int32_t blockHeight, std::int32_t firstBlockRows) {
    const std::size_t pixelBytes =
        static_cast<std::size_t>(layout.channels) * static_cast<std::size_t>(layout.sampleBytes);
    std::uint8_t* mosaic = rows + static_cast<std::size_t>(firstColumn) * pixelBytes;
    const std::int32_t first = firstBlockColumns;
    if (first < blockWidth)
        CrystallizeSamples(mosaic, first, rowCount, stride, layout, first, blockHeight, firstBlockRows);
    const std::int32_t skipped = first < blockWidth ? first : 0;
    if (columnCount > skipped)
        CrystallizeSamples(mosaic + static_cast<std::size_t>(skipped) * pixelBytes, columnCount - skipped, rowCount,
                           stride, layout, blockWidth, blockHeight, firstBlockRows);
}
