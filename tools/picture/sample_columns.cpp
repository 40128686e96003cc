// SPDX-License-Identifier: MIT
#include "sample_columns.h"

#ifdef QUORVEL_X86_VECTORS
#include <immintrin.h>
#endif
#ifdef QUORVEL_NEON_VECTORS
#include <arm_neon.h>
#endif

namespace {

// The most rows of bytes whose sums fit 16 bits: rows are added in 16-bit lanes this many at a
// time, then widened into the 32-bit sums.
constexpr std::int64_t kPieceRows = 257;

// What a strip sums: plain 8-bit samples, colours weighted by the alpha of 2- or 4-channel
// pixels, or plain 16-bit samples.
enum class Kind { kPlain, kWeightedPairs, kWeightedQuads, kWide };

inline std::int64_t PieceEnd(std::int64_t start, std::int64_t rowCount) {
    return rowCount - start < kPieceRows ? rowCount : start + kPieceRows;
}

#ifdef QUORVEL_X86_VECTORS

// Plain strips add whole little-endian byte pairs in 16-bit lanes, wrapping, and the high bytes
// alone in a second lane; the low bytes' sum is then the difference, three instructions a row for
// 16 or 32 samples.
inline void SumSixteenPlain(const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount,
                            std::uint32_t* sums) {
    const __m128i zero = _mm_setzero_si128();
    __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    for (std::int64_t start = 0; start < rowCount; start = PieceEnd(start, rowCount)) {
        __m128i pairs = zero;
        __m128i highs = zero;
        for (std::int64_t r = start; r < PieceEnd(start, rowCount); ++r) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + r * stride));
            pairs = _mm_add_epi16(pairs, bytes);
            highs = _mm_add_epi16(highs, _mm_srli_epi16(bytes, 8));
        }
        const __m128i lows = _mm_sub_epi16(pairs, _mm_slli_epi16(highs, 8));
        const __m128i first = _mm_unpacklo_epi16(lows, highs);
        const __m128i second = _mm_unpackhi_epi16(lows, highs);
        s0 = _mm_add_epi32(s0, _mm_unpacklo_epi16(first, zero));
        s1 = _mm_add_epi32(s1, _mm_unpackhi_epi16(first, zero));
        s2 = _mm_add_epi32(s2, _mm_unpacklo_epi16(second, zero));
        s3 = _mm_add_epi32(s3, _mm_unpackhi_epi16(second, zero));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 4), s1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 8), s2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 12), s3);
}

// Weighted strips multiply each 16-bit sample by its pixel's alpha, copied over the pixel's lanes
// by a shuffle, with 1 in the alpha lane itself; a product of two bytes fits 16 bits.
constexpr int BroadcastOf(Kind kind) { return kind == Kind::kWeightedQuads ? 0xFF : 0xF5; }

template <Kind kKind>
inline __m128i ColourLanes() {
    return kKind == Kind::kWeightedQuads ? _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1)
                                         : _mm_set_epi16(0, -1, 0, -1, 0, -1, 0, -1);
}

template <Kind kKind>
inline __m128i AlphaOnes() {
    return kKind == Kind::kWeightedQuads ? _mm_set_epi16(1, 0, 0, 0, 1, 0, 0, 0)
                                         : _mm_set_epi16(1, 0, 1, 0, 1, 0, 1, 0);
}

template <Kind kKind>
inline __m128i Weighted(__m128i samples, __m128i colourLanes, __m128i alphaOnes) {
    constexpr int kBroadcast = BroadcastOf(kKind);
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(samples, kBroadcast), kBroadcast);
    return _mm_mullo_epi16(samples, _mm_or_si128(_mm_and_si128(alpha, colourLanes), alphaOnes));
}

