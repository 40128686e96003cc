#include "png_format.h"

#include <spng.h>

#include <cstdlib>
#include <cstring>

#include "crystallize_samples.h"
#include "file_system.h"

namespace {

struct PngSource {
    InputFile file;
    const std::uint8_t* consumed;
    std::size_t consumedLeft;
    int systemError;
    // The first bytes read, which tell what an input that is no PNG is.
    std::uint8_t first[kBmpHeaderBytes];
    std::size_t firstBytes;
};

void KeepFirst(PngSource* source, const std::uint8_t* bytes, std::size_t length) {
    const std::size_t room = sizeof source->first - source->firstBytes;
    const std::size_t kept = length < room ? length : room;
    std::memcpy(source->first + source->firstBytes, bytes, kept);
    source->firstBytes += kept;
}

int ReadPng(spng_ctx*, void* user, void* bytes, std::size_t length) {
    auto* source = static_cast<PngSource*>(user);
    auto* out = static_cast<std::uint8_t*>(bytes);
    const std::size_t early = source->consumedLeft < length ? source->consumedLeft : length;
    // With nothing consumed there may be no buffer at all, which memcpy must not be handed.
    if (early > 0) {
        std::memcpy(out, source->consumed, early);
        source->consumed += early;
        source->consumedLeft -= early;
        KeepFirst(source, out, early);
    }
    if (early == length) return 0;
    const std::int64_t got = ReadInputFile(&source->file, out + early, length - early);
    if (got < 0) {
        source->systemError = LastSystemError();
        return SPNG_IO_ERROR;
    }
    KeepFirst(source, out + early, static_cast<std::size_t>(got));
    return static_cast<std::size_t>(got) == length - early ? 0 : SPNG_IO_EOF;
}

struct PngTarget {
    OutputFile file;
    bool opened;
    bool failed;
    int systemError;
};

int WritePng(spng_ctx*, void* user, void* bytes, std::size_t length) {
    auto* target = static_cast<PngTarget*>(user);
    if (WriteOutputFile(&target->file, bytes, length)) return 0;
    target->failed = true;
    target->systemError = LastSystemError();
    return SPNG_IO_ERROR;
}

// How libspng hands over the rows, and what they become in the output: palettes and grey below 8
// bits are widened to 8-bit samples, which the mosaic's means need; the rest keeps its own type.
struct RowFormat {
    int decodeFormat;
    int decodeFlags;
    spng_ihdr output;
    SampleLayout layout;
};

RowFormat ChooseFormat(const spng_ihdr& input, bool paletteAlpha) {
    RowFormat format{SPNG_FMT_PNG, 0, input, {}};
    format.output.interlace_method = SPNG_INTERLACE_NONE;
    if (input.color_type == SPNG_COLOR_TYPE_INDEXED) {
        format.decodeFormat = paletteAlpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
        format.decodeFlags = SPNG_DECODE_TRNS;
        format.output.color_type = paletteAlpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
        format.output.bit_depth = 8;
    } else if (input.color_type == SPNG_COLOR_TYPE_GRAYSCALE && input.bit_depth < 8) {
        format.decodeFormat = SPNG_FMT_G8;
        format.output.bit_depth = 8;
    }
    switch (format.output.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
            format.layout.channels = 1;
            break;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
            format.layout.channels = 2;
            break;
        case SPNG_COLOR_TYPE_TRUECOLOR:
            format.layout.channels = 3;
            break;
        default:
            format.layout.channels = 4;
            break;
    }
    format.layout.hasAlpha = format.layout.channels == 2 || format.layout.channels == 4;
    format.layout.sampleBytes = format.output.bit_depth == 16 ? 2 : 1;
    return format;
}

// The metadata every later reader needs before the pixels; a chunk the encoder refuses for the
// new type is left out rather than written wrong.
void CopyLeadingChunks(spng_ctx* decoder, spng_ctx* encoder, const RowFormat& format) {
    spng_iccp iccp;
    if (spng_get_iccp(decoder, &iccp) == 0) spng_set_iccp(encoder, &iccp);
    std::uint8_t intent = 0;
    if (spng_get_srgb(decoder, &intent) == 0) spng_set_srgb(encoder, intent);
    std::uint32_t gamma = 0;
    if (spng_get_gama_int(decoder, &gamma) == 0) spng_set_gama_int(encoder, gamma);
    spng_chrm_int chrm;
    if (spng_get_chrm_int(decoder, &chrm) == 0) spng_set_chrm_int(encoder, &chrm);
    spng_phys phys;
    if (spng_get_phys(decoder, &phys) == 0) spng_set_phys(encoder, &phys);
    spng_sbit sbit;
    if (spng_get_sbit(decoder, &sbit) == 0) {
        // A palette's sBIT has no alpha; the palette's own alpha is 8-bit.
        if (format.output.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA && sbit.alpha_bits == 0) sbit.alpha_bits = 8;
        spng_set_sbit(encoder, &sbit);
    }
}

// Chunks that may come before or after the pixels: copied before the pixels, and again once the
// decoder has seen them all.
bool CopyTrailingChunks(spng_ctx* decoder, spng_ctx* encoder, spng_text** texts) {
    std::uint32_t count = 0;
    if (spng_get_text(decoder, nullptr, &count) == 0 && count > 0) {
        *texts = static_cast<spng_text*>(std::calloc(count, sizeof(spng_text)));
        if (*texts == nullptr) return false;
        if (spng_get_text(decoder, *texts, &count) == 0) spng_set_text(encoder, *texts, count);
    }
    spng_time time;
    if (spng_get_time(decoder, &time) == 0) spng_set_time(encoder, &time);
    spng_exif exif;
    if (spng_get_exif(decoder, &exif) == 0) spng_set_exif(encoder, &exif);
    return true;
}

struct Pass {
    spng_ctx* decoder;
    spng_ctx* encoder;
    std::uint8_t* image;  // the whole picture, for interlaced input only
    std::size_t rowBytes;
    std::uint32_t nextRow;
    int codecError;
};

bool NextRow(Pass* pass, std::uint8_t* row) {
    if (pass->image != nullptr) {
        std::memcpy(row, pass->image + pass->nextRow * pass->rowBytes, pass->rowBytes);
        ++pass->nextRow;
        return true;
    }
    ++pass->nextRow;
    const int error = spng_decode_row(pass->decoder, row, pass->rowBytes);
    if (error == 0 || error == SPNG_EOI) return true;
    pass->codecError = error;
    return false;
}

bool PutRows(Pass* pass, const std::uint8_t* rows, std::uint32_t count, int* encodeError) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const int error = spng_encode_row(pass->encoder, rows + i * pass->rowBytes, pass->rowBytes);
        if (error != 0 && error != SPNG_EOI) {
            *encodeError = error;
            return false;
        }
    }
    return true;
}

