// SPDX-License-Identifier: MIT
#include "png_stream.h"

#include <pthread.h>

#include <bit>
#include <cstdlib>
#include <cstring>

#include "codec_libraries.h"

namespace {

constexpr std::size_t kWindowBytes = 32768;
// What zlib is given of a run of repeated rows longer than its window, once the run is written.
constexpr std::size_t kRunTailBytes = 1024;

constexpr int kLevel = 6;
// Rows shorter than this go through zlib with run-length matching alone. In longer ones each run of
// rows like the ones above is a deflate block of codes made for it (its zeros as matches one byte
// back, which zlib would have to read), and the rows between go through zlib's full search, which
// finds a mosaic's steps repeated along a row: the codes of each then fit it alone, which makes a
// large mosaic a tenth smaller than one stream of run-length matching, a grey one a fifth. Across
// shorter rows the blocks' own codes cost more than they save.
constexpr std::size_t kBlockRowBytes = 2048;
// The full search goes over the rows between two runs only where they are this few, as between a
// mosaic's runs; over more, a photograph's, it takes twice as long as run-length matching and codes
// them no smaller.
constexpr std::size_t kSearchRows = 2;
constexpr int kStrategy = Z_RLE;
// zlib's hash table at half its largest: a quarter of a MiB a worker.
constexpr int kMemoryLevel = 8;

// The caller's thread decodes a PNG more slowly than one worker deflates it and reads a BMP about
// as fast as two do, so more workers than this add memory and no speed.
constexpr std::size_t kMostWorkers = 4;

constexpr int kFree = 0;
constexpr int kQueued = 1;
constexpr int kWorking = 2;
constexpr int kDone = 3;
constexpr int kFailed = 4;

void* (*allocator)(std::size_t) = nullptr;

void* Allocate(std::size_t bytes) { return allocator != nullptr ? allocator(bytes) : std::malloc(bytes); }

void* ZlibAllocate(void*, uInt items, uInt size) { return Allocate(static_cast<std::size_t>(items) * size); }

void ZlibFree(void*, void* address) { std::free(address); }

// Grows a buffer to hold bytes, keeping nothing of what it held.
bool Room(std::uint8_t** buffer, std::size_t* room, std::size_t bytes) {
    if (*room >= bytes) return true;
    std::free(*buffer);
    *buffer = static_cast<std::uint8_t*>(Allocate(bytes));
    *room = *buffer != nullptr ? bytes : 0;
    return *buffer != nullptr;
}

// A piece: the filtered bytes [start, end) of the stream, with the dictBytes before them. Its raw
// rows run from firstRow, the row above the first one it needs when there is one.
struct Piece {
    std::uint64_t start;
    std::uint64_t end;
    std::size_t dictBytes;
    std::uint32_t firstRow;
    std::uint32_t rows;
    std::uint8_t* raw;
    std::size_t rawRoom;
    std::uint8_t* output;
    std::size_t outputRoom;
    std::size_t outputBytes;
    uLong adler;
    int state;
};

struct Worker {
    PngStream* stream;
    pthread_t thread;
    z_stream zlib;
    bool zlibReady;
    int strategy;  // its zlib's, which deflateReset keeps
    std::uint8_t* filtered;
    std::size_t filteredRoom;
    std::uint8_t* swapped;
    std::size_t swappedRoom;
    std::uint8_t* repeated;  // a filtered row's: whether it repeats the row above
    std::size_t repeatedRoom;
};

}  // namespace

struct PngStream {
    std::size_t rowBytes;
    std::size_t pixelBytes;
    std::uint32_t height;
    std::size_t pieceBytes;
    bool swap;  // 16-bit samples come in the machine's order, and go in the file's
    PngStreamSink sink;
    void* context;
    std::uint64_t total;  // the filtered bytes, a filter byte and a row a row
    std::uint32_t rowsIn;
    bool failed;
    bool outOfMemory;
    // Pieces in a ring, taken by the workers in order and written in order; with one thread the
    // caller deflates each itself as it is queued, so that the bytes are the same on any number.
    std::size_t slots;
    Piece* pieces;
    std::uint64_t filled;  // pieces queued
    std::uint64_t taken;   // pieces a worker has begun
    std::uint64_t written;
    bool stopping;
    Worker* workers;
    std::size_t workersMade;  // of which workerCount run on threads of their own, none on one thread
    std::size_t workerCount;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    uLong adler;
    bool headerWritten;
};

