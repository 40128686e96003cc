// SPDX-License-Identifier: MIT
// The Huffman layer of a sequential JPEG scan, apart from the codec: a scan coded with one set of
// tables is read symbol by symbol, its symbols counted or written again with other tables, and
// the tables that code counted symbols in the fewest bits are made.
#ifndef QUORVEL_TOOLS_PICTURE_JPEG_ENTROPY_H
#define QUORVEL_TOOLS_PICTURE_JPEG_ENTROPY_H

#include <cstddef>
#include <cstdint>

// A scan's four tables: the DC and AC tables of the first component, then those of the others.
constexpr int kJpegScanTables = 4;

// A table as a DHT marker holds it: how many codes of each length from 1 to 16 bits (lengths[0]
// unused), then the symbols in the order of their codes.
struct JpegHuffmanTable {
    std::uint8_t lengths[17];
    std::uint8_t symbols[256];
};

// What reading a table takes: the symbol and length of each 9-bit prefix its short codes start,
// and for the longer ones the last code of each length and where its symbols start.
struct JpegHuffmanDecoder {
    std::uint16_t fast[512];  // symbol | length << 8, length 0 for a longer code
    std::int32_t lastCode[18];
    std::int32_t firstIndex[18];
    std::uint8_t symbols[256];
};

// A table's code and its length for every symbol, length 0 for one it cannot code.
struct JpegHuffmanEncoder {
    std::uint16_t code[256];
    std::uint8_t length[256];
};

struct JpegSymbolCounts {
    std::uint64_t counts[kJpegScanTables][256];
};

// The codes' bytes go out through write, called with each full buffer and with the last part,
// each 0xFF followed by a zero where stuffed says so; count bits short of a byte stay in bits.
struct JpegBitWriter {
    std::uint64_t bits;
    int count;
    std::uint8_t* buffer;
    std::size_t used;
    std::size_t capacity;  // at least ten
    void* context;
    bool (*write)(void* context, const std::uint8_t* bytes, std::size_t count);
    bool failed;
    bool stuffed;
};

// Adds the count bits at the bottom of bits (up to 32).
void PutJpegBits(JpegBitWriter* writer, std::uint32_t bits, int count);

// Adds count bytes of unstuffed bits, as a writer that does not stuff made them.
void PutJpegBytes(JpegBitWriter* writer, const std::uint8_t* bytes, std::size_t count);

// False when table's lengths do not make a prefix code.
bool MakeJpegDecoder(const JpegHuffmanTable& table, JpegHuffmanDecoder* decoder);

void MakeJpegEncoder(const JpegHuffmanTable& table, JpegHuffmanEncoder* encoder);

// The table of the shortest code, no code longer than 16 bits and none all ones, for symbols
// counted counts times; a symbol never counted gets no code.
void MakeOptimalJpegTable(const std::uint64_t* counts, JpegHuffmanTable* table);

// The DC values a scan starts and ends on, per component: a scan coded alone starts from a DC of
// 0, so its first difference is its first block's DC.
struct JpegDcEnds {
    int first[3];
    int last[3];
};

// Reads blocks 8 x 8 blocks of a scan's entropy-coded bytes (stuffed, without restart markers),
// the blocks of channels components taking turns, the first with decoders 0 and 1, the others
// 2 and 3. Adds each symbol to counts, and tells the DC values the scan starts and ends on.
// False when the bytes are not such a scan.
bool CountJpegSymbols(const std::uint8_t* scan, std::size_t bytes, std::uint64_t blocks, int channels,
                      const JpegHuffmanDecoder* decoders, JpegSymbolCounts* counts, JpegDcEnds* ends);

// The DC symbol, the length of its extra bits, that codes difference.
int JpegDcSymbol(int difference);

// As CountJpegSymbols, writing each symbol again with encoders and its extra bits as they were,
// save that the scan goes on from the DC values after (one a component) rather than from 0, so that
// scans coded alone join into one. The bits stay in writer, short of a whole byte.
bool RecodeJpegSymbols(const std::uint8_t* scan, std::size_t bytes, std::uint64_t blocks, int channels,
                       const JpegHuffmanDecoder* decoders, const JpegHuffmanEncoder* encoders, const int* after,
                       JpegBitWriter* writer);

// Fills the last byte of the scan with ones.
void EndJpegScan(JpegBitWriter* writer);

// Writes the whole bytes left in writer's buffer.
bool FlushJpegBits(JpegBitWriter* writer);

#endif
