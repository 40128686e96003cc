// SPDX-License-Identifier: MIT
#include "jpeg_entropy.h"

#include <bit>
#include <cstring>

#include "vector_unit.h"

#if defined(QUORVEL_X86_VECTORS)
#include <emmintrin.h>
#endif

namespace {

// Turns blocks of 64 coefficients into Huffman-coded bits in two passes. The first records each
// block as 16-bit symbols and counts them; the counts then make a table, the table an encoder
// indexed by symbol, and the second pass replays the recorded symbols through that encoder. All
// output goes through one JpegBitWriter, whose pending bits collect in a word, move to its buffer
// and leave by its write callback. A scan must be ended before its last partial byte can come out,
// and the final flush tells whether every write succeeded.
constexpr int kLongestCode = 16;

// Where each coefficient of the zigzag order sits in the block's rows.
constexpr std::uint8_t kNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                       12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                       35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                       58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Where each coefficient of the block's rows comes in the zigzag order.
constexpr std::uint8_t kZigzagOf[64] = {0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42,
                                        3,  8,  12, 17, 25, 30, 41, 43, 9,  11, 18, 24, 31, 40, 44, 53,
                                        10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38, 46, 51, 55, 60,
                                        21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

// A bit for each coefficient that is not zero, in the block's rows.
std::uint64_t NonzeroInRows(const std::int16_t* coefficients) {
#if defined(QUORVEL_X86_VECTORS)
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t zeros = 0;
    for (int i = 0; i < 64; i += 16) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefficients + i + 8));
        // A zero coefficient compares to 0xffff, which saturates to the byte 0xff, so the mask
        // gets one bit for each of the sixteen.
        const __m128i bytes = _mm_packs_epi16(_mm_cmpeq_epi16(low, zero), _mm_cmpeq_epi16(high, zero));
        zeros |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(bytes))) << i;
    }
    return ~zeros;
#else
    std::uint64_t nonzero = 0;
    for (int i = 0; i < 64; ++i) nonzero |= static_cast<std::uint64_t>(coefficients[i] != 0) << i;
    return nonzero;
#endif
}

// Empties the buffer even when the write fails. The failure sticks, so later calls return false
// without calling write again.
bool WriteBuffer(JpegBitWriter& writer) {
    if (writer.failed) return false;
    if (writer.used > 0 && !writer.write(writer.context, writer.buffer, writer.used)) writer.failed = true;
    writer.used = 0;
    return !writer.failed;
}

// May add two bytes, so the caller makes room for both first.
void PutByte(JpegBitWriter& writer, std::uint8_t byte) {
    writer.buffer[writer.used++] = byte;
    if (byte == 0xff && writer.stuffed) writer.buffer[writer.used++] = 0;
}

// Complementing turns 0xff into 0, and taking 1 from that sets its top bit: 0x12ff3456 gives
// 0x00800000, which is not zero. The answer does not depend on the order of the bytes in the word.
bool HasFf(std::uint32_t word) { return ((~word - 0x01010101u) & word & 0x80808080u) != 0; }

// Whole bytes go to the buffer four at a time, with no byte looked at alone unless one is 0xFF.
inline void Put(JpegBitWriter& writer, std::uint32_t code, int length) {
    // code must have no bits set above length, or they would corrupt the bits already waiting.
    // With fewer than 32 waiting and at most 32 added, no more than 63 are held.
    writer.bits = (writer.bits << length) | code;
    writer.count += length;
    if (writer.count < 32) return;
    // Eight bytes is the worst case: four of 0xff, each followed by its zero.
    if (writer.used + 8 > writer.capacity && !WriteBuffer(writer)) return;
    writer.count -= 32;
    // The cast drops bits sent earlier, which are still in the word above count.
    const auto word = static_cast<std::uint32_t>(writer.bits >> writer.count);
    if (writer.stuffed && HasFf(word)) {
        for (int shift = 24; shift >= 0; shift -= 8) PutByte(writer, static_cast<std::uint8_t>(word >> shift));
        return;
    }
    std::uint8_t* to = writer.buffer + writer.used;
    to[0] = static_cast<std::uint8_t>(word >> 24);
    to[1] = static_cast<std::uint8_t>(word >> 16);
    to[2] = static_cast<std::uint8_t>(word >> 8);
    to[3] = static_cast<std::uint8_t>(word);
    writer.used += 4;
}