template <Kind kKind>
inline void SumSixteenWeighted(const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount,
                               std::uint32_t* sums) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i colourLanes = ColourLanes<kKind>();
    const __m128i alphaOnes = AlphaOnes<kKind>();
    __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    for (std::int64_t r = 0; r < rowCount; ++r) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + r * stride));
        const __m128i first = Weighted<kKind>(_mm_unpacklo_epi8(bytes, zero), colourLanes, alphaOnes);
        const __m128i second = Weighted<kKind>(_mm_unpackhi_epi8(bytes, zero), colourLanes, alphaOnes);
        s0 = _mm_add_epi32(s0, _mm_unpacklo_epi16(first, zero));
        s1 = _mm_add_epi32(s1, _mm_unpackhi_epi16(first, zero));
        s2 = _mm_add_epi32(s2, _mm_unpacklo_epi16(second, zero));
        s3 = _mm_add_epi32(s3, _mm_unpackhi_epi16(second, zero));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 4), s1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 8), s2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 12), s3);
}

__attribute__((target("avx2"), always_inline)) inline void SumThirtyTwoPlain(const std::uint8_t* rows,
                                                                             std::ptrdiff_t stride,
                                                                             std::int64_t rowCount,
                                                                             std::uint32_t* sums) {
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    for (std::int64_t start = 0; start < rowCount; start = PieceEnd(start, rowCount)) {
        __m256i pairs = _mm256_setzero_si256();
        __m256i highs = _mm256_setzero_si256();
        for (std::int64_t r = start; r < PieceEnd(start, rowCount); ++r) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + r * stride));
            pairs = _mm256_add_epi16(pairs, bytes);
            highs = _mm256_add_epi16(highs, _mm256_srli_epi16(bytes, 8));
        }
        const __m256i lows = _mm256_sub_epi16(pairs, _mm256_slli_epi16(highs, 8));
        // The unpacks work within 128-bit halves; the permutes put the four halves back in order.
        const __m256i low = _mm256_unpacklo_epi16(lows, highs);
        const __m256i high = _mm256_unpackhi_epi16(lows, highs);
        const __m256i first = _mm256_permute2x128_si256(low, high, 0x20);
        const __m256i second = _mm256_permute2x128_si256(low, high, 0x31);
        s0 = _mm256_add_epi32(s0, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(first)));
        s1 = _mm256_add_epi32(s1, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(first, 1)));
        s2 = _mm256_add_epi32(s2, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(second)));
        s3 = _mm256_add_epi32(s3, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(second, 1)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums), s0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 8), s1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 16), s2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 24), s3);
}

// AVX2's weighted strips multiply and add pairs of 16-bit lanes into 32-bit ones (madd), which
// needs no widening: one madd gives each pixel's first and third samples times alpha (or each
// grey's), the other its second times alpha and alpha times 1, and the two sums interleave into
// the pixels' order at the end. The shuffles put the pixel's alpha byte beside the samples it
// weighs, zero beside the others.
struct MaddShuffles {
    std::uint8_t first[32];
    std::uint8_t second[32];
    std::uint8_t ones[32];
};

constexpr MaddShuffles MakeMaddShuffles(int channels) {
    constexpr std::uint8_t kZero = 0x80;
    MaddShuffles shuffles{};
    for (int lane = 0; lane < 16; ++lane) {
        const int sample = lane % channels;
        const int alphaByte = 2 * (lane % 8 - sample + channels - 1);
        const bool first = channels == 4 ? sample == 0 || sample == 2 : sample == 0;
        const bool second = channels == 4 && sample == 1;
        shuffles.first[2 * lane] = first ? static_cast<std::uint8_t>(alphaByte) : kZero;
        shuffles.second[2 * lane] = second ? static_cast<std::uint8_t>(alphaByte) : kZero;
        shuffles.first[2 * lane + 1] = shuffles.second[2 * lane + 1] = kZero;
        shuffles.ones[2 * lane] = sample == channels - 1 ? 1 : 0;
        shuffles.ones[2 * lane + 1] = 0;
    }
    return shuffles;
}

constexpr MaddShuffles kPairShuffles = MakeMaddShuffles(2);
constexpr MaddShuffles kQuadShuffles = MakeMaddShuffles(4);

