// SPDX-License-Identifier: MIT
// The BMP file pass: one file through the block filter, streamed in bands of whole block rows.
#include "crystallize_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "bmp_layout.h"
#include "crystallize_blocks.h"
#include "file_system.h"
#include "mosaic_placement.h"
#include "quorvel.h"

namespace {

// Rows at least this long are written from their block row's painted row rather than painted in
// place first: a row or two per piece of a gathered write costs less than copying it.
constexpr std::uint64_t kGatheredRowBytes = 4096;

// The buffer also carries the bytes before and after the pixel array, in pieces of this size.
constexpr std::uint64_t kSmallestBuffer = 64 << 10;

// A row is filtered whole and the filter addresses rows with a 32-bit stride. Only a one-row image
// can have a longer row; any taller one would exceed the pixel array limit first.
constexpr std::uint64_t kLongestRow = std::numeric_limits<std::int32_t>::max();

constexpr const char* kLines[] = {
    "Crystallize effect applied and saved to output.bmp\n",
    "Failed to open input file.\n",
    "Failed to read input file.\n",
    "Input file is not an uncompressed 24-bit BMP.\n",
    "Failed to open output file.\n",
    "Failed to write output file.\n",
    "Not enough memory.\n",
};

// The mosaic of one call: its blocks, and where they lie in the stored rows.
struct Mosaic {
    std::int32_t blockWidth;
    std::int32_t blockHeight;
    MosaicPlacement at;
};

// Remembers why a call to the file layer failed, for the caller.
FileOutcome Failed(FileOutcome outcome, FileReport* report) {
    report->systemError = LastSystemError();
    return outcome;
}

// Copies count bytes from the input to the output, or up to the input's end when toEnd: as much
// as the system will copy between the files itself, the rest through buffer.
FileOutcome CopyBytes(InputFile* input, OutputFile* output, std::uint64_t count, bool toEnd, std::uint8_t* buffer,
                      std::size_t capacity, FileReport* report) {
    const MovedBytes moved = CopyInputToOutput(input, output, count);
    if (moved.inputFailed) return Failed(FileOutcome::kInputNotRead, report);
    if (moved.outputFailed) return Failed(FileOutcome::kOutputNotWritten, report);
    count -= moved.count;
    while (count > 0) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, capacity));
        const std::int64_t got = ReadInputFile(input, buffer, wanted);
        if (got < 0) return Failed(FileOutcome::kInputNotRead, report);
        if (!toEnd && static_cast<std::size_t>(got) < wanted) return FileOutcome::kInputNotRead;
        if (!WriteOutputFile(output, buffer, static_cast<std::size_t>(got)))
            return Failed(FileOutcome::kOutputNotWritten, report);
        if (static_cast<std::size_t>(got) < wanted) break;
        count -= wanted;
    }
    return FileOutcome::kApplied;
}

// Wide rows go out from painted rows kept in a ring of slots, one block row's painted row each,
// until their bytes are written. That lets every write end where a large page of the file's
// cache does: on ext4, 8000 x 6000 took 0.89 of cp's time with writes ending on 256 KiB
// boundaries, 1.05 with a write of each 240,000-byte block row.
constexpr std::uint64_t kWriteAlignment = 256 << 10;
constexpr std::uint64_t kMostSlots = 8;

// A slot holds the painted row, the filter's slack past it, and each row's padding (up to 3 bytes)
// at 4 bytes a row.
constexpr std::uint64_t kSlotPaddingBytes = 4 * kLargestSummedBlock;

struct PaintedRing {
    std::uint8_t* slots;
    std::uint64_t slotBytes;
    std::uint64_t slotCount;
    std::uint64_t blockRows;     // painted so far; the next goes into slot blockRows % slotCount
    std::uint64_t firstPending;  // the block row the first pending piece comes from
    OutputPiece pending[kMostOutputPieces];
    int pendingCount;
    std::uint64_t pendingBytes;
};

