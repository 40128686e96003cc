// SPDX-License-Identifier: MIT
#include "picture_pass.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bmp_format.h"
#include "exif_orientation.h"
#include "gif_format.h"
#include "heif_format.h"
#include "jpeg_format.h"
#include "png_format.h"
#include "region_mosaic.h"
#include "tiff_format.h"
#include "webp_format.h"

namespace {

// The reader of the input's format, whichever it is.
struct Reader {
    PictureFormat format;
    BmpInput* bmp;
    PngInput* png;
    JpegInput* jpeg;
    WebpInput* webp;
    TiffInput* tiff;
    GifInput* gif;
    HeifInput* heif;  // HEIC and AVIF alike
};

bool OpenReader(ByteSource* source, Reader* reader, PictureShape* shape, PictureReport* report) {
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
        case PictureFormat::kWebp:
            reader->webp = OpenWebpInput(source, shape, report);
            return reader->webp != nullptr;
        case PictureFormat::kTiff:
            reader->tiff = OpenTiffInput(source, shape, report);
            return reader->tiff != nullptr;
        case PictureFormat::kGif:
            reader->gif = OpenGifInput(source, shape, report);
            return reader->gif != nullptr;
        case PictureFormat::kHeic:
        case PictureFormat::kAvif:
            reader->heif = OpenHeifInput(source, shape, report);
            return reader->heif != nullptr;
        default:
            return false;
    }
}

bool ReadRows(Reader* reader, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes, PictureReport* report) {
    switch (reader->format) {
        case PictureFormat::kBmp:
            return ReadBmpRows(reader->bmp, rows, count, rowBytes, report);
        case PictureFormat::kPng:
            return ReadPngRows(reader->png, rows, count, rowBytes, report);
        case PictureFormat::kJpeg:
            return ReadJpegRows(reader->jpeg, rows, count, rowBytes, report);
        case PictureFormat::kWebp:
            return ReadWebpRows(reader->webp, rows, count, rowBytes, report);
        case PictureFormat::kTiff:
            return ReadTiffRows(reader->tiff, rows, count, rowBytes, report);
        case PictureFormat::kGif:
            return ReadGifRows(reader->gif, rows, count, rowBytes, report);
        case PictureFormat::kHeic:
        case PictureFormat::kAvif:
            return ReadHeifRows(reader->heif, rows, count, rowBytes, report);
        default:
            return false;
    }
}

bool FinishReader(Reader* reader, PictureReport* report) {
    if (reader->png != nullptr) return FinishPngInput(reader->png, report);
    if (reader->jpeg != nullptr) return FinishJpegInput(reader->jpeg, report);
    if (reader->webp != nullptr) return FinishWebpInput(reader->webp, report);
    if (reader->gif != nullptr) return FinishGifInput(reader->gif, report);
    return true;
}

PictureMetadata MetadataOf(Reader* reader) {
    if (reader->png != nullptr) return PngMetadata(reader->png);
    if (reader->jpeg != nullptr) return JpegMetadata(reader->jpeg);
    if (reader->webp != nullptr) return WebpMetadata(reader->webp);
    if (reader->tiff != nullptr) return TiffMetadata(reader->tiff);
    if (reader->heif != nullptr) return HeifMetadata(reader->heif);
    return {};
}

void CloseReader(Reader* reader) {
    CloseBmpInput(reader->bmp);
    ClosePngInput(reader->png);
    CloseJpegInput(reader->jpeg);
    CloseWebpInput(reader->webp);
    CloseTiffInput(reader->tiff);
    CloseGifInput(reader->gif);
    CloseHeifInput(reader->heif);
}

// An animation's frames are composed by the reader, so each comes as a whole canvas of the one
// shape; a TIFF's pages each come with a shape of their own.
bool FramesArePages(const Reader* reader) { return reader->format == PictureFormat::kTiff; }

std::int32_t FrameCount(const Reader* reader) {
    switch (reader->format) {
        case PictureFormat::kWebp:
            return WebpFrameCount(reader->webp);
        case PictureFormat::kTiff:
            return TiffPageCount(reader->tiff);
        case PictureFormat::kPng:
            return PngFrameCount(reader->png);
        case PictureFormat::kGif:
            return GifFrameCount(reader->gif);
        default:
            return 1;
    }
}

// How many times the animation plays: 0 for ever.
std::int32_t Loops(const Reader* reader) {
    switch (reader->format) {
        case PictureFormat::kWebp:
            return WebpLoops(reader->webp);
        case PictureFormat::kPng:
            return PngLoops(reader->png);
        case PictureFormat::kGif:
            return GifLoops(reader->gif);
        default:
            return 0;
    }
}

// The current frame's delay, in milliseconds.
std::int32_t FrameDelay(const Reader* reader) {
    switch (reader->format) {
        case PictureFormat::kWebp:
            return WebpFrameDelay(reader->webp);
        case PictureFormat::kPng:
            return PngFrameDelay(reader->png);
        case PictureFormat::kGif:
            return GifFrameDelay(reader->gif);
        default:
            return 0;
    }
}

// Composes the next frame, once every row of the current one was read.
bool NextFrame(Reader* reader, PictureReport* report) {
    switch (reader->format) {
        case PictureFormat::kWebp:
            return NextWebpFrame(reader->webp, report);
        case PictureFormat::kPng:
            return NextPngFrame(reader->png, report);
        case PictureFormat::kGif:
            return NextGifFrame(reader->gif, report);
        default:
            report->outcome = PictureOutcome::kInputCorrupt;
            return false;
    }
}