template <Kind kKind>
__attribute__((target("avx2"), always_inline)) inline void SumThirtyTwoWeighted(const std::uint8_t* rows,
                                                                                std::ptrdiff_t stride,
                                                                                std::int64_t rowCount,
                                                                                std::uint32_t* sums) {
    const MaddShuffles& shuffles = kKind == Kind::kWeightedQuads ? kQuadShuffles : kPairShuffles;
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shuffles.first));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shuffles.second));
    const __m256i ones = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shuffles.ones));
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    for (std::int64_t r = 0; r < rowCount; ++r) {
        const std::uint8_t* row = rows + r * stride;
        const __m256i low = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
        const __m256i high = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16)));
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(low, _mm256_shuffle_epi8(low, first)));
        s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(low, _mm256_or_si256(_mm256_shuffle_epi8(low, second), ones)));
        s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(high, _mm256_shuffle_epi8(high, first)));
        s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(high, _mm256_or_si256(_mm256_shuffle_epi8(high, second), ones)));
    }
    // Within each 128-bit half the unpacks give whole pixels in order; the permutes put the halves
    // back in order.
    const __m256i lowFirst = _mm256_unpacklo_epi32(s0, s1);
    const __m256i lowSecond = _mm256_unpackhi_epi32(s0, s1);
    const __m256i highFirst = _mm256_unpacklo_epi32(s2, s3);
    const __m256i highSecond = _mm256_unpackhi_epi32(s2, s3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums), _mm256_permute2x128_si256(lowFirst, lowSecond, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 8), _mm256_permute2x128_si256(lowFirst, lowSecond, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 16), _mm256_permute2x128_si256(highFirst, highSecond, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 24), _mm256_permute2x128_si256(highFirst, highSecond, 0x31));
}

// 16-bit samples are widened to 32 bits as they are added, sixteen a strip. SSE2 has no such
// form: eight a strip measured no faster than the plain loop as the compiler vectorises it.
__attribute__((target("avx2"), always_inline)) inline void SumSixteenWide(const std::uint8_t* rows,
                                                                          std::ptrdiff_t stride, std::int64_t rowCount,
                                                                          std::uint32_t* sums) {
    __m256i s0 = _mm256_setzero_si256(), s1 = s0;
    for (std::int64_t r = 0; r < rowCount; ++r) {
        const std::uint8_t* row = rows + r * stride;
        s0 = _mm256_add_epi32(s0, _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row))));
        s1 = _mm256_add_epi32(s1, _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16))));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums), s0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 8), s1);
}

// 16-bit samples weighted by a 16-bit alpha: a product needs 32 bits, so its low and high halves
// are summed apart, each in 32-bit lanes (4096 rows of 16-bit halves fit), and joined into 64-bit
// sums at the end. Sixteen samples a strip, four pixels of four channels or eight of two; each
// 128-bit half holds whole pixels, so a shuffle within it puts each pixel's alpha in its lanes.
template <int kChannels>
__attribute__((target("avx2"), always_inline)) inline void SumSixteenWideWeighted(const std::uint8_t* rows,
                                                                                  std::ptrdiff_t stride,
                                                                                  std::int64_t rowCount,
                                                                                  std::uint64_t* sums) {
    const __m256i alphaOf =
        kChannels == 4 ? _mm256_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15, 6, 7, 6, 7, 6, 7, 6,
                                          7, 14, 15, 14, 15, 14, 15, 14, 15)
                       : _mm256_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15, 2, 3, 2, 3, 6, 7,
                                          6, 7, 10, 11, 10, 11, 14, 15, 14, 15);
    // Alpha itself is summed as it is: weighed by 1.
    constexpr int kAlphaLanes = kChannels == 4 ? 0x88 : 0xAA;
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i lowHalves = _mm256_set1_epi32(0xFFFF);
    __m256i evenLow = _mm256_setzero_si256(), oddLow = evenLow, evenHigh = evenLow, oddHigh = evenLow;
    for (std::int64_t r = 0; r < rowCount; ++r) {
        const __m256i samples = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + r * stride));
        const __m256i weights = _mm256_blend_epi16(_mm256_shuffle_epi8(samples, alphaOf), ones, kAlphaLanes);
        const __m256i low = _mm256_mullo_epi16(samples, weights);
        const __m256i high = _mm256_mulhi_epu16(samples, weights);
        evenLow = _mm256_add_epi32(evenLow, _mm256_and_si256(low, lowHalves));
        oddLow = _mm256_add_epi32(oddLow, _mm256_srli_epi32(low, 16));
        evenHigh = _mm256_add_epi32(evenHigh, _mm256_and_si256(high, lowHalves));
        oddHigh = _mm256_add_epi32(oddHigh, _mm256_srli_epi32(high, 16));
    }
    std::uint32_t halves[4][8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(halves[0]), evenLow);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(halves[1]), oddLow);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(halves[2]), evenHigh);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(halves[3]), oddHigh);
    for (int i = 0; i < 8; ++i) {
        sums[2 * i] = (std::uint64_t{halves[2][i]} << 16) + halves[0][i];
        sums[2 * i + 1] = (std::uint64_t{halves[3][i]} << 16) + halves[1][i];
    }
}