// Writes the first bytes of the pending pieces; the rest move to the front.
bool WritePending(OutputFile* output, PaintedRing* ring, std::uint64_t bytes) {
    int whole = 0;
    std::uint64_t left = bytes;
    while (whole < ring->pendingCount && left >= ring->pending[whole].count) left -= ring->pending[whole++].count;
    // A piece the boundary splits goes out shortened, and stays pending from where it stopped.
    const OutputPiece split = whole < ring->pendingCount ? ring->pending[whole] : OutputPiece{};
    if (left > 0) ring->pending[whole].count = static_cast<std::size_t>(left);
    if (!WriteOutputPieces(output, ring->pending, whole + (left > 0 ? 1 : 0))) return false;
    if (left > 0)
        ring->pending[whole] = {static_cast<const std::uint8_t*>(split.bytes) + left,
                                split.count - static_cast<std::size_t>(left)};
    std::copy(ring->pending + whole, ring->pending + ring->pendingCount, ring->pending);
    ring->pendingCount -= whole;
    ring->pendingBytes -= bytes;
    return true;
}

// Paints one block row of whole-width rows into the ring and queues its rows: each is the painted
// row followed by the row's own padding. The band is only read, and may be read again into once
// this returns. Pending bytes are written up to the last alignment boundary they reach, or all of
// them where a slot or the piece list would run out.
bool QueueBlockRow(OutputFile* output, PaintedRing* ring, const std::uint8_t* first, std::int32_t rowCount,
                   const Mosaic& mosaic, const BmpLayout& layout, VectorUnit unit) {
    const auto stride = static_cast<std::int32_t>(layout.stride);
    const std::size_t pixelBytes = 3 * static_cast<std::size_t>(layout.width);
    const std::size_t padding = stride - pixelBytes;
    const bool slotInUse = ring->pendingCount > 0 && ring->firstPending + ring->slotCount <= ring->blockRows;
    if ((slotInUse || ring->pendingCount + 2 * rowCount > kMostOutputPieces) &&
        !WritePending(output, ring, ring->pendingBytes))
        return false;
    std::uint8_t* painted = ring->slots + ring->blockRows % ring->slotCount * ring->slotBytes;
    std::uint8_t* paddings = painted + ring->slotBytes - kSlotPaddingBytes;
    PaintBlockRow(unit, first, layout.width, rowCount, stride, mosaic.blockWidth, painted);
    bool samePadding = true;
    for (std::int32_t r = 0; r < rowCount; ++r) {
        const std::uint8_t* own = first + r * static_cast<std::size_t>(stride) + pixelBytes;
        std::memcpy(paddings + 4 * r, own, padding);
        samePadding = samePadding && std::memcmp(own, paddings, padding) == 0;
    }
    // Rows padded alike, as nearly every file's are, go out as one piece each, the padding put
    // where the painted row ends.
    if (samePadding) std::memcpy(painted + pixelBytes, paddings, padding);
    if (ring->pendingCount == 0) ring->firstPending = ring->blockRows;
    for (std::int32_t r = 0; r < rowCount; ++r) {
        if (samePadding) {
            ring->pending[ring->pendingCount++] = {painted, pixelBytes + padding};
        } else {
            ring->pending[ring->pendingCount++] = {painted, pixelBytes};
            ring->pending[ring->pendingCount++] = {paddings + 4 * r, padding};
        }
    }
    ring->pendingBytes += static_cast<std::uint64_t>(rowCount) * stride;
    ++ring->blockRows;
    const std::uint64_t end = output->written + ring->pendingBytes;
    const std::uint64_t boundary = end / kWriteAlignment * kWriteAlignment;
    if (boundary <= output->written) return true;
    if (!WritePending(output, ring, boundary - output->written)) return false;
    // What is left is this block row's alone.
    if (ring->pendingCount > 0) ring->firstPending = ring->blockRows - 1;
    return true;
}

// Queues a band of whole-width block rows as the filter would leave them.
bool QueuePaintedBand(OutputFile* output, PaintedRing* ring, const std::uint8_t* band, std::uint64_t rows,
                      std::int32_t firstBlockRows, const Mosaic& mosaic, const BmpLayout& layout, VectorUnit unit) {
    for (std::uint64_t y = 0; y < rows;) {
        const auto rowCount =
            static_cast<std::int32_t>(std::min<std::uint64_t>(y == 0 ? firstBlockRows : mosaic.blockHeight, rows - y));
        if (!QueueBlockRow(output, ring, band + y * layout.stride, rowCount, mosaic, layout, unit)) return false;
        y += static_cast<std::uint64_t>(rowCount);
    }
    return true;
}

