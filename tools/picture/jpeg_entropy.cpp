// SPDX-License-Identifier: MIT
#include "jpeg_entropy.h"

#include <cstring>

namespace {

constexpr int kFastBits = 9;
constexpr int kLongestCode = 16;
constexpr int kBlockCoefficients = 64;

// The bits not yet read sit at the top of bits; past the end come zero bytes, which no scan this
// reads reaches, as every block's count is known.
struct BitReader {
    const std::uint8_t* next;
    const std::uint8_t* end;
    std::uint64_t bits;
    int count;
};

void Refill(BitReader& reader) {
    while (reader.count <= 56) {
        std::uint8_t byte = 0;
        if (reader.next < reader.end) {
            byte = *reader.next++;
            // A coded 0xFF is followed by a stuffed zero.
            if (byte == 0xff) ++reader.next;
        }
        reader.bits |= static_cast<std::uint64_t>(byte) << (56 - reader.count);
        reader.count += 8;
    }
}

std::uint32_t Take(BitReader& reader, int count) {
    if (count == 0) return 0;
    const auto value = static_cast<std::uint32_t>(reader.bits >> (64 - count));
    reader.bits <<= count;
    reader.count -= count;
    return value;
}

// The next symbol, or -1 where no code of decoder starts.
int Decode(BitReader& reader, const JpegHuffmanDecoder& decoder) {
    const std::uint16_t fast = decoder.fast[reader.bits >> (64 - kFastBits)];
    if ((fast >> 8) != 0) {
        Take(reader, fast >> 8);
        return fast & 0xff;
    }
    for (int length = kFastBits + 1; length <= kLongestCode; ++length) {
        const auto code = static_cast<std::int32_t>(reader.bits >> (64 - length));
        if (code <= decoder.lastCode[length]) {
            Take(reader, length);
            return decoder.symbols[decoder.firstIndex[length] + code];
        }
    }
    return -1;
}

inline void Put(JpegBitWriter& writer, std::uint32_t code, int length) {
    writer.bits = (writer.bits << length) | code;
    writer.count += length;
    if (writer.count < 8) return;
    // At most 39 bits, five bytes, each perhaps stuffed.
    if (writer.used + 10 > writer.capacity && !FlushJpegBits(&writer)) return;
    do {
        writer.count -= 8;
        const auto byte = static_cast<std::uint8_t>(writer.bits >> writer.count);
        writer.buffer[writer.used++] = byte;
        if (byte == 0xff && writer.stuffed) writer.buffer[writer.used++] = 0;
    } while (writer.count >= 8);
}

int Signed(std::uint32_t bits, int length) {
    if (length == 0) return 0;
    const auto value = static_cast<int>(bits);
    return value < (1 << (length - 1)) ? value - (1 << length) + 1 : value;
}

// Counting when writer is null, writing again with encoders from the DC values after otherwise.
template <bool kRecode>
bool WalkScan(const std::uint8_t* scan, std::size_t bytes, std::uint64_t blocks, int channels,
              const JpegHuffmanDecoder* decoders, const JpegHuffmanEncoder* encoders, const int* after,
              JpegSymbolCounts* counts, JpegDcEnds* ends, JpegBitWriter* writer) {
    BitReader reader{scan, scan + bytes, 0, 0};
    int component = 0;
    int dc[3] = {};
    for (std::uint64_t block = 0; block < blocks; ++block) {
        const int tables = component == 0 ? 0 : 2;
        const bool first = block < static_cast<std::uint64_t>(channels);
        for (int k = 0; k < kBlockCoefficients;) {
            // A code and its extra bits.
            if (reader.count < kLongestCode + 15) Refill(reader);
            const int table = tables + (k == 0 ? 0 : 1);
            int symbol = Decode(reader, decoders[table]);
            if (symbol < 0 || (k == 0 && symbol > 15)) return false;
            int extra = symbol & 15;
            const int run = k == 0 ? 0 : symbol >> 4;
            std::uint32_t value = Take(reader, extra);
            if (k == 0) {
                const int difference = Signed(value, extra);
                dc[component] += difference;
                if (!kRecode && first) ends->first[component] = difference;
                if (kRecode && first && after[component] != 0) {
                    const int joined = difference - after[component];
                    symbol = extra = JpegDcSymbol(joined);
                    value = static_cast<std::uint32_t>(joined < 0 ? joined + (1 << extra) - 1 : joined) &
                            ((1u << extra) - 1);
                }
            }
            if constexpr (kRecode) {
                const JpegHuffmanEncoder& encoder = encoders[table];
                if (encoder.length[symbol] == 0) return false;
                Put(*writer, static_cast<std::uint32_t>(encoder.code[symbol]) << extra | value,
                    encoder.length[symbol] + extra);
                if (writer->failed) return false;
            } else {
                ++counts->counts[table][symbol];
            }
            if (k == 0) {
                k = 1;
            } else if (extra != 0) {
                k += run + 1;
            } else if (run == 15) {
                k += 16;
            } else {
                break;  // the end of the block
            }
            if (k > kBlockCoefficients) return false;
        }
        component = component + 1 == channels ? 0 : component + 1;
    }
    if constexpr (kRecode) {
        return !writer->failed;
    } else {
        std::memcpy(ends->last, dc, sizeof dc);
        return true;
    }
}

}  // namespace