template <int kChannels>
__attribute__((target("avx2"))) std::int64_t SumWideWeightedStripsAvx2(const std::uint8_t* rows,
                                                                       std::ptrdiff_t stride, std::int64_t rowCount,
                                                                       std::int64_t byteCount, std::uint64_t* sums) {
    const auto strip = [&](std::int64_t i) __attribute__((target("avx2"))) {
        SumSixteenWideWeighted<kChannels>(rows + i, stride, rowCount, sums + i / 2);
    };
    if (byteCount < 32) return 0;
    for (std::int64_t i = 0; i + 32 <= byteCount; i += 32) strip(i);
    if (byteCount % 32 != 0) strip(byteCount - 32);
    return byteCount;
}

// Both sum all the bytes when there is at least one strip, the last strip then overlapping the
// one before it (its columns' sums come out the same twice), else none. A strip holds whole
// pixels and the row whole strips' worth of pixels, so the overlap starts on a pixel.
template <Kind kKind>
std::int64_t SumStripsSse2(const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount,
                           std::int64_t byteCount, std::uint32_t* sums) {
    const auto strip = [&](std::int64_t i) {
        if constexpr (kKind == Kind::kPlain)
            SumSixteenPlain(rows + i, stride, rowCount, sums + i);
        else
            SumSixteenWeighted<kKind>(rows + i, stride, rowCount, sums + i);
    };
    if (byteCount < 16) return 0;
    for (std::int64_t i = 0; i + 16 <= byteCount; i += 16) strip(i);
    if (byteCount % 16 != 0) strip(byteCount - 16);
    return byteCount;
}

template <Kind kKind>
__attribute__((target("avx2"))) std::int64_t SumStripsAvx2(const std::uint8_t* rows, std::ptrdiff_t stride,
                                                           std::int64_t rowCount, std::int64_t byteCount,
                                                           std::uint32_t* sums) {
    const auto strip = [&](std::int64_t i) __attribute__((target("avx2"))) {
        if constexpr (kKind == Kind::kPlain)
            SumThirtyTwoPlain(rows + i, stride, rowCount, sums + i);
        else if constexpr (kKind == Kind::kWide)
            SumSixteenWide(rows + i, stride, rowCount, sums + i / 2);
        else
            SumThirtyTwoWeighted<kKind>(rows + i, stride, rowCount, sums + i);
    };
    if (byteCount < 32) return 0;
    for (std::int64_t i = 0; i + 32 <= byteCount; i += 32) strip(i);
    if (byteCount % 32 != 0) strip(byteCount - 32);
    return byteCount;
}

#endif

#ifdef QUORVEL_NEON_VECTORS

