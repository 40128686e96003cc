// SPDX-License-Identifier: MIT
#include "picture_pass.h"

#include <cstdlib>
#include <cstring>

#include "bmp_format.h"
#include "jpeg_format.h"
#include "png_format.h"

namespace {

// Bands are whole block rows of about this size: small enough to stay in the cache between the
// decoder writing them and the filter reading them.
constexpr std::uint64_t kBandBytes = 256 << 10;

// The reader of the input's format, whichever it is.
struct Reader {
    // Set by OpenReader before it opens anything, and it selects which of the pointers below is
    // used. Reader starts zeroed and one format is opened per pass, so at most one pointer is not
    // null.
    PictureFormat format;
    BmpInput* bmp;
    PngInput* png;
    JpegInput* jpeg;
};

// Chooses the reader from the bytes already gathered in source->prefix. A null from the chosen
// format's open call becomes false here, and that pointer stays null for CloseReader.
bool OpenReader(ByteSource* source, Reader* reader, PictureShape* shape, PictureReport* report) {
    if (!FormatOfFirstBytes(source->prefix, source->prefixBytes, &reader->format)) {
        // No bytes at all counts as an input cut short. One or more bytes that match no signature,
        // such as a lone 0xff, count as not a picture.
        report->outcome = source->prefixBytes == 0 ? PictureOutcome::kInputCutShort : PictureOutcome::kNotPicture;
        return false;
    }
    // Recorded before the format's reader is opened, so a failed open still reports which format
    // was recognised.
    report->input = reader->format;
    switch (reader->format) {
        case PictureFormat::kBmp:
            reader->bmp = OpenBmpInput(source, shape, report);
            return reader->bmp != nullptr;
        case PictureFormat::kPng:
            reader->png = OpenPngInput(source, shape, report);
            return reader->png != nullptr;
        case PictureFormat::kJpeg:
            reader->jpeg = OpenJpegInput(source, shape, report);
            return reader->jpeg != nullptr;
    }
    return false;
}

// Passes no row position: each call takes up where the one before ended, so RunPass has to read
// every band in order, including those outside the mosaic.
bool ReadRows(Reader* reader, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes, PictureReport* report) {
    switch (reader->format) {
        case PictureFormat::kBmp:
            return ReadBmpRows(reader->bmp, rows, count, rowBytes, report);
        case PictureFormat::kPng:
            return ReadPngRows(reader->png, rows, count, rowBytes, report);
        case PictureFormat::kJpeg:
            return ReadJpegRows(reader->jpeg, rows, count, rowBytes, report);
    }
    return false;
}

// Goes by the pointer that was opened. A BMP input has no finishing step, so it succeeds here.
bool FinishReader(Reader* reader, PictureReport* report) {
    if (reader->png != nullptr) return FinishPngInput(reader->png, report);
    if (reader->jpeg != nullptr) return FinishJpegInput(reader->jpeg, report);
    return true;
}

// A BMP input yields empty metadata. The reader has to be open still.
PictureMetadata MetadataOf(Reader* reader) {
    if (reader->png != nullptr) return PngMetadata(reader->png);
    if (reader->jpeg != nullptr) return JpegMetadata(reader->jpeg);
    return {};
}

// Runs after failures as well, and hands over null for each format that was not opened, so the
// three close functions have to accept null.
void CloseReader(Reader* reader) {
    CloseBmpInput(reader->bmp);
    ClosePngInput(reader->png);
    CloseJpegInput(reader->jpeg);
}

// The writer of the output's format, and the samples it takes.
struct Writer {
    // Set by RunPass before OpenWriter, from the request or, with followInput, from the format the
    // reader found.
    PictureFormat format;
    OutputFile file;
    // True once file has been opened, even if starting the format in it then fails.
    // CrystallizePicture commits or discards the file only when this is set.
    bool opened;
    // Both pointers stay null for a BMP output, whose rows go straight to file.
    PngOutput* png;
    JpegOutput* jpeg;
};

// What the output's rows hold: PNG keeps the samples; JPEG takes grey or RGB, BMP BGR, of 8 bits.
PictureShape OutputShape(const PictureShape& input, PictureFormat format) {
    // Width and height carry over unchanged; only the layout and the stride can differ.
    PictureShape output = input;
    if (format == PictureFormat::kPng) return output;
    // One or two channels are grey without or with alpha. A BMP output gets three channels even
    // from a grey input.
    const bool grey = format == PictureFormat::kJpeg && input.layout.channels <= 2;
    output.layout = {grey ? 1 : 3, 1, false};
    output.rowBytes = format == PictureFormat::kBmp
                          ? BmpRowBytes(input.width)
                          : static_cast<std::size_t>(input.width) * static_cast<std::size_t>(output.layout.channels);
    return output;
}

// Whether the input's rows must be turned into the output's: other samples, another order (BMP's
// blue first) or another stride (the output takes its rows packed).
bool NeedsConverting(const PictureShape& input, const PictureShape& output, PictureFormat format) {
    // A PNG output has the input's own shape, so it is never converted. A BMP output is converted
    // even from a BMP input. A JPEG output is converted when the input has alpha, 16-bit samples
    // or padded rows.
    const SampleLayout& from = input.layout;
    const SampleLayout& to = output.layout;
    return format == PictureFormat::kBmp || from.channels != to.channels || from.sampleBytes != to.sampleBytes ||
           input.rowBytes != output.rowBytes;
}

// Narrows a 16-bit sample by rounding: 128 gives 256 / 257 = 0, 129 gives 257 / 257 = 1, and 65535
// gives 65663 / 257 = 255, so the result fits a byte.
std::uint8_t EightBits(const std::uint8_t* sample, std::int32_t sampleBytes) {
    if (sampleBytes == 1) return *sample;
    std::uint16_t wide;
    // Copied rather than read through a cast pointer, since the sample may not be aligned. The two
    // bytes are taken in the machine's own order.
    std::memcpy(&wide, sample, sizeof wide);
    // The nearest of the 256 levels: 257 is 65535 / 255, and no sample lies half way.
    return static_cast<std::uint8_t>((wide + 128u) / 257u);
}

// Steps through both buffers by their own strides, so padding in the input is skipped and padding
// in the output is left as it was. Alpha is dropped, not blended into the colours.
void ConvertRows(const std::uint8_t* rows, const PictureShape& input, std::uint32_t count, std::uint8_t* out,
                 const PictureShape& output, bool blueFirst) {
    const std::int32_t sampleBytes = input.layout.sampleBytes;
    const std::size_t pixelBytes = static_cast<std::size_t>(input.layout.channels) * sampleBytes;
    // Where each output colour's sample starts in an input pixel. Grey, with or without alpha, is
    // spread over the three colours.
    const std::size_t green = input.layout.channels >= 3 ? sampleBytes : 0;
    // For 16-bit RGBA with blue first, green is 2, first is 4 and last is 0, while pixelBytes is 8
    // and so steps over the alpha. For grey all three offsets are 0.
    const std::size_t first = blueFirst ? 2 * green : 0;
    const std::size_t last = blueFirst ? 0 : 2 * green;
    for (std::uint32_t y = 0; y < count; ++y) {
        const std::uint8_t* from = rows + y * input.rowBytes;
        std::uint8_t* to = out + y * output.rowBytes;
        for (std::uint32_t x = 0; x < input.width; ++x, from += pixelBytes) {
            // OutputShape gives one channel only for a grey input, so the sample at the start of
            // the pixel is the grey itself.
            if (output.layout.channels == 1) {
                *to++ = EightBits(from, sampleBytes);
            } else {
                *to++ = EightBits(from + first, sampleBytes);
                *to++ = EightBits(from + green, sampleBytes);
                *to++ = EightBits(from + last, sampleBytes);
            }
        }
    }
}

// Called once the input is open, the region is placed and the bands are allocated, so a failure in
// any of those leaves no output file to discard.
bool OpenWriter(const QuorvelChar* outputPath, Writer* writer, const PictureShape& shape, const PictureRequest& request,
                Reader* reader, PictureReport* report) {
    if (!OpenOutputFile(outputPath, &writer->file)) {
        report->outcome = PictureOutcome::kOutputNotOpened;
        // Taken straight after the failed call, before another system call can replace the error.
        report->systemError = LastSystemError();
        return false;
    }
    // Set before the format is started, so that the file is discarded if the start fails below.
    writer->opened = true;
    const bool same = reader->format == writer->format;
    // Between two files of one format the metadata stays empty and the output is given the input's
    // reader instead. Across formats the reader is withheld and this record carries what goes
    // over. A BMP output is given neither.
    const PictureMetadata metadata = same ? PictureMetadata{} : MetadataOf(reader);
    switch (writer->format) {
        case PictureFormat::kBmp:
            return StartBmpOutput(&writer->file, shape, report);
        case PictureFormat::kPng:
            writer->png = OpenPngOutput(&writer->file, shape, same ? reader->png : nullptr, metadata, report);
            return writer->png != nullptr;
        case PictureFormat::kJpeg:
            writer->jpeg =
                OpenJpegOutput(&writer->file, shape, request.quality, same ? reader->jpeg : nullptr, metadata, report);
            return writer->jpeg != nullptr;
    }
    return false;
}

// The rows have to be in the shape given to OpenWriter, and the bands have to come in order from
// the top, since no position is passed.
bool WriteRows(Writer* writer, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
               PictureReport* report) {
    switch (writer->format) {
        case PictureFormat::kBmp:
            return WriteBmpRows(&writer->file, rows, count, rowBytes, report);
        case PictureFormat::kPng:
            return WritePngRows(writer->png, rows, count, rowBytes, report);
        case PictureFormat::kJpeg:
            return WriteJpegRows(writer->jpeg, rows, count, rowBytes, report);
    }
    return false;
}

// A PNG output is handed the PNG reader a second time, so the reader must stay open until this
// returns. A BMP output needs nothing after its last row.
bool FinishWriter(Writer* writer, Reader* reader, PictureReport* report) {
    if (writer->png != nullptr)
        return FinishPngOutput(writer->png, reader->format == PictureFormat::kPng ? reader->png : nullptr, report);
    if (writer->jpeg != nullptr) return FinishJpegOutput(writer->jpeg, report);
    return true;
}

// Releases the encoders only. The file itself is left to CommitOutputFile or DiscardOutputFile,
// which come afterwards.
void CloseWriter(Writer* writer) {
    ClosePngOutput(writer->png);
    CloseJpegOutput(writer->jpeg);
}

// Where the mosaic lies: columns [left, right) of rows [top, bottom), and where its grid starts.
struct Placement {
    std::uint32_t left;
    std::uint32_t top;
    std::uint32_t right;
    std::uint32_t bottom;
    bool fromBottom;  // the grid's block rows end at the bottom row rather than start at the top
};

// Without a region the mosaic covers the whole picture. With one, the region is clipped to the
// picture and the grid starts at the clipped top left corner, whatever bottomUpGrid says. False
// means that nothing of the region lies inside.
bool PlaceMosaic(const CrystallizeSettings& settings, const PictureShape& shape, Placement* placement) {
    *placement = {0, 0, shape.width, shape.height, shape.bottomUpGrid && !settings.hasRegion};
    if (!settings.hasRegion) return true;
    // With size 8, a start of -3 and a length of 10 give [0, 7), while a start of 8 gives nothing.
    const auto clip = [](std::int64_t start, std::int64_t length, std::uint32_t size, std::uint32_t* low,
                         std::uint32_t* high) {
        const std::int64_t from = start < 0 ? 0 : start;
        const std::int64_t to = start + length > size ? size : start + length;
        // Also catches a length of zero or less. Past this test 0 <= from < to <= size holds, so
        // both ends fit 32 bits.
        if (from >= to) return false;
        *low = static_cast<std::uint32_t>(from);
        *high = static_cast<std::uint32_t>(to);
        return true;
    };
    return clip(settings.regionX, settings.regionWidth, shape.width, &placement->left, &placement->right) &&
           clip(settings.regionY, settings.regionHeight, shape.height, &placement->top, &placement->bottom);
}

// Everything from the open input to the finished output; whatever it made is in reader, writer
// and the bands, for CrystallizePicture to release.
bool RunPass(ByteSource* source, const QuorvelChar* outputPath, const PictureRequest& request, const RowWatch* watch,
             Reader* reader, Writer* writer, std::uint8_t* bands[2], PictureReport* report) {
    PictureShape shape;
    if (!OpenReader(source, reader, &shape, report)) return false;
    writer->format = request.followInput ? reader->format : request.output;
    report->output = writer->format;
    const CrystallizeSettings& settings = request.crystallize;
    Placement placement;
    // Settled before any memory is taken or the output is opened.
    if (!PlaceMosaic(settings, shape, &placement)) {
        report->outcome = PictureOutcome::kRegionOutside;
        return false;
    }
    const PictureShape outputShape = OutputShape(shape, writer->format);
    const bool converted = NeedsConverting(shape, outputShape, writer->format);
    const auto blockHeight = static_cast<std::uint32_t>(settings.blockHeight);
    // Has to be above zero, since the next line divides by it; blockHeight is also the divisor of
    // the remainders in the loop.
    const std::uint64_t blockRowBytes = blockHeight * static_cast<std::uint64_t>(shape.rowBytes);
    // Rows of 3000 bytes in blocks 16 high make 48000 bytes a block row; 262144 / 48000 is 5, so a
    // band is 80 rows. A block row of kBandBytes or more makes a band by itself.
    const std::uint64_t bandRows = blockHeight * (blockRowBytes < kBandBytes ? kBandBytes / blockRowBytes : 1);
    // Enough for any band, since the loop limits each one both to bandRows and to the rows left in
    // its part of the picture.
    const std::uint64_t heldRows = bandRows < shape.height ? bandRows : shape.height;
    const std::uint64_t bandBytes = heldRows * shape.rowBytes;
    const std::uint64_t outputBytes = heldRows * outputShape.rowBytes;
    // The sizes are worked out in 64 bits and tested before they are narrowed for the allocations.
    // The row limit is there because counts go to the filter and the watcher as 32-bit signed
    // numbers.
    if (bandBytes > SIZE_MAX || outputBytes > SIZE_MAX || heldRows > INT32_MAX) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    // Kept in the caller's array, so that each early return below leaves the freeing to
    // CrystallizePicture.
    bands[0] = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(bandBytes)));
    // The output's padding, where it has any, stays zero.
    if (converted) bands[1] = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(outputBytes), 1));
    if (bands[0] == nullptr || (converted && bands[1] == nullptr)) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    if (!OpenWriter(outputPath, writer, outputShape, request, reader, report)) return false;

    const SampleLayout& layout = shape.layout;
    const std::size_t pixelBytes = static_cast<std::size_t>(layout.channels) * static_cast<std::size_t>(layout.sampleBytes);
    // Goes down the picture through three parts: above, inside and below the mosaic. No band
    // crosses from one part into the next, and each holds at least one row, so y always advances.
    for (std::uint32_t y = 0; y < shape.height;) {
        std::uint64_t rows = 0;
        // Stays 0 for a band outside the mosaic, which is then passed on unfiltered.
        std::uint32_t firstRows = 0;
        if (y < placement.top) {
            rows = placement.top - y < bandRows ? placement.top - y : bandRows;
        } else if (y < placement.bottom) {
            // Bands inside the mosaic end on the grid, so that each holds whole block rows of it.
            firstRows = placement.fromBottom ? (placement.bottom - y - 1) % blockHeight + 1
                                             : blockHeight - (y - placement.top) % blockHeight;
            // With a grid from the bottom, bottom 21, blocks 8 high and bandRows 16, the first
            // band has firstRows 5 and 5 + 16 - 8 = 13 rows. The next starts at 13 with firstRows
            // 8, and its 16 rows are cut to the 8 left.
            rows = firstRows + bandRows - blockHeight;
            if (rows > placement.bottom - y) rows = placement.bottom - y;
            // Needed when the mosaic ends within a block: 5 rows left with blocks 8 high give
            // firstRows 8, cut to 5.
            if (firstRows > rows) firstRows = static_cast<std::uint32_t>(rows);
        } else {
            rows = shape.height - y < bandRows ? shape.height - y : bandRows;
        }
        const auto count = static_cast<std::uint32_t>(rows);
        if (!ReadRows(reader, bands[0], count, shape.rowBytes, report)) return false;
        // Filters in place. The pointer is moved to the left column and the width is the mosaic's,
        // but the stride is still the whole row's, so pixels on either side are untouched.
        if (firstRows > 0)
            CrystallizeSamples(bands[0] + placement.left * pixelBytes,
                               static_cast<std::int32_t>(placement.right - placement.left),
                               static_cast<std::int32_t>(count), static_cast<std::ptrdiff_t>(shape.rowBytes), layout,
                               settings.blockWidth, settings.blockHeight, static_cast<std::int32_t>(firstRows));
        const std::uint8_t* out = bands[0];
        if (converted) {
            // Done after the filter, which therefore works on the input's own samples, with their
            // full depth and alpha.
            ConvertRows(bands[0], shape, count, bands[1], outputShape, writer->format == PictureFormat::kBmp);
            out = bands[1];
        }
        // The watcher sees the rows as they will be written, in the output's sample order and
        // stride. The buffer is reused for the next band, so the rows must be used or copied
        // during the call.
        if (watch != nullptr) watch->see(watch->context, out, static_cast<std::int32_t>(count), outputShape.rowBytes);
        if (!WriteRows(writer, out, count, outputShape.rowBytes, report)) return false;
        y += count;
    }
    // The rest of the input, to its end, so that a damaged tail is refused too.
    return FinishReader(reader, report) && FinishWriter(writer, reader, report);
}

}  // namespace

