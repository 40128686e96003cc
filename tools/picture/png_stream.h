// SPDX-License-Identifier: MIT
// A PNG's image data, filtered and deflated into one zlib stream. With more than one thread the
// stream is made in pieces, as pigz does: each piece of the filtered bytes deflated on a worker with
// the bytes before it as its dictionary, ended with a sync flush (the last finished), and the
// Adler-32 of the whole combined from the pieces'. The rows stay on the caller's thread; the
// workers filter and deflate. With one thread no thread is started: the caller deflates each piece
// itself, and the stream's bytes are the same on any number of threads.
#ifndef QUORVEL_TOOLS_PICTURE_PNG_STREAM_H
#define QUORVEL_TOOLS_PICTURE_PNG_STREAM_H

#include <cstddef>
#include <cstdint>

struct PngStream;

// Takes count bytes of the stream, in order; false stops the stream (the write failed).
using PngStreamSink = bool (*)(void* context, const std::uint8_t* bytes, std::size_t count);

// The default piece: a few of them a worker are held at once, each some tens of bytes larger deflated
// than within one stream.
constexpr std::size_t kPngPieceBytes = std::size_t{512} << 10;

// A stream for height rows of rowBytes bytes, pixelBytes a pixel (filters reach one pixel back),
// 16-bit samples (sampleBytes 2) in the machine's order, on threads threads (at most four workers)
// with pieces of pieceBytes filtered bytes (any size from 1). Null when memory runs out. zlib
// must be loaded (LoadSpng).
PngStream* OpenPngStream(std::size_t rowBytes, std::size_t pixelBytes, std::size_t sampleBytes, std::uint32_t height,
                         std::size_t threads, std::size_t pieceBytes, PngStreamSink sink, void* context);

// The next rows, rowStride apart. False when memory ran out on any thread or the sink failed.
bool AddPngRows(PngStream* stream, const std::uint8_t* rows, std::uint32_t count, std::size_t rowStride);

// After the last row: the rest of the stream handed to the sink.
bool FinishPngStream(PngStream* stream);

// True when a failure was memory's, not the sink's.
bool PngStreamOutOfMemory(const PngStream* stream);

// Stops the workers and frees everything; the sink is not called.
void ClosePngStream(PngStream* stream);

// The allocation every buffer of the stream comes from, std::malloc unless a test sets another
// (null for std::malloc again); it may be called from any of the stream's threads.
void SetPngStreamAllocator(void* (*allocate)(std::size_t bytes));

#endif