// NEON widens bytes as it adds them, into 16-bit lanes for a piece of rows and then into 32-bit
// ones; weighted strips split a strip's pixels into one register a channel as they load it, and
// multiply bytes into 16-bit products in one instruction.
QUORVEL_NEON_FUNCTION inline void SumSixteenPlainNeon(const std::uint8_t* rows, std::ptrdiff_t stride,
                                                      std::int64_t rowCount, std::uint32_t* sums) {
    uint32x4_t s0 = vdupq_n_u32(0), s1 = s0, s2 = s0, s3 = s0;
    for (std::int64_t start = 0; start < rowCount; start = PieceEnd(start, rowCount)) {
        uint16x8_t first = vdupq_n_u16(0);
        uint16x8_t second = vdupq_n_u16(0);
        for (std::int64_t r = start; r < PieceEnd(start, rowCount); ++r) {
            const uint8x16_t bytes = vld1q_u8(rows + r * stride);
            first = vaddw_u8(first, vget_low_u8(bytes));
            second = vaddw_u8(second, vget_high_u8(bytes));
        }
        s0 = vaddw_u16(s0, vget_low_u16(first));
        s1 = vaddw_u16(s1, vget_high_u16(first));
        s2 = vaddw_u16(s2, vget_low_u16(second));
        s3 = vaddw_u16(s3, vget_high_u16(second));
    }
    vst1q_u32(sums, s0);
    vst1q_u32(sums + 4, s1);
    vst1q_u32(sums + 8, s2);
    vst1q_u32(sums + 12, s3);
}

// Eight pixels of four channels, 32 bytes.
QUORVEL_NEON_FUNCTION inline void SumEightQuadsNeon(const std::uint8_t* rows, std::ptrdiff_t stride,
                                                    std::int64_t rowCount, std::uint32_t* sums) {
    uint32x4x4_t low, high;
    for (int c = 0; c < 4; ++c) low.val[c] = high.val[c] = vdupq_n_u32(0);
    for (std::int64_t r = 0; r < rowCount; ++r) {
        const uint8x8x4_t pixels = vld4_u8(rows + r * stride);
        for (int c = 0; c < 4; ++c) {
            const uint16x8_t weighted = c < 3 ? vmull_u8(pixels.val[c], pixels.val[3]) : vmovl_u8(pixels.val[3]);
            low.val[c] = vaddw_u16(low.val[c], vget_low_u16(weighted));
            high.val[c] = vaddw_u16(high.val[c], vget_high_u16(weighted));
        }
    }
    vst4q_u32(sums, low);
    vst4q_u32(sums + 16, high);
}

// Eight pixels of two channels, 16 bytes.
QUORVEL_NEON_FUNCTION inline void SumEightPairsNeon(const std::uint8_t* rows, std::ptrdiff_t stride,
                                                    std::int64_t rowCount, std::uint32_t* sums) {
    uint32x4x2_t low, high;
    for (int c = 0; c < 2; ++c) low.val[c] = high.val[c] = vdupq_n_u32(0);
    for (std::int64_t r = 0; r < rowCount; ++r) {
        const uint8x8x2_t pixels = vld2_u8(rows + r * stride);
        const uint16x8_t colour = vmull_u8(pixels.val[0], pixels.val[1]);
        const uint16x8_t alpha = vmovl_u8(pixels.val[1]);
        low.val[0] = vaddw_u16(low.val[0], vget_low_u16(colour));
        high.val[0] = vaddw_u16(high.val[0], vget_high_u16(colour));
        low.val[1] = vaddw_u16(low.val[1], vget_low_u16(alpha));
        high.val[1] = vaddw_u16(high.val[1], vget_high_u16(alpha));
    }
    vst2q_u32(sums, low);
    vst2q_u32(sums + 8, high);
}