// The band sizes and the one allocation of a call: the band, and the ring of painted rows where
// the band is written from them.
struct Buffers {
    std::uint64_t bandRows;  // in whole block rows after the first
    std::uint64_t capacity;
    std::uint64_t slotBytes;
    std::uint64_t slotCount;  // 0 where the band is painted in place and written itself
};

Buffers SizeBuffers(const BmpLayout& layout, const Mosaic& mosaic) {
    const std::uint64_t blockRowBytes = mosaic.blockHeight * std::max<std::uint64_t>(layout.stride, 1);
    const std::uint64_t bandRows = BandRows(layout.stride, mosaic.blockHeight);
    const std::uint64_t capacity =
        std::max(std::min<std::uint64_t>(bandRows, mosaic.at.rowCount) * layout.stride, kSmallestBuffer);
    // Wide rows mosaicked whole, in blocks the column sums serve, go out from the ring.
    const std::uint64_t rowPixelBytes = 3 * static_cast<std::uint64_t>(layout.width);
    const bool gathered = mosaic.at.rowCount > 0 && rowPixelBytes >= kGatheredRowBytes && mosaic.at.firstColumn == 0 &&
                          mosaic.at.columnCount == layout.width && mosaic.blockWidth <= kLargestSummedBlock &&
                          mosaic.blockHeight <= kLargestSummedBlock;
    if (!gathered) return {bandRows, capacity, 0, 0};
    // Enough slots for the block rows between two boundaries, the one being painted and the one
    // whose end is still pending.
    const std::uint64_t slotCount = std::min(kMostSlots, (kWriteAlignment + blockRowBytes - 1) / blockRowBytes + 2);
    const std::uint64_t slotBytes = (rowPixelBytes + kPaintedRowSlack + kSlotPaddingBytes + 63) / 64 * 64;
    return {bandRows, capacity, slotBytes, slotCount};
}

// Writes the whole output: the headers with biSizeImage set, whatever lies between them and the
// pixels, the rows before the mosaic as they are, the mosaic band by band, the rows after it, and
// whatever follows the pixel array. painted, when not null, has room for a painted row, and the
// bands are written from it.
FileOutcome WriteCrystallized(InputFile* input, OutputFile* output, const std::uint8_t* header, const BmpLayout& layout,
                              const Mosaic& mosaic, const Buffers& sizes, std::uint8_t* buffer, PaintedRing* ring,
                              FileReport* report) {
    const auto capacity = static_cast<std::size_t>(sizes.capacity);
    if (!WriteOutputFile(output, header, kBmpHeaderBytes)) return Failed(FileOutcome::kOutputNotWritten, report);
    const VectorUnit unit = BestVectorUnit();
    FileOutcome step =
        CopyBytes(input, output, layout.pixelOffset - kBmpHeaderBytes + mosaic.at.firstRow * layout.stride, false,
                  buffer, capacity, report);
    if (step != FileOutcome::kApplied) return step;
    const auto stride = static_cast<std::int32_t>(layout.stride);
    for (std::uint64_t y = 0; y < mosaic.at.rowCount;) {
        const MosaicBand band = BandAt(mosaic.at, mosaic.blockHeight, sizes.bandRows, y);
        const std::size_t bytes = static_cast<std::size_t>(band.rows * layout.stride);
        const std::int64_t got = ReadInputFile(input, buffer, bytes);
        if (got != static_cast<std::int64_t>(bytes))
            return got < 0 ? Failed(FileOutcome::kInputNotRead, report) : FileOutcome::kInputNotRead;
        if (ring != nullptr) {
            if (!QueuePaintedBand(output, ring, buffer, band.rows, band.firstBlockRows, mosaic, layout, unit))
                return Failed(FileOutcome::kOutputNotWritten, report);
        } else {
            CrystallizeBlockGrid(unit, buffer + 3 * static_cast<std::size_t>(mosaic.at.firstColumn),
                                 mosaic.at.columnCount, static_cast<std::int32_t>(band.rows), stride, mosaic.blockWidth,
                                 mosaic.blockHeight, band.firstBlockRows);
            if (!WriteOutputFile(output, buffer, bytes)) return Failed(FileOutcome::kOutputNotWritten, report);
        }
        y += band.rows;
    }
    if (ring != nullptr && !WritePending(output, ring, ring->pendingBytes))
        return Failed(FileOutcome::kOutputNotWritten, report);
    const std::uint64_t rowsAfter = layout.height - mosaic.at.firstRow - mosaic.at.rowCount;
    step = CopyBytes(input, output, rowsAfter * layout.stride, false, buffer, capacity, report);
    if (step != FileOutcome::kApplied) return step;
    return CopyBytes(input, output, std::numeric_limits<std::uint64_t>::max(), true, buffer, capacity, report);
}