// The whole bytes of the bits into the buffer.
void Drain(JpegBitWriter& writer) {
    while (writer.count >= 8) {
        if (writer.used + 2 > writer.capacity && !WriteBuffer(writer)) return;
        writer.count -= 8;
        PutByte(writer, static_cast<std::uint8_t>(writer.bits >> writer.count));
    }
}

// The extra bits of a coefficient or difference of size bits: itself, or one less where negative.
std::uint32_t ExtraBits(int value, int size) {
    // With size 2, the values -3, -2, 2 and 3 give 0, 1, 2 and 3, so a leading 0 bit marks a
    // negative. Size 0 gives no bits.
    return static_cast<std::uint32_t>(value < 0 ? value - 1 : value) & ((1u << size) - 1);
}

// The bits needed for the magnitude: 0 for 0, 3 for both 5 and -5.
int Size(int value) { return std::bit_width(static_cast<unsigned>(value < 0 ? -value : value)); }

// The low byte holds the Huffman symbol, the high byte the low 8 extra bits; the callers put any
// further bits in a second entry.
JpegSymbol Symbol(int symbol, std::uint32_t extra) { return static_cast<JpegSymbol>(symbol | (extra & 0xff) << 8); }

}  // namespace

// Codes count upwards within a length and double on moving to the next: one code of 2 bits and two
// of 3 come out as 00, 010 and 011. A symbol the table lacks keeps length 0.
void MakeJpegEncoder(const JpegHuffmanTable& table, JpegHuffmanEncoder* encoder) {
    std::memset(encoder, 0, sizeof *encoder);
    std::uint32_t code = 0;
    int index = 0;
    for (int length = 1; length <= kLongestCode; ++length) {
        for (int i = 0; i < table.lengths[length] && index < 256; ++i, ++code, ++index) {
            encoder->code[table.symbols[index]] = static_cast<std::uint16_t>(code);
            encoder->length[table.symbols[index]] = static_cast<std::uint8_t>(length);
        }
        code <<= 1;
    }
}

void MakeOptimalJpegTable(const std::uint64_t* counts, JpegHuffmanTable* table) {
    // Huffman's merging over the symbols and one more, never coded, that keeps any code from
    // being all ones; the longest codes then folded into lengths of 16 bits or fewer.
    constexpr int kLongestMerged = 32;
    std::uint64_t frequency[257];
    int size[257] = {};
    // Links the symbols of one merged tree into a chain, -1 at its end.
    int others[257];
    for (int i = 0; i < 256; ++i) frequency[i] = counts[i];
    frequency[256] = 1;
    for (int& other : others) other = -1;
    for (;;) {
        int first = -1;
        int second = -1;
        // The two least frequent, the later symbol first among equals.
        for (int i = 0; i <= 256; ++i)
            if (frequency[i] != 0 && (first < 0 || frequency[i] <= frequency[first])) first = i;
        for (int i = 0; i <= 256; ++i)
            if (frequency[i] != 0 && i != first && (second < 0 || frequency[i] <= frequency[second])) second = i;
        // One tree is left, so merging is over. If nothing was counted this happens at once and
        // the table comes out empty.
        if (second < 0) break;
        frequency[first] += frequency[second];
        frequency[second] = 0;
        // Every symbol in both trees moves one bit deeper. The first walk ends at its chain's
        // tail, where the second chain is hung.
        ++size[first];
        while (others[first] >= 0) {
            first = others[first];
            ++size[first];
        }
        others[first] = second;
        ++size[second];
        while (others[second] >= 0) {
            second = others[second];
            ++size[second];
        }
    }
    int lengths[kLongestMerged + 1] = {};
    for (int i = 0; i <= 256; ++i)
        if (size[i] != 0) ++lengths[size[i] > kLongestMerged ? kLongestMerged : size[i]];
    for (int i = kLongestMerged; i > kLongestCode; --i) {
        while (lengths[i] > 0) {
            // Two codes of length i go: one takes their shared prefix at i - 1, the other pairs
            // with a shorter code pushed down from j to j + 1. Two codes of 17 bits and one of 15
            // become three of 16, so the number of codes and the code space used stay the same.
            int j = i - 2;
            while (lengths[j] == 0) --j;
            lengths[i] -= 2;
            ++lengths[i - 1];
            lengths[j + 1] += 2;
            --lengths[j];
        }
    }
    // The never-coded symbol gives up one of the longest codes.
    int longest = kLongestCode;
    while (longest > 0 && lengths[longest] == 0) --longest;
    if (longest > 0) --lengths[longest];
    std::memset(table, 0, sizeof *table);
    for (int i = 1; i <= kLongestCode; ++i) table->lengths[i] = static_cast<std::uint8_t>(lengths[i]);
    int index = 0;
    // Symbols are ordered by their length before folding, so the more frequent still get the
    // shorter codes; their final lengths follow from their position alone.
    for (int length = 1; length <= kLongestMerged; ++length)
        for (int symbol = 0; symbol < 256; ++symbol)
            if (size[symbol] == length && index < 256) table->symbols[index++] = static_cast<std::uint8_t>(symbol);
}

