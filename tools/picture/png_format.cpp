// SPDX-License-Identifier: MIT
#include "png_format.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "codec_libraries.h"
#include "metadata.h"

struct PngInput {
    spng_ctx* decoder;
    ByteSource* source;
    // The chunks as they pass: where the stream is, where the next chunk starts, its header so far,
    // and the bytes of the ancillary chunks before it.
    std::uint64_t streamAt;
    std::uint64_t nextChunkAt;
    std::uint8_t chunkHeader[8];
    std::uint64_t metadataBytes;
    bool tooMuchMetadata;
    int decodeFormat;
    int decodeFlags;
    spng_ihdr header;
    spng_ihdr output;     // the type and depth the rows come in
    std::uint8_t* image;  // the whole picture, for interlaced input only
    std::size_t rowLength;
    std::uint32_t nextRow;
    // Those seen before the pixels and all of them after, which an encoder may still point to,
    // and the XMP kept of each.
    spng_text* texts[2];
    std::uint8_t* xmp[2];
};

struct PngOutput {
    spng_ctx* encoder;
    OutputFile* file;
    std::size_t rowLength;
    std::uint8_t* lastRow;  // the row written before this call's first
    bool started;
    bool failed;  // a write to the file failed, with systemError
    int systemError;
    MetadataKept kept;
    std::uint8_t* exif;  // the EXIF written anew from a PNG input's, kMostExifBytes
};

namespace {

// Text and metadata, the ancillary chunks (tEXt, zTXt, iTXt, iCCP, eXIf and the rest), are bounded
// both as stored and decompressed: a camera's EXIF, a profile of a few MB and pages of text fit many
// times over, and a file of a few MB can no longer make gigabytes of text that the command would
// decompress, hold and copy to its output.
constexpr std::size_t kMostMetadataBytes = 32 << 20;

constexpr std::uint64_t kSignatureBytes = 8;

// Follows the chunks through the bytes just read, which start at input->streamAt, adding up the
// lengths of the ancillary ones as their headers pass.
void FollowChunks(PngInput* input, const std::uint8_t* bytes, std::size_t count) {
    const std::uint64_t end = input->streamAt + count;
    for (std::uint64_t at = input->streamAt; at < end;) {
        if (at < input->nextChunkAt) {
            at = input->nextChunkAt;
            continue;
        }
        const std::uint64_t inHeader = at - input->nextChunkAt;
        input->chunkHeader[inHeader] = bytes[at - input->streamAt];
        ++at;
        if (inHeader + 1 < sizeof input->chunkHeader) continue;
        const std::uint8_t* header = input->chunkHeader;
        const std::uint32_t length =
            static_cast<std::uint32_t>(header[0]) << 24 | header[1] << 16 | header[2] << 8 | header[3];
        // Bit 5 of the first letter of the type marks a chunk a reader may do without.
        if ((header[4] & 0x20) != 0) input->metadataBytes += length;
        if (input->metadataBytes > kMostMetadataBytes) input->tooMuchMetadata = true;
        input->nextChunkAt += sizeof input->chunkHeader + length + 4;
    }
    input->streamAt = end;
}

int ReadPng(spng_ctx*, void* user, void* bytes, std::size_t length) {
    auto* input = static_cast<PngInput*>(user);
    const std::int64_t got = ReadSource(input->source, bytes, length);
    if (got < 0) return SPNG_IO_ERROR;
    FollowChunks(input, static_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(got));
    // Refused as its header passes, before libspng reads and keeps what it holds.
    if (input->tooMuchMetadata) return SPNG_IO_ERROR;
    return static_cast<std::size_t>(got) == length ? 0 : SPNG_IO_EOF;
}

int WritePng(spng_ctx*, void* user, void* bytes, std::size_t length) {
    auto* output = static_cast<PngOutput*>(user);
    if (WriteOutputFile(output->file, bytes, length)) return 0;
    output->failed = true;
    output->systemError = LastSystemError();
    return SPNG_IO_ERROR;
}

std::int32_t ChannelsOf(std::uint8_t colourType) {
    switch (colourType) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
            return 1;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
            return 2;
        case SPNG_COLOR_TYPE_TRUECOLOR:
            return 3;
        default:
            return 4;
    }
}