// A page of the file's cache: what the writes over a copy of the input cover whole, so that the
// cache never has to read one from the disk first.
constexpr std::uint64_t kPageBytes = 4096;

#ifndef _WIN32
// Where the file system copies a file by sharing its blocks, a mosaic that changes less than this
// share of the output's pages is painted over a copy of the whole input; more would only unshare
// most of the blocks again.
constexpr std::uint64_t kMostClonedShare = 2;

// The pages the mosaic changes, at most, against all the file's.
bool ClonePays(const BmpLayout& layout, const Mosaic& mosaic, std::uint64_t length) {
    const std::uint64_t changedRow = 3 * static_cast<std::uint64_t>(mosaic.at.columnCount) + 2 * kPageBytes;
    return mosaic.at.rowCount * std::min<std::uint64_t>(changedRow, layout.stride) * kMostClonedShare < length;
}

// Writes over the copy the pages that hold bytes [first, end) of each of rows rows, stride apart,
// the first at rowStart; buffer holds the file's bytes from bufferStart on.
bool WriteChangedPages(OutputFile* output, const std::uint8_t* buffer, std::uint64_t bufferStart,
                       std::uint64_t rowStart, std::uint64_t rows, std::uint64_t stride, std::uint64_t first,
                       std::uint64_t end) {
    std::uint64_t from = 0;  // the pages waiting to be written, [from, to)
    std::uint64_t to = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint64_t row = rowStart + r * stride;
        const std::uint64_t pageFrom = (row + first) / kPageBytes * kPageBytes;
        const std::uint64_t pageTo = std::min((row + end + kPageBytes - 1) / kPageBytes * kPageBytes, output->written);
        // The pages of neighbouring rows that meet go out in one write.
        if (to > from && pageFrom <= to) {
            to = pageTo;
            continue;
        }
        if (to > from && !WriteOutputAt(output, from, buffer + (from - bufferStart), static_cast<std::size_t>(to - from)))
            return false;
        from = pageFrom;
        to = pageTo;
    }
    return to == from || WriteOutputAt(output, from, buffer + (from - bufferStart), static_cast<std::size_t>(to - from));
}

// Reads count bytes of the input from offset, all of them or the call fails.
FileOutcome ReadInputAt(InputFile* input, std::uint64_t offset, std::uint8_t* bytes, std::uint64_t count,
                        FileReport* report) {
    const std::int64_t got = ReadInputFileAt(input, offset, bytes, static_cast<std::size_t>(count));
    if (got == static_cast<std::int64_t>(count)) return FileOutcome::kApplied;
    return got < 0 ? Failed(FileOutcome::kInputNotRead, report) : FileOutcome::kInputNotRead;
}

// The mosaic's bytes of each row, from firstByte to endByte, and where rows start in the file.
struct ChangedBytes {
    std::uint64_t firstByte;
    std::uint64_t endByte;
    std::uint64_t firstRowStart;  // of the mosaic's first row
};