// Always fills two entries, even where the extra bits fit in one, because WriteJpegSymbols reads
// two for every difference.
void SetJpegDcSymbol(int difference, JpegSymbol* symbols) {
    const int size = Size(difference);
    const std::uint32_t extra = ExtraBits(difference, size);
    symbols[0] = Symbol(size, extra);
    symbols[1] = static_cast<JpegSymbol>(extra >> 8);
}

// Returns the number of entries written, at most 128: two for the difference and two for each of
// 63 coefficients. Counts go to dcTable and the table after it.
int AddJpegBlockSymbols(const std::int16_t* coefficients, int difference, int dcTable, JpegSymbol* symbols,
                        JpegSymbolCounts* counts) {
    JpegSymbol* next = symbols;
    SetJpegDcSymbol(difference, next);
    ++counts->counts[dcTable][*next & 0xff];
    next += 2;
    // A bit for each AC coefficient that is not zero, in zigzag order; most are zero.
    std::uint64_t nonzero = 0;
    // Bit 0 is masked off because the DC coefficient is coded as a difference. Each pass clears
    // the lowest set bit, so the loop runs once per nonzero coefficient.
    for (std::uint64_t inRows = NonzeroInRows(coefficients) & ~std::uint64_t{1}; inRows != 0; inRows &= inRows - 1)
        nonzero |= std::uint64_t{1} << kZigzagOf[std::countr_zero(inRows)];
    const int acTable = dcTable + 1;
    std::uint64_t* ac = counts->counts[acTable];
    int last = 0;
    while (nonzero != 0) {
        const int k = std::countr_zero(nonzero);
        nonzero &= nonzero - 1;
        // A symbol has room for a run of 15, so longer ones first spend 0xf0 on each 16 zeros. A 3
        // at k = 20 after last = 0 has a run of 19: one 0xf0, then run 3 and size 2 as 0x32.
        int run = k - last - 1;
        for (; run > 15; run -= 16) {
            *next++ = Symbol(0xf0, 0);
            ++ac[0xf0];
        }
        const int coefficient = coefficients[kNatural[k]];
        const int size = Size(coefficient);
        const int symbol = run << 4 | size;
        const std::uint32_t extra = ExtraBits(coefficient, size);
        *next++ = Symbol(symbol, extra);
        if (size > 8) *next++ = static_cast<JpegSymbol>(extra >> 8);
        ++ac[symbol];
        last = k;
    }
    // A block whose last coefficient is nonzero needs no end mark, as the reader stops at 64 by
    // itself.
    if (last != 63) {
        *next++ = Symbol(0, 0);
        ++ac[0];
    }
    return static_cast<int>(next - symbols);
}