// Opens the next page, once every row of the current one was read, and gives its shape.
bool NextPage(Reader* reader, PictureShape* shape, PictureReport* report) {
    switch (reader->format) {
        case PictureFormat::kTiff:
            return NextTiffPage(reader->tiff, shape, report);
        default:
            (void)shape;
            report->outcome = PictureOutcome::kInputCorrupt;
            return false;
    }
}

// The writer of the output's format, and the samples it takes.
struct Writer {
    PictureFormat format;
    OutputFile file;
    bool opened;
    PngOutput* png;
    JpegOutput* jpeg;
    WebpOutput* webp;
    TiffOutput* tiff;
    GifOutput* gif;
    HeifOutput* heif;
    std::uint8_t* exif;  // the input's EXIF written anew, kMostExifBytes
};

// What the output's rows hold: PNG and TIFF keep the samples; JPEG takes grey or RGB, BMP BGR,
// WebP, GIF, HEIC and AVIF RGB or RGBA, of 8 bits.
PictureShape OutputShape(const PictureShape& input, PictureFormat format) {
    PictureShape output = input;
    if (format == PictureFormat::kPng || format == PictureFormat::kTiff) return output;
    if (format == PictureFormat::kWebp || format == PictureFormat::kGif || format == PictureFormat::kHeic ||
        format == PictureFormat::kAvif) {
        const bool alpha = input.layout.hasAlpha;
        output.layout = {alpha ? 4 : 3, 1, alpha};
        output.rowBytes = static_cast<std::size_t>(input.width) * static_cast<std::size_t>(output.layout.channels);
        return output;
    }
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
    const SampleLayout& from = input.layout;
    const SampleLayout& to = output.layout;
    return format == PictureFormat::kBmp || from.channels != to.channels || from.sampleBytes != to.sampleBytes ||
           input.rowBytes != output.rowBytes;
}

std::uint8_t EightBits(const std::uint8_t* sample, std::int32_t sampleBytes) {
    if (sampleBytes == 1) return *sample;
    std::uint16_t wide;
    std::memcpy(&wide, sample, sizeof wide);
    // The nearest of the 256 levels: 257 is 65535 / 255, and no sample lies half way.
    return static_cast<std::uint8_t>((wide + 128u) / 257u);
}

std::uint32_t SampleAt(const std::uint8_t* sample, std::int32_t sampleBytes) {
    if (sampleBytes == 1) return *sample;
    std::uint16_t wide;
    std::memcpy(&wide, sample, sizeof wide);
    return wide;
}

// A colour sample put over the background by its pixel's alpha, in the samples' own precision,
// then to 8 bits. The sums stay below 2^32: at most 65535 x 65535 and half of 65535.
std::uint8_t OverBackground(const std::uint8_t* sample, const std::uint8_t* alphaSample, std::int32_t sampleBytes,
                            std::uint8_t background) {
    const std::uint32_t most = sampleBytes == 1 ? 255 : 65535;
    const std::uint32_t alpha = SampleAt(alphaSample, sampleBytes);
    const std::uint32_t behind = background * (most / 255);
    const std::uint32_t over = (SampleAt(sample, sampleBytes) * alpha + behind * (most - alpha) + most / 2) / most;
    return static_cast<std::uint8_t>(sampleBytes == 1 ? over : (over + 128u) / 257u);
}

// The grey a colour background shows as in a grey output, by Rec. 601's weights.
std::uint8_t GreyOf(const PictureColour& colour) {
    return static_cast<std::uint8_t>((299u * colour.red + 587u * colour.green + 114u * colour.blue + 500u) / 1000u);
}

// Turns rows into the output's samples, each output sample made by sample(pixel, offset, colour)
// from the input sample at offset in the pixel; colour is the output's channel, 0 to 2, or 3 for
// the one channel of a grey output.
template <typename Sample>
void ConvertPixels(const std::uint8_t* rows, const PictureShape& input, std::uint32_t count, std::uint8_t* out,
                   const PictureShape& output, bool blueFirst, Sample sample) {
    const std::int32_t sampleBytes = input.layout.sampleBytes;
    const std::size_t pixelBytes = static_cast<std::size_t>(input.layout.channels) * sampleBytes;
    // Where each output colour's sample starts in an input pixel. Grey, with or without alpha, is
    // spread over the three colours.
    const std::size_t green = input.layout.channels >= 3 ? sampleBytes : 0;
    const std::size_t first = blueFirst ? 2 * green : 0;
    const std::size_t last = blueFirst ? 0 : 2 * green;
    // Held apart from the shapes, which the stores below might otherwise alter for the compiler.
    const std::uint32_t width = input.width;
    const bool grey = output.layout.channels == 1;
    for (std::uint32_t y = 0; y < count; ++y) {
        const std::uint8_t* from = rows + y * input.rowBytes;
        std::uint8_t* to = out + y * output.rowBytes;
        for (std::uint32_t x = 0; x < width; ++x, from += pixelBytes) {
            if (grey) {
                *to++ = sample(from, 0, 3);
            } else {
                *to++ = sample(from, first, 0);
                *to++ = sample(from, green, 1);
                *to++ = sample(from, last, 2);
            }
        }
    }
}