// Bands in turn, each read with the pages it shares with its neighbours, painted, and the pages
// that hold the mosaic's bytes written. The page a band starts in was read with the band before,
// and is carried over painted.
FileOutcome PaintBands(InputFile* input, OutputFile* output, const std::uint8_t* header, const BmpLayout& layout,
                       const Mosaic& mosaic, const ChangedBytes& changed, std::uint64_t bandRows, std::uint8_t* buffer,
                       FileReport* report) {
    const VectorUnit unit = BestVectorUnit();
    std::uint64_t bufferStart = 0;
    for (std::uint64_t y = 0; y < mosaic.at.rowCount;) {
        const MosaicBand band = BandAt(mosaic.at, mosaic.blockHeight, bandRows, y);
        const std::uint64_t start = changed.firstRowStart + y * layout.stride;
        const std::uint64_t end = start + band.rows * layout.stride;
        const std::uint64_t pageStart = start / kPageBytes * kPageBytes;
        const std::uint64_t pageEnd = std::min((end + kPageBytes - 1) / kPageBytes * kPageBytes, output->written);
        const std::uint64_t kept = y > 0 ? start - pageStart : 0;
        if (kept > 0) std::memmove(buffer, buffer + (pageStart - bufferStart), static_cast<std::size_t>(kept));
        const FileOutcome read = ReadInputAt(input, pageStart + kept, buffer + kept, pageEnd - pageStart - kept, report);
        if (read != FileOutcome::kApplied) return read;
        bufferStart = pageStart;
        // The header's bytes, when the band's pages start with them, are the output's.
        if (pageStart == 0 && kept == 0)
            std::memcpy(buffer, header, static_cast<std::size_t>(std::min<std::uint64_t>(kBmpHeaderBytes, pageEnd)));
        CrystallizeBlockGrid(unit, buffer + (start - pageStart) + changed.firstByte, mosaic.at.columnCount,
                             static_cast<std::int32_t>(band.rows), static_cast<std::int32_t>(layout.stride),
                             mosaic.blockWidth, mosaic.blockHeight, band.firstBlockRows);
        if (!WriteChangedPages(output, buffer, pageStart, start, band.rows, layout.stride, changed.firstByte,
                               changed.endByte))
            return Failed(FileOutcome::kOutputNotWritten, report);
        y += band.rows;
    }
    return FileOutcome::kApplied;
}

// Rows far enough apart that no page holds the mosaic's bytes of two of them: each row's own
// pages are read, a block row at a time, into a slot of slotBytes with the mosaic's first byte a
// page in, painted there, and written back. A band's reads would take in every page between.
FileOutcome PaintRowsApart(InputFile* input, OutputFile* output, const std::uint8_t* header, const BmpLayout& layout,
                           const Mosaic& mosaic, const ChangedBytes& changed, std::uint64_t slotBytes,
                           std::uint8_t* buffer, FileReport* report) {
    const VectorUnit unit = BestVectorUnit();
    for (std::uint64_t y = 0; y < mosaic.at.rowCount;) {
        const MosaicBand blockRow = BandAt(mosaic.at, mosaic.blockHeight, mosaic.blockHeight, y);
        for (int pass = 0; pass < 2; ++pass) {
            for (std::uint64_t r = 0; r < blockRow.rows; ++r) {
                const std::uint64_t first = changed.firstRowStart + (y + r) * layout.stride + changed.firstByte;
                const std::uint64_t from = first / kPageBytes * kPageBytes;
                const std::uint64_t to =
                    std::min((first - changed.firstByte + changed.endByte + kPageBytes - 1) / kPageBytes * kPageBytes,
                             output->written);
                std::uint8_t* pages = buffer + r * slotBytes + kPageBytes - (first - from);
                if (pass == 1) {
                    if (!WriteOutputAt(output, from, pages, static_cast<std::size_t>(to - from)))
                        return Failed(FileOutcome::kOutputNotWritten, report);
                    continue;
                }
                const FileOutcome read = ReadInputAt(input, from, pages, to - from, report);
                if (read != FileOutcome::kApplied) return read;
                if (from == 0)
                    std::memcpy(pages, header, static_cast<std::size_t>(std::min<std::uint64_t>(kBmpHeaderBytes, to)));
            }
            if (pass == 0)
                CrystallizeBlockGrid(unit, buffer + kPageBytes, mosaic.at.columnCount,
                                     static_cast<std::int32_t>(blockRow.rows), static_cast<std::int32_t>(slotBytes),
                                     mosaic.blockWidth, mosaic.blockHeight, blockRow.firstBlockRows);
        }
        y += blockRow.rows;
    }
    return FileOutcome::kApplied;
}