namespace {

// The row filtered by type into out (rowBytes), above null for the first row (types 0 and 1 alone
// then); the sum of its bytes taken as signed, the measure libpng chooses filters by. A loop a type,
// so that the compiler can put each in vector form.
std::uint64_t FilterRow(int type, const std::uint8_t* row, const std::uint8_t* above, std::size_t rowBytes,
                        std::size_t pixelBytes, std::uint8_t* out) {
    // The first pixel has nothing to its left: Sub and None are its bytes, Avg half the byte above,
    // Up and Paeth the byte above.
    const std::size_t lead = pixelBytes < rowBytes ? pixelBytes : rowBytes;
    for (std::size_t i = 0; i < lead; ++i) {
        const int b = type >= 2 ? above[i] : 0;
        out[i] = static_cast<std::uint8_t>(row[i] - (type == 3 ? b / 2 : b));
    }
    const std::size_t p = pixelBytes;
    switch (type) {
        case 0:
            std::memcpy(out + lead, row + lead, rowBytes - lead);
            break;
        case 1:
            for (std::size_t i = lead; i < rowBytes; ++i) out[i] = static_cast<std::uint8_t>(row[i] - row[i - p]);
            break;
        case 2:
            for (std::size_t i = lead; i < rowBytes; ++i) out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
            break;
        case 3:
            for (std::size_t i = lead; i < rowBytes; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - ((row[i - p] + above[i]) >> 1));
            break;
        default:
            for (std::size_t i = lead; i < rowBytes; ++i) {
                const int a = row[i - p];
                const int b = above[i];
                const int c = above[i - p];
                // Each distance from a + b - c.
                const int pa = std::abs(b - c);
                const int pb = std::abs(a - c);
                const int pc = std::abs(a + b - 2 * c);
                const int predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                out[i] = static_cast<std::uint8_t>(row[i] - predicted);
            }
    }
    // Summed in 32 bits a stretch, which the vector form adds four or eight at a time.
    std::uint64_t sum = 0;
    for (std::size_t from = 0; from < rowBytes; from += 65536) {
        const std::size_t to = rowBytes - from < 65536 ? rowBytes : from + 65536;
        std::uint32_t stretch = 0;
        for (std::size_t i = from; i < to; ++i) stretch += out[i] < 128 ? out[i] : 256u - out[i];
        sum += stretch;
    }
    return sum;
}

// The row's filter byte and filtered bytes into out (rowBytes + 1): a row like the one above, as
// most rows of a mosaic's block are, is Up to zeros (true); any other takes the filter of the least
// sum.
bool FilterBest(const std::uint8_t* row, const std::uint8_t* above, std::size_t rowBytes, std::size_t pixelBytes,
                std::uint8_t* out, std::uint8_t* scratch) {
    if (above != nullptr && std::memcmp(row, above, rowBytes) == 0) {
        out[0] = 2;
        std::memset(out + 1, 0, rowBytes);
        return true;
    }
    out[0] = 1;
    std::uint64_t best = FilterRow(1, row, above, rowBytes, pixelBytes, out + 1);
    if (best == 0) return false;
    for (int type = 0; type <= 4; ++type) {
        if (type == 1 || (above == nullptr && type >= 2)) continue;
        const std::uint64_t sum = FilterRow(type, row, above, rowBytes, pixelBytes, scratch);
        if (sum < best) {
            best = sum;
            out[0] = static_cast<std::uint8_t>(type);
            std::memcpy(out + 1, scratch, rowBytes);
        }
    }
    return false;
}

void SwapSamples(const std::uint8_t* from, std::uint8_t* to, std::size_t bytes) {
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        to[i] = from[i + 1];
        to[i + 1] = from[i];
    }
}

bool StartZlib(z_stream* zlib) {
    std::memset(zlib, 0, sizeof *zlib);
    zlib->zalloc = ZlibAllocate;
    zlib->zfree = ZlibFree;
    return Spng().deflateInit2_(zlib, kLevel, Z_DEFLATED, -15, kMemoryLevel, kStrategy, ZLIB_VERSION,
                                static_cast<int>(sizeof(z_stream))) == Z_OK;
}

void Fail(PngStream* stream, bool memory) {
    stream->failed = true;
    stream->outOfMemory = stream->outOfMemory || memory;
}