// Into an output with alpha, every sample to 8 bits, grey spread over the three colours.
void ConvertKeepingAlpha(const std::uint8_t* rows, const PictureShape& input, std::uint32_t count, std::uint8_t* out,
                         const PictureShape& output) {
    const std::int32_t sampleBytes = input.layout.sampleBytes;
    const std::int32_t channels = input.layout.channels;
    const std::size_t pixelBytes = static_cast<std::size_t>(channels) * sampleBytes;
    const std::size_t colours[4] = {0, channels >= 3 ? std::size_t(sampleBytes) : 0,
                                    channels >= 3 ? 2 * std::size_t(sampleBytes) : 0,
                                    static_cast<std::size_t>(channels - 1) * sampleBytes};
    for (std::uint32_t y = 0; y < count; ++y) {
        const std::uint8_t* from = rows + y * input.rowBytes;
        std::uint8_t* to = out + y * output.rowBytes;
        for (std::uint32_t x = 0; x < input.width; ++x, from += pixelBytes)
            for (const std::size_t offset : colours) *to++ = EightBits(from + offset, sampleBytes);
    }
}

// A picture with alpha is put over the background first where the output holds no alpha: its
// colours under transparent pixels must not show.
void ConvertRows(const std::uint8_t* rows, const PictureShape& input, std::uint32_t count, std::uint8_t* out,
                 const PictureShape& output, bool blueFirst, const PictureColour& background) {
    const std::int32_t sampleBytes = input.layout.sampleBytes;
    if (output.layout.hasAlpha) {
        ConvertKeepingAlpha(rows, input, count, out, output);
        return;
    }
    if (!input.layout.hasAlpha) {
        ConvertPixels(rows, input, count, out, output, blueFirst,
                      [sampleBytes](const std::uint8_t* pixel, std::size_t offset, int) {
                          return EightBits(pixel + offset, sampleBytes);
                      });
        return;
    }
    const std::size_t alpha = static_cast<std::size_t>(input.layout.channels - 1) * sampleBytes;
    const std::uint8_t behind[] = {blueFirst ? background.blue : background.red, background.green,
                                   blueFirst ? background.red : background.blue, GreyOf(background)};
    ConvertPixels(rows, input, count, out, output, blueFirst,
                  [&](const std::uint8_t* pixel, std::size_t offset, int colour) {
                      return OverBackground(pixel + offset, pixel + alpha, sampleBytes, behind[colour]);
                  });
}