struct Band {
    std::uint32_t top;  // the rows the mosaic covers
    std::uint32_t bottom;
    std::uint32_t left;  // and its columns
    std::uint32_t right;
};

bool ClipRegion(const CrystallizeSettings& settings, std::uint32_t width, std::uint32_t height, Band* band) {
    *band = {0, height, 0, width};
    if (!settings.hasRegion) return true;
    const auto clip = [](std::int64_t start, std::int64_t length, std::uint32_t size, std::uint32_t* low,
                         std::uint32_t* high) {
        const std::int64_t from = start < 0 ? 0 : start;
        const std::int64_t to = start + length > size ? size : start + length;
        if (from >= to) return false;
        *low = static_cast<std::uint32_t>(from);
        *high = static_cast<std::uint32_t>(to);
        return true;
    };
    return clip(settings.regionX, settings.regionWidth, width, &band->left, &band->right) &&
           clip(settings.regionY, settings.regionHeight, height, &band->top, &band->bottom);
}

// Every row through the mosaic, a band of block rows at a time; rows outside the region go
// through as they are.
bool MosaicRows(Pass* pass, const RowFormat& format, const CrystallizeSettings& settings, const Band& region,
                std::uint32_t height, std::uint8_t* rows, int* encodeError) {
    const std::size_t pixelBytes =
        static_cast<std::size_t>(format.layout.channels) * static_cast<std::size_t>(format.layout.sampleBytes);
    const auto blockHeight = static_cast<std::uint32_t>(settings.blockHeight);
    for (std::uint32_t y = 0; y < height;) {
        std::uint32_t count = 1;
        if (y >= region.top && y < region.bottom)
            count = region.bottom - y < blockHeight ? region.bottom - y : blockHeight;
        for (std::uint32_t i = 0; i < count; ++i)
            if (!NextRow(pass, rows + i * pass->rowBytes)) return false;
        if (y >= region.top && y < region.bottom)
            CrystallizeSamples(rows + region.left * pixelBytes, static_cast<std::int32_t>(region.right - region.left),
                               static_cast<std::int32_t>(count), static_cast<std::ptrdiff_t>(pass->rowBytes),
                               format.layout, settings.blockWidth, settings.blockHeight,
                               static_cast<std::int32_t>(count));
        if (!PutRows(pass, rows, count, encodeError)) return false;
        y += count;
    }
    return true;
}

