// SPDX-License-Identifier: MIT
// A PNG's image data made in pieces on worker threads: the one zlib stream they make inflates, its
// Adler-32 checked by zlib and by libspng, to the very bytes the stream of the caller's thread
// alone gives, whatever the colour type, depth and piece size; a worker that runs out of memory
// stops the stream; rows long enough to end blocks at runs of repeated rows inflate to those rows
// too; and a mosaic comes out no larger than the run-length coding it had before, nor than zlib's
// full search over the same rows.
#include "png_stream.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <spng.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apng_frames.h"
#include "codec_libraries.h"
#include "picture_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool Collect(void* context, const std::uint8_t* bytes, std::size_t count) {
    static_cast<Bytes*>(context)->insert(static_cast<Bytes*>(context)->end(), bytes, bytes + count);
    return true;
}

struct Shape {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    int channels;
    int sampleBytes;
};

// Rows of noise, of ramps rising by one every rampStep bytes, and repeats of the row above, as
// repeats and ramps say of each row.
template <typename Repeats, typename Ramps>
Bytes MakePatternRows(const Shape& shape, std::uint32_t seed, Repeats repeats, Ramps ramps, std::size_t rampStep) {
    const std::size_t rowBytes = std::size_t{shape.width} * shape.channels * shape.sampleBytes;
    Bytes rows(rowBytes * shape.height);
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::uint32_t y = 0; y < shape.height; ++y) {
        std::uint8_t* row = rows.data() + y * rowBytes;
        if (repeats(y)) {
            std::memcpy(row, row - rowBytes, rowBytes);
            continue;
        }
        for (std::size_t i = 0; i < rowBytes; ++i) {
            state = state * 1103515245u + 12345u;
            row[i] = ramps(y) ? static_cast<std::uint8_t>(i / rampStep + y) : static_cast<std::uint8_t>(state >> 16);
        }
    }
    return rows;
}

// Rows that are part noise, part a mosaic's repeats, so that every filter wins somewhere.
Bytes MakeRows(const Shape& shape, std::uint32_t seed) {
    return MakePatternRows(
        shape, seed, [](std::uint32_t y) { return y % 4 == 2; }, [](std::uint32_t y) { return y % 4 == 1; }, 7);
}

Bytes Deflate(const Shape& shape, const Bytes& rows, std::size_t threads, std::size_t pieceBytes, bool* ok) {
    const std::size_t pixelBytes = static_cast<std::size_t>(shape.channels) * shape.sampleBytes;
    const std::size_t rowBytes = shape.width * pixelBytes;
    Bytes out;
    PngStream* stream =
        OpenPngStream(rowBytes, pixelBytes, shape.sampleBytes, shape.height, threads, pieceBytes, Collect, &out);
    *ok = stream != nullptr;
    // Rows in uneven bands, as the pass hands them on.
    for (std::uint32_t y = 0; *ok && y < shape.height;) {
        const std::uint32_t count = std::min<std::uint32_t>(1 + y % 3, shape.height - y);
        *ok = AddPngRows(stream, rows.data() + y * rowBytes, count, rowBytes);
        y += count;
    }
    *ok = *ok && FinishPngStream(stream);
    ClosePngStream(stream);
    return out;
}

// zlib's inflate, which checks the Adler-32 at the end.
Bytes Inflate(const Bytes& stream, int* result) {
    Bytes out(1 << 16);
    z_stream zlib{};
    inflateInit(&zlib);
    zlib.next_in = const_cast<Bytef*>(stream.data());
    zlib.avail_in = static_cast<uInt>(stream.size());
    std::size_t have = 0;
    do {
        if (have == out.size()) out.resize(2 * out.size());
        zlib.next_out = out.data() + have;
        zlib.avail_out = static_cast<uInt>(out.size() - have);
        *result = inflate(&zlib, Z_NO_FLUSH);
        have = out.size() - zlib.avail_out;
    } while (*result == Z_OK);
    inflateEnd(&zlib);
    out.resize(have);
    return out;
}