// What goes from one format to another, and from a JPEG to a JPEG: the profile unless nothing is
// kept, and EXIF written anew. A PNG carries its own chunks over.
bool OutputMetadata(Reader* reader, Writer* writer, MetadataKept kept, PictureMetadata* metadata,
                    PictureReport* report) {
    const PictureMetadata input = MetadataOf(reader);
    writer->exif = static_cast<std::uint8_t*>(std::malloc(kMostExifBytes));
    if (writer->exif == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    if (kept != MetadataKept::kNone) {
        metadata->icc = input.icc;
        metadata->iccBytes = input.iccBytes;
    }
    metadata->exifBytes = RewriteExif(input.exif, input.exifBytes, kept, writer->exif);
    if (metadata->exifBytes > 0) metadata->exif = writer->exif;
    return true;
}

bool LosslessOutput(const Reader* reader) {
    if (reader->format == PictureFormat::kWebp) return WebpIsLossless(reader->webp);
    return reader->format != PictureFormat::kJpeg;
}

bool OpenWriter(const PathChar* outputPath, Writer* writer, const PictureShape& shape, const PictureRequest& request,
                Reader* reader, PictureReport* report) {
    if (!OpenOutputFile(outputPath, &writer->file)) {
        report->outcome = PictureOutcome::kOutputNotOpened;
        report->systemError = LastSystemError();
        return false;
    }
    writer->opened = true;
    const bool same = reader->format == writer->format;
    const MetadataKept kept = request.metadata;
    PictureMetadata metadata{};
    if (writer->format != PictureFormat::kBmp && !OutputMetadata(reader, writer, kept, &metadata, report)) return false;
    switch (writer->format) {
        case PictureFormat::kBmp:
            return StartBmpOutput(&writer->file, shape, report);
        case PictureFormat::kPng:
            writer->png = OpenPngOutput(&writer->file, shape, same ? reader->png : nullptr, metadata, kept, report);
            if (writer->png != nullptr) SetPngOutputThreads(writer->png, request.threads);
            return writer->png != nullptr;
        case PictureFormat::kJpeg:
            writer->jpeg = OpenJpegOutput(&writer->file, shape, request.quality, same ? reader->jpeg : nullptr,
                                          metadata, kept, report);
            if (writer->jpeg != nullptr) SetJpegOutputThreads(writer->jpeg, request.threads);
            return writer->jpeg != nullptr;
        case PictureFormat::kWebp:
            // Lossless stays lossless, and PNG and BMP are lossless; JPEG and lossy WebP go lossy.
            writer->webp = OpenWebpOutput(&writer->file, shape, LosslessOutput(reader), request.quality,
                                          same ? reader->webp : nullptr, metadata, kept, report);
            return writer->webp != nullptr;
        case PictureFormat::kTiff:
            writer->tiff = OpenTiffOutput(&writer->file, shape, metadata, report);
            return writer->tiff != nullptr;
        case PictureFormat::kGif:
            writer->gif = OpenGifOutput(&writer->file, shape, report);
            return writer->gif != nullptr;
        case PictureFormat::kHeic:
        case PictureFormat::kAvif:
            writer->heif = OpenHeifOutput(&writer->file, writer->format, shape, request.quality, metadata, report);
            return writer->heif != nullptr;
        default:
            return false;
    }
}

bool WriteRows(Writer* writer, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
               PictureReport* report) {
    switch (writer->format) {
        case PictureFormat::kBmp:
            return WriteBmpRows(&writer->file, rows, count, rowBytes, report);
        case PictureFormat::kPng:
            return WritePngRows(writer->png, rows, count, rowBytes, report);
        case PictureFormat::kJpeg:
            return WriteJpegRows(writer->jpeg, rows, count, rowBytes, report);
        case PictureFormat::kWebp:
            return WriteWebpRows(writer->webp, rows, count, rowBytes, report);
        case PictureFormat::kTiff:
            return WriteTiffRows(writer->tiff, rows, count, rowBytes, report);
        case PictureFormat::kGif:
            return WriteGifRows(writer->gif, rows, count, rowBytes, report);
        case PictureFormat::kHeic:
        case PictureFormat::kAvif:
            return WriteHeifRows(writer->heif, rows, count, rowBytes, report);
        default:
            return false;
    }
}

// Where the writer would have count rows put, to take them without a copy; null where it has no
// such place and takes them from the caller's.
std::uint8_t* RowsToFill(Writer* writer, std::uint32_t count, std::size_t rowBytes) {
    return writer->format == PictureFormat::kJpeg ? JpegRowsToFill(writer->jpeg, count, rowBytes) : nullptr;
}

bool FinishWriter(Writer* writer, Reader* reader, PictureReport* report) {
    if (writer->png != nullptr)
        return FinishPngOutput(writer->png, reader->format == PictureFormat::kPng ? reader->png : nullptr, report);
    if (writer->jpeg != nullptr) return FinishJpegOutput(writer->jpeg, report);
    if (writer->webp != nullptr) return FinishWebpOutput(writer->webp, report);
    if (writer->tiff != nullptr) return FinishTiffOutput(writer->tiff, report);
    if (writer->gif != nullptr) return FinishGifOutput(writer->gif, report);
    if (writer->heif != nullptr) return FinishHeifOutput(writer->heif, report);
    return true;
}

void CloseWriter(Writer* writer) {
    ClosePngOutput(writer->png);
    CloseJpegOutput(writer->jpeg);
    CloseWebpOutput(writer->webp);
    CloseTiffOutput(writer->tiff);
    CloseGifOutput(writer->gif);
    CloseHeifOutput(writer->heif);
    std::free(writer->exif);
}

// Whether output holds every frame of the input: an animation in a format that animates, pages
// in a TIFF.
bool HoldsFrames(PictureFormat output, bool pages) {
    if (pages) return output == PictureFormat::kTiff;
    return output == PictureFormat::kGif || output == PictureFormat::kWebp || output == PictureFormat::kPng;
}

// Before the first rows: the output is an animation of frames, playing loops times (0 for ever).
void SetAnimation(Writer* writer, std::int32_t frames, std::int32_t loops) {
    switch (writer->format) {
        case PictureFormat::kWebp:
            SetWebpAnimation(writer->webp, frames, loops);
            break;
        case PictureFormat::kPng:
            SetPngAnimation(writer->png, frames, loops);
            break;
        case PictureFormat::kGif:
            SetGifAnimation(writer->gif, frames, loops);
            break;
        default:
            (void)frames;
            (void)loops;
            break;
    }
}

// Ends the frame whose rows were just written, shown for delay milliseconds.
bool EndFrame(Writer* writer, std::int32_t delay, PictureReport* report) {
    switch (writer->format) {
        case PictureFormat::kWebp:
            return EndWebpFrame(writer->webp, delay, report);
        case PictureFormat::kPng:
            return EndPngFrame(writer->png, delay, report);
        case PictureFormat::kGif:
            return EndGifFrame(writer->gif, delay, report);
        default:
            (void)delay;
            report->outcome = PictureOutcome::kOutputRefused;
            return false;
    }
}

// Ends the page whose rows were just written and begins the next, of shape.
bool NextOutputPage(Writer* writer, const PictureShape& shape, PictureReport* report) {
    switch (writer->format) {
        case PictureFormat::kTiff:
            return NextTiffOutputPage(writer->tiff, shape, report);
        default:
            (void)shape;
            report->outcome = PictureOutcome::kOutputRefused;
            return false;
    }
}

// One pass's reader, writer and bands, and where the mosaic lies in the rows, top to bottom.
struct Pass {
    Reader* reader;
    Writer* writer;
    const PictureShape* shape;
    const PictureShape* outputShape;
    std::uint8_t* band;                   // rows as read, then mosaicked
    std::uint8_t* converted;              // the band in the output's samples, or null where they are the same
    const CrystallizeSettings* settings;  // block sides in the stored rows
    const PictureColour* background;
    MosaicPlacement placement;
    std::int32_t firstBlockColumns;  // the grid's first block column, blockWidth but where it is clipped
    const RowWatch* watch;
    bool mosaicOnWriter;  // the whole picture's mosaic, with nothing after the writer reading the rows
};

// Turns count rows into the output's samples and writes them.
bool WriteBand(const Pass& pass, const std::uint8_t* rows, std::uint32_t count, PictureReport* report) {
    const std::uint8_t* out = rows;
    if (pass.converted != nullptr) {
        ConvertRows(rows, *pass.shape, count, pass.converted, *pass.outputShape,
                    pass.writer->format == PictureFormat::kBmp, *pass.background);
        out = pass.converted;
    }
    const std::size_t rowBytes = pass.outputShape->rowBytes;
    if (pass.watch != nullptr) pass.watch->see(pass.watch->context, out, static_cast<std::int32_t>(count), rowBytes);
    return WriteRows(pass.writer, out, count, rowBytes, report);
}

// Reads count rows, mosaics them where firstBlockRows says the grid starts (0 for rows outside the
// mosaic), turns them into the output's samples and writes them.
bool PassBand(const Pass& pass, std::uint32_t count, std::int32_t firstBlockRows, PictureReport* report) {
    const PictureShape& shape = *pass.shape;
    const std::int32_t blockWidth = pass.settings->blockWidth;
    const std::int32_t blockHeight = pass.settings->blockHeight;
    const JpegRowMosaic later{pass.placement.firstColumn,
                              pass.placement.columnCount,
                              pass.firstBlockColumns,
                              blockWidth,
                              blockHeight,
                              firstBlockRows,
                              shape.layout};
    // Where nothing but the encoder reads the rows, its worker mosaics them, off this thread.
    std::uint8_t* band = nullptr;
    bool mosaicLeft = false;
    if (pass.converted == nullptr && pass.mosaicOnWriter && firstBlockRows > 0 &&
        pass.writer->format == PictureFormat::kJpeg) {
        band = JpegRowsToMosaic(pass.writer->jpeg, count, shape.rowBytes, later);
        mosaicLeft = band != nullptr;
    }
    if (band == nullptr && pass.converted == nullptr) band = RowsToFill(pass.writer, count, shape.rowBytes);
    if (band == nullptr) band = pass.band;
    if (!ReadRows(pass.reader, band, count, shape.rowBytes, report)) return false;
    if (firstBlockRows > 0 && !mosaicLeft)
        CrystallizeBand(band, static_cast<std::int32_t>(count), static_cast<std::ptrdiff_t>(shape.rowBytes),
                        shape.layout, later.firstColumn, later.columnCount, later.firstBlockColumns, blockWidth,
                        blockHeight, firstBlockRows);
    return WriteBand(pass, band, count, report);
}

// Rows outside the mosaic, a band at a time.
bool PassPlainRows(const Pass& pass, std::uint64_t count, std::uint64_t bandRows, PictureReport* report) {
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t rows = count - done < bandRows ? count - done : bandRows;
        if (!PassBand(pass, static_cast<std::uint32_t>(rows), 0, report)) return false;
        done += rows;
    }
    return true;
}