PngReport Failed(PngReport report, FileOutcome outcome) {
    report.file.outcome = outcome;
    return report;
}

// Deflate makes at most 1032 bytes of every byte it reads, so a file of n bytes decodes to at most
// about 1032 n: a row or an interlaced picture larger than that is a header's lie. A pipe's length
// is not known; it may claim up to 1 GiB.
std::uint64_t MostDecodedBytes(InputFile* file) {
    constexpr std::uint64_t kDeflateRatio = 1032;
    constexpr std::uint64_t kUnknownLengthLimit = std::uint64_t{1} << 30;
    std::uint64_t length = 0;
    if (!InputFileLength(file, &length)) return kUnknownLengthLimit;
    return kDeflateRatio * length + 65536;
}

PngReport Refused(PngReport report, int error) {
    report.file.outcome = FileOutcome::kInputNotRead;
    report.codecReason = spng_strerror(error);
    return report;
}

// A read that failed in the system, or a stream that libspng refused.
PngReport ReadFault(PngReport report, const PngSource& source, int error) {
    report.file.systemError = source.systemError;
    return source.systemError != 0 ? Failed(report, FileOutcome::kInputNotRead) : Refused(report, error);
}

// Everything after the input is open: the header and leading chunks, the output, the rows, the
// trailing chunks, and the commit.
PngReport RunPass(PngSource* source, const QuorvelChar* outputPath, const CrystallizeSettings& settings, Pass* pass,
                  PngTarget* target, std::uint8_t** rows, spng_text* texts[2]) {
    PngReport report{};
    pass->decoder = spng_ctx_new(0);
    if (pass->decoder == nullptr) return Failed(report, FileOutcome::kNoMemory);
    // A damaged chunk of any kind refuses the file rather than being dropped from it.
    spng_set_crc_action(pass->decoder, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    spng_set_png_stream(pass->decoder, ReadPng, source);
    spng_ihdr ihdr;
    int error = spng_get_ihdr(pass->decoder, &ihdr);
    // A file that is no PNG at all is told apart from a broken one.
    if (error == SPNG_ESIGNATURE) {
        std::memcpy(report.file.header, source->first, source->firstBytes);
        report.file.headerBytes = source->firstBytes;
        return Failed(report, FileOutcome::kNotBmp);
    }
    if (error != 0) return ReadFault(report, *source, error);
    report.file.width = static_cast<std::int32_t>(ihdr.width);
    report.file.height = static_cast<std::int32_t>(ihdr.height);
    Band region;
    if (!ClipRegion(settings, ihdr.width, ihdr.height, &region)) return Failed(report, FileOutcome::kRegionOutside);

    spng_trns trns;
    const bool paletteAlpha = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED && spng_get_trns(pass->decoder, &trns) == 0;
    const RowFormat format = ChooseFormat(ihdr, paletteAlpha);
    const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
    std::size_t imageBytes = 0;
    error = spng_decoded_image_size(pass->decoder, format.decodeFormat, &imageBytes);
    if (error != 0) return Refused(report, error);
    pass->rowBytes = imageBytes / ihdr.height;
    std::size_t bandBytes = 0;
    if (__builtin_mul_overflow(pass->rowBytes, static_cast<std::size_t>(settings.blockHeight), &bandBytes))
        return Failed(report, FileOutcome::kNoMemory);
    // A header may claim rows its file cannot hold: checked before anything is allocated for them.
    const std::uint64_t mostDecoded = MostDecodedBytes(&source->file);
    if (pass->rowBytes > mostDecoded || (interlaced && imageBytes > mostDecoded)) {
        report.file.outcome = FileOutcome::kInputNotRead;
        report.codecReason = "its header claims more pixels than the file can hold";
        return report;
    }
    *rows = static_cast<std::uint8_t*>(std::malloc(bandBytes));
    if (*rows == nullptr) return Failed(report, FileOutcome::kNoMemory);
    if (interlaced) {
        pass->image = static_cast<std::uint8_t*>(std::malloc(imageBytes));
        if (pass->image == nullptr) return Failed(report, FileOutcome::kNoMemory);
        error = spng_decode_image(pass->decoder, pass->image, imageBytes, format.decodeFormat, format.decodeFlags);
    } else {
        error = spng_decode_image(pass->decoder, nullptr, 0, format.decodeFormat,
                                  format.decodeFlags | SPNG_DECODE_PROGRESSIVE);
    }
    if (error != 0) {
        return ReadFault(report, *source, error);
    }

    if (!OpenOutputFile(outputPath, &target->file)) {
        report.file.systemError = LastSystemError();
        return Failed(report, FileOutcome::kOutputNotOpened);
    }
    target->opened = true;
    report.file.outcome = FileOutcome::kOutputNotWritten;
    pass->encoder = spng_ctx_new(SPNG_CTX_ENCODER);
    if (pass->encoder == nullptr) return Failed(report, FileOutcome::kNoMemory);
    spng_set_png_stream(pass->encoder, WritePng, target);
    spng_ihdr outputHeader = format.output;
    int encodeError = spng_set_ihdr(pass->encoder, &outputHeader);
    if (encodeError == 0) {
        CopyLeadingChunks(pass->decoder, pass->encoder, format);
        if (!CopyTrailingChunks(pass->decoder, pass->encoder, &texts[0])) return Failed(report, FileOutcome::kNoMemory);
        encodeError = spng_encode_image(pass->encoder, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE);
    }
    if (encodeError == 0 && !MosaicRows(pass, format, settings, region, ihdr.height, *rows, &encodeError)) {
        if (pass->codecError != 0) {
            return ReadFault(report, *source, pass->codecError);
        }
    }
    // The rest of the input, to its end, so that a cut or damaged tail is refused too.
    if (encodeError == 0) {
        error = spng_decode_chunks(pass->decoder);
        if (error != 0 && error != SPNG_EOI) {
            return ReadFault(report, *source, error);
        }
        if (!CopyTrailingChunks(pass->decoder, pass->encoder, &texts[1])) return Failed(report, FileOutcome::kNoMemory);
        encodeError = spng_encode_chunks(pass->encoder);
    }
    if (encodeError != 0) {
        if (encodeError == SPNG_EMEM) report.file.outcome = FileOutcome::kNoMemory;
        report.file.systemError = target->failed ? target->systemError : 0;
        return report;
    }
    report.file.outcome = FileOutcome::kApplied;
    return report;
}

}  // namespace

