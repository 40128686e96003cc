// SPDX-License-Identifier: MIT
#include "png_format.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "apng_frames.h"
#include "codec_libraries.h"
#include "metadata.h"
#include "png_stream.h"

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
    // An animation: its chunks from the first acTL or fcTL on, held as they pass; the canvas is
    // image, with the one before the current frame's where it disposes to that, and a frame's
    // pixels before they are composed.
    bool idatSeen;
    bool animated;
    bool recording;
    std::size_t recordFrom;  // where in the bytes just read the chunks held begin
    std::uint8_t* held;
    std::size_t heldBytes;
    std::size_t heldRoom;
    bool tooMuchHeld;
    bool heldNoMemory;
    ApngAnimation animation;
    std::int32_t frame;
    std::uint8_t* previous;
    std::uint8_t* framePixels;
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
    // The chunks as the encoders write them: where the current one goes, its header so far and
    // what of it is left. An animation's frame is held, its IDATs whole, until its delay is known.
    bool animated;
    std::uint32_t frames;
    std::uint32_t plays;
    std::uint32_t framesEnded;
    std::uint32_t sequence;
    bool controlWritten;
    spng_ihdr header;
    spng_ctx* frameEncoder;  // for every frame after the first
    std::uint8_t chunkHeader[8];
    std::size_t headerHave;
    std::uint64_t chunkLeft;
    int route;
    bool noMemory;
    std::uint8_t* held;
    std::size_t heldBytes;
    std::size_t heldRoom;
    // A still picture's image data, written as IDATs by the stream, not by libspng.
    PngStream* stream;
    std::size_t threads;  // the stream may deflate on, this one among them
    std::size_t pixelBytes;
};

namespace {

// Text and metadata, the ancillary chunks (tEXt, zTXt, iTXt, iCCP, eXIf and the rest), are bounded
// both as stored and decompressed: a camera's EXIF, a profile of a few MB and pages of text fit many
// times over, and a file of a few MB can no longer make gigabytes of text that the command would
// decompress, hold and copy to its output.
constexpr std::size_t kMostMetadataBytes = 32 << 20;

constexpr std::uint64_t kSignatureBytes = 8;

constexpr int kRouteFile = 0;
constexpr int kRouteHeld = 1;
constexpr int kRouteNowhere = 2;

// An animation's chunks are held whole, up to 1 GiB, as its frames are decoded from them.
constexpr std::size_t kMostHeldBytes = std::size_t{1} << 30;

// Appends to what is held, false when it would pass kMostHeldBytes or memory runs out.
bool Hold(std::uint8_t** held, std::size_t* heldBytes, std::size_t* heldRoom, const std::uint8_t* bytes,
          std::size_t count) {
    if (count == 0) return true;
    if (*heldBytes + count > *heldRoom) {
        std::size_t room = *heldRoom == 0 ? std::size_t{1} << 16 : *heldRoom;
        while (room < *heldBytes + count) room *= 2;
        auto* grown = static_cast<std::uint8_t*>(std::realloc(*held, room));
        if (grown == nullptr) return false;
        *held = grown;
        *heldRoom = room;
    }
    std::memcpy(*held + *heldBytes, bytes, count);
    *heldBytes += count;
    return true;
}

void HoldInput(PngInput* input, const std::uint8_t* bytes, std::size_t count) {
    if (input->heldBytes + count > kMostHeldBytes) {
        input->tooMuchHeld = true;
    } else if (!Hold(&input->held, &input->heldBytes, &input->heldRoom, bytes, count)) {
        input->heldNoMemory = true;
    }
}

bool IsFrameChunk(const std::uint8_t* type) {
    return IsChunkType(type, "acTL") || IsChunkType(type, "fcTL") || IsChunkType(type, "fdAT");
}

// Follows the chunks through the bytes just read, which start at input->streamAt, adding up the
// lengths of the ancillary ones as their headers pass, and holding an animation's from its first
// acTL or fcTL before the pixels on.
void FollowChunks(PngInput* input, const std::uint8_t* bytes, std::size_t count) {
    input->recordFrom = input->recording ? 0 : count;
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
        // Bit 5 of the first letter of the type marks a chunk a reader may do without; an
        // animation's frames are pixels, not metadata.
        const bool frameChunk = IsFrameChunk(header + 4);
        if ((header[4] & 0x20) != 0 && !frameChunk) input->metadataBytes += length;
        if (input->metadataBytes > kMostMetadataBytes) input->tooMuchMetadata = true;
        if (IsChunkType(header + 4, "IDAT")) {
            input->idatSeen = true;
        } else if (frameChunk && !input->idatSeen) {
            if (IsChunkType(header + 4, "acTL")) input->animated = true;
            if (!input->recording) {
                input->recording = true;
                HoldInput(input, header, sizeof input->chunkHeader);
                input->recordFrom = static_cast<std::size_t>(at - input->streamAt);
            }
        }
        input->nextChunkAt += sizeof input->chunkHeader + length + 4;
    }
    input->streamAt = end;
}

