#include "column_sums.h"

#if defined(__SSE2__) && defined(__GNUC__)
#include <immintrin.h>
#define QUORVEL_X86_VECTORS 1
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

// Both return how many bytes they summed: the whole strips. The usual block height is passed
// as a constant, so that the row loop unrolls.
std::int64_t SumColumnsSse2(const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount,
                            std::int64_t byteCount, std::uint16_t* sums) {
    const std::int64_t vectorBytes = byteCount / 16 * 16;
    if (rowCount == 10) {
        for (std::int64_t i = 0; i < vectorBytes; i += 16) SumSixteenColumns(rows + i, stride, 10, sums + i);
    } else {
        for (std::int64_t i = 0; i < vectorBytes; i += 16) SumSixteenColumns(rows + i, stride, rowCount, sums + i);
    }
    return vectorBytes;
}

__attribute__((target("avx2"))) std::int64_t SumColumnsAvx2(const std::uint8_t* rows, std::ptrdiff_t stride,
                                                            std::int64_t rowCount, std::int64_t byteCount,
                                                            std::uint16_t* sums) {
    const std::int64_t vectorBytes = byteCount / 32 * 32;
    if (rowCount == 10) {
        for (std::int64_t i = 0; i < vectorBytes; i += 32) SumThirtyTwoColumns(rows + i, stride, 10, sums + i);
    } else {
        for (std::int64_t i = 0; i < vectorBytes; i += 32) SumThirtyTwoColumns(rows + i, stride, rowCount, sums + i);
    }
    return vectorBytes;
}

#endif

}  // namespace

void SumColumns(VectorUnit unit, const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount,
                std::int64_t byteCount, std::uint16_t* sums) {
    std::int64_t done = 0;
#ifdef QUORVEL_X86_VECTORS
    if (unit == VectorUnit::kAvx2) done = SumColumnsAvx2(rows, stride, rowCount, byteCount, sums);
    if (unit != VectorUnit::kPlain)
        done += SumColumnsSse2(rows + done, stride, rowCount, byteCount - done, sums + done);
#else
    static_cast<void>(unit);
#endif
    SumColumnsPlain(rows + done, stride, rowCount, byteCount - done, sums + done);
}