// Grows a buffer to hold bytes, keeping the kept bytes it holds.
bool Grow(std::uint8_t** buffer, std::size_t* room, std::size_t kept, std::size_t bytes) {
    auto* grown = static_cast<std::uint8_t*>(Allocate(bytes));
    if (grown == nullptr) return false;
    std::memcpy(grown, *buffer, kept);
    std::free(*buffer);
    *buffer = grown;
    *room = bytes;
    return true;
}

// A worker: count bytes deflated with flush onto the piece's output, which grows as zlib needs,
// four bytes kept free at its end for the Adler-32.
bool DeflateInto(z_stream* zlib, Piece* piece, const std::uint8_t* bytes, std::size_t count, int flush) {
    zlib->next_in = const_cast<Bytef*>(bytes);
    zlib->avail_in = static_cast<uInt>(count);
    for (;;) {
        zlib->next_out = piece->output + piece->outputBytes;
        zlib->avail_out = static_cast<uInt>(piece->outputRoom - 4 - piece->outputBytes);
        const int result = Spng().deflate(zlib, flush);
        piece->outputBytes = piece->outputRoom - 4 - zlib->avail_out;
        if (result == Z_STREAM_ERROR || result == Z_MEM_ERROR) return false;
        if (zlib->avail_out != 0 && zlib->avail_in == 0 && (flush != Z_FINISH || result == Z_STREAM_END)) return true;
        if (!Grow(&piece->output, &piece->outputRoom, piece->outputBytes, 2 * piece->outputRoom)) return false;
    }
}

// The Adler-32 after the bytes [at, until) of the stream, all of rows that repeat the ones above:
// each a filter byte 2 and zeros, reckoned without reading them.
uLong RepeatedRowsAdler(uLong adler, std::uint64_t at, std::uint64_t until, std::size_t filteredRow) {
    constexpr std::uint8_t kUp = 2;
    constexpr uLong kBase = 65521;
    while (at < until) {
        if (at % filteredRow == 0) {
            adler = Spng().adler32(adler, &kUp, 1);
            ++at;
        }
        const std::uint64_t rowEnd = (at / filteredRow + 1) * filteredRow;
        const auto zeros = static_cast<uLong>((rowEnd < until ? rowEnd : until) - at);
        // Zeros leave the first sum as it is and add it to the second once each.
        if (zeros > 0) adler = Spng().adler32_combine(adler, ((zeros % kBase) << 16) | 1, static_cast<z_off_t>(zeros));
        at += zeros;
    }
    return adler;
}

// Bits onto a piece's output, the first in the lowest bit of a byte, as deflate packs them.
struct BitWriter {
    Piece* piece;
    std::uint64_t bits;
    int count;
    bool ok;
};

void PutBits(BitWriter* writer, std::uint32_t value, int count) {
    writer->bits |= std::uint64_t{value} << writer->count;
    writer->count += count;
    while (writer->count >= 8) {
        Piece* piece = writer->piece;
        if (piece->outputBytes + 4 >= piece->outputRoom)
            writer->ok =
                writer->ok && Grow(&piece->output, &piece->outputRoom, piece->outputBytes, 2 * piece->outputRoom);
        if (!writer->ok) return;
        piece->output[piece->outputBytes++] = static_cast<std::uint8_t>(writer->bits);
        writer->bits >>= 8;
        writer->count -= 8;
    }
}

// A Huffman code's bits written as deflate wants them, its first bit first.
void PutCode(BitWriter* writer, std::uint32_t code, int length) {
    std::uint32_t reversed = 0;
    for (int i = 0; i < length; ++i) reversed |= ((code >> i) & 1u) << (length - 1 - i);
    PutBits(writer, reversed, length);
}