std::uint8_t ColourTypeOf(std::int32_t channels) {
    constexpr std::uint8_t kTypes[] = {SPNG_COLOR_TYPE_GRAYSCALE, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                       SPNG_COLOR_TYPE_TRUECOLOR, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
    return kTypes[channels - 1];
}

// How libspng hands over the rows: palettes and grey below 8 bits widened to 8-bit samples, which
// the mosaic's means need, and a colour key made an alpha channel, so that keyed pixels weigh
// nothing in their block; the rest keeps its own type and depth.
void ChooseFormat(PngInput* input, bool transparency) {
    const spng_ihdr& header = input->header;
    const bool wide = header.bit_depth == 16;
    input->decodeFormat = SPNG_FMT_PNG;
    input->decodeFlags = transparency ? SPNG_DECODE_TRNS : 0;
    input->output = header;
    input->output.interlace_method = SPNG_INTERLACE_NONE;
    if (header.color_type == SPNG_COLOR_TYPE_INDEXED) {
        input->decodeFormat = transparency ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
        input->output.color_type = transparency ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
        input->output.bit_depth = 8;
    } else if (header.color_type == SPNG_COLOR_TYPE_GRAYSCALE && transparency) {
        input->decodeFormat = wide ? SPNG_FMT_GA16 : SPNG_FMT_GA8;
        input->output.color_type = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
        input->output.bit_depth = wide ? 16 : 8;
    } else if (header.color_type == SPNG_COLOR_TYPE_TRUECOLOR && transparency) {
        input->decodeFormat = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
        input->output.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    } else if (header.color_type == SPNG_COLOR_TYPE_GRAYSCALE && header.bit_depth < 8) {
        input->decodeFormat = SPNG_FMT_G8;
        input->output.bit_depth = 8;
    }
}

void Refuse(PictureReport* report, int error) {
    report->outcome = PictureOutcome::kInputCorrupt;
    SetReason(report, Spng().spng_strerror(error));
}

// A read that failed in the system, a file that ended early, or a stream that libspng refused.
bool ReadFault(const PngInput* input, PictureReport* report, int error) {
    if (input->tooMuchMetadata) {
        report->outcome = PictureOutcome::kInputCorrupt;
        SetReason(report, "its text and metadata chunks hold more than 32 MiB");
    } else if (error == SPNG_ECHUNK_LIMITS) {
        report->outcome = PictureOutcome::kInputCorrupt;
        SetReason(report, "its text and metadata come to more than 32 MiB decompressed or 1000 chunks");
    } else if (input->source->systemError != 0) {
        report->outcome = PictureOutcome::kInputNotRead;
        report->systemError = input->source->systemError;
    } else if (error == SPNG_IO_EOF) {
        report->outcome = PictureOutcome::kInputCutShort;
    } else {
        Refuse(report, error);
    }
    return false;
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

bool StartDecoding(PngInput* input, PictureShape* shape, PictureReport* report) {
    input->decoder = Spng().spng_ctx_new(0);
    if (input->decoder == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    // A damaged chunk of any kind refuses the file rather than being dropped from it.
    Spng().spng_set_crc_action(input->decoder, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    // What libspng keeps of those chunks, decompressed; it holds them to 1000 besides.
    Spng().spng_set_chunk_limits(input->decoder, kMostMetadataBytes, kMostMetadataBytes);
    input->nextChunkAt = kSignatureBytes;
    Spng().spng_set_png_stream(input->decoder, ReadPng, input);
    int error = Spng().spng_get_ihdr(input->decoder, &input->header);
    if (error != 0) return ReadFault(input, report, error);
    report->width = static_cast<std::int32_t>(input->header.width);
    report->height = static_cast<std::int32_t>(input->header.height);
    // Asking for tRNS reads every chunk before the pixels, so a damaged one is found here.
    spng_trns trns;
    error = Spng().spng_get_trns(input->decoder, &trns);
    if (error != 0 && error != SPNG_ECHUNKAVAIL) return ReadFault(input, report, error);
    ChooseFormat(input, error == 0);
    std::size_t imageBytes = 0;
    error = Spng().spng_decoded_image_size(input->decoder, input->decodeFormat, &imageBytes);
    if (error != 0) {
        Refuse(report, error);
        return false;
    }
    input->rowLength = imageBytes / input->header.height;
    const bool interlaced = input->header.interlace_method != SPNG_INTERLACE_NONE;
    // A header may claim rows its file cannot hold: checked before anything is allocated for them.
    const std::uint64_t mostDecoded = MostDecodedBytes(&input->source->file);
    if (input->rowLength > mostDecoded || (interlaced && imageBytes > mostDecoded)) {
        report->outcome = PictureOutcome::kInputCorrupt;
        SetReason(report, "its header claims more pixels than the file can hold");
        return false;
    }
    if (interlaced) {
        input->image = static_cast<std::uint8_t*>(std::malloc(imageBytes));
        if (input->image == nullptr) {
            report->outcome = PictureOutcome::kNoMemory;
            return false;
        }
        error =
            Spng().spng_decode_image(input->decoder, input->image, imageBytes, input->decodeFormat, input->decodeFlags);
    } else {
        error = Spng().spng_decode_image(input->decoder, nullptr, 0, input->decodeFormat,
                                         input->decodeFlags | SPNG_DECODE_PROGRESSIVE);
    }
    if (error != 0) return ReadFault(input, report, error);
    const std::int32_t channels = ChannelsOf(input->output.color_type);
    *shape = {input->header.width,
              input->header.height,
              {channels, input->output.bit_depth == 16 ? 2 : 1, channels == 2 || channels == 4},
              input->rowLength,
              false};
    return true;
}

// The metadata every later reader needs before the pixels, to show them right; a chunk the
// encoder refuses for the new type is left out rather than written wrong.
void CopyLeadingChunks(spng_ctx* decoder, spng_ctx* encoder, const spng_ihdr& output, MetadataKept kept) {
    if (kept == MetadataKept::kNone) return;
    spng_iccp iccp;
    if (Spng().spng_get_iccp(decoder, &iccp) == 0) Spng().spng_set_iccp(encoder, &iccp);
    std::uint8_t intent = 0;
    if (Spng().spng_get_srgb(decoder, &intent) == 0) Spng().spng_set_srgb(encoder, intent);
    std::uint32_t gamma = 0;
    if (Spng().spng_get_gama_int(decoder, &gamma) == 0) Spng().spng_set_gama_int(encoder, gamma);
    spng_chrm_int chrm;
    if (Spng().spng_get_chrm_int(decoder, &chrm) == 0) Spng().spng_set_chrm_int(encoder, &chrm);
    spng_phys phys;
    if (Spng().spng_get_phys(decoder, &phys) == 0) Spng().spng_set_phys(encoder, &phys);
    spng_sbit sbit;
    if (Spng().spng_get_sbit(decoder, &sbit) == 0) {
        // An alpha channel made from a palette or a colour key had no sBIT of its own: all its
        // bits count.
        const bool alpha = output.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                           output.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
        if (alpha && sbit.alpha_bits == 0) sbit.alpha_bits = output.bit_depth;
        Spng().spng_set_sbit(encoder, &sbit);
    }
}

// The text chunks kept, into texts (from calloc), the XMP filtered into *xmp; false without
// memory.
bool CopyTexts(spng_ctx* decoder, spng_ctx* encoder, spng_text** texts, std::uint8_t** xmp) {
    std::uint32_t count = 0;
    if (Spng().spng_get_text(decoder, nullptr, &count) != 0 || count == 0) return true;
    std::free(*texts);
    *texts = static_cast<spng_text*>(std::calloc(count, sizeof(spng_text)));
    if (*texts == nullptr) return false;
    if (Spng().spng_get_text(decoder, *texts, &count) != 0) return true;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        spng_text text = (*texts)[i];
        if (std::strcmp(text.keyword, kPngXmpKeyword) == 0) {
            // One XMP packet is kept, the first.
            if (*xmp != nullptr) continue;
            *xmp = static_cast<std::uint8_t*>(std::malloc(text.length + 1));
            if (*xmp == nullptr) return false;
            text.length = FilterXmp(reinterpret_cast<const std::uint8_t*>(text.text), text.length, *xmp);
            if (text.length == 0) continue;
            (*xmp)[text.length] = 0;
            text.text = reinterpret_cast<char*>(*xmp);
        } else if (!KeepsPngText(text.keyword, MetadataKept::kAll)) {
            continue;
        }
        (*texts)[kept++] = text;
    }
    if (kept > 0) Spng().spng_set_text(encoder, *texts, kept);
    return true;
}

// Chunks that may come before or after the pixels: copied before the pixels, and again once the
// decoder has seen them all, into slot 0 or 1 of from's texts. The EXIF is written anew.
bool CopyTrailingChunks(PngInput* from, PngOutput* output, int slot) {
    spng_ctx* decoder = from->decoder;
    spng_ctx* encoder = output->encoder;
    if (output->kept == MetadataKept::kAll) {
        if (!CopyTexts(decoder, encoder, &from->texts[slot], &from->xmp[slot])) return false;
        spng_time time;
        if (Spng().spng_get_time(decoder, &time) == 0) Spng().spng_set_time(encoder, &time);
    }
    spng_exif exif;
    if (output->kept == MetadataKept::kNone || Spng().spng_get_exif(decoder, &exif) != 0) return true;
    if (output->exif == nullptr) output->exif = static_cast<std::uint8_t*>(std::malloc(kMostExifBytes));
    if (output->exif == nullptr) return false;
    exif.length =
        RewriteExif(reinterpret_cast<const std::uint8_t*>(exif.data), exif.length, output->kept, output->exif);
    exif.data = reinterpret_cast<char*>(output->exif);
    if (exif.length > 0) Spng().spng_set_exif(encoder, &exif);
    return true;
}

bool WriteFault(const PngOutput* output, PictureReport* report, int error) {
    if (error == SPNG_EMEM) {
        report->outcome = PictureOutcome::kNoMemory;
    } else if (output->failed) {
        report->outcome = PictureOutcome::kOutputNotWritten;
        report->systemError = output->systemError;
    } else {
        report->outcome = PictureOutcome::kOutputRefused;
        SetReason(report, Spng().spng_strerror(error));
    }
    return false;
}

}  // namespace

PngInput* OpenPngInput(ByteSource* source, PictureShape* shape, PictureReport* report) {
    if (!LoadSpng(report->reason, sizeof report->reason)) {
        report->outcome = PictureOutcome::kInputCodecMissing;
        return nullptr;
    }
    auto* input = static_cast<PngInput*>(std::calloc(1, sizeof(PngInput)));
    if (input == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return nullptr;
    }
    input->source = source;
    if (StartDecoding(input, shape, report)) return input;
    ClosePngInput(input);
    return nullptr;
}

bool ReadPngRows(PngInput* input, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                 PictureReport* report) {
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t* row = rows + i * rowBytes;
        if (input->image != nullptr) {
            std::memcpy(row, input->image + static_cast<std::size_t>(input->nextRow) * input->rowLength,
                        input->rowLength);
        } else {
            const int error = Spng().spng_decode_row(input->decoder, row, input->rowLength);
            if (error != 0 && error != SPNG_EOI) return ReadFault(input, report, error);
        }
        ++input->nextRow;
    }
    return true;
}

bool FinishPngInput(PngInput* input, PictureReport* report) {
    const int error = Spng().spng_decode_chunks(input->decoder);
    return error == 0 || error == SPNG_EOI || ReadFault(input, report, error);
}

PictureMetadata PngMetadata(const PngInput* input) {
    PictureMetadata metadata{};
    spng_iccp iccp;
    if (Spng().spng_get_iccp(input->decoder, &iccp) == 0) {
        metadata.icc = reinterpret_cast<const std::uint8_t*>(iccp.profile);
        metadata.iccBytes = iccp.profile_len;
    }
    spng_exif exif;
    if (Spng().spng_get_exif(input->decoder, &exif) == 0) {
        metadata.exif = reinterpret_cast<const std::uint8_t*>(exif.data);
        metadata.exifBytes = exif.length;
    }
    return metadata;
}

void ClosePngInput(PngInput* input) {
    if (input == nullptr) return;
    Spng().spng_ctx_free(input->decoder);
    std::free(input->image);
    std::free(input->texts[0]);
    std::free(input->texts[1]);
    std::free(input->xmp[0]);
    std::free(input->xmp[1]);
    std::free(input);
}

PngOutput* OpenPngOutput(OutputFile* file, const PictureShape& shape, PngInput* from, const PictureMetadata& metadata,
                         MetadataKept kept, PictureReport* report) {
    if (!LoadSpng(report->reason, sizeof report->reason)) {
        report->outcome = PictureOutcome::kOutputCodecMissing;
        return nullptr;
    }
    auto* output = static_cast<PngOutput*>(std::calloc(1, sizeof(PngOutput)));
    if (output == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return nullptr;
    }
    output->file = file;
    output->kept = kept;
    output->rowLength = static_cast<std::size_t>(shape.width) * shape.layout.channels * shape.layout.sampleBytes;
    output->encoder = Spng().spng_ctx_new(SPNG_CTX_ENCODER);
    if (output->encoder == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        ClosePngOutput(output);
        return nullptr;
    }
    Spng().spng_set_png_stream(output->encoder, WritePng, output);
    // Run-length matching only: a mosaic's rows filter to long runs, which zlib's default search
    // takes many times longer over for no smaller a file, and a photograph left outside a region
    // comes out some 10 % larger than at the default.
    Spng().spng_set_option(output->encoder, SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE);
    spng_ihdr header{};
    header.width = shape.width;
    header.height = shape.height;
    header.bit_depth = static_cast<std::uint8_t>(8 * shape.layout.sampleBytes);
    header.color_type = ColourTypeOf(shape.layout.channels);
    int error = Spng().spng_set_ihdr(output->encoder, &header);
    // Only a header the encoder takes gets its row: a BMP of no rows may claim a vast width.
    if (error == 0) {
        output->lastRow = static_cast<std::uint8_t*>(std::malloc(output->rowLength));
        if (output->lastRow == nullptr) error = SPNG_EMEM;
    }
    if (error == 0) {
        if (from != nullptr) {
            CopyLeadingChunks(from->decoder, output->encoder, header, kept);
            if (!CopyTrailingChunks(from, output, 0)) error = SPNG_EMEM;
        } else {
            spng_iccp iccp{};
            if (metadata.icc != nullptr) {
                std::memcpy(iccp.profile_name, "ICC profile", sizeof "ICC profile");
                iccp.profile_len = metadata.iccBytes;
                iccp.profile = reinterpret_cast<char*>(const_cast<std::uint8_t*>(metadata.icc));
                Spng().spng_set_iccp(output->encoder, &iccp);
            }
            spng_exif exif{metadata.exifBytes, reinterpret_cast<char*>(const_cast<std::uint8_t*>(metadata.exif))};
            if (metadata.exif != nullptr) Spng().spng_set_exif(output->encoder, &exif);
        }
    }
    if (error == 0)
        error = Spng().spng_encode_image(output->encoder, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE);
    if (error == 0) return output;
    WriteFault(output, report, error);
    ClosePngOutput(output);
    return nullptr;
}

bool WritePngRows(PngOutput* output, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                  PictureReport* report) {
    for (std::uint32_t i = 0; i < count; ++i) {
        // libspng reads the row without changing it.
        auto* row = const_cast<std::uint8_t*>(rows + i * rowBytes);
        // Each filter is chosen rather than tried: a row like the one above, as most rows of a
        // block are, filters Up to zeros; any other, Sub, to zeros along each block.
        const std::uint8_t* above = i > 0 ? rows + (i - 1) * rowBytes : output->started ? output->lastRow : nullptr;
        const bool repeated = above != nullptr && std::memcmp(row, above, output->rowLength) == 0;
        Spng().spng_set_option(output->encoder, SPNG_FILTER_CHOICE,
                               repeated ? SPNG_FILTER_CHOICE_UP : SPNG_FILTER_CHOICE_SUB);
        const int error = Spng().spng_encode_row(output->encoder, row, output->rowLength);
        if (error != 0 && error != SPNG_EOI) return WriteFault(output, report, error);
    }
    if (count > 0) {
        std::memcpy(output->lastRow, rows + (count - 1) * rowBytes, output->rowLength);
        output->started = true;
    }
    return true;
}

bool FinishPngOutput(PngOutput* output, PngInput* from, PictureReport* report) {
    if (from != nullptr && !CopyTrailingChunks(from, output, 1)) return WriteFault(output, report, SPNG_EMEM);
    const int error = Spng().spng_encode_chunks(output->encoder);
    return error == 0 || WriteFault(output, report, error);
}

void ClosePngOutput(PngOutput* output) {
    if (output == nullptr) return;
    Spng().spng_ctx_free(output->encoder);
    std::free(output->lastRow);
    std::free(output->exif);
    std::free(output);
}