// The stream as a PNG's IDAT, between the header the shape has and IEND.
Bytes WrapPng(const Shape& shape, const Bytes& idat) {
    constexpr std::uint8_t kTypes[] = {0, 4, 2, 6};
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto chunk = [&png](const char* type, const Bytes& payload) {
        Bytes made(12 + payload.size());
        MakePngChunk(made.data(), type, payload.data(), payload.size());
        png.insert(png.end(), made.begin(), made.end());
    };
    Bytes header(13, 0);
    PutBigEndian32(header.data(), shape.width);
    PutBigEndian32(header.data() + 4, shape.height);
    header[8] = static_cast<std::uint8_t>(8 * shape.sampleBytes);
    header[9] = kTypes[shape.channels - 1];
    chunk("IHDR", header);
    chunk("IDAT", idat);
    chunk("IEND", {});
    return png;
}

const Shape kShapes[] = {
    {"grey 8", 37, 23, 1, 1},
    {"grey 16", 19, 17, 1, 2},
    {"grey and alpha 8", 29, 19, 2, 1},
    {"grey and alpha 16", 13, 21, 2, 2},
    {"RGB 8", 41, 27, 3, 1},
    {"RGB 16", 17, 15, 3, 2},
    {"RGBA 8", 23, 31, 4, 1},
    {"RGBA 16", 11, 19, 4, 2},
    {"one pixel wide", 1, 40, 3, 1},
};

class PngStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        char reason[200];
        ASSERT_TRUE(LoadSpng(reason, sizeof reason)) << reason;
    }
    void TearDown() override { SetPngStreamAllocator(nullptr); }
};

// The rows deflated in one stream and in pieces of each size on 2 and 5 threads: the pieces inflate
// to the one stream's bytes, libspng (which checks the Adler-32 too) unfilters them to the rows, and
// the caller's thread alone makes the very same pieces.
void ExpectPiecesInflateToTheRows(const Shape& shape, const Bytes& rows, const std::vector<std::size_t>& pieceSizes) {
    bool ok = false;
    const Bytes alone = Deflate(shape, rows, 1, kPngPieceBytes, &ok);
    ASSERT_TRUE(ok) << shape.name;
    int result = 0;
    const Bytes filtered = Inflate(alone, &result);
    ASSERT_EQ(result, Z_STREAM_END) << shape.name;
    const std::size_t rowBytes = std::size_t{shape.width} * shape.channels * shape.sampleBytes;
    ASSERT_EQ(filtered.size(), shape.height * (rowBytes + 1)) << shape.name;
    EXPECT_EQ(DecodePng(WrapPng(shape, alone), SPNG_FMT_PNG).pixels, rows) << shape.name;
    for (const std::size_t pieceBytes : pieceSizes) {
        for (const std::size_t threads : {2, 5}) {
            SCOPED_TRACE(std::string(shape.name) + ", pieces of " + std::to_string(pieceBytes) + " on " +
                         std::to_string(threads) + " threads");
            const Bytes pieces = Deflate(shape, rows, threads, pieceBytes, &ok);
            ASSERT_TRUE(ok);
            EXPECT_EQ(Inflate(pieces, &result), filtered);
            EXPECT_EQ(result, Z_STREAM_END);
            EXPECT_EQ(DecodePng(WrapPng(shape, pieces), SPNG_FMT_PNG).pixels, rows);
            EXPECT_EQ(Deflate(shape, rows, 1, pieceBytes, &ok), pieces);
        }
    }
}

TEST_F(PngStreamTest, PiecesInflateToWhatOneStreamGivesForEveryTypeDepthAndPieceSize) {
    // Pieces of one byte, of less than a row and across rows at every offset, of about a window,
    // and one piece for the whole picture.
    const std::vector<std::size_t> pieceSizes = {1, 5, 97, 1000, 33000, std::size_t{1} << 20};
    std::uint32_t seed = 1;
    for (const Shape& shape : kShapes) ExpectPiecesInflateToTheRows(shape, MakeRows(shape, seed++), pieceSizes);
}

// Rows long enough that runs of repeated rows, and the rows between, are deflated in blocks of their
// own: runs of one and two repeated rows, and of one to three others, so that a block ends on
// nearly every row, and pieces begin within both kinds of run.
Bytes MakeRuns(const Shape& shape, std::uint32_t seed) {
    return MakePatternRows(
        shape, seed, [](std::uint32_t y) { return y % 7 == 2 || y % 7 == 3 || y % 7 == 5; },
        [](std::uint32_t y) { return y % 2 == 0; }, 31);
}

