// ROZOzivode: one BMP file through the block filter, streamed in bands of whole block rows.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "bmp_layout.h"
#include "crystallize_blocks.h"
#include "file_system.h"
#include "quorvel.h"

namespace {

constexpr std::int32_t kBlockSize = 10;

// A band is whole block rows, so no block crosses its edge and filtering band by band gives the
// whole image's result. Narrow images take several block rows per band, to keep reads and writes
// near this size; wide ones take one.
constexpr std::uint64_t kBandBytes = 1 << 20;

// Rows at least this long are written from their block row's painted row rather than painted in
// place first: a row or two per piece of a gathered write costs less than copying it.
constexpr std::uint64_t kGatheredRowBytes = 4096;

// The buffer also carries the bytes before and after the pixel array, in pieces of this size.
constexpr std::uint64_t kSmallestBuffer = 64 << 10;

// A row is filtered whole and the filter addresses rows with a 32-bit stride. Only a one-row image
// can have a longer row; any taller one would exceed the pixel array limit first.
constexpr std::uint64_t kLongestRow = std::numeric_limits<std::int32_t>::max();

enum Outcome { kApplied, kInputNotOpened, kInputNotRead, kNotBmp, kOutputNotOpened, kOutputNotWritten, kNoMemory };

constexpr const char* kLines[] = {
    "Crystallize effect applied and saved to output.bmp\n",
    "Failed to open input file.\n",
    "Failed to read input file.\n",
    "Input file is not an uncompressed 24-bit BMP.\n",
    "Failed to open output file.\n",
    "Failed to write output file.\n",
    "Not enough memory.\n",
};

int Report(Outcome outcome) {
    // One call per line: stdio locks the stream for it, so lines of concurrent calls never mix.
    std::fputs(kLines[outcome], stdout);
    std::fflush(stdout);
    return outcome == kApplied ? QUORVEL_APPLIED : QUORVEL_FAILED;
}

// Copies count bytes from the input to the output, or up to the input's end when toEnd.
Outcome CopyBytes(InputFile* input, OutputFile* output, std::uint64_t count, bool toEnd, std::uint8_t* buffer,
                  std::size_t capacity) {
    while (count > 0) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, capacity));
        const std::int64_t got = ReadInputFile(input, buffer, wanted);
        if (got < 0 || (!toEnd && static_cast<std::size_t>(got) < wanted)) return kInputNotRead;
        if (!WriteOutputFile(output, buffer, static_cast<std::size_t>(got))) return kOutputNotWritten;
        if (static_cast<std::size_t>(got) < wanted) break;
        count -= wanted;
    }
    return kApplied;
}

// Writes a band of rows as the filter would leave them, one gathered write per block row: each
// row is the block row's painted row followed by the row's own padding. The painted pixels go out
// straight from the cache, and the band is never written to.
bool WritePaintedBand(OutputFile* output, const std::uint8_t* band, std::uint64_t rows, const BmpLayout& layout,
                      VectorUnit unit, std::uint8_t* painted) {
    const auto stride = static_cast<std::int32_t>(layout.stride);
    const std::size_t pixelBytes = 3 * static_cast<std::size_t>(layout.width);
    const std::size_t padding = stride - pixelBytes;
    for (std::uint64_t y = 0; y < rows; y += kBlockSize) {
        const auto rowCount = static_cast<std::int32_t>(std::min<std::uint64_t>(kBlockSize, rows - y));
        const std::uint8_t* first = band + y * stride;
        PaintBlockRow(unit, first, layout.width, rowCount, stride, kBlockSize, painted);
        OutputPiece pieces[2 * kBlockSize];
        int count = 0;
        for (std::int32_t r = 0; r < rowCount; ++r) {
            pieces[count++] = {painted, pixelBytes};
            if (padding > 0) pieces[count++] = {first + r * static_cast<std::size_t>(stride) + pixelBytes, padding};
        }
        if (!WriteOutputPieces(output, pieces, count)) return false;
    }
    return true;
}