// What a pass allocates, for PassBetweenFormats to release.
struct PassMemory {
    std::uint8_t* bands[2];
    RegionMosaic* mosaic;
};

// Allocates a band of heldRows of the input's rows and, where the output's samples differ, of the
// output's.
bool AllocateBands(Pass* pass, std::uint64_t heldRows, bool converted, PassMemory* memory, PictureReport* report) {
    const std::uint64_t bandBytes = heldRows * pass->shape->rowBytes;
    const std::uint64_t outputBytes = heldRows * pass->outputShape->rowBytes;
    if (bandBytes > SIZE_MAX || outputBytes > SIZE_MAX || heldRows > INT32_MAX) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    memory->bands[0] = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(bandBytes)));
    // The output's padding, where it has any, stays zero.
    if (converted) memory->bands[1] = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(outputBytes), 1));
    if (memory->bands[0] == nullptr || (converted && memory->bands[1] == nullptr)) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    pass->band = memory->bands[0];
    pass->converted = memory->bands[1];
    return true;
}

// Where the frame being passed stands: its index, and how the input's frames go to the output.
struct FrameStep {
    std::int32_t index;
    std::int32_t written;  // how many frames the output takes
    bool pages;
};

// Makes the output ready for a frame's rows: opens it for the first, with the animation's frames
// and loops where it takes several; begins the next page for a later page.
bool StartFrame(const PathChar* outputPath, const PictureRequest& request, Reader* reader, Writer* writer,
                const PictureShape& outputShape, const FrameStep& step, PictureReport* report) {
    if (step.index > 0) return !step.pages || NextOutputPage(writer, outputShape, report);
    if (!OpenWriter(outputPath, writer, outputShape, request, reader, report)) return false;
    if (step.written > 1 && !step.pages) SetAnimation(writer, step.written, Loops(reader));
    return true;
}

// The bands of a frame, whose shape may not be the last frame's.
bool AllocateFrameBands(Pass* pass, std::uint64_t heldRows, bool converted, PassMemory* memory, PictureReport* report) {
    std::free(memory->bands[0]);
    std::free(memory->bands[1]);
    memory->bands[0] = nullptr;
    memory->bands[1] = nullptr;
    return AllocateBands(pass, heldRows, converted, memory, report);
}