TEST_F(PngStreamTest, RowsThatEndBlocksAtRunsInflateToTheRowsForEveryTypeDepthAndPieceSize) {
    const Shape shapes[] = {
        {"grey 8", 2100, 30, 1, 1},
        {"grey 16", 1030, 23, 1, 2},
        {"grey and alpha 8", 1100, 25, 2, 1},
        {"grey and alpha 16", 520, 24, 2, 2},
        {"RGB 8", 700, 29, 3, 1},
        {"RGB 16", 350, 22, 3, 2},
        {"RGBA 8", 520, 21, 4, 1},
        {"RGBA 16", 300, 27, 4, 2},
        {"just long enough", 2047, 20, 1, 1},
        {"runs longer than the window", 5700, 16, 3, 1},
    };
    // Pieces shorter than a row, about a row, about a window, and the whole picture.
    const std::vector<std::size_t> pieceSizes = {1500, 4300, 33000, std::size_t{1} << 20};
    std::uint32_t seed = 5;
    for (const Shape& shape : shapes) ExpectPiecesInflateToTheRows(shape, MakeRuns(shape, seed++), pieceSizes);
}

TEST_F(PngStreamTest, NoRowsMakeAWholeStreamOfNothing) {
    for (const std::size_t threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Shape shape = {"RGB 8", 41, 0, 3, 1};
        bool ok = false;
        const Bytes stream = Deflate(shape, {}, threads, kPngPieceBytes, &ok);
        ASSERT_TRUE(ok);
        int result = 0;
        EXPECT_TRUE(Inflate(stream, &result).empty());
        EXPECT_EQ(result, Z_STREAM_END);
    }
}

TEST_F(PngStreamTest, AStreamWhoseAdlerIsWrongIsRefusedByBothDecoders) {
    // The check the test above leans on: a stream of pieces with one bit of its Adler-32 turned.
    const Shape shape = {"RGB 8", 41, 27, 3, 1};
    const Bytes rows = MakeRows(shape, 7);
    bool ok = false;
    Bytes pieces = Deflate(shape, rows, 3, 100, &ok);
    ASSERT_TRUE(ok);
    pieces.back() ^= 1;
    int result = 0;
    Inflate(pieces, &result);
    EXPECT_EQ(result, Z_DATA_ERROR);
    spng_ctx* decoder = spng_ctx_new(0);
    const Bytes png = WrapPng(shape, pieces);
    spng_set_png_buffer(decoder, png.data(), png.size());
    std::vector<std::uint8_t> out(rows.size());
    EXPECT_NE(spng_decode_image(decoder, out.data(), out.size(), SPNG_FMT_PNG, 0), 0);
    spng_ctx_free(decoder);
}

pthread_t mainThread;
std::atomic<int> workerAllocationsLeft;

// The workers' allocations fail after a few; the caller's own go on.
void* FailOnWorkers(std::size_t bytes) {
    if (!pthread_equal(pthread_self(), mainThread) && workerAllocationsLeft.fetch_sub(1) <= 0) return nullptr;
    return std::malloc(bytes);
}

struct Counted {
    Bytes bytes;
    int callsAfterFailure = 0;
};

TEST_F(PngStreamTest, AWorkerOutOfMemoryStopsTheStream) {
    const Shape shape = {"RGBA 8", 64, 64, 4, 1};
    const Bytes rows = MakeRows(shape, 3);
    const std::size_t rowBytes = 64 * 4;
    for (const int allowed : {0, 1, 3, 6}) {
        SCOPED_TRACE("after " + std::to_string(allowed) + " allocations on the workers");
        mainThread = pthread_self();
        workerAllocationsLeft = allowed;
        SetPngStreamAllocator(FailOnWorkers);
        Bytes out;
        PngStream* stream = OpenPngStream(rowBytes, 4, 1, shape.height, 3, 500, Collect, &out);
        ASSERT_NE(stream, nullptr);
        bool ok = AddPngRows(stream, rows.data(), shape.height, rowBytes);
        ok = ok && FinishPngStream(stream);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(PngStreamOutOfMemory(stream));
        // Nothing more comes once it has failed.
        const std::size_t written = out.size();
        EXPECT_FALSE(AddPngRows(stream, rows.data(), 1, rowBytes));
        EXPECT_FALSE(FinishPngStream(stream));
        EXPECT_EQ(out.size(), written);
        ClosePngStream(stream);
        SetPngStreamAllocator(nullptr);
        // What was written is never a whole stream.
        int result = 0;
        Inflate(out, &result);
        EXPECT_NE(result, Z_STREAM_END);
    }
}