// Writes the whole output: the headers with biSizeImage set, whatever lies between them and the
// pixels, the filtered pixel array band by band, and whatever follows it. painted, when not null,
// has room for a painted row, and the bands are written from it.
Outcome WriteCrystallized(InputFile* input, OutputFile* output, const std::uint8_t* header, const BmpLayout& layout,
                          std::uint64_t bandRows, std::uint8_t* buffer, std::size_t capacity, std::uint8_t* painted) {
    if (!WriteOutputFile(output, header, kBmpHeaderBytes)) return kOutputNotWritten;
    const VectorUnit unit = BestVectorUnit();
    const Outcome gap = CopyBytes(input, output, layout.pixelOffset - kBmpHeaderBytes, false, buffer, capacity);
    if (gap != kApplied) return gap;
    for (std::uint64_t y = 0; y < static_cast<std::uint64_t>(layout.height); y += bandRows) {
        const std::uint64_t rows = std::min<std::uint64_t>(bandRows, layout.height - y);
        const std::size_t bytes = static_cast<std::size_t>(rows * layout.stride);
        if (ReadInputFile(input, buffer, bytes) != static_cast<std::int64_t>(bytes)) return kInputNotRead;
        if (painted != nullptr) {
            if (!WritePaintedBand(output, buffer, rows, layout, unit, painted)) return kOutputNotWritten;
            continue;
        }
        CrystallizeBlocksUsing(unit, buffer, layout.width, static_cast<std::int32_t>(rows),
                               static_cast<std::int32_t>(layout.stride), kBlockSize);
        if (!WriteOutputFile(output, buffer, bytes)) return kOutputNotWritten;
    }
    return CopyBytes(input, output, std::numeric_limits<std::uint64_t>::max(), true, buffer, capacity);
}

// Everything but the commit: on kApplied the output is complete and still open, otherwise it has
// been discarded (or was never opened).
Outcome CrystallizeInput(InputFile* input, const QuorvelChar* outputPath, OutputFile* output) {
    std::uint8_t header[kBmpHeaderBytes];
    if (ReadInputFile(input, header, sizeof header) != static_cast<std::int64_t>(sizeof header)) return kInputNotRead;
    BmpLayout layout;
    if (!ReadBmpLayout(header, &layout)) return kNotBmp;
    // Checked before anything is allocated from the header's claims.
    std::uint64_t length = 0;
    if (InputFileLength(input, &length) && length < layout.pixelOffset + layout.pixelBytes) return kInputNotRead;
    if (layout.height > 0 && layout.stride > kLongestRow) return kNoMemory;
    SetBmpImageSize(header, static_cast<std::uint32_t>(layout.pixelBytes));

    const std::uint64_t blockRowBytes = kBlockSize * std::max<std::uint64_t>(layout.stride, 1);
    const std::uint64_t bandRows = kBlockSize * std::max<std::uint64_t>(kBandBytes / blockRowBytes, 1);
    const std::uint64_t capacity =
        std::max(std::min<std::uint64_t>(bandRows, layout.height) * layout.stride, kSmallestBuffer);
    // Wide rows add room for one painted row to the same allocation.
    const std::uint64_t rowPixelBytes = 3 * static_cast<std::uint64_t>(layout.width);
    const bool gathered = layout.height > 0 && rowPixelBytes >= kGatheredRowBytes;
    const std::uint64_t paintedBytes = gathered ? rowPixelBytes + kPaintedRowSlack : 0;
    if (capacity + paintedBytes > std::numeric_limits<std::size_t>::max()) return kNoMemory;
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(capacity + paintedBytes)));
    if (buffer == nullptr) return kNoMemory;

    Outcome outcome = kOutputNotOpened;
    if (OpenOutputFile(outputPath, output)) {
        outcome = WriteCrystallized(input, output, header, layout, bandRows, buffer, static_cast<std::size_t>(capacity),
                                    gathered ? buffer + capacity : nullptr);
        if (outcome != kApplied) DiscardOutputFile(output);
    }
    std::free(buffer);
    return outcome;
}

}  // namespace

extern "C" int ROZOzivode(const QuorvelChar* inputPath, const QuorvelChar* outputPath) {
    InputFile input;
    if (!OpenInputFile(inputPath, &input)) return Report(kInputNotOpened);
    OutputFile output;
    Outcome outcome = CrystallizeInput(&input, outputPath, &output);
    // The input is closed before the output is put in place, which may be over the input itself.
    CloseInputFile(&input);
    if (outcome == kApplied && !CommitOutputFile(&output)) outcome = kOutputNotWritten;
    return Report(outcome);
}