// A later page that no region reaches goes out as it is.
bool PassWholeFrame(const PathChar* outputPath, const PictureRequest& request, const RowWatch* watch, Reader* reader,
                    Writer* writer, const PictureShape& shape, const FrameStep& step, PassMemory* memory,
                    PictureReport* report) {
    Pass pass{reader, writer, &shape, nullptr, nullptr, nullptr, &request.crystallize, &request.background,
              {},     0,      watch,  false};
    const PictureShape outputShape = OutputShape(shape, writer->format);
    pass.outputShape = &outputShape;
    const std::uint64_t bandRows = BandRows(shape.rowBytes, request.crystallize.blockHeight);
    const std::uint64_t heldRows = bandRows < shape.height ? bandRows : shape.height;
    return AllocateFrameBands(&pass, heldRows, NeedsConverting(shape, outputShape, writer->format), memory, report) &&
           StartFrame(outputPath, request, reader, writer, outputShape, step, report) &&
           PassPlainRows(pass, shape.height, bandRows, report);
}

// One frame of the pass for a list of regions, or for fill or secure: rows are read into a window
// a band at a time and leave it as soon as the region mosaic has painted them, which is at most
// one block row after they came in.
bool PassRegionFrame(const PathChar* outputPath, const PictureRequest& request, const RowWatch* watch, Reader* reader,
                     Writer* writer, const PictureShape& shape, const FrameStep& step, PassMemory* memory,
                     PictureReport* report) {
    const PictureMetadata metadata = MetadataOf(reader);
    const int orientation = ExifOrientation(metadata.exif, metadata.exifBytes);
    std::int32_t placed = 0;
    CloseRegionMosaic(memory->mosaic);
    memory->mosaic = OpenRegionMosaic(request, shape, orientation, &placed);
    if (memory->mosaic == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    if (step.index > 0 && placed == 0)
        return PassWholeFrame(outputPath, request, watch, reader, writer, shape, step, memory, report);
    if (step.index == 0) {
        report->regionCount = request.regionCount;
        report->regionsPlaced = request.regionCount > 0 ? placed : 0;
        if (placed == 0) {
            report->outcome = PictureOutcome::kRegionOutside;
            if (Transposes(orientation)) std::swap(report->width, report->height);
            return false;
        }
        if (request.regionCount > 0) report->orientation = orientation;
    }
    const std::int32_t blockHeight =
        Transposes(orientation) ? request.crystallize.blockWidth : request.crystallize.blockHeight;
    Pass pass{reader, writer, &shape, nullptr, nullptr, nullptr, &request.crystallize, &request.background,
              {},     0,      watch,  false};
    const PictureShape outputShape = OutputShape(shape, writer->format);
    pass.outputShape = &outputShape;
    // A band, and the block row its last rows may wait on.
    const std::uint64_t windowRows =
        std::min<std::uint64_t>(BandRows(shape.rowBytes, blockHeight) + blockHeight, shape.height);
    if (!AllocateFrameBands(&pass, windowRows, NeedsConverting(shape, outputShape, writer->format), memory, report))
        return false;
    if (!StartFrame(outputPath, request, reader, writer, outputShape, step, report)) return false;
    std::uint64_t first = 0;  // the window's first row, and the first not yet written
    std::uint64_t held = 0;
    while (first < shape.height) {
        const std::uint64_t read = std::min(windowRows - held, shape.height - first - held);
        if (!ReadRows(reader, pass.band + held * shape.rowBytes, static_cast<std::uint32_t>(read), shape.rowBytes,
                      report))
            return false;
        held += read;
        const std::uint64_t done = TakeRegionRows(memory->mosaic, pass.band, first, first + held) - first;
        if (done > 0 && !WriteBand(pass, pass.band, static_cast<std::uint32_t>(done), report)) return false;
        std::memmove(pass.band, pass.band + done * shape.rowBytes, (held - done) * shape.rowBytes);
        first += done;
        held -= done;
    }
    return true;
}

// A JPEG's regions painted in its compressed blocks, so that every pixel outside them stays the
// input's: at the input's own quality, for the mosaic and the fill. Secure takes its colours from
// the pixels around each region, which the pass between formats has at hand.
bool UsesJpegBlocks(const PictureRequest& request, PictureFormat input, PictureFormat output) {
    return input == PictureFormat::kJpeg && output == PictureFormat::kJpeg && !request.qualityGiven &&
           request.paint != RegionPaint::kSecure && (request.regionCount > 0 || request.crystallize.hasRegion);
}

// The regions in the stored pixels, clipped to the picture, each with its shape and the corner its
// grid is anchored at. How many touch the picture.
std::int32_t StoredRegions(const PictureRequest& request, int orientation, const PictureShape& shape,
                           JpegBlockRegion* regions) {
    const std::int32_t count = request.regionCount > 0 ? request.regionCount : 1;
    std::int32_t placed = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        CrystallizeSettings shown = request.crystallize;
        bool ellipse = false;
        if (request.regionCount > 0) {
            const MosaicRegion& region = request.regions[i];
            shown.hasRegion = true;
            shown.regionX = region.x;
            shown.regionY = region.y;
            shown.regionWidth = region.width;
            shown.regionHeight = region.height;
            ellipse = region.shape == RegionShape::kEllipse;
        }
        JpegBlockRegion& stored = regions[placed];
        const CrystallizeSettings box =
            StoredSettings(shown, orientation, shape.width, shape.height, &stored.anchorRight, &stored.anchorBottom);
        const std::int64_t left = std::max<std::int64_t>(box.regionX, 0);
        const std::int64_t top = std::max<std::int64_t>(box.regionY, 0);
        const std::int64_t right = std::min<std::int64_t>(box.regionX + box.regionWidth, shape.width);
        const std::int64_t bottom = std::min<std::int64_t>(box.regionY + box.regionHeight, shape.height);
        if (left >= right || top >= bottom) continue;
        stored.left = static_cast<std::uint64_t>(left);
        stored.top = static_cast<std::uint64_t>(top);
        stored.right = static_cast<std::uint64_t>(right);
        stored.bottom = static_cast<std::uint64_t>(bottom);
        // A rectangle's mosaic covers what it is grown to; a fill, the pixels asked for alone.
        stored.shape = ellipse                                 ? JpegRegionShape::kEllipse
                       : request.paint == RegionPaint::kMosaic ? JpegRegionShape::kGrown
                                                               : JpegRegionShape::kRectangle;
        stored.boxLeft = box.regionX;
        stored.boxTop = box.regionY;
        stored.boxWidth = box.regionWidth;
        stored.boxHeight = box.regionHeight;
        ++placed;
    }
    return placed;
}