bool MakeJpegDecoder(const JpegHuffmanTable& table, JpegHuffmanDecoder* decoder) {
    std::memset(decoder, 0, sizeof *decoder);
    std::int32_t code = 0;
    int index = 0;
    for (int length = 1; length <= kLongestCode; ++length) {
        const int count = table.lengths[length];
        decoder->firstIndex[length] = index - code;
        for (int i = 0; i < count; ++i, ++code, ++index) {
            if (index > 255) return false;
            decoder->symbols[index] = table.symbols[index];
            if (length <= kFastBits) {
                const int shift = kFastBits - length;
                for (int fill = 0; fill < (1 << shift); ++fill)
                    decoder->fast[(code << shift) | fill] =
                        static_cast<std::uint16_t>(table.symbols[index] | length << 8);
            }
        }
        decoder->lastCode[length] = code - 1;
        if (code > (1 << length)) return false;
        code <<= 1;
    }
    return true;
}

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
        if (second < 0) break;
        frequency[first] += frequency[second];
        frequency[second] = 0;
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
    for (int length = 1; length <= kLongestMerged; ++length)
        for (int symbol = 0; symbol < 256; ++symbol)
            if (size[symbol] == length && index < 256) table->symbols[index++] = static_cast<std::uint8_t>(symbol);
}

bool CountJpegSymbols(const std::uint8_t* scan, std::size_t bytes, std::uint64_t blocks, int channels,
                      const JpegHuffmanDecoder* decoders, JpegSymbolCounts* counts, JpegDcEnds* ends) {
    *ends = {};
    return WalkScan<false>(scan, bytes, blocks, channels, decoders, nullptr, nullptr, counts, ends, nullptr);
}

int JpegDcSymbol(int difference) {
    unsigned magnitude = difference < 0 ? static_cast<unsigned>(-difference) : static_cast<unsigned>(difference);
    int length = 0;
    for (; magnitude != 0; magnitude >>= 1) ++length;
    return length;
}

bool RecodeJpegSymbols(const std::uint8_t* scan, std::size_t bytes, std::uint64_t blocks, int channels,
                       const JpegHuffmanDecoder* decoders, const JpegHuffmanEncoder* encoders, const int* after,
                       JpegBitWriter* writer) {
    return WalkScan<true>(scan, bytes, blocks, channels, decoders, encoders, after, nullptr, nullptr, writer);
}

void PutJpegBits(JpegBitWriter* writer, std::uint32_t bits, int count) { Put(*writer, bits, count); }

void PutJpegBytes(JpegBitWriter* writer, const std::uint8_t* bytes, std::size_t count) {
    if (writer->count != 0 || !writer->stuffed) {
        for (std::size_t i = 0; i < count; ++i) Put(*writer, bytes[i], 8);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (writer->used + 2 > writer->capacity && !FlushJpegBits(writer)) return;
        writer->buffer[writer->used++] = bytes[i];
        if (bytes[i] == 0xff) writer->buffer[writer->used++] = 0;
    }
}

void EndJpegScan(JpegBitWriter* writer) {
    if (writer->count > 0) Put(*writer, (1u << (8 - writer->count)) - 1, 8 - writer->count);
}

bool FlushJpegBits(JpegBitWriter* writer) {
    if (writer->failed) return false;
    if (writer->used > 0 && !writer->write(writer->context, writer->buffer, writer->used)) writer->failed = true;
    writer->used = 0;
    return !writer->failed;
}