// A mosaic of 10 x 10 blocks: its first row of each block differs, the other nine repeat it.
Bytes MakeMosaic(const Shape& shape, std::uint32_t seed) {
    const std::size_t pixelBytes = static_cast<std::size_t>(shape.channels) * shape.sampleBytes;
    const std::size_t rowBytes = shape.width * pixelBytes;
    Bytes rows(rowBytes * shape.height);
    std::uint32_t state = seed;
    for (std::uint32_t y = 0; y < shape.height; ++y) {
        std::uint8_t* row = rows.data() + y * rowBytes;
        if (y % 10 != 0) {
            std::memcpy(row, row - rowBytes, rowBytes);
            continue;
        }
        for (std::uint32_t x = 0; x < shape.width; x += 10) {
            std::uint8_t block[8];
            for (std::size_t i = 0; i < pixelBytes; ++i) {
                state = state * 1103515245u + 12345u;
                // A smooth picture's means: near the block to the left, with a little noise.
                block[i] = static_cast<std::uint8_t>(x / 10 + y / 5 + i * 40 + (state >> 28));
            }
            for (std::uint32_t k = x; k < x + 10 && k < shape.width; ++k)
                std::memcpy(row + k * pixelBytes, block, pixelBytes);
        }
    }
    return rows;
}

// Up for a repeated row, Sub for any other, in one stream of the strategy given: with run-length
// matching only, as the PNG writer coded a mosaic before.
std::size_t CodedSize(const Shape& shape, const Bytes& rows, int strategy) {
    const std::size_t pixelBytes = static_cast<std::size_t>(shape.channels) * shape.sampleBytes;
    const std::size_t rowBytes = shape.width * pixelBytes;
    Bytes filtered;
    for (std::uint32_t y = 0; y < shape.height; ++y) {
        const std::uint8_t* row = rows.data() + y * rowBytes;
        const bool repeated = y > 0 && std::memcmp(row, row - rowBytes, rowBytes) == 0;
        filtered.push_back(repeated ? 2 : 1);
        for (std::size_t i = 0; i < rowBytes; ++i) {
            const std::uint8_t left = i >= pixelBytes ? row[i - pixelBytes] : 0;
            filtered.push_back(static_cast<std::uint8_t>(row[i] - (repeated ? row[i - rowBytes] : left)));
        }
    }
    z_stream zlib{};
    deflateInit2(&zlib, 6, Z_DEFLATED, 15, 8, strategy);
    Bytes out(deflateBound(&zlib, filtered.size()));
    zlib.next_in = filtered.data();
    zlib.avail_in = static_cast<uInt>(filtered.size());
    zlib.next_out = out.data();
    zlib.avail_out = static_cast<uInt>(out.size());
    deflate(&zlib, Z_FINISH);
    const std::size_t size = out.size() - zlib.avail_out;
    deflateEnd(&zlib);
    return size;
}

TEST_F(PngStreamTest, AMosaicIsNoLargerThanRunLengthCodingOrTheFullSearchMakeIt) {
    // Large enough for a dozen pieces of the size the writer uses.
    const Shape shapes[] = {{"grey", 4000, 1500, 1, 1}, {"RGB", 2000, 1000, 3, 1}, {"RGBA", 2000, 800, 4, 1}};
    for (const Shape& shape : shapes) {
        const Bytes rows = MakeMosaic(shape, 11);
        const std::size_t before = std::min(CodedSize(shape, rows, Z_RLE), CodedSize(shape, rows, Z_DEFAULT_STRATEGY));
        for (const std::size_t threads : {1, 4}) {
            SCOPED_TRACE(std::string(shape.name) + " on " + std::to_string(threads) + " threads");
            bool ok = false;
            const Bytes made = Deflate(shape, rows, threads, kPngPieceBytes, &ok);
            ASSERT_TRUE(ok);
            // Each piece begins its codes afresh, some tens of bytes of the 1 to 2 KB a piece of
            // this mosaic deflates to.
            const std::size_t most = threads == 1 ? before : before + 3 * before / 100;
            EXPECT_LE(made.size(), most) << made.size() << " against " << before;
        }
    }
}

}  // namespace
