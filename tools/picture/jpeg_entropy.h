// SPDX-License-Identifier: MIT
// The Huffman layer of a sequential JPEG scan, apart from the codec: a block's quantized
// coefficients become symbols, kept and counted; the tables that code the counted symbols in the
// fewest bits are made, and the kept symbols written with them.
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

// A table's code and its length for every symbol, length 0 for one it cannot code.
struct JpegHuffmanEncoder {
    std::uint16_t code[256];
    std::uint8_t length[256];
};

struct JpegSymbolCounts {
    std::uint64_t counts[kJpegScanTables][256];
};

// The codes' bytes go out through write, called with each full buffer and with the last part,
// each 0xFF followed by a zero where stuffed says so; the count bits at the bottom of bits are
// not yet in the buffer, fewer than 8 after FlushJpegBits.
struct JpegBitWriter {
    std::uint64_t bits;
    int count;
    std::uint8_t* buffer;
    std::size_t used;
    std::size_t capacity;  // at least sixteen
    void* context;
    bool (*write)(void* context, const std::uint8_t* bytes, std::size_t count);
    bool failed;
    bool stuffed;
};

// Adds the count bits at the bottom of bits (up to 32, nothing above them).
void PutJpegBits(JpegBitWriter* writer, std::uint32_t bits, int count);

// Adds count bytes of unstuffed bits, as a writer that does not stuff made them.
void PutJpegBytes(JpegBitWriter* writer, const std::uint8_t* bytes, std::size_t count);

void MakeJpegEncoder(const JpegHuffmanTable& table, JpegHuffmanEncoder* encoder);

// The table of the shortest code, no code longer than 16 bits and none all ones, for symbols
// counted counts times; a symbol never counted gets no code.
void MakeOptimalJpegTable(const std::uint64_t* counts, JpegHuffmanTable* table);

// A symbol as kept: the symbol in the low byte, the low 8 of its extra bits in the high one; their
// length follows from the symbol, and where it is over 8 the next holds the rest. A DC symbol
// always has that next, so that it can be coded anew in place from another DC before it. Which
// table a symbol is of follows from the blocks before it.
using JpegSymbol = std::uint16_t;

// The most kept symbols a block makes: its DC and one for each AC coefficient, each with its next.
constexpr int kJpegBlockSymbols = 128;

// Keeps the DC symbol for difference at symbols, in its two places.
void SetJpegDcSymbol(int difference, JpegSymbol* symbols);

// Keeps the symbols of a block of 64 quantized coefficients in their natural order, its DC coded as
// difference, with tables dcTable and dcTable + 1, into symbols, and counts them. Returns how many
// places they took.
int AddJpegBlockSymbols(const std::int16_t* coefficients, int difference, int dcTable, JpegSymbol* symbols,
                        JpegSymbolCounts* counts);

// Writes the count places of kept symbols, whole blocks of channels components taking turns (the
// first with tables 0 and 1, the others 2 and 3), with encoders, which code every one of them.
void WriteJpegSymbols(const JpegSymbol* symbols, std::size_t count, int channels, const JpegHuffmanEncoder* encoders,
                      JpegBitWriter* writer);

// Fills the last byte of the scan with ones.
void EndJpegScan(JpegBitWriter* writer);

// Writes the whole bytes of writer's bits and its buffer.
bool FlushJpegBits(JpegBitWriter* writer);

#endif
