// SPDX-License-Identifier: MIT
#include "column_sums.h"

#ifdef QUORVEL_X86_VECTORS
#include <immintrin.h>
#endif
#ifdef QUORVEL_NEON_VECTORS
#include <arm_neon.h>
#endif

namespace {

void SumColumnsPlain(const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount, std::int64_t byteCount,
                     std::uint16_t* sums) {
    for (std::int64_t i = 0; i < byteCount; ++i) sums[i] = rows[i];
    for (std::int64_t r = 1; r < rowCount; ++r) {
        const std::uint8_t* row = rows + r * stride;
        for (std::int64_t i = 0; i < byteCount; ++i) sums[i] = static_cast<std::uint16_t>(sums[i] + row[i]);
    }
}

#ifdef QUORVEL_X86_VECTORS

// Both vector forms sum a strip of columns over all the rows in registers. Each 16-bit lane adds
// whole little-endian byte pairs, wrapping, and a second lane adds the high bytes alone; the low
// bytes' sum is then the difference. That is four or five instructions a row where widening each
// byte would take six to eight.

inline void SumSixteenColumns(const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount,
                              std::uint16_t* sums) {
    __m128i pairs = _mm_setzero_si128();
    __m128i highs = _mm_setzero_si128();
    for (std::int64_t r = 0; r < rowCount; ++r) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + r * stride));
        pairs = _mm_add_epi16(pairs, bytes);
        highs = _mm_add_epi16(highs, _mm_srli_epi16(bytes, 8));
    }
    const __m128i lows = _mm_sub_epi16(pairs, _mm_slli_epi16(highs, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), _mm_unpacklo_epi16(lows, highs));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 8), _mm_unpackhi_epi16(lows, highs));
}

__attribute__((target("avx2"), always_inline)) inline void SumThirtyTwoColumns(const std::uint8_t* rows,
                                                                               std::ptrdiff_t stride,
                                                                               std::int64_t rowCount,
                                                                               std::uint16_t* sums) {
    __m256i pairs = _mm256_setzero_si256();
    __m256i highs = _mm256_setzero_si256();
    for (std::int64_t r = 0; r < rowCount; ++r) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + r * stride));
        pairs = _mm256_add_epi16(pairs, bytes);
        highs = _mm256_add_epi16(highs, _mm256_srli_epi16(bytes, 8));
    }
    const __m256i lows = _mm256_sub_epi16(pairs, _mm256_slli_epi16(highs, 8));
    // The unpacks work within 128-bit halves; the permutes put the four halves back in order.
    const __m256i low = _mm256_unpacklo_epi16(lows, highs);
    const __m256i high = _mm256_unpackhi_epi16(lows, highs);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums), _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 16), _mm256_permute2x128_si256(low, high, 0x31));
}

// Both return how many bytes they summed: all of them when there is at least one strip, the last
// strip then overlapping the one before it (its columns' sums come out the same twice), else none.
// The usual block height is passed as a constant, so that the row loop unrolls.
template <std::int64_t kRowCount>
std::int64_t SumColumnsSse2Of(const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount,
                              std::int64_t byteCount, std::uint16_t* sums) {
    const std::int64_t count = kRowCount != 0 ? kRowCount : rowCount;
    if (byteCount < 16) return 0;
    for (std::int64_t i = 0; i + 16 <= byteCount; i += 16) SumSixteenColumns(rows + i, stride, count, sums + i);
    if (byteCount % 16 != 0) SumSixteenColumns(rows + byteCount - 16, stride, count, sums + byteCount - 16);
    return byteCount;
}

std::int64_t SumColumnsSse2(const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount,
                            std::int64_t byteCount, std::uint16_t* sums) {
    if (rowCount == 10) return SumColumnsSse2Of<10>(rows, stride, rowCount, byteCount, sums);
    return SumColumnsSse2Of<0>(rows, stride, rowCount, byteCount, sums);
}

template <std::int64_t kRowCount>
__attribute__((target("avx2"))) std::int64_t SumColumnsAvx2Of(const std::uint8_t* rows, std::ptrdiff_t stride,
                                                              std::int64_t rowCount, std::int64_t byteCount,
                                                              std::uint16_t* sums) {
    const std::int64_t count = kRowCount != 0 ? kRowCount : rowCount;
    if (byteCount < 32) return 0;
    for (std::int64_t i = 0; i + 32 <= byteCount; i += 32) SumThirtyTwoColumns(rows + i, stride, count, sums + i);
    if (byteCount % 32 != 0) SumThirtyTwoColumns(rows + byteCount - 32, stride, count, sums + byteCount - 32);
    return byteCount;
}