// The symbols must be whole blocks, one per component in turn, starting with component 0. That one
// uses encoders 0 and 1, the others share 2 and 3.
void WriteJpegSymbols(const JpegSymbol* symbols, std::size_t count, int channels, const JpegHuffmanEncoder* encoders,
                      JpegBitWriter* writer) {
    int component = 0;
    for (std::size_t i = 0; i < count;) {
        const JpegHuffmanEncoder& dc = encoders[component == 0 ? 0 : 2];
        const JpegHuffmanEncoder& ac = encoders[component == 0 ? 1 : 3];
        const unsigned size = symbols[i] & 0xff;
        const std::uint32_t extra = static_cast<std::uint32_t>(symbols[i] >> 8 | symbols[i + 1] << 8);
        i += 2;
        Put(*writer, static_cast<std::uint32_t>(dc.code[size]) << size | extra,
            dc.length[size] + static_cast<int>(size));
        for (int k = 1; k < 64;) {
            const unsigned symbol = symbols[i] & 0xff;
            const unsigned bits = symbol & 15;
            std::uint32_t more = symbols[i++] >> 8;
            // Must match the test in AddJpegBlockSymbols that adds the second entry, or all later
            // symbols would be misread.
            if (bits > 8) more |= static_cast<std::uint32_t>(symbols[i++]) << 8;
            Put(*writer, static_cast<std::uint32_t>(ac.code[symbol]) << bits | more,
                ac.length[symbol] + static_cast<int>(bits));
            if (symbol == 0) break;  // the end of the block
            // Skips the run and its coefficient; 0xf0 moves on by 16.
            k += static_cast<int>(symbol >> 4) + 1;
        }
        component = component + 1 == channels ? 0 : component + 1;
    }
}

void PutJpegBits(JpegBitWriter* writer, std::uint32_t bits, int count) { Put(*writer, bits, count); }

void PutJpegBytes(JpegBitWriter* writer, const std::uint8_t* bytes, std::size_t count) {
    Drain(*writer);
    std::size_t i = 0;
    // Between byte boundaries each byte has to be shifted into place, so it goes through the bit
    // path.
    if (writer->count != 0 || !writer->stuffed) {
        for (; i + 4 <= count; i += 4)
            Put(*writer,
                static_cast<std::uint32_t>(bytes[i]) << 24 | static_cast<std::uint32_t>(bytes[i + 1]) << 16 |
                    static_cast<std::uint32_t>(bytes[i + 2]) << 8 | bytes[i + 3],
                32);
        for (; i < count; ++i) Put(*writer, bytes[i], 8);
        return;
    }
    // On a whole byte the bytes go as they are, but for the zero after each 0xFF.
    while (i < count) {
        if (writer->used + 16 > writer->capacity && !WriteBuffer(*writer)) return;
        std::uint32_t word = 0;
        if (i + 4 <= count) std::memcpy(&word, bytes + i, 4);
        if (i + 4 <= count && !HasFf(word)) {
            std::memcpy(writer->buffer + writer->used, bytes + i, 4);
            writer->used += 4;
            i += 4;
        } else {
            // Only one byte is taken, after which the next four are tried as a word again.
            PutByte(*writer, bytes[i++]);
        }
    }
}

void EndJpegScan(JpegBitWriter* writer) {
    // Fills the last byte with ones: 13 waiting bits get 3 more. Afterwards no bits wait, so bytes
    // can follow on a boundary.
    const int missing = (8 - writer->count % 8) % 8;
    if (missing > 0) Put(*writer, (1u << missing) - 1, missing);
    Drain(*writer);
}

// Fewer than 8 bits may stay behind unless EndJpegScan came first. False if this or any earlier
// write failed.
bool FlushJpegBits(JpegBitWriter* writer) {
    Drain(*writer);
    return WriteBuffer(*writer);
}
