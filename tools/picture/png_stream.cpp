// SPDX-License-Identifier: MIT
#include "png_stream.h"

#include <pthread.h>

#include <bit>
#include <cstdlib>
#include <cstring>

#include "codec_libraries.h"

namespace {

constexpr std::size_t kWindowBytes = 32768;

// Run-length matching over rows that repeat the one above, whose zeros zlib's full search codes no
// smaller in twice the time; across short rows, everywhere.
constexpr int kLevel = 6;
constexpr int kStrategy = Z_RLE;
// Rows at least this long end a deflate block where a run of rows like the ones above begins or
// ends: the zeros of such a run and the rows between then each have codes of their own, which
// makes a large mosaic a tenth smaller. Across shorter rows the blocks' own codes cost more. The
// rows between take zlib's full search, which finds the blocks' steps repeated along a row: a grey
// mosaic a fifth smaller than run-length matching makes it.
constexpr std::size_t kBlockRowBytes = 2048;
constexpr int kSearchLevel = 6;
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
    std::uint8_t* above;  // the row before the next, for the caller's own filtering
    bool failed;
    bool outOfMemory;
    // One thread: a single stream deflated as the rows come.
    z_stream zlib;
    bool zlibReady;
    std::uint8_t* filtered;
    std::uint8_t* out;
    std::uint8_t* row;
    bool lastRepeated;
    // More: pieces in a ring, taken by the workers in order and written in order.
    std::size_t slots;
    Piece* pieces;
    std::uint64_t filled;  // pieces queued
    std::uint64_t taken;   // pieces a worker has begun
    std::uint64_t written;
    bool stopping;
    Worker* workers;
    std::size_t workerCount;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    uLong adler;
    bool headerWritten;
};