PngReport CrystallizePng(const QuorvelChar* inputPath, const QuorvelChar* outputPath,
                         const CrystallizeSettings& settings, const std::uint8_t* consumed, std::size_t consumedBytes) {
    PngReport report{};
    PngSource source{};
    if (!OpenInputFile(inputPath, &source.file)) {
        report.file.outcome = FileOutcome::kInputNotOpened;
        report.file.systemError = LastSystemError();
        return report;
    }
    std::uint64_t length = 0;
    if (!InputFileLength(&source.file, &length)) {
        source.consumed = consumed;
        source.consumedLeft = consumedBytes;
    }
    Pass pass{};
    PngTarget target{};
    std::uint8_t* rows = nullptr;
    // Those seen before the pixels and all of them after, which the encoder may still point to.
    spng_text* texts[2] = {nullptr, nullptr};
    report = RunPass(&source, outputPath, settings, &pass, &target, &rows, texts);
    if (target.opened) {
        if (report.file.outcome == FileOutcome::kApplied) {
            if (!CommitOutputFile(&target.file)) {
                report.file.outcome = FileOutcome::kOutputNotWritten;
                report.file.systemError = LastSystemError();
            }
        } else {
            DiscardOutputFile(&target.file);
        }
    }
    spng_ctx_free(pass.encoder);
    spng_ctx_free(pass.decoder);
    std::free(texts[0]);
    std::free(texts[1]);
    std::free(pass.image);
    std::free(rows);
    CloseInputFile(&source.file);
    return report;
}
