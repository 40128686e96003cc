// SPDX-License-Identifier: MIT
#include "sample_model.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Averages a pixel buffer block by block: the main function copies the rows on entry, sums each
// block from that copy and writes the means back over the caller's rows. The two helpers carry
// single samples as 64-bit values, one byte wide when sampleBytes is 1 and two bytes otherwise.
// They use memcpy for the wide case because an offset need not be aligned. All arithmetic is in
// integers, so means round down.
std::uint64_t SampleAt(const std::vector<std::uint8_t>& bytes, std::size_t offset, int sampleBytes) {
    if (sampleBytes == 1) return bytes[offset];
    std::uint16_t sample;
    std::memcpy(&sample, bytes.data() + offset, 2);
    return sample;
}

void PutSample(std::uint8_t* bytes, std::size_t offset, int sampleBytes, std::uint64_t value) {
    if (sampleBytes == 1) {
        bytes[offset] = static_cast<std::uint8_t>(value);
    } else {
        const auto sample = static_cast<std::uint16_t>(value);
        std::memcpy(bytes + offset, &sample, 2);
    }
}

}  // namespace

void ModelCrystallizeSamples(std::uint8_t* rows, int width, int rowCount, std::ptrdiff_t stride, int channels,
                             int sampleBytes, bool hasAlpha, int blockWidth, int blockHeight, int firstRows) {
    // The last row counts only its pixels, so the buffer may end without padding: 3 rows of stride
    // 16 holding 12 bytes each give 2 * 16 + 12 = 44.
    const std::vector<std::uint8_t> snapshot(rows, rows + static_cast<std::size_t>(rowCount - 1) * stride +
                                                       static_cast<std::size_t>(width) * channels * sampleBytes);
    const auto offsetOf = [&](std::int64_t x, std::int64_t y, int c) {
        return static_cast<std::size_t>(y * stride + (x * channels + c) * sampleBytes);
    };
    const int colours = hasAlpha ? channels - 1 : channels;
    // With 10 rows, firstRows 2 and blockHeight 4, the blocks cover rows 0-1, 2-5 and 6-9.
    // firstRows must be above zero, or y0 would stay at 0.
    for (std::int64_t y0 = 0; y0 < rowCount; y0 = y0 == 0 ? firstRows : y0 + blockHeight) {
        const std::int64_t y1 = std::min<std::int64_t>(y0 == 0 ? firstRows : y0 + blockHeight, rowCount);
        for (std::int64_t x0 = 0; x0 < width; x0 += blockWidth) {
            const std::int64_t x1 = std::min<std::int64_t>(x0 + blockWidth, width);
            std::uint64_t sum[4] = {0, 0, 0, 0};
            std::uint64_t alphaSum = 0;
            std::uint64_t count = 0;
            for (std::int64_t y = y0; y < y1; ++y) {
                for (std::int64_t x = x0; x < x1; ++x) {
                    // A weight of 1 makes alphaSum equal count, so the division below also gives
                    // the plain mean.
                    const std::uint64_t alpha =
                        hasAlpha ? SampleAt(snapshot, offsetOf(x, y, channels - 1), sampleBytes) : 1;
                    for (int c = 0; c < colours; ++c)
                        sum[c] += SampleAt(snapshot, offsetOf(x, y, c), sampleBytes) * alpha;
                    alphaSum += alpha;
                    ++count;
                }
            }
            std::uint64_t mean[4] = {0, 0, 0, 0};
            // A block with zero alpha throughout has no weight to divide by and gets colour 0.
            // Colours 200 at alpha 255 and 100 at alpha 0 give 51000 / 255 = 200, with mean alpha
            // 127.
            for (int c = 0; c < colours; ++c) mean[c] = alphaSum == 0 ? 0 : sum[c] / alphaSum;
            if (hasAlpha) mean[channels - 1] = alphaSum / count;
            for (std::int64_t y = y0; y < y1; ++y)
                for (std::int64_t x = x0; x < x1; ++x)
                    for (int c = 0; c < channels; ++c) PutSample(rows, offsetOf(x, y, c), sampleBytes, mean[c]);
        }
    }
}