namespace {

constexpr std::size_t kOutBytes = 65536;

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
        std::uint32_t part = 0;
        for (std::size_t i = from; i < to; ++i) part += out[i] < 128 ? out[i] : 256u - out[i];
        sum += part;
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

bool StartZlib(z_stream* zlib, bool raw) {
    std::memset(zlib, 0, sizeof *zlib);
    zlib->zalloc = ZlibAllocate;
    zlib->zfree = ZlibFree;
    return Spng().deflateInit2_(zlib, kLevel, Z_DEFLATED, raw ? -15 : 15, kMemoryLevel, kStrategy, ZLIB_VERSION,
                                static_cast<int>(sizeof(z_stream))) == Z_OK;
}

void Fail(PngStream* stream, bool memory) {
    stream->failed = true;
    stream->outOfMemory = stream->outOfMemory || memory;
}

// One thread: the input deflated with flush and handed to the sink.
bool Drain(PngStream* stream, int flush) {
    z_stream* zlib = &stream->zlib;
    int result = Z_OK;
    do {
        zlib->next_out = stream->out;
        zlib->avail_out = kOutBytes;
        result = Spng().deflate(zlib, flush);
        if (result == Z_MEM_ERROR || result == Z_STREAM_ERROR) {
            Fail(stream, result == Z_MEM_ERROR);
            return false;
        }
        const std::size_t made = kOutBytes - zlib->avail_out;
        if (made > 0 && !stream->sink(stream->context, stream->out, made)) {
            Fail(stream, false);
            return false;
        }
    } while (zlib->avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    return true;
}

// Run-length matching, or the full search for rows that do not repeat the ones above them; once a
// block has ended.
int SetSearch(z_stream* zlib, bool full) {
    return Spng().deflateParams(zlib, full ? kSearchLevel : kLevel, full ? Z_DEFAULT_STRATEGY : kStrategy);
}

// One thread: the row filtered and deflated at once, a block ended first where a run of repeated
// rows begins or ends.
bool DeflateRow(PngStream* stream, const std::uint8_t* row) {
    if (stream->swap) {
        SwapSamples(row, stream->row, stream->rowBytes);
        row = stream->row;
    }
    const bool repeated = FilterBest(row, stream->rowsIn > 0 ? stream->above : nullptr, stream->rowBytes,
                                     stream->pixelBytes, stream->filtered, stream->filtered + stream->rowBytes + 1);
    if (stream->rowBytes + 1 >= kBlockRowBytes && (stream->rowsIn == 0 || repeated != stream->lastRepeated)) {
        stream->zlib.avail_in = 0;
        if (stream->rowsIn > 0 && !Drain(stream, Z_BLOCK)) return false;
        // With the block ended nothing is left for deflateParams to write.
        stream->zlib.next_out = stream->out;
        stream->zlib.avail_out = kOutBytes;
        if (SetSearch(&stream->zlib, !repeated) != Z_OK || stream->zlib.avail_out != kOutBytes) {
            Fail(stream, false);
            return false;
        }
    }
    stream->lastRepeated = repeated;
    stream->zlib.next_in = stream->filtered;
    stream->zlib.avail_in = static_cast<uInt>(stream->rowBytes + 1);
    return Drain(stream, Z_NO_FLUSH);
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
    if (!worker->zlibReady) {
        if (!StartZlib(&worker->zlib, true)) return false;
        worker->zlibReady = true;
    } else if (Spng().deflateReset(&worker->zlib) != Z_OK) {
        return false;
    }
    z_stream* zlib = &worker->zlib;
    const bool wide = filteredRow >= kBlockRowBytes;
    const auto repeatedAt = [&](std::uint64_t at) { return worker->repeated[at / filteredRow - neededRow] != 0; };
    if (SetSearch(zlib, wide && !repeatedAt(piece->start)) != Z_OK)
        return false;
    if (piece->dictBytes > 0 &&
        Spng().deflateSetDictionary(zlib, dictionary, static_cast<uInt>(piece->dictBytes)) != Z_OK)
        return false;
    // Room for the stream's header before the first piece and its Adler-32 after the last.
    const std::size_t room = Spng().deflateBound(zlib, static_cast<uLong>(dataBytes)) + 16;
    if (!Room(&piece->output, &piece->outputRoom, room)) return false;
    piece->outputBytes = piece->start == 0 ? 2 : 0;
    piece->adler = 1;
    // Blocks end where the one thread's stream ends them, at the rows where a run of repeated rows
    // begins or ends.
    for (std::uint64_t at = piece->start; at < piece->end;) {
        std::uint64_t until = piece->end;
        if (wide) {
            std::uint64_t row = at / filteredRow;
            const std::uint8_t kind = worker->repeated[row - neededRow];
            for (++row; row * filteredRow < piece->end && worker->repeated[row - neededRow] == kind;) ++row;
            if (row * filteredRow < piece->end) until = row * filteredRow;
        }
        const int flush = until < piece->end ? Z_BLOCK : last ? Z_FINISH : Z_SYNC_FLUSH;
        const std::uint8_t* bytes = data + (at - piece->start);
        const auto count = static_cast<std::size_t>(until - at);
        if (!DeflateInto(zlib, piece, bytes, count, flush)) return false;
        piece->adler = wide && repeatedAt(at) ? RepeatedRowsAdler(piece->adler, at, until, filteredRow)
                                              : Spng().adler32(piece->adler, bytes, static_cast<uInt>(count));
        at = until;
        if (at == piece->end) break;
        // With the block ended nothing is left for deflateParams to write.
        zlib->avail_out = 0;
        if (SetSearch(zlib, !repeatedAt(at)) != Z_OK) return false;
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
    // A picture of no rows is still one stream; a single piece needs no worker.
    if (threads <= 1 || stream->total <= stream->pieceBytes) {
        stream->above = static_cast<std::uint8_t*>(Allocate(rowBytes > 0 ? rowBytes : 1));
        stream->filtered = static_cast<std::uint8_t*>(Allocate(2 * rowBytes + 1));
        stream->out = static_cast<std::uint8_t*>(Allocate(kOutBytes));
        stream->row = static_cast<std::uint8_t*>(Allocate(rowBytes > 0 ? rowBytes : 1));
        stream->zlibReady = stream->above != nullptr && stream->filtered != nullptr && stream->out != nullptr &&
                            stream->row != nullptr && StartZlib(&stream->zlib, false);
        if (stream->zlibReady) return stream;
        ClosePngStream(stream);
        return nullptr;
    }
    // Enough pieces that every worker has one while the caller fills the next and writes the oldest.
    const std::size_t workers = threads < kMostWorkers ? threads : kMostWorkers;
    stream->slots = workers + 2;
    stream->pieces = static_cast<Piece*>(Allocate(stream->slots * sizeof(Piece)));
    stream->workers = static_cast<Worker*>(Allocate(workers * sizeof(Worker)));
    if (stream->pieces == nullptr || stream->workers == nullptr) {
        ClosePngStream(stream);
        return nullptr;
    }
    std::memset(stream->pieces, 0, stream->slots * sizeof(Piece));
    std::memset(stream->workers, 0, workers * sizeof(Worker));
    while (stream->workerCount < workers) {
        Worker* worker = &stream->workers[stream->workerCount];
        worker->stream = stream;
        if (pthread_create(&worker->thread, nullptr, Work, worker) != 0) break;
        ++stream->workerCount;
    }
    if (stream->workerCount == 0 || !BeginPiece(stream, nullptr)) {
        ClosePngStream(stream);
        return nullptr;
    }
    return stream;
}

bool AddPngRows(PngStream* stream, const std::uint8_t* rows, std::uint32_t count, std::size_t rowStride) {
    if (stream->failed) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* row = rows + i * rowStride;
        if (stream->workers == nullptr) {
            if (!DeflateRow(stream, row)) return false;
            std::memcpy(stream->above, stream->swap ? stream->row : row, stream->rowBytes);
            ++stream->rowsIn;
            continue;
        }
        Piece* piece = Current(stream);
        std::memcpy(piece->raw + std::size_t{piece->rows++} * stream->rowBytes, row, stream->rowBytes);
        ++stream->rowsIn;
        if (!QueueFilled(stream)) return false;
    }
    return true;
}

bool FinishPngStream(PngStream* stream) {
    if (stream->failed) return false;
    if (stream->workers == nullptr) {
        stream->zlib.avail_in = 0;
        return Drain(stream, Z_FINISH);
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
    for (std::size_t i = 0; i < stream->workerCount; ++i) {
        Worker* worker = &stream->workers[i];
        pthread_join(worker->thread, nullptr);
        if (worker->zlibReady) Spng().deflateEnd(&worker->zlib);
        std::free(worker->filtered);
        std::free(worker->swapped);
        std::free(worker->repeated);
    }
    for (std::size_t i = 0; stream->pieces != nullptr && i < stream->slots; ++i) {
        std::free(stream->pieces[i].raw);
        std::free(stream->pieces[i].output);
    }
    if (stream->zlibReady) Spng().deflateEnd(&stream->zlib);
    pthread_mutex_destroy(&stream->lock);
    pthread_cond_destroy(&stream->changed);
    std::free(stream->pieces);
    std::free(stream->workers);
    std::free(stream->above);
    std::free(stream->filtered);
    std::free(stream->out);
    std::free(stream->row);
    std::free(stream);
}