int ReadPng(spng_ctx*, void* user, void* bytes, std::size_t length) {
    auto* input = static_cast<PngInput*>(user);
    const std::int64_t got = ReadSource(input->source, bytes, length);
    if (got < 0) return SPNG_IO_ERROR;
    FollowChunks(input, static_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(got));
    if (input->recording) {
        HoldInput(input, static_cast<const std::uint8_t*>(bytes) + input->recordFrom,
                  static_cast<std::size_t>(got) - input->recordFrom);
    }
    // Refused as its header passes, before libspng reads and keeps what it holds.
    if (input->tooMuchMetadata || input->tooMuchHeld || input->heldNoMemory) return SPNG_IO_ERROR;
    return static_cast<std::size_t>(got) == length ? 0 : SPNG_IO_EOF;
}

bool Emit(PngOutput* output, const std::uint8_t* bytes, std::size_t count);

// Passes what an encoder writes on chunk by chunk, each chunk's header choosing where it goes:
// the file, the frame held, or nowhere. A still picture's bytes are only followed.
void Route(PngOutput* output, const std::uint8_t* bytes, std::size_t count, bool frameStream) {
    while (count > 0) {
        if (output->chunkLeft > 0) {
            const std::size_t n = output->chunkLeft < count ? static_cast<std::size_t>(output->chunkLeft) : count;
            Emit(output, bytes, n);
            bytes += n;
            count -= n;
            output->chunkLeft -= n;
            continue;
        }
        const std::size_t n = sizeof output->chunkHeader - output->headerHave < count
                                  ? sizeof output->chunkHeader - output->headerHave
                                  : count;
        std::memcpy(output->chunkHeader + output->headerHave, bytes, n);
        output->headerHave += n;
        bytes += n;
        count -= n;
        if (output->headerHave < sizeof output->chunkHeader) continue;
        output->headerHave = 0;
        output->chunkLeft = std::uint64_t{BigEndian32(output->chunkHeader)} + 4;
        const bool idat = IsChunkType(output->chunkHeader + 4, "IDAT");
        if (frameStream) {
            output->route = idat ? kRouteHeld : kRouteNowhere;
        } else if (output->animated && idat && output->framesEnded == 0) {
            if (!output->controlWritten) {
                std::uint8_t control[8];
                MakeActl(control, output->frames, output->plays);
                std::uint8_t chunk[20];
                MakePngChunk(chunk, "acTL", control, sizeof control);
                output->route = kRouteFile;
                Emit(output, chunk, sizeof chunk);
                output->controlWritten = true;
            }
            output->route = kRouteHeld;
        } else {
            output->route = kRouteFile;
        }
        Emit(output, output->chunkHeader, sizeof output->chunkHeader);
    }
}

bool Emit(PngOutput* output, const std::uint8_t* bytes, std::size_t count) {
    if (!output->animated || output->route == kRouteNowhere) return true;
    if (output->route == kRouteHeld) {
        if (Hold(&output->held, &output->heldBytes, &output->heldRoom, bytes, count)) return true;
        output->noMemory = true;
        return false;
    }
    if (WriteOutputFile(output->file, bytes, count)) return true;
    output->failed = true;
    output->systemError = LastSystemError();
    return false;
}

int WritePng(spng_ctx*, void* user, void* bytes, std::size_t length) {
    auto* output = static_cast<PngOutput*>(user);
    Route(output, static_cast<const std::uint8_t*>(bytes), length, false);
    if (!output->animated && !WriteOutputFile(output->file, bytes, length)) {
        output->failed = true;
        output->systemError = LastSystemError();
    }
    return output->failed || output->noMemory ? SPNG_IO_ERROR : 0;
}