constexpr int kLengthSymbols = 29;
constexpr std::uint16_t kLengthBase[kLengthSymbols] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[kLengthSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// The symbols of the bytes [at, until) of rows that repeat the ones above, each a filter byte 2 and
// zeros: the 2 and the first zero of a row as literals, the other zeros as matches one byte back.
template <typename Visit>
void RepeatedRowSymbols(std::uint64_t at, std::uint64_t until, std::size_t filteredRow, Visit visit) {
    bool afterZero = false;
    while (at < until) {
        if (at % filteredRow == 0) {
            visit(2, 0, 0, false);
            ++at;
            afterZero = false;
        }
        const std::uint64_t rowEnd = (at / filteredRow + 1) * filteredRow;
        std::uint64_t zeros = (rowEnd < until ? rowEnd : until) - at;
        at += zeros;
        if (zeros > 0 && !afterZero) {
            visit(0, 0, 0, false);
            --zeros;
            afterZero = true;
        }
        for (; zeros >= 3;) {
            const auto length = static_cast<std::uint32_t>(zeros < 258 ? zeros : 258);
            int symbol = kLengthSymbols - 1;
            while (kLengthBase[symbol] > length) --symbol;
            visit(257 + symbol, kLengthExtra[symbol], length - kLengthBase[symbol], true);
            zeros -= length;
        }
        for (; zeros > 0; --zeros) visit(0, 0, 0, false);
    }
}

// Huffman code lengths for the counts of symbols symbols, two or more of them not zero.
void HuffmanLengths(const std::uint32_t* counts, int symbols, std::uint8_t* lengths) {
    // Few symbols are used: a tree merged by hand, each node's weight, parent and depth.
    constexpr int kMost = 64;
    std::uint64_t weight[kMost];
    int parent[kMost];
    int leaf[kMost];
    int nodes = 0;
    for (int i = 0; i < symbols; ++i) {
        lengths[i] = 0;
        if (counts[i] == 0) continue;
        weight[nodes] = counts[i];
        parent[nodes] = -1;
        leaf[nodes++] = i;
    }
    const int leaves = nodes;
    for (int roots = leaves; roots > 1; --roots) {
        int first = -1;
        int second = -1;
        for (int i = 0; i < nodes; ++i) {
            if (parent[i] != -1) continue;
            if (first == -1 || weight[i] < weight[first]) {
                second = first;
                first = i;
            } else if (second == -1 || weight[i] < weight[second]) {
                second = i;
            }
        }
        weight[nodes] = weight[first] + weight[second];
        parent[nodes] = -1;
        parent[first] = parent[second] = nodes++;
    }
    for (int i = 0; i < leaves; ++i) {
        int depth = 0;
        for (int node = i; parent[node] != -1; node = parent[node]) ++depth;
        lengths[leaf[i]] = static_cast<std::uint8_t>(depth);
    }
}

// The canonical codes of lengths, as deflate assigns them.
void CanonicalCodes(const std::uint8_t* lengths, int symbols, std::uint16_t* codes) {
    int perLength[16] = {};
    for (int i = 0; i < symbols; ++i) ++perLength[lengths[i]];
    perLength[0] = 0;
    int next[16] = {};
    for (int length = 1, code = 0; length < 16; ++length) {
        code = (code + perLength[length - 1]) << 1;
        next[length] = code;
    }
    for (int i = 0; i < symbols; ++i)
        if (lengths[i] != 0) codes[i] = static_cast<std::uint16_t>(next[lengths[i]]++);
}

// The bytes [at, until) of repeated rows as a deflate block of codes made for them, and an empty
// stored block after it, so that zlib goes on from a whole byte as after a sync flush. zlib would
// read all those zeros to find the same matches.
bool WriteRepeatedRows(Piece* piece, std::uint64_t at, std::uint64_t until, std::size_t filteredRow) {
    constexpr int kSymbols = 286;
    std::uint32_t counts[kSymbols] = {};
    counts[256] = 1;
    RepeatedRowSymbols(at, until, filteredRow, [&](int symbol, int, std::uint32_t, bool) { ++counts[symbol]; });
    std::uint8_t lengths[kSymbols + 1];
    HuffmanLengths(counts, kSymbols, lengths);
    std::uint16_t codes[kSymbols + 1] = {};
    CanonicalCodes(lengths, kSymbols, codes);
    int literals = kSymbols;
    while (lengths[literals - 1] == 0) --literals;
    // One distance, one byte back, of one bit.
    lengths[literals] = 1;
    // The code lengths, runs of zeros as 17 (3 to 10) and 18 (11 to 138).
    int lengthSymbols[kSymbols + 1];
    int lengthExtra[kSymbols + 1];
    int runs = 0;
    std::uint32_t lengthCounts[19] = {};
    for (int i = 0; i <= literals;) {
        int zeros = 0;
        while (i + zeros <= literals && lengths[i + zeros] == 0 && zeros < 138) ++zeros;
        if (zeros >= 3) {
            lengthSymbols[runs] = zeros >= 11 ? 18 : 17;
            lengthExtra[runs] = zeros - (zeros >= 11 ? 11 : 3);
            i += zeros;
        } else {
            lengthSymbols[runs] = lengths[i];
            lengthExtra[runs] = 0;
            ++i;
        }
        ++lengthCounts[lengthSymbols[runs++]];
    }
    // The lengths' own code: two or more symbols, lengths of at most seven bits.
    int used = 0;
    for (const std::uint32_t count : lengthCounts) used += count > 0 ? 1 : 0;
    if (used < 2) ++lengthCounts[lengthCounts[18] == 0 ? 18 : 0];
    std::uint8_t lengthLengths[19];
    HuffmanLengths(lengthCounts, 19, lengthLengths);
    for (const std::uint8_t length : lengthLengths)
        if (length > 7) return false;
    std::uint16_t lengthCodes[19] = {};
    CanonicalCodes(lengthLengths, 19, lengthCodes);
    constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    int orderCount = 19;
    while (orderCount > 4 && lengthLengths[kOrder[orderCount - 1]] == 0) --orderCount;
    BitWriter writer = {piece, 0, 0, true};
    PutBits(&writer, 0 | (2 << 1), 3);
    PutBits(&writer, static_cast<std::uint32_t>(literals - 257), 5);
    PutBits(&writer, 0, 5);
    PutBits(&writer, static_cast<std::uint32_t>(orderCount - 4), 4);
    for (int i = 0; i < orderCount; ++i) PutBits(&writer, lengthLengths[kOrder[i]], 3);
    for (int i = 0; i < runs; ++i) {
        const int symbol = lengthSymbols[i];
        PutCode(&writer, lengthCodes[symbol], lengthLengths[symbol]);
        if (symbol == 17) PutBits(&writer, static_cast<std::uint32_t>(lengthExtra[i]), 3);
        if (symbol == 18) PutBits(&writer, static_cast<std::uint32_t>(lengthExtra[i]), 7);
    }
    RepeatedRowSymbols(at, until, filteredRow, [&](int symbol, int extraBits, std::uint32_t extra, bool match) {
        PutCode(&writer, codes[symbol], lengths[symbol]);
        if (extraBits > 0) PutBits(&writer, extra, extraBits);
        if (match) PutCode(&writer, 0, 1);
    });
    PutCode(&writer, codes[256], lengths[256]);
    // The empty stored block: its three bits, the rest of the byte, and lengths 0 and ~0.
    PutBits(&writer, 0, 3);
    PutBits(&writer, 0, (8 - writer.count) % 8);
    PutBits(&writer, 0xffff0000u, 32);
    return writer.ok;
}

// A worker's piece: its rows filtered from the first one its dictionary needs, then deflated.
bool DeflatePiece(Worker* worker, Piece* piece) {
    const PngStream* stream = worker->stream;
    const std::size_t filteredRow = stream->rowBytes + 1;
    const std::uint64_t from = piece->start - piece->dictBytes;
    const auto neededRow = static_cast<std::uint32_t>(from / filteredRow);
    const bool hasAbove = neededRow > piece->firstRow;
    const std::uint32_t rows = piece->rows - (hasAbove ? 1 : 0);
    if (!Room(&worker->filtered, &worker->filteredRoom, rows * filteredRow + stream->rowBytes) ||
        !Room(&worker->repeated, &worker->repeatedRoom, rows))
        return false;
    std::uint8_t* scratch = worker->filtered + rows * filteredRow;
    const std::uint8_t* raw = piece->raw;
    if (stream->swap) {
        const std::size_t rawBytes = std::size_t{piece->rows} * stream->rowBytes;
        if (!Room(&worker->swapped, &worker->swappedRoom, rawBytes)) return false;
        SwapSamples(piece->raw, worker->swapped, rawBytes);
        raw = worker->swapped;
    }
    for (std::uint32_t i = 0; i < rows; ++i) {
        const std::uint8_t* row = raw + (i + (hasAbove ? 1 : 0)) * stream->rowBytes;
        const std::uint8_t* above = i > 0 || hasAbove ? row - stream->rowBytes : nullptr;
        worker->repeated[i] =
            FilterBest(row, above, stream->rowBytes, stream->pixelBytes, worker->filtered + i * filteredRow, scratch);
    }
    const std::uint8_t* dictionary = worker->filtered + (from - std::uint64_t{neededRow} * filteredRow);
    const std::uint8_t* data = dictionary + piece->dictBytes;
    const auto dataBytes = static_cast<std::size_t>(piece->end - piece->start);
    const bool last = piece->end == stream->total;
    const bool wide = filteredRow >= kBlockRowBytes;
    if (!worker->zlibReady) {
        if (!StartZlib(&worker->zlib)) return false;
        worker->zlibReady = true;
        worker->strategy = kStrategy;
    } else if (Spng().deflateReset(&worker->zlib) != Z_OK) {
        return false;
    }
    z_stream* zlib = &worker->zlib;
    const auto repeatedAt = [&](std::uint64_t at) { return worker->repeated[at / filteredRow - neededRow] != 0; };
    if (piece->dictBytes > 0 &&
        Spng().deflateSetDictionary(zlib, dictionary, static_cast<uInt>(piece->dictBytes)) != Z_OK)
        return false;
    // Room for the stream's header before the first piece and its Adler-32 after the last.
    const std::size_t room = Spng().deflateBound(zlib, static_cast<uLong>(dataBytes)) + 16;
    if (!Room(&piece->output, &piece->outputRoom, room)) return false;
    piece->outputBytes = piece->start == 0 ? 2 : 0;
    piece->adler = 1;
    // Long rows: each run of repeated rows in a block of its own codes, the rows between through
    // zlib's full search, ended with a sync flush where a run follows.
    for (std::uint64_t at = piece->start; at < piece->end;) {
        std::uint64_t until = piece->end;
        if (wide) {
            std::uint64_t row = at / filteredRow;
            const std::uint8_t kind = worker->repeated[row - neededRow];
            for (++row; row * filteredRow < piece->end && worker->repeated[row - neededRow] == kind;) ++row;
            if (row * filteredRow < piece->end) until = row * filteredRow;
        }
        const std::uint8_t* bytes = data + (at - piece->start);
        const auto count = static_cast<std::size_t>(until - at);
        if (wide && repeatedAt(at)) {
            if (!WriteRepeatedRows(piece, at, until, filteredRow)) return false;
            piece->adler = RepeatedRowsAdler(piece->adler, at, until, filteredRow);
            // zlib's window goes on with the run's bytes, as the inflater's does. A run longer than the
            // window leaves nothing in it but the run's zeros, of which zlib needs only a few: it
            // starts afresh from a whole byte, as after a sync flush.
            std::size_t window = count;
            if (count >= kWindowBytes) {
                window = kRunTailBytes;
                if (Spng().deflateReset(zlib) != Z_OK) return false;
            }
            if (Spng().deflateSetDictionary(zlib, bytes + count - window, static_cast<uInt>(window)) != Z_OK)
                return false;
            if (until == piece->end && last && !DeflateInto(zlib, piece, nullptr, 0, Z_FINISH)) return false;
        } else {
            const int flush = until == piece->end && last ? Z_FINISH : Z_SYNC_FLUSH;
            // Nothing is pending at a run's end or a piece's start, so deflateParams has nothing to
            // write.
            const int strategy = wide && count <= kSearchRows * filteredRow ? Z_DEFAULT_STRATEGY : kStrategy;
            if (strategy != worker->strategy) {
                zlib->next_out = piece->output + piece->outputBytes;
                zlib->avail_out = 0;
                if (Spng().deflateParams(zlib, kLevel, strategy) != Z_OK) return false;
                worker->strategy = strategy;
            }
            if (!DeflateInto(zlib, piece, bytes, count, flush)) return false;
            piece->adler = Spng().adler32(piece->adler, bytes, static_cast<uInt>(count));
        }
        at = until;
    }
    return true;
}

void* Work(void* argument) {
    auto* worker = static_cast<Worker*>(argument);
    PngStream* stream = worker->stream;
    pthread_mutex_lock(&stream->lock);
    for (;;) {
        while (!stream->stopping && stream->taken == stream->filled) pthread_cond_wait(&stream->changed, &stream->lock);
        if (stream->taken == stream->filled) break;
        Piece* piece = &stream->pieces[stream->taken++ % stream->slots];
        piece->state = kWorking;
        pthread_mutex_unlock(&stream->lock);
        const bool done = DeflatePiece(worker, piece);
        pthread_mutex_lock(&stream->lock);
        piece->state = done ? kDone : kFailed;
        pthread_cond_broadcast(&stream->changed);
    }
    pthread_mutex_unlock(&stream->lock);
    return nullptr;
}

// Writes the oldest piece once it is done, waiting for it when wait; false when it failed.
bool WriteOldest(PngStream* stream, bool wait) {
    Piece* piece = &stream->pieces[stream->written % stream->slots];
    pthread_mutex_lock(&stream->lock);
    while (wait && piece->state != kDone && piece->state != kFailed) pthread_cond_wait(&stream->changed, &stream->lock);
    const int state = piece->state;
    pthread_mutex_unlock(&stream->lock);
    if (state == kFailed) {
        Fail(stream, true);
        return false;
    }
    if (state != kDone) return true;
    if (piece->start == 0) {
        piece->output[0] = 0x78;
        piece->output[1] = 0x01;
    }
    const auto dataBytes = static_cast<uLong>(piece->end - piece->start);
    stream->adler = piece->start == 0 ? piece->adler : Spng().adler32_combine(stream->adler, piece->adler, dataBytes);
    std::size_t bytes = piece->outputBytes;
    if (piece->end == stream->total) {
        for (int i = 0; i < 4; ++i) piece->output[bytes++] = static_cast<std::uint8_t>(stream->adler >> (24 - 8 * i));
    }
    if (!stream->sink(stream->context, piece->output, bytes)) {
        Fail(stream, false);
        return false;
    }
    piece->state = kFree;
    ++stream->written;
    return true;
}

Piece* Current(PngStream* stream) { return &stream->pieces[stream->filled % stream->slots]; }

// Begins the next piece after previous (null for the first) in a free slot, copying the rows its
// dictionary and its first bytes need from previous.
bool BeginPiece(PngStream* stream, const Piece* previous) {
    while (stream->filled - stream->written == stream->slots)
        if (!WriteOldest(stream, true)) return false;
    Piece* piece = Current(stream);
    const std::size_t filteredRow = stream->rowBytes + 1;
    piece->start = previous != nullptr ? previous->end : 0;
    piece->end = piece->start + stream->pieceBytes < stream->total ? piece->start + stream->pieceBytes : stream->total;
    const std::uint64_t before = previous != nullptr ? previous->end - previous->start : 0;
    piece->dictBytes = static_cast<std::size_t>(before < kWindowBytes ? before : kWindowBytes);
    const auto neededRow = static_cast<std::uint32_t>((piece->start - piece->dictBytes) / filteredRow);
    piece->firstRow = neededRow > 0 ? neededRow - 1 : 0;
    const std::uint32_t lastRow = static_cast<std::uint32_t>((piece->end - 1) / filteredRow);
    if (!Room(&piece->raw, &piece->rawRoom, (std::size_t{lastRow} - piece->firstRow + 1) * stream->rowBytes)) {
        Fail(stream, true);
        return false;
    }
    piece->rows = 0;
    if (previous != nullptr && stream->rowsIn > piece->firstRow) {
        piece->rows = stream->rowsIn - piece->firstRow;
        const std::uint32_t skip = piece->firstRow - previous->firstRow;
        std::memcpy(piece->raw, previous->raw + std::size_t{skip} * stream->rowBytes,
                    std::size_t{piece->rows} * stream->rowBytes);
    }
    return true;
}

// Queues the current piece and begins the next once the rows in reach its end.
bool QueueFilled(PngStream* stream) {
    const std::size_t filteredRow = stream->rowBytes + 1;
    for (;;) {
        Piece* piece = Current(stream);
        if (std::uint64_t{stream->rowsIn} * filteredRow < piece->end) return true;
        pthread_mutex_lock(&stream->lock);
        piece->state = kQueued;
        ++stream->filled;
        pthread_cond_signal(&stream->changed);
        pthread_mutex_unlock(&stream->lock);
        if (stream->workerCount == 0) {
            Piece* queued = &stream->pieces[stream->taken++ % stream->slots];
            queued->state = DeflatePiece(&stream->workers[0], queued) ? kDone : kFailed;
        }
        // Whatever is done by now goes to the file, so that it is written as the rows pass.
        for (std::uint64_t before = ~std::uint64_t{0}; stream->written != before && stream->written < stream->filled;) {
            before = stream->written;
            if (!WriteOldest(stream, false)) return false;
        }
        if (piece->end == stream->total) return true;
        if (!BeginPiece(stream, piece)) return false;
    }
}

}  // namespace