// How far the regions were grown (before, as clipped; after, grown), inside the picture, to the
// left, up, right and down as the picture is shown: the most of them all.
void ReportGrowth(const JpegBlockRegion* before, const JpegBlockRegion* after, std::int32_t count, int orientation,
                  const PictureShape& shape, PictureReport* report) {
    for (std::int32_t i = 0; i < count; ++i) {
        const JpegBlockRegion& grown = after[i];
        const std::uint64_t stored[4] = {before[i].left - grown.left, before[i].top - grown.top,
                                         std::min<std::uint64_t>(grown.right, shape.width) - before[i].right,
                                         std::min<std::uint64_t>(grown.bottom, shape.height) - before[i].bottom};
        // The shown left and top edges are the stored edges the grid is anchored at.
        constexpr int kLeft = 0, kUp = 1, kRight = 2, kDown = 3;
        const int across = grown.anchorRight ? kRight : kLeft;
        const int down = grown.anchorBottom ? kDown : kUp;
        const int shownLeft = Transposes(orientation) ? down : across;
        const int shownUp = Transposes(orientation) ? across : down;
        const int sides[4] = {shownLeft, shownUp, (shownLeft + 2) % 4, (shownUp + 2) % 4};
        for (int side = 0; side < 4; ++side)
            report->grownBy[side] = std::max(report->grownBy[side], static_cast<std::int32_t>(stored[sides[side]]));
    }
}

