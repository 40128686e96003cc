// SPDX-License-Identifier: MIT
#include "block_means.h"

#ifdef QUORVEL_X86_VECTORS
#include <immintrin.h>
#endif

MeanDivisor DivisorOf(std::int64_t pixelCount) {
    const std::uint64_t most = 255 * static_cast<std::uint64_t>(pixelCount);
    if (pixelCount < 2 || most > 0xFFFF) return {0, 0, false};
    // The largest shift whose multiplier fits 16 bits is the most precise: below the count's
    // highest bit, or one below that. The multiplier's excess over the exact quotient grows with
    // the total, and shows first at the largest total that is one short of a multiple,
    // 255 * pixelCount - 1: the division is exact when that one stays below the next quotient. A
    // few sizes from 186 pixels on miss it and take the 32-bit path.
    int shift = 0;
    while ((std::uint64_t{2} << shift) <= static_cast<std::uint64_t>(pixelCount)) ++shift;
    for (; shift >= 0; --shift) {
        const std::uint64_t scale = std::uint64_t{1} << (16 + shift);
        const std::uint64_t multiplier = (scale + pixelCount - 1) / pixelCount;
        if (multiplier > 0xFFFF) continue;
        const std::uint64_t excess = multiplier * pixelCount - scale;
        return {static_cast<std::uint16_t>(multiplier), shift, (most - 1) * excess < scale};
    }
    return {0, 0, false};
}

#ifdef QUORVEL_X86_VECTORS
namespace {

// Five blocks' means are 15 bytes of one 128-bit lane, the same in both lanes; the shuffle for
// block j repeats its three bytes over 32, starting with blue.
struct PatternShuffles {
    std::uint8_t bytes[5][32];
};

constexpr PatternShuffles MakePatternShuffles() {
    PatternShuffles shuffles{};
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 32; ++i) shuffles.bytes[j][i] = static_cast<std::uint8_t>(3 * j + i % 3);
    return shuffles;
}

constexpr PatternShuffles kPatternShuffles = MakePatternShuffles();

// kBlockWidth is the block width when it is known at compile time, so that the window loop
// unrolls; 0 when only blockWidth holds it.
template <std::int64_t kBlockWidth>
__attribute__((target("avx2"))) void PaintBlockMeansAvx2(const std::uint16_t* sums, std::int64_t blockCount,
                                                         std::int64_t blockWidth, MeanDivisor divisor,
                                                         std::uint8_t* painted) {
    const std::int64_t width = kBlockWidth != 0 ? kBlockWidth : blockWidth;
    // Each block's window of eight lanes, of which the first three are its totals, is stored over
    // the one before's last five, so the totals end up three to a block. All of them are stored
    // before any is read back, which keeps the wide loads clear of stores still in flight.
    std::uint16_t totals[3 * kMostMeanBlocks + 16];
    for (std::int64_t b = 0; b < blockCount; ++b, sums += 3 * width) {
        __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums));
        for (std::int64_t x = 1; x < width; ++x)
            window = _mm_add_epi16(window, _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + 3 * x)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(totals + 3 * b), window);
    }
    // The last group's load reaches past the last block: those lanes are defined and ignored.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(totals + 3 * blockCount), _mm256_setzero_si256());

    const __m256i multiplier = _mm256_set1_epi16(static_cast<short>(divisor.multiplier));
    const __m128i shift = _mm_cvtsi32_si128(divisor.shift);
    const std::int64_t blockBytes = 3 * width;
    for (std::int64_t b = 0; b < blockCount; b += 5) {
        const __m256i groupTotals = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(totals + 3 * b));
        const __m256i means = _mm256_srl_epi16(_mm256_mulhi_epu16(groupTotals, multiplier), shift);
        // Packing works within 128-bit lanes; the permute gathers the 16 bytes into both lanes.
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(means, means), 0x88);
        const std::int64_t group = blockCount - b < 5 ? blockCount - b : 5;
        for (std::int64_t j = 0; j < group; ++j) {
            const __m256i pattern = _mm256_shuffle_epi8(
                bytes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kPatternShuffles.bytes[j])));
            // 30 bytes are ten pixels, so every store starts with blue; each runs up to 32 bytes past
            // its block, into the next one, which is painted after it.
            std::uint8_t* block = painted + (b + j) * blockBytes;
            for (std::int64_t offset = 0; offset < blockBytes; offset += 30)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + offset), pattern);
        }
    }
}

}  // namespace
#endif

bool PaintBlockMeans(VectorUnit unit, const std::uint16_t* sums, std::int64_t blockCount, std::int64_t blockWidth,
                     std::int64_t blockRows, std::uint8_t* painted) {
    if (blockCount < 1 || blockCount > kMostMeanBlocks) return false;
#ifdef QUORVEL_X86_VECTORS
    if (unit == VectorUnit::kAvx2) {
        const MeanDivisor divisor = DivisorOf(blockWidth * blockRows);
        if (!divisor.exact) return false;
        if (blockWidth == 10)
            PaintBlockMeansAvx2<10>(sums, blockCount, blockWidth, divisor, painted);
        else
            PaintBlockMeansAvx2<0>(sums, blockCount, blockWidth, divisor, painted);
        return true;
    }
#endif
    static_cast<void>(unit);
    static_cast<void>(sums);
    static_cast<void>(blockWidth);
    static_cast<void>(blockRows);
    static_cast<void>(painted);
    return false;
}