void SetPngStreamAllocator(void* (*allocate)(std::size_t bytes)) { allocator = allocate; }

PngStream* OpenPngStream(std::size_t rowBytes, std::size_t pixelBytes, std::size_t sampleBytes, std::uint32_t height,
                         std::size_t threads, std::size_t pieceBytes, PngStreamSink sink, void* context) {
    auto* stream = static_cast<PngStream*>(Allocate(sizeof(PngStream)));
    if (stream == nullptr) return nullptr;
    std::memset(stream, 0, sizeof *stream);
    stream->rowBytes = rowBytes;
    stream->pixelBytes = pixelBytes;
    stream->height = height;
    stream->pieceBytes = pieceBytes > 0 ? pieceBytes : 1;
    stream->swap = sampleBytes == 2 && std::endian::native == std::endian::little;
    stream->sink = sink;
    stream->context = context;
    stream->total = std::uint64_t{height} * (rowBytes + 1);
    pthread_mutex_init(&stream->lock, nullptr);
    pthread_cond_init(&stream->changed, nullptr);
    // A single piece needs no worker; a picture of no rows is still one stream, made at the end.
    const std::size_t most = threads < kMostWorkers ? threads : kMostWorkers;
    const std::size_t workers = threads <= 1 || stream->total <= stream->pieceBytes ? 0 : most;
    // Enough pieces that every worker has one while the caller fills the next and writes the oldest.
    stream->slots = workers + 2;
    const std::size_t made = workers > 0 ? workers : 1;
    stream->pieces = static_cast<Piece*>(Allocate(stream->slots * sizeof(Piece)));
    stream->workers = static_cast<Worker*>(Allocate(made * sizeof(Worker)));
    if (stream->pieces == nullptr || stream->workers == nullptr) {
        ClosePngStream(stream);
        return nullptr;
    }
    stream->workersMade = made;
    std::memset(stream->pieces, 0, stream->slots * sizeof(Piece));
    std::memset(stream->workers, 0, made * sizeof(Worker));
    stream->workers[0].stream = stream;
    while (stream->workerCount < workers) {
        Worker* worker = &stream->workers[stream->workerCount];
        worker->stream = stream;
        if (pthread_create(&worker->thread, nullptr, Work, worker) != 0) break;
        ++stream->workerCount;
    }
    // Without the threads the caller deflates every piece itself.
    if (stream->total > 0 && !BeginPiece(stream, nullptr)) {
        ClosePngStream(stream);
        return nullptr;
    }
    return stream;
}

