// SPDX-License-Identifier: MIT
#include "block_totals.h"

#ifdef QUORVEL_X86_VECTORS
#include <emmintrin.h>
#endif
#ifdef QUORVEL_NEON_VECTORS
#include <arm_neon.h>
#endif

namespace {

// kBlockWidth is the block width when it is known at compile time, so that the loop over a block
// unrolls; 0 when only blockWidth holds it.
template <std::int64_t kBlockWidth>
void BlockTotalsPlain(const std::uint16_t* sums, std::int64_t blockCount, std::int64_t blockWidth,
                      std::uint32_t* totals) {
    const std::int64_t width = kBlockWidth != 0 ? kBlockWidth : blockWidth;
    for (std::int64_t b = 0; b < blockCount; ++b, sums += 3 * width, totals += 3) {
        std::uint32_t blue = 0;
        std::uint32_t green = 0;
        std::uint32_t red = 0;
        for (std::int64_t x = 0; x < width; ++x) {
            blue += sums[3 * x];
            green += sums[3 * x + 1];
            red += sums[3 * x + 2];
        }
        totals[0] = blue;
        totals[1] = green;
        totals[2] = red;
    }
}

// The vector forms add a window of eight lanes from each pixel's sums on, of which lanes 0 to 2
// add up the block's channels.

#ifdef QUORVEL_X86_VECTORS
template <std::int64_t kBlockWidth>
void BlockTotalsSse2(const std::uint16_t* sums, std::int64_t blockCount, std::int64_t blockWidth,
                     std::uint32_t* totals) {
    const std::int64_t width = kBlockWidth != 0 ? kBlockWidth : blockWidth;
    for (std::int64_t b = 0; b < blockCount; ++b, sums += 3 * width, totals += 3) {
        __m128i window = _mm_setzero_si128();
        for (std::int64_t x = 0; x < width; ++x)
            window = _mm_add_epi16(window, _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + 3 * x)));
        // Lanes 0 to 3 widened and stored at once: lane 3 lands where the next block's totals
        // start, or in the one value of room past the last.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(totals), _mm_unpacklo_epi16(window, _mm_setzero_si128()));
    }
}
#endif

#ifdef QUORVEL_NEON_VECTORS
template <std::int64_t kBlockWidth>
QUORVEL_NEON_FUNCTION void BlockTotalsNeon(const std::uint16_t* sums, std::int64_t blockCount, std::int64_t blockWidth,
                                           std::uint32_t* totals) {
    const std::int64_t width = kBlockWidth != 0 ? kBlockWidth : blockWidth;
    for (std::int64_t b = 0; b < blockCount; ++b, sums += 3 * width, totals += 3) {
        uint16x8_t window = vdupq_n_u16(0);
        for (std::int64_t x = 0; x < width; ++x) window = vaddq_u16(window, vld1q_u16(sums + 3 * x));
        vst1q_u32(totals, vmovl_u16(vget_low_u16(window)));
    }
}
#endif

template <std::int64_t kBlockWidth>
void BlockTotalsOf(VectorUnit unit, bool fits16, const std::uint16_t* sums, std::int64_t blockCount,
                   std::int64_t blockWidth, std::uint32_t* totals) {
#ifdef QUORVEL_X86_VECTORS
    if (fits16 && (unit == VectorUnit::kSse2 || unit == VectorUnit::kAvx2))
        return BlockTotalsSse2<kBlockWidth>(sums, blockCount, blockWidth, totals);
#endif
#ifdef QUORVEL_NEON_VECTORS
    if (fits16 && unit == VectorUnit::kNeon) return BlockTotalsNeon<kBlockWidth>(sums, blockCount, blockWidth, totals);
#endif
    static_cast<void>(unit);
    static_cast<void>(fits16);
    BlockTotalsPlain<kBlockWidth>(sums, blockCount, blockWidth, totals);
}

}  // namespace

void BlockTotals(VectorUnit unit, bool fits16, const std::uint16_t* sums, std::int64_t blockCount,
                 std::int64_t blockWidth, std::uint32_t* totals) {
    if (blockWidth == 10)
        BlockTotalsOf<10>(unit, fits16, sums, blockCount, blockWidth, totals);
    else
        BlockTotalsOf<0>(unit, fits16, sums, blockCount, blockWidth, totals);
}