// The mosaic painted over the output, a copy of the input: the header's page first if the header
// changed, then the pages that hold the mosaic's bytes. buffer has room for a band and a page on
// either side.
FileOutcome PaintOverClone(InputFile* input, OutputFile* output, const std::uint8_t* header,
                           const std::uint8_t* inputHeader, const BmpLayout& layout, const Mosaic& mosaic,
                           const Buffers& sizes, std::uint8_t* buffer, FileReport* report) {
    if (output->written < layout.pixelOffset + layout.pixelBytes) return FileOutcome::kInputNotRead;
    if (std::memcmp(header, inputHeader, kBmpHeaderBytes) != 0) {
        const std::uint64_t pageBytes = std::min<std::uint64_t>(kPageBytes, output->written);
        const FileOutcome read = ReadInputAt(input, 0, buffer, pageBytes, report);
        if (read != FileOutcome::kApplied) return read;
        std::memcpy(buffer, header, kBmpHeaderBytes);
        if (!WriteOutputAt(output, 0, buffer, static_cast<std::size_t>(pageBytes)))
            return Failed(FileOutcome::kOutputNotWritten, report);
    }
    const std::uint64_t firstByte = 3 * static_cast<std::uint64_t>(mosaic.at.firstColumn);
    const ChangedBytes changed = {firstByte, firstByte + 3 * static_cast<std::uint64_t>(mosaic.at.columnCount),
                                  layout.pixelOffset + mosaic.at.firstRow * layout.stride};
    // A slot no longer than a row, so that a block row of slots fits where a band would.
    const std::uint64_t slotBytes = changed.endByte - changed.firstByte + 2 * kPageBytes;
    if (slotBytes <= layout.stride)
        return PaintRowsApart(input, output, header, layout, mosaic, changed, slotBytes, buffer, report);
    return PaintBands(input, output, header, layout, mosaic, changed, sizes.bandRows, buffer, report);
}

// Paints over a clone of the input where the file system makes one and that pays; false, with the
// output as it was, where it does not.
bool PaintedOverClone(InputFile* input, OutputFile* output, const std::uint8_t* header,
                      const std::uint8_t* inputHeader, const BmpLayout& layout, const Mosaic& mosaic,
                      const Buffers& sizes, std::uint64_t length, std::uint8_t* buffer, FileReport* report,
                      FileOutcome* outcome) {
    if (!ClonePays(layout, mosaic, length) || !CloneInputToOutput(input, output)) return false;
    *outcome = PaintOverClone(input, output, header, inputHeader, layout, mosaic, sizes, buffer, report);
    return true;
}
#endif

// A pass that may paint over a clone of its input, or null for one that never does: the library's
// export has no region, and so leaves the clone's code out.
using ClonePainter = bool (*)(InputFile* input, OutputFile* output, const std::uint8_t* header,
                              const std::uint8_t* inputHeader, const BmpLayout& layout, const Mosaic& mosaic,
                              const Buffers& sizes, std::uint64_t length, std::uint8_t* buffer, FileReport* report,
                              FileOutcome* outcome);