int WriteFramePng(spng_ctx*, void* user, void* bytes, std::size_t length) {
    auto* output = static_cast<PngOutput*>(user);
    Route(output, static_cast<const std::uint8_t*>(bytes), length, true);
    return output->failed || output->noMemory ? SPNG_IO_ERROR : 0;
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
    if (input->tooMuchHeld) {
        report->outcome = PictureOutcome::kInputCorrupt;
        SetReason(report, "its animation holds more than 1 GiB");
    } else if (input->heldNoMemory) {
        report->outcome = PictureOutcome::kNoMemory;
    } else if (input->tooMuchMetadata) {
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

void AddLength(void* context, const std::uint8_t*, std::size_t count) {
    auto* bytes = static_cast<std::size_t*>(context);
    bytes[0] += 12 + count;
}

void AddIdat(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto** at = static_cast<std::uint8_t**>(context);
    MakePngChunk(*at, "IDAT", bytes, count);
    *at += 12 + count;
}

// The frame decoded into framePixels, from a PNG of its own: the file's header at the frame's
// size, its palette and transparency, and the frame's data as IDAT.
bool DecodeFrame(PngInput* input, const ApngFrame& frame, PictureReport* report) {
    const spng_ihdr& header = input->header;
    spng_plte plte{};
    const bool palette = header.color_type == SPNG_COLOR_TYPE_INDEXED;
    if (palette && Spng().spng_get_plte(input->decoder, &plte) != 0) plte.n_entries = 0;
    spng_trns trns{};
    std::uint8_t transparency[256];
    std::size_t transparencyBytes = 0;
    if (Spng().spng_get_trns(input->decoder, &trns) == 0) {
        const std::uint16_t keys[] = {trns.red, trns.green, trns.blue};
        if (palette) {
            transparencyBytes = trns.n_type3_entries;
            std::memcpy(transparency, trns.type3_alpha, transparencyBytes);
        } else if (header.color_type == SPNG_COLOR_TYPE_GRAYSCALE) {
            transparency[0] = static_cast<std::uint8_t>(trns.gray >> 8);
            transparency[1] = static_cast<std::uint8_t>(trns.gray);
            transparencyBytes = 2;
        } else {
            for (int c = 0; c < 3; ++c) {
                transparency[2 * c] = static_cast<std::uint8_t>(keys[c] >> 8);
                transparency[2 * c + 1] = static_cast<std::uint8_t>(keys[c]);
            }
            transparencyBytes = 6;
        }
    }
    std::size_t bytes = kSignatureBytes + 25 + (palette ? 12 + 3 * plte.n_entries : 0) +
                        (transparencyBytes > 0 ? 12 + transparencyBytes : 0) + 12;
    EachApngData(input->held, frame, AddLength, &bytes);
    auto* stream = static_cast<std::uint8_t*>(std::malloc(bytes));
    if (stream == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::memcpy(stream, kSignature, sizeof kSignature);
    std::uint8_t* at = stream + sizeof kSignature;
    std::uint8_t ihdr[13];
    PutBigEndian32(ihdr, frame.width);
    PutBigEndian32(ihdr + 4, frame.height);
    ihdr[8] = header.bit_depth;
    ihdr[9] = header.color_type;
    ihdr[10] = 0;
    ihdr[11] = 0;
    ihdr[12] = header.interlace_method;
    MakePngChunk(at, "IHDR", ihdr, sizeof ihdr);
    at += 12 + sizeof ihdr;
    if (palette) {
        std::uint8_t colours[3 * 256];
        for (std::uint32_t i = 0; i < plte.n_entries; ++i) {
            colours[3 * i] = plte.entries[i].red;
            colours[3 * i + 1] = plte.entries[i].green;
            colours[3 * i + 2] = plte.entries[i].blue;
        }
        MakePngChunk(at, "PLTE", colours, 3 * plte.n_entries);
        at += 12 + 3 * plte.n_entries;
    }
    if (transparencyBytes > 0) {
        MakePngChunk(at, "tRNS", transparency, transparencyBytes);
        at += 12 + transparencyBytes;
    }
    EachApngData(input->held, frame, AddIdat, &at);
    MakePngChunk(at, "IEND", nullptr, 0);
    spng_ctx* decoder = Spng().spng_ctx_new(0);
    int error = decoder == nullptr ? SPNG_EMEM : Spng().spng_set_png_buffer(decoder, stream, bytes);
    const std::size_t sampleBytes = header.bit_depth == 16 ? 2 : 1;
    const std::size_t frameBytes = std::size_t{frame.width} * frame.height * 4 * sampleBytes;
    if (error == 0)
        error =
            Spng().spng_decode_image(decoder, input->framePixels, frameBytes, input->decodeFormat, input->decodeFlags);
    Spng().spng_ctx_free(decoder);
    std::free(stream);
    if (error == SPNG_EMEM) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    if (error != 0) {
        Refuse(report, error);
        return false;
    }
    ComposeApngFrame(input->image, input->rowLength, input->framePixels, frame, static_cast<int>(sampleBytes));
    return true;
}

// The whole file read with libspng, its own image decoded onto the canvas and its chunks after
// the pixels kept, the animation's chunks held meanwhile, then walked and its first frame composed.
bool StartAnimation(PngInput* input, PictureShape* shape, PictureReport* report, bool transparency) {
    const spng_ihdr& header = input->header;
    const int sampleBytes = header.bit_depth == 16 ? 2 : 1;
    input->decodeFormat = sampleBytes == 2 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    input->decodeFlags = transparency ? SPNG_DECODE_TRNS : 0;
    input->output = header;
    input->output.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    input->output.bit_depth = static_cast<std::uint8_t>(8 * sampleBytes);
    input->output.interlace_method = SPNG_INTERLACE_NONE;
    std::size_t storedBytes = 0;
    int error = Spng().spng_decoded_image_size(input->decoder, SPNG_FMT_PNG, &storedBytes);
    if (error != 0) {
        Refuse(report, error);
        return false;
    }
    // The picture's own pixels must fit the file as a still one's do; the canvas is made of them.
    const std::uint64_t canvasBytes = std::uint64_t{header.width} * header.height * 4 * sampleBytes;
    if (storedBytes > MostDecodedBytes(&input->source->file)) {
        report->outcome = PictureOutcome::kInputCorrupt;
        SetReason(report, "its header claims more pixels than the file can hold");
        return false;
    }
    if (canvasBytes > SIZE_MAX / 2) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    input->rowLength = std::size_t{header.width} * 4 * sampleBytes;
    input->image = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(canvasBytes)));
    if (input->image == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    error = Spng().spng_decode_image(input->decoder, input->image, static_cast<std::size_t>(canvasBytes),
                                     input->decodeFormat, input->decodeFlags);
    if (error == 0) error = Spng().spng_decode_chunks(input->decoder);
    if (error != 0 && error != SPNG_EOI) return ReadFault(input, report, error);
    input->recording = false;
    const char* reason = nullptr;
    if (!WalkApngChunks(input->held, input->heldBytes, header.width, header.height, &input->animation, &reason)) {
        report->outcome = reason == nullptr ? PictureOutcome::kNoMemory : PictureOutcome::kInputCorrupt;
        if (reason != nullptr) SetReason(report, reason);
        return false;
    }
    report->frames = input->animation.frameCount;
    bool previous = false;
    bool decoded = false;
    for (std::int32_t k = 0; k < input->animation.frameCount; ++k) {
        previous = previous || input->animation.frames[k].dispose == kApngDisposePrevious;
        decoded = decoded || !input->animation.frames[k].defaultImage;
    }
    if (previous) input->previous = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(canvasBytes)));
    if (decoded) input->framePixels = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(canvasBytes)));
    if ((previous && input->previous == nullptr) || (decoded && input->framePixels == nullptr)) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    // An image before the first frame control chunk is no frame of the animation.
    const ApngFrame& first = input->animation.frames[0];
    if (!first.defaultImage) {
        std::memset(input->image, 0, static_cast<std::size_t>(canvasBytes));
        if (!DecodeFrame(input, first, report)) return false;
    }
    *shape = {header.width, header.height, {4, sampleBytes, true}, input->rowLength, false};
    return true;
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
    // fcTLs without an acTL make no animation.
    if (input->recording && !input->animated) {
        std::free(input->held);
        input->held = nullptr;
        input->heldBytes = 0;
        input->heldRoom = 0;
        input->recording = false;
    }
    if (input->animated) return StartAnimation(input, shape, report, error == 0);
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
    if (error == SPNG_EMEM || output->noMemory) {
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

// An encoder for one frame after the first, whose IDATs are held and the rest let go.
bool StartFrameEncoder(PngOutput* output) {
    output->frameEncoder = Spng().spng_ctx_new(SPNG_CTX_ENCODER);
    if (output->frameEncoder == nullptr) return false;
    output->chunkLeft = kSignatureBytes;
    output->headerHave = 0;
    output->route = kRouteNowhere;
    Spng().spng_set_png_stream(output->frameEncoder, WriteFramePng, output);
    Spng().spng_set_option(output->frameEncoder, SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE);
    return Spng().spng_set_ihdr(output->frameEncoder, &output->header) == 0 &&
           Spng().spng_encode_image(output->frameEncoder, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE) == 0;
}

// The stream's bytes as IDAT chunks, none longer than the format allows.
bool WriteIdat(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto* output = static_cast<PngOutput*>(context);
    constexpr std::size_t kMostChunkBytes = std::size_t{1} << 30;
    while (count > 0 && !output->failed) {
        const std::size_t n = count < kMostChunkBytes ? count : kMostChunkBytes;
        std::uint8_t head[8];
        PutBigEndian32(head, static_cast<std::uint32_t>(n));
        std::memcpy(head + 4, "IDAT", 4);
        uLong crc = Spng().crc32(0, head + 4, 4);
        crc = Spng().crc32(crc, bytes, static_cast<uInt>(n));
        std::uint8_t tail[4];
        PutBigEndian32(tail, static_cast<std::uint32_t>(crc));
        if (!WriteOutputFile(output->file, head, sizeof head) || !WriteOutputFile(output->file, bytes, n) ||
            !WriteOutputFile(output->file, tail, sizeof tail)) {
            output->failed = true;
            output->systemError = LastSystemError();
        }
        bytes += n;
        count -= n;
    }
    return !output->failed;
}

// A stream that could not start ran out of memory; one that stopped says why.
bool StreamFault(const PngOutput* output, PictureReport* report) {
    const bool memory = output->stream == nullptr || PngStreamOutOfMemory(output->stream);
    return WriteFault(output, report, memory ? SPNG_EMEM : SPNG_IO_ERROR);
}

bool StartStream(PngOutput* output) {
    if (output->stream != nullptr) return true;
    output->stream = OpenPngStream(output->rowLength, output->pixelBytes, output->header.bit_depth / 8,
                                   output->header.height, output->threads, kPngPieceBytes, WriteIdat, output);
    return output->stream != nullptr;
}

int HoldTail(spng_ctx*, void* user, void* bytes, std::size_t length) {
    auto* output = static_cast<PngOutput*>(user);
    if (Hold(&output->held, &output->heldBytes, &output->heldRoom, static_cast<const std::uint8_t*>(bytes), length))
        return 0;
    output->noMemory = true;
    return SPNG_IO_ERROR;
}

// The chunks that follow a still picture's pixels, IEND last: libspng writes them for a picture of
// one pixel of the same type, given what from has after its pixels, and they are copied from after
// that picture's IDATs.
bool WriteTrailingChunks(PngOutput* output, PngInput* from, PictureReport* report) {
    spng_ctx* tail = Spng().spng_ctx_new(SPNG_CTX_ENCODER);
    if (tail == nullptr) return WriteFault(output, report, SPNG_EMEM);
    spng_ctx* encoder = output->encoder;
    output->encoder = tail;
    output->heldBytes = 0;
    Spng().spng_set_png_stream(tail, HoldTail, output);
    spng_ihdr header = output->header;
    header.width = 1;
    header.height = 1;
    const std::uint8_t pixel[8] = {};
    int error = Spng().spng_set_ihdr(tail, &header);
    if (error == 0) error = Spng().spng_encode_image(tail, pixel, output->pixelBytes, SPNG_FMT_PNG, 0);
    if (error == 0 && from != nullptr && !CopyTrailingChunks(from, output, 1)) error = SPNG_EMEM;
    if (error == 0) error = Spng().spng_encode_chunks(tail);
    output->encoder = encoder;
    Spng().spng_ctx_free(tail);
    if (error != 0) return WriteFault(output, report, error);
    std::size_t after = kSignatureBytes;
    for (std::size_t at = kSignatureBytes; at + 12 <= output->heldBytes;) {
        const std::size_t next = at + 12 + BigEndian32(output->held + at);
        if (IsChunkType(output->held + at + 4, "IDAT")) after = next;
        at = next;
    }
    if (after < output->heldBytes && !WriteOutputFile(output->file, output->held + after, output->heldBytes - after)) {
        output->failed = true;
        output->systemError = LastSystemError();
        return WriteFault(output, report, SPNG_IO_ERROR);
    }
    output->heldBytes = 0;
    return true;
}

}  // namespace