// Needs the whole signature within count, and leaves format untouched when none matches.
bool FormatOfFirstBytes(const std::uint8_t* bytes, std::size_t count, PictureFormat* format) {
    // The start-of-image marker alone tells a JPEG, so that one cut right after it is told as one.
    constexpr struct {
        // Sized for the longest signature. Shorter ones are filled up with zeros, which length
        // keeps out of the comparison.
        std::uint8_t bytes[8];
        std::size_t length;
        PictureFormat format;
    } kSignatures[] = {
        {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, 8, PictureFormat::kPng},
        {{0xff, 0xd8}, 2, PictureFormat::kJpeg},
        {{'B', 'M'}, 2, PictureFormat::kBmp},
    };
    for (const auto& signature : kSignatures) {
        // The length is tested first, so memcmp does not read past the bytes given.
        if (count >= signature.length && std::memcmp(bytes, signature.bytes, signature.length) == 0) {
            *format = signature.format;
            return true;
        }
    }
    return false;
}

// Owns all that the pass makes. RunPass may return at any point, and the one clean-up below serves
// success and failure alike.
PictureReport CrystallizePicture(const QuorvelChar* inputPath, const QuorvelChar* outputPath,
                                 const PictureRequest& request, const std::uint8_t* consumed,
                                 std::size_t consumedBytes, const RowWatch* watch) {
    PictureReport report{};
    report.colourSpace = "unknown";
    // Provisional: RunPass replaces it once the input's format is known, which matters under
    // followInput.
    report.output = request.output;
    ByteSource source{};
    if (!OpenInputFile(inputPath, &source.file)) {
        report.outcome = PictureOutcome::kInputNotOpened;
        report.systemError = LastSystemError();
        return report;
    }
    std::uint64_t length = 0;
    // The caller's consumed bytes are used only when the input has no length to be had, as with a
    // pipe, where they cannot be read again. They go to the front of the prefix, and the read
    // below fills in after them.
    if (!InputFileLength(&source.file, &length) && consumed != nullptr) {
        source.prefixBytes = consumedBytes < sizeof source.prefix ? consumedBytes : sizeof source.prefix;
        std::memcpy(source.prefix, consumed, source.prefixBytes);
    }
    // The first bytes tell the format, and what an input in none of them is.
    const std::int64_t got = ReadInputFile(&source.file, source.prefix + source.prefixBytes,
                                           sizeof source.prefix - source.prefixBytes);
    // Zeroed here, before the first read, so that the closing calls below find null pointers even
    // if RunPass is never reached.
    Reader reader{};
    Writer writer{};
    std::uint8_t* bands[2] = {nullptr, nullptr};
    bool done = false;
    // Only a negative count is a failed read. A count of 0 goes on, and OpenReader reports an
    // input cut short if the prefix is still empty.
    if (got < 0) {
        report.outcome = PictureOutcome::kInputNotRead;
        report.systemError = LastSystemError();
    } else {
        // Has to be brought up to date before RunPass, since OpenReader matches signatures against
        // this many bytes.
        source.prefixBytes += static_cast<std::size_t>(got);
        // Copied before the format is looked at, so the report holds the first bytes of an
        // unrecognised input too.
        std::memcpy(report.header, source.prefix, source.prefixBytes);
        report.headerBytes = source.prefixBytes;
        done = RunPass(&source, outputPath, request, watch, &reader, &writer, bands, &report);
    }
    report.bytesRead = source.bytesRead;
    CloseWriter(&writer);
    CloseReader(&reader);
    std::free(bands[0]);
    std::free(bands[1]);
    // The input is closed before the output is put in place, which may be over the input itself.
    CloseInputFile(&source.file);
    // Stays false when the pass ended before the output was opened, and then there is nothing to
    // commit or discard.
    if (writer.opened) {
        if (!done) {
            DiscardOutputFile(&writer.file);
        } else if (!CommitOutputFile(&writer.file)) {
            report.outcome = PictureOutcome::kOutputNotWritten;
            report.systemError = LastSystemError();
            // Keeps the failed commit's outcome from being replaced by kApplied below.
            done = false;
        }
    }
    if (done) report.outcome = PictureOutcome::kApplied;
    return report;
}