bool RunBlockPass(ByteSource* source, const PathChar* outputPath, const PictureRequest& request, Reader* reader,
                  Writer* writer, PictureReport* report) {
    PictureShape shape;
    reader->jpeg = OpenJpegBlocks(source, &shape, report);
    if (reader->jpeg == nullptr) return false;
    const PictureMetadata input = MetadataOf(reader);
    const int orientation = ExifOrientation(input.exif, input.exifBytes);
    const auto count = static_cast<std::size_t>(request.regionCount > 0 ? request.regionCount : 1);
    auto* regions = static_cast<JpegBlockRegion*>(std::malloc(2 * sizeof(JpegBlockRegion) * count));
    if (regions == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    const std::int32_t placed = StoredRegions(request, orientation, shape, regions);
    JpegBlockRegion* asked = regions + count;
    std::copy(regions, regions + placed, asked);
    report->regionCount = request.regionCount;
    report->regionsPlaced = request.regionCount > 0 ? placed : 0;
    report->orientation = orientation;
    bool done = false;
    if (placed == 0) {
        report->outcome = PictureOutcome::kRegionOutside;
        if (Transposes(orientation)) std::swap(report->width, report->height);
    } else if (!OpenOutputFile(outputPath, &writer->file)) {
        report->outcome = PictureOutcome::kOutputNotOpened;
        report->systemError = LastSystemError();
    } else {
        writer->opened = true;
        PictureMetadata metadata{};
        // The block sides as the stored rows run.
        const bool transposed = Transposes(orientation);
        const std::int32_t blockWidth = transposed ? request.crystallize.blockHeight : request.crystallize.blockWidth;
        const std::int32_t blockHeight = transposed ? request.crystallize.blockWidth : request.crystallize.blockHeight;
        done = OutputMetadata(reader, writer, request.metadata, &metadata, report) &&
               WriteJpegBlocks(reader->jpeg, &writer->file, regions, placed,
                               request.paint == RegionPaint::kFill ? &request.fill : nullptr, blockWidth, blockHeight,
                               metadata, request.metadata, report);
        if (done) ReportGrowth(asked, regions, placed, orientation, shape, report);
    }
    std::free(regions);
    return done;
}

// One frame of the pass with one rectangle of mosaic, or none: a band at a time.
bool PassPlainFrame(const PathChar* outputPath, const PictureRequest& request, const RowWatch* watch, Reader* reader,
                    Writer* writer, const PictureShape& shape, const FrameStep& step, PassMemory* memory,
                    PictureReport* report) {
    // A region is where a viewer shows it: after the picture's EXIF orientation, which the output
    // keeps. Without one the grid starts at the first stored pixel, whatever the orientation.
    const PictureMetadata metadata = MetadataOf(reader);
    const int orientation = request.crystallize.hasRegion ? ExifOrientation(metadata.exif, metadata.exifBytes) : 1;
    bool anchorRight = false;
    bool anchorBottom = false;
    const CrystallizeSettings settings =
        StoredSettings(request.crystallize, orientation, shape.width, shape.height, &anchorRight, &anchorBottom);
    Pass pass{reader,  writer,  &shape,    nullptr,
              nullptr, nullptr, &settings, &request.background,
              {},      0,       watch,     !request.crystallize.hasRegion && watch == nullptr};
    if (!PlaceMosaic(settings, shape.width, shape.height, shape.bottomUpGrid, false, &pass.placement)) {
        if (step.index > 0)
            return PassWholeFrame(outputPath, request, watch, reader, writer, shape, step, memory, report);
        report->outcome = PictureOutcome::kRegionOutside;
        if (Transposes(orientation)) std::swap(report->width, report->height);
        return false;
    }
    if (step.index == 0) report->orientation = orientation;
    if (anchorBottom) pass.placement.firstBlockRows = FirstBlockFromEnd(pass.placement.rowCount, settings.blockHeight);
    pass.firstBlockColumns =
        anchorRight ? FirstBlockFromEnd(static_cast<std::uint64_t>(pass.placement.columnCount), settings.blockWidth)
                    : settings.blockWidth;
    const PictureShape outputShape = OutputShape(shape, writer->format);
    pass.outputShape = &outputShape;
    const bool converted = NeedsConverting(shape, outputShape, writer->format);
    const std::uint64_t bandRows = BandRows(shape.rowBytes, settings.blockHeight);
    const std::uint64_t heldRows = bandRows < shape.height ? bandRows : shape.height;
    if (!AllocateFrameBands(&pass, heldRows, converted, memory, report)) return false;
    if (!StartFrame(outputPath, request, reader, writer, outputShape, step, report)) return false;

    const MosaicPlacement& placement = pass.placement;
    if (!PassPlainRows(pass, placement.firstRow, bandRows, report)) return false;
    for (std::uint64_t offset = 0; offset < placement.rowCount;) {
        const MosaicBand band = BandAt(placement, settings.blockHeight, bandRows, offset);
        if (!PassBand(pass, static_cast<std::uint32_t>(band.rows), band.firstBlockRows, report)) return false;
        offset += band.rows;
    }
    return PassPlainRows(pass, shape.height - placement.firstRow - placement.rowCount, bandRows, report);
}

// Everything from the open input to the finished output; whatever it made is in reader, writer
// and memory, for PassBetweenFormats to release. Every frame the output takes is mosaicked with
// the same blocks and regions; an output that holds one frame gets the first.
bool RunPass(ByteSource* source, const PathChar* outputPath, const PictureRequest& request, const RowWatch* watch,
             Reader* reader, Writer* writer, PassMemory* memory, PictureReport* report) {
    PictureShape shape;
    if (UsesJpegBlocks(request, reader->format, writer->format))
        return RunBlockPass(source, outputPath, request, reader, writer, report);
    if (!OpenReader(source, reader, &shape, report)) return false;
    FrameStep step{0, 1, FramesArePages(reader)};
    const std::int32_t frames = FrameCount(reader);
    if (frames > 1 && HoldsFrames(writer->format, step.pages)) step.written = frames;
    report->frames = frames;
    report->framesWritten = step.written;
    report->framesArePages = step.pages;
    const auto passFrame = NeedsRegionPass(request) ? PassRegionFrame : PassPlainFrame;
    for (; step.index < step.written; ++step.index) {
        if (step.index > 0 && !(step.pages ? NextPage(reader, &shape, report) : NextFrame(reader, report)))
            return false;
        if (!passFrame(outputPath, request, watch, reader, writer, shape, step, memory, report)) return false;
        if (step.written > 1 && !step.pages && !EndFrame(writer, FrameDelay(reader), report)) return false;
    }
    // The rest of the input, to its end, so that a damaged tail is refused too.
    return FinishReader(reader, report) && FinishWriter(writer, reader, report);
}

}  // namespace

void PassBetweenFormats(ByteSource* source, const PathChar* outputPath, const PictureRequest& request,
                        const RowWatch* watch, PictureReport* report) {
    Reader reader{};
    reader.format = report->input;
    Writer writer{};
    writer.format = report->output;
    PassMemory memory{};
    bool done = RunPass(source, outputPath, request, watch, &reader, &writer, &memory, report);
    report->bytesRead = source->bytesRead;
    CloseWriter(&writer);
    CloseReader(&reader);
    std::free(memory.bands[0]);
    std::free(memory.bands[1]);
    CloseRegionMosaic(memory.mosaic);
    // The input is closed before the output is put in place, which may be over the input itself.
    CloseInputFile(&source->file);
    if (writer.opened) {
        if (!done) {
            DiscardOutputFile(&writer.file);
        } else if (!CommitOutputFile(&writer.file)) {
            report->outcome = PictureOutcome::kOutputNotWritten;
            report->systemError = LastSystemError();
            done = false;
        }
    }
    if (done) report->outcome = PictureOutcome::kApplied;
}