bool AddPngRows(PngStream* stream, const std::uint8_t* rows, std::uint32_t count, std::size_t rowStride) {
    if (stream->failed) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* row = rows + i * rowStride;
        Piece* piece = Current(stream);
        std::memcpy(piece->raw + std::size_t{piece->rows++} * stream->rowBytes, row, stream->rowBytes);
        ++stream->rowsIn;
        if (!QueueFilled(stream)) return false;
    }
    return true;
}

bool FinishPngStream(PngStream* stream) {
    if (stream->failed) return false;
    if (stream->total == 0) {
        // The stream's header, an empty last block of the fixed codes, and the Adler-32 of nothing.
        static constexpr std::uint8_t kEmpty[] = {0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
        if (stream->sink(stream->context, kEmpty, sizeof kEmpty)) return true;
        Fail(stream, false);
        return false;
    }
    while (stream->written < stream->filled)
        if (!WriteOldest(stream, true)) return false;
    return stream->rowsIn == stream->height;
}

bool PngStreamOutOfMemory(const PngStream* stream) { return stream->outOfMemory; }

void ClosePngStream(PngStream* stream) {
    if (stream == nullptr) return;
    pthread_mutex_lock(&stream->lock);
    stream->stopping = true;
    // Pieces not begun are dropped: nothing more is written.
    stream->filled = stream->taken;
    pthread_cond_broadcast(&stream->changed);
    pthread_mutex_unlock(&stream->lock);
    for (std::size_t i = 0; i < stream->workersMade; ++i) {
        Worker* worker = &stream->workers[i];
        if (i < stream->workerCount) pthread_join(worker->thread, nullptr);
        if (worker->zlibReady) Spng().deflateEnd(&worker->zlib);
        std::free(worker->filtered);
        std::free(worker->swapped);
        std::free(worker->repeated);
    }
    for (std::size_t i = 0; stream->pieces != nullptr && i < stream->slots; ++i) {
        std::free(stream->pieces[i].raw);
        std::free(stream->pieces[i].output);
    }
    pthread_mutex_destroy(&stream->lock);
    pthread_cond_destroy(&stream->changed);
    std::free(stream->pieces);
    std::free(stream->workers);
    std::free(stream);
}