void SetPngOutputThreads(PngOutput* output, int threads) {
    output->threads = threads > 1 ? static_cast<std::size_t>(threads) : 1;
}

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

std::int32_t PngFrameCount(const PngInput* input) { return input->animated ? input->animation.frameCount : 1; }

std::int32_t PngLoops(const PngInput* input) { return input->animated ? input->animation.plays : 1; }

std::int32_t PngFrameDelay(const PngInput* input) {
    return input->animated ? input->animation.frames[input->frame].delayMs : 0;
}

bool NextPngFrame(PngInput* input, PictureReport* report) {
    if (!input->animated || input->frame + 1 >= input->animation.frameCount) {
        report->outcome = PictureOutcome::kInputCorrupt;
        SetReason(report, "it has no more frames");
        return false;
    }
    const int sampleBytes = input->header.bit_depth == 16 ? 2 : 1;
    const ApngFrame& shown = input->animation.frames[input->frame];
    if (shown.dispose == kApngDisposeBackground) {
        CopyApngRectangle(input->image, nullptr, input->rowLength, shown, sampleBytes, false);
    } else if (shown.dispose == kApngDisposePrevious) {
        CopyApngRectangle(input->image, input->previous, input->rowLength, shown, sampleBytes, false);
    }
    const ApngFrame& next = input->animation.frames[++input->frame];
    if (next.dispose == kApngDisposePrevious)
        CopyApngRectangle(input->image, input->previous, input->rowLength, next, sampleBytes, true);
    input->nextRow = 0;
    return DecodeFrame(input, next, report);
}