// Everything but the commit: on kApplied the output is complete and still open, otherwise it has
// been discarded (or was never opened).
FileOutcome CrystallizeInput(InputFile* input, const std::uint8_t* header, std::size_t headerBytes,
                             const PathChar* outputPath, const CrystallizeSettings& settings,
                             ClonePainter overClone, OutputFile* output, FileReport* report) {
    BmpLayout layout;
    report->verdict = ReadBmpLayout(header, headerBytes, &report->fields, &layout);
    if (headerBytes < kBmpHeaderBytes) return FileOutcome::kInputNotRead;
    if (report->verdict != BmpVerdict::kAccepted) return FileOutcome::kNotBmp;
    report->width = layout.width;
    report->height = layout.height;
    // Checked before anything is allocated from the header's claims.
    std::uint64_t length = 0;
    const bool lengthKnown = InputFileLength(input, &length);
    if (lengthKnown && length < layout.pixelOffset + layout.pixelBytes) return FileOutcome::kInputNotRead;
    if (layout.height > 0 && layout.stride > kLongestRow) return FileOutcome::kNoMemory;
    Mosaic mosaic{settings.blockWidth, settings.blockHeight, {}};
    if (!PlaceMosaic(settings, layout.width, layout.height, !layout.topDown, true, &mosaic.at))
        return FileOutcome::kRegionOutside;
    std::uint8_t written[kBmpHeaderBytes];
    std::memcpy(written, header, sizeof written);
    SetBmpImageSize(written, static_cast<std::uint32_t>(layout.pixelBytes));

    const Buffers sizes = SizeBuffers(layout, mosaic);
    // The row is at most kLongestRow, so the ring's size cannot overflow 64 bits.
    const std::uint64_t ringBytes = sizes.slotCount * sizes.slotBytes;
    // A page on either side of a band, for a mosaic painted over a clone of the input.
    const std::uint64_t pageRoom = overClone != nullptr && sizes.slotCount == 0 ? 2 * kPageBytes : 0;
    if (sizes.capacity + ringBytes + pageRoom > std::numeric_limits<std::size_t>::max()) return FileOutcome::kNoMemory;
    auto* buffer =
        static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(sizes.capacity + ringBytes + pageRoom)));
    if (buffer == nullptr) return FileOutcome::kNoMemory;
    PaintedRing ring{};
    ring.slots = buffer + sizes.capacity;
    ring.slotBytes = sizes.slotBytes;
    ring.slotCount = sizes.slotCount;

    FileOutcome outcome = FileOutcome::kOutputNotOpened;
    if (OpenOutputFile(outputPath, output)) {
        const bool cloned = overClone != nullptr && lengthKnown && sizes.slotCount == 0 &&
                            overClone(input, output, written, header, layout, mosaic, sizes, length, buffer, report,
                                      &outcome);
        if (!cloned) {
            // The output is as long as the input. From a pipe only the header has arrived, and its
            // claim is no reason to set aside room: a header alone may claim 4 GiB.
            if (lengthKnown) ReserveOutputFile(output, length);
            outcome = WriteCrystallized(input, output, written, layout, mosaic, sizes, buffer,
                                        sizes.slotCount > 0 ? &ring : nullptr, report);
        }
        if (outcome != FileOutcome::kApplied) DiscardOutputFile(output);
    } else {
        report->systemError = LastSystemError();
    }
    std::free(buffer);
    return outcome;
}

FileReport CrystallizeOpened(InputFile* input, const std::uint8_t* header, std::size_t headerBytes,
                             const PathChar* outputPath, const CrystallizeSettings& settings, ClonePainter overClone) {
    FileReport report{};
    OutputFile output;
    report.outcome = CrystallizeInput(input, header, headerBytes, outputPath, settings, overClone, &output, &report);
    // The input is closed before the output is put in place, which may be over the input itself.
    CloseInputFile(input);
    if (report.outcome == FileOutcome::kApplied && !CommitOutputFile(&output))
        report.outcome = Failed(FileOutcome::kOutputNotWritten, &report);
    return report;
}

}  // namespace

FileReport CrystallizeOpenFile(InputFile* input, const std::uint8_t* header, std::size_t headerBytes,
                               const PathChar* outputPath, const CrystallizeSettings& settings) {
#ifdef _WIN32
    constexpr ClonePainter kOverClone = nullptr;
#else
    constexpr ClonePainter kOverClone = PaintedOverClone;
#endif
    return CrystallizeOpened(input, header, headerBytes, outputPath, settings, kOverClone);
}

FileReport CrystallizeFile(const PathChar* inputPath, const PathChar* outputPath, const CrystallizeSettings& settings) {
    FileReport report{};
    InputFile input;
    if (!OpenInputFile(inputPath, &input)) {
        report.outcome = Failed(FileOutcome::kInputNotOpened, &report);
        return report;
    }
    std::uint8_t header[kBmpHeaderBytes];
    const std::int64_t got = ReadInputFile(&input, header, sizeof header);
    if (got < 0) {
        report.outcome = Failed(FileOutcome::kInputNotRead, &report);
        CloseInputFile(&input);
        return report;
    }
    return CrystallizeOpened(&input, header, static_cast<std::size_t>(got), outputPath, settings, nullptr);
}

extern "C" int ROZOzivode(const QuorvelChar* inputPath, const QuorvelChar* outputPath) {
    // The paths are the system's before anything is opened; one no file can have opens nothing.
    PathBuffer input;
    PathBuffer output;
    const FileReport report =
        CrystallizeFile(SystemPath(inputPath, &input), SystemPath(outputPath, &output), CrystallizeSettings{});
    WriteCallLine(kLines[static_cast<int>(report.outcome)]);
    return report.outcome == FileOutcome::kApplied ? QUORVEL_APPLIED : QUORVEL_FAILED;
}