std::int64_t SumColumnsAvx2(const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount,
                            std::int64_t byteCount, std::uint16_t* sums) {
    if (rowCount == 10) return SumColumnsAvx2Of<10>(rows, stride, rowCount, byteCount, sums);
    return SumColumnsAvx2Of<0>(rows, stride, rowCount, byteCount, sums);
}

#endif

#ifdef QUORVEL_NEON_VECTORS

// NEON widens bytes as it adds them, so a row costs two additions per 16 columns; 32 columns at a
// time keep four sums in flight. The row pointer steps by the stride, which ARM's loads do for free.
QUORVEL_NEON_FUNCTION inline void SumThirtyTwoColumnsNeon(const std::uint8_t* row, std::ptrdiff_t stride,
                                                          std::int64_t rowCount, std::uint16_t* sums) {
    uint16x8_t first = vdupq_n_u16(0);
    uint16x8_t second = vdupq_n_u16(0);
    uint16x8_t third = vdupq_n_u16(0);
    uint16x8_t fourth = vdupq_n_u16(0);
    for (std::int64_t r = 0; r < rowCount; ++r, row += stride) {
        const uint8x16_t low = vld1q_u8(row);
        const uint8x16_t high = vld1q_u8(row + 16);
        first = vaddw_u8(first, vget_low_u8(low));
        second = vaddw_u8(second, vget_high_u8(low));
        third = vaddw_u8(third, vget_low_u8(high));
        fourth = vaddw_u8(fourth, vget_high_u8(high));
    }
    vst1q_u16(sums, first);
    vst1q_u16(sums + 8, second);
    vst1q_u16(sums + 16, third);
    vst1q_u16(sums + 24, fourth);
}

QUORVEL_NEON_FUNCTION inline void SumSixteenColumnsNeon(const std::uint8_t* row, std::ptrdiff_t stride,
                                                        std::int64_t rowCount, std::uint16_t* sums) {
    uint16x8_t first = vdupq_n_u16(0);
    uint16x8_t second = vdupq_n_u16(0);
    for (std::int64_t r = 0; r < rowCount; ++r, row += stride) {
        const uint8x16_t bytes = vld1q_u8(row);
        first = vaddw_u8(first, vget_low_u8(bytes));
        second = vaddw_u8(second, vget_high_u8(bytes));
    }
    vst1q_u16(sums, first);
    vst1q_u16(sums + 8, second);
}

template <std::int64_t kRowCount>
QUORVEL_NEON_FUNCTION std::int64_t SumColumnsNeonOf(const std::uint8_t* rows, std::ptrdiff_t stride,
                                                    std::int64_t rowCount, std::int64_t byteCount,
                                                    std::uint16_t* sums) {
    const std::int64_t count = kRowCount != 0 ? kRowCount : rowCount;
    std::int64_t i = 0;
    for (; i + 32 <= byteCount; i += 32) SumThirtyTwoColumnsNeon(rows + i, stride, count, sums + i);
    if (i + 16 <= byteCount) {
        SumSixteenColumnsNeon(rows + i, stride, count, sums + i);
        i += 16;
    }
    if (i < byteCount && byteCount >= 16) {
        SumSixteenColumnsNeon(rows + byteCount - 16, stride, count, sums + byteCount - 16);
        i = byteCount;
    }
    return i;
}

// Returns how many bytes it summed, as the x86 forms do. The usual block height is passed as a
// constant, so that the row loop unrolls.
std::int64_t SumColumnsNeon(const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount,
                            std::int64_t byteCount, std::uint16_t* sums) {
    if (rowCount == 10) return SumColumnsNeonOf<10>(rows, stride, rowCount, byteCount, sums);
    return SumColumnsNeonOf<0>(rows, stride, rowCount, byteCount, sums);
}

#endif

}  // namespace

void SumColumns(VectorUnit unit, const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount,
                std::int64_t byteCount, std::uint16_t* sums) {
    std::int64_t done = 0;
#ifdef QUORVEL_X86_VECTORS
    if (unit == VectorUnit::kAvx2) done = SumColumnsAvx2(rows, stride, rowCount, byteCount, sums);
    if (unit == VectorUnit::kAvx2 || unit == VectorUnit::kSse2)
        done += SumColumnsSse2(rows + done, stride, rowCount, byteCount - done, sums + done);
#endif
#ifdef QUORVEL_NEON_VECTORS
    if (unit == VectorUnit::kNeon) done = SumColumnsNeon(rows, stride, rowCount, byteCount, sums);
#endif
    static_cast<void>(unit);
    SumColumnsPlain(rows + done, stride, rowCount, byteCount - done, sums + done);
}