bool FinishPngInput(PngInput* input, PictureReport* report) {
    // An animation was read to its end when it was opened; the frames not shown yet are decoded
    // too, so that a damaged one refuses the file even where only the first goes on.
    if (input->animated) {
        while (input->frame + 1 < input->animation.frameCount)
            if (!NextPngFrame(input, report)) return false;
        return true;
    }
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
    std::free(input->held);
    std::free(input->animation.frames);
    std::free(input->previous);
    std::free(input->framePixels);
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
    output->threads = 1;
    output->file = file;
    output->kept = kept;
    output->rowLength = static_cast<std::size_t>(shape.width) * shape.layout.channels * shape.layout.sampleBytes;
    output->pixelBytes = static_cast<std::size_t>(shape.layout.channels) * shape.layout.sampleBytes;
    output->encoder = Spng().spng_ctx_new(SPNG_CTX_ENCODER);
    if (output->encoder == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        ClosePngOutput(output);
        return nullptr;
    }
    Spng().spng_set_png_stream(output->encoder, WritePng, output);
    output->chunkLeft = kSignatureBytes;
    // Run-length matching only: a mosaic's rows filter to long runs, which zlib's default search
    // takes many times longer over for no smaller a file, and a photograph left outside a region
    // comes out some 10 % larger than at the default.
    Spng().spng_set_option(output->encoder, SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE);
    spng_ihdr header{};
    header.width = shape.width;
    header.height = shape.height;
    header.bit_depth = static_cast<std::uint8_t>(8 * shape.layout.sampleBytes);
    header.color_type = ColourTypeOf(shape.layout.channels);
    output->header = header;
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

void SetPngAnimation(PngOutput* output, std::int32_t frames, std::int32_t loops) {
    output->animated = true;
    output->frames = static_cast<std::uint32_t>(frames);
    output->plays = static_cast<std::uint32_t>(loops);
}

bool WritePngRows(PngOutput* output, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                  PictureReport* report) {
    if (!output->animated) {
        if (StartStream(output) && AddPngRows(output->stream, rows, count, rowBytes)) return true;
        return StreamFault(output, report);
    }
    spng_ctx* encoder = output->encoder;
    if (output->animated && output->framesEnded > 0) {
        if (output->frameEncoder == nullptr && !StartFrameEncoder(output)) return WriteFault(output, report, SPNG_EMEM);
        encoder = output->frameEncoder;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        // libspng reads the row without changing it.
        auto* row = const_cast<std::uint8_t*>(rows + i * rowBytes);
        // Each filter is chosen rather than tried: a row like the one above, as most rows of a
        // block are, filters Up to zeros; any other, Sub, to zeros along each block.
        const std::uint8_t* above = i > 0 ? rows + (i - 1) * rowBytes : output->started ? output->lastRow : nullptr;
        const bool repeated = above != nullptr && std::memcmp(row, above, output->rowLength) == 0;
        Spng().spng_set_option(encoder, SPNG_FILTER_CHOICE, repeated ? SPNG_FILTER_CHOICE_UP : SPNG_FILTER_CHOICE_SUB);
        const int error = Spng().spng_encode_row(encoder, row, output->rowLength);
        if (error != 0 && error != SPNG_EOI) return WriteFault(output, report, error);
    }
    if (count > 0) {
        std::memcpy(output->lastRow, rows + (count - 1) * rowBytes, output->rowLength);
        output->started = true;
    }
    return true;
}

bool EndPngFrame(PngOutput* output, std::int32_t delayMs, PictureReport* report) {
    if (!output->animated || output->framesEnded >= output->frames) {
        report->outcome = PictureOutcome::kOutputRefused;
        SetReason(report, "more frames came than the animation was begun with");
        return false;
    }
    if (output->framesEnded > 0) {
        // A frame without rows has no encoder; libspng then refuses the empty picture.
        if (output->frameEncoder == nullptr && !StartFrameEncoder(output)) return WriteFault(output, report, SPNG_EMEM);
        const int error = Spng().spng_encode_chunks(output->frameEncoder);
        Spng().spng_ctx_free(output->frameEncoder);
        output->frameEncoder = nullptr;
        if (error != 0) return WriteFault(output, report, error);
    }
    std::uint8_t control[26];
    MakeFctl(control, output->sequence++, output->header.width, output->header.height, delayMs);
    std::uint8_t chunk[12 + sizeof control];
    MakePngChunk(chunk, "fcTL", control, sizeof control);
    output->route = kRouteFile;
    bool written = Emit(output, chunk, sizeof chunk);
    if (output->framesEnded == 0) {
        written = written && Emit(output, output->held, output->heldBytes);
    } else {
        // Each IDAT becomes an fdAT: its payload after a sequence number, the CRC over both.
        for (std::size_t at = 0; written && at + 12 <= output->heldBytes;) {
            const std::uint32_t length = BigEndian32(output->held + at);
            const std::uint8_t* payload = output->held + at + 8;
            std::uint8_t head[12];
            PutBigEndian32(head, length + 4);
            std::memcpy(head + 4, "fdAT", 4);
            PutBigEndian32(head + 8, output->sequence++);
            std::uint8_t crc[4];
            PutBigEndian32(crc, PngCrc(payload, length, PngCrc(head + 4, 8)));
            written = Emit(output, head, sizeof head) && Emit(output, payload, length) && Emit(output, crc, sizeof crc);
            at += 12 + static_cast<std::size_t>(length);
        }
    }
    if (!written) return WriteFault(output, report, output->noMemory ? SPNG_EMEM : SPNG_IO_ERROR);
    output->heldBytes = 0;
    output->started = false;
    ++output->framesEnded;
    return true;
}

bool FinishPngOutput(PngOutput* output, PngInput* from, PictureReport* report) {
    if (output->animated && output->framesEnded != output->frames) {
        report->outcome = PictureOutcome::kOutputRefused;
        SetReason(report, "the animation ended before its frames did");
        return false;
    }
    if (!output->animated) {
        if (!StartStream(output) || !FinishPngStream(output->stream)) return StreamFault(output, report);
        return WriteTrailingChunks(output, from, report);
    }
    if (from != nullptr && !CopyTrailingChunks(from, output, 1)) return WriteFault(output, report, SPNG_EMEM);
    const int error = Spng().spng_encode_chunks(output->encoder);
    return error == 0 || WriteFault(output, report, error);
}

void ClosePngOutput(PngOutput* output) {
    if (output == nullptr) return;
    Spng().spng_ctx_free(output->encoder);
    Spng().spng_ctx_free(output->frameEncoder);
    ClosePngStream(output->stream);
    std::free(output->held);
    std::free(output->lastRow);
    std::free(output->exif);
    std::free(output);
}