template <Kind kKind>
QUORVEL_NEON_FUNCTION std::int64_t SumStripsNeon(const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount,
                                                 std::int64_t byteCount, std::uint32_t* sums) {
    constexpr std::int64_t kStrip = kKind == Kind::kWeightedQuads ? 32 : 16;
    const auto strip = [&](std::int64_t i) QUORVEL_NEON_FUNCTION {
        if constexpr (kKind == Kind::kPlain)
            SumSixteenPlainNeon(rows + i, stride, rowCount, sums + i);
        else if constexpr (kKind == Kind::kWeightedPairs)
            SumEightPairsNeon(rows + i, stride, rowCount, sums + i);
        else
            SumEightQuadsNeon(rows + i, stride, rowCount, sums + i);
    };
    if (byteCount < kStrip) return 0;
    for (std::int64_t i = 0; i + kStrip <= byteCount; i += kStrip) strip(i);
    if (byteCount % kStrip != 0) strip(byteCount - kStrip);
    return byteCount;
}

#endif

template <Kind kKind>
std::int64_t SumStrips(VectorUnit unit, const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount,
                       std::int64_t byteCount, std::uint32_t* sums) {
    std::int64_t done = 0;
#ifdef QUORVEL_X86_VECTORS
    if (unit == VectorUnit::kAvx2) done = SumStripsAvx2<kKind>(rows, stride, rowCount, byteCount, sums);
    if constexpr (kKind != Kind::kWide)
        if ((unit == VectorUnit::kAvx2 || unit == VectorUnit::kSse2) && done == 0)
            done = SumStripsSse2<kKind>(rows, stride, rowCount, byteCount, sums);
#endif
#ifdef QUORVEL_NEON_VECTORS
    if constexpr (kKind != Kind::kWide)
        if (unit == VectorUnit::kNeon) done = SumStripsNeon<kKind>(rows, stride, rowCount, byteCount, sums);
#endif
    static_cast<void>(unit);
    static_cast<void>(rows);
    static_cast<void>(stride);
    static_cast<void>(rowCount);
    static_cast<void>(byteCount);
    static_cast<void>(sums);
    return done;
}

}  // namespace

std::int64_t SumSampleColumns(VectorUnit unit, const std::uint8_t* rows, std::ptrdiff_t stride, std::int64_t rowCount,
                              std::int64_t pixelCount, int channels, bool weighted, std::uint32_t* sums) {
    const std::int64_t byteCount = pixelCount * channels;
    std::int64_t done = 0;
    if (!weighted)
        done = SumStrips<Kind::kPlain>(unit, rows, stride, rowCount, byteCount, sums);
    else if (channels == 2)
        done = SumStrips<Kind::kWeightedPairs>(unit, rows, stride, rowCount, byteCount, sums);
    else if (channels == 4)
        done = SumStrips<Kind::kWeightedQuads>(unit, rows, stride, rowCount, byteCount, sums);
    return done / channels;
}

std::int64_t SumWideSampleColumns(VectorUnit unit, const std::uint8_t* rows, std::ptrdiff_t stride,
                                  std::int64_t rowCount, std::int64_t pixelCount, int channels, std::uint32_t* sums) {
    return SumStrips<Kind::kWide>(unit, rows, stride, rowCount, 2 * pixelCount * channels, sums) / 2 / channels;
}

std::int64_t SumWideWeightedColumns(VectorUnit unit, const std::uint8_t* rows, std::ptrdiff_t stride,
                                    std::int64_t rowCount, std::int64_t pixelCount, int channels,
                                    std::uint64_t* sums) {
    std::int64_t done = 0;
#ifdef QUORVEL_X86_VECTORS
    const std::int64_t byteCount = 2 * pixelCount * channels;
    if (unit == VectorUnit::kAvx2 && channels == 2)
        done = SumWideWeightedStripsAvx2<2>(rows, stride, rowCount, byteCount, sums);
    else if (unit == VectorUnit::kAvx2 && channels == 4)
        done = SumWideWeightedStripsAvx2<4>(rows, stride, rowCount, byteCount, sums);
#endif
    static_cast<void>(unit);
    static_cast<void>(rows);
    static_cast<void>(stride);
    static_cast<void>(rowCount);
    static_cast<void>(pixelCount);
    static_cast<void>(channels);
    static_cast<void>(sums);
    return done / 2 / channels;
}
