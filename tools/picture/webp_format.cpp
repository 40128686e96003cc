// SPDX-License-Identifier: MIT
#include "webp_format.h"

#include <cstdlib>
#include <cstring>

#include "codec_libraries.h"
#include "metadata.h"

struct WebpInput {
    ByteSource* source;
    std::uint8_t* file;  // the whole RIFF file, which the metadata points into
    std::size_t fileBytes;
    WebPDemuxer* demuxer;
    std::uint8_t* image;  // the decoded frame, until its last row is read
    std::uint32_t height;
    std::size_t rowLength;
    std::uint32_t nextRow;
    bool lossless;
    PictureMetadata metadata;
    WebPData xmp;
};

struct WebpOutput {
    OutputFile* file;
    std::uint32_t width;
    std::uint32_t height;
    bool alpha;
    bool lossless;
    int quality;
    std::size_t rowLength;
    std::uint8_t* image;  // the rows gathered
    std::uint32_t nextRow;
    PictureMetadata metadata;
    std::uint8_t* xmp;  // the input's XMP filtered
    std::size_t xmpBytes;
};

namespace {

constexpr std::size_t kRiffHeaderBytes = 12;  // "RIFF", the length after it, "WEBP"

// A lossless frame of one colour may code its pixels in no bits at all, so no ratio of pixels to
// bytes holds for every file that could be made; libwebp's own encoder gives such a frame 22700
// pixels a byte at 4000 x 3000 and 26000 at 16383 x 16383. A header that claims more than two and
// a half times that is refused before its frame is allocated.
constexpr std::uint64_t kMostPixelsPerByte = std::uint64_t{1} << 16;
constexpr std::uint64_t kPixelsAllowedFree = std::uint64_t{1} << 20;

std::uint32_t Little32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool Stop(PictureOutcome outcome, PictureReport* report, const char* reason = nullptr) {
    report->outcome = outcome;
    if (reason != nullptr) SetReason(report, reason);
    return false;
}

// A 32-bit machine cannot address all that a RIFF header may claim.
bool Addressable(std::uint64_t bytes) { return static_cast<std::size_t>(bytes) == bytes; }

// The RIFF file whole, as long as its header says, and no longer: what follows it is not read.
// The buffer grows with what is read, so a header's claim of 4 GiB costs nothing until the bytes
// come.
bool ReadFile(WebpInput* input, PictureReport* report) {
    std::uint8_t header[kRiffHeaderBytes];
    const std::int64_t got = ReadSource(input->source, header, sizeof header);
    if (got < 0) {
        report->systemError = input->source->systemError;
        return Stop(PictureOutcome::kInputNotRead, report);
    }
    if (static_cast<std::size_t>(got) < sizeof header) return Stop(PictureOutcome::kInputCutShort, report);
    const std::uint64_t total = std::uint64_t{Little32(header + 4)} + 8;
    if (total < kRiffHeaderBytes + 8)
        return Stop(PictureOutcome::kInputCorrupt, report, "its RIFF header is too short");
    std::uint64_t length = 0;
    std::uint64_t room = InputFileLength(&input->source->file, &length) && length < total ? length : total;
    if (room < kRiffHeaderBytes) room = kRiffHeaderBytes;
    if (room > (std::uint64_t{1} << 16) && !InputFileLength(&input->source->file, &length)) room = 1 << 16;
    std::uint64_t held = sizeof header;
    if (!Addressable(room)) return Stop(PictureOutcome::kNoMemory, report);
    input->file = static_cast<std::uint8_t*>(std::malloc(room));
    if (input->file == nullptr) return Stop(PictureOutcome::kNoMemory, report);
    std::memcpy(input->file, header, sizeof header);
    while (held < total) {
        if (held == room) {
            room = room * 2 < total ? room * 2 : total;
            if (!Addressable(room)) return Stop(PictureOutcome::kNoMemory, report);
            auto* grown = static_cast<std::uint8_t*>(std::realloc(input->file, room));
            if (grown == nullptr) return Stop(PictureOutcome::kNoMemory, report);
            input->file = grown;
        }
        const std::int64_t read = ReadSource(input->source, input->file + held, room - held);
        if (read < 0) {
            report->systemError = input->source->systemError;
            return Stop(PictureOutcome::kInputNotRead, report);
        }
        if (read == 0) return Stop(PictureOutcome::kInputCutShort, report);
        held += static_cast<std::uint64_t>(read);
    }
    input->fileBytes = held;
    return true;
}

// The payload of the first chunk of fourcc, or none.
WebPData ChunkOf(const WebPDemuxer* demuxer, const char* fourcc) {
    WebPChunkIterator chunk{};
    WebPData data{};
    if (Webp().WebPDemuxGetChunk(demuxer, fourcc, 1, &chunk)) data = chunk.chunk;
    Webp().WebPDemuxReleaseChunkIterator(&chunk);
    return data;
}

void ReadMetadata(WebpInput* input) {
    const WebPData icc = ChunkOf(input->demuxer, "ICCP");
    input->metadata.icc = icc.size > 0 ? icc.bytes : nullptr;
    input->metadata.iccBytes = icc.size;
    WebPData exif = ChunkOf(input->demuxer, "EXIF");
    // Some writers keep JPEG's "Exif\0\0" before the TIFF structure.
    constexpr std::uint8_t kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
    if (exif.size >= sizeof kExifHeader && std::memcmp(exif.bytes, kExifHeader, sizeof kExifHeader) == 0) {
        exif.bytes += sizeof kExifHeader;
        exif.size -= sizeof kExifHeader;
    }
    input->metadata.exif = exif.size > 0 ? exif.bytes : nullptr;
    input->metadata.exifBytes = exif.size;
    input->xmp = ChunkOf(input->demuxer, "XMP ");
}

bool DecodeFault(VP8StatusCode status, PictureReport* report) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY:
            return Stop(PictureOutcome::kNoMemory, report);
        case VP8_STATUS_NOT_ENOUGH_DATA:
            return Stop(PictureOutcome::kInputCorrupt, report, "its frame ends before its pixels do");
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            return Stop(PictureOutcome::kInputCorrupt, report, "it uses a feature libwebp does not decode");
        default:
            return Stop(PictureOutcome::kInputCorrupt, report, "its frame's bitstream is damaged");
    }
}

bool StartDecoding(WebpInput* input, PictureShape* shape, PictureReport* report) {
    if (!ReadFile(input, report)) return false;
    const WebPData data{input->file, input->fileBytes};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    input->demuxer = Webp().WebPDemuxInternal(&data, 0, &state, WEBP_DEMUX_ABI_VERSION);
    if (input->demuxer == nullptr) return Stop(PictureOutcome::kInputCorrupt, report, "its RIFF chunks are not sound");
    const std::uint32_t flags = Webp().WebPDemuxGetI(input->demuxer, WEBP_FF_FORMAT_FLAGS);
    report->width = static_cast<std::int32_t>(Webp().WebPDemuxGetI(input->demuxer, WEBP_FF_CANVAS_WIDTH));
    report->height = static_cast<std::int32_t>(Webp().WebPDemuxGetI(input->demuxer, WEBP_FF_CANVAS_HEIGHT));
    if ((flags & ANIMATION_FLAG) != 0) {
        report->frames = static_cast<std::int32_t>(Webp().WebPDemuxGetI(input->demuxer, WEBP_FF_FRAME_COUNT));
        return Stop(PictureOutcome::kInputAnimated, report);
    }
    WebPDecoderConfig config;
    if (!Webp().WebPInitDecoderConfigInternal(&config, WEBP_DECODER_ABI_VERSION))
        return Stop(PictureOutcome::kInputCorrupt, report, "libwebp is not the version the command was built for");
    VP8StatusCode status =
        Webp().WebPGetFeaturesInternal(input->file, input->fileBytes, &config.input, WEBP_DECODER_ABI_VERSION);
    if (status != VP8_STATUS_OK) return DecodeFault(status, report);
    const WebPBitstreamFeatures& features = config.input;
    const auto width = static_cast<std::uint32_t>(features.width);
    const auto height = static_cast<std::uint32_t>(features.height);
    report->width = features.width;
    report->height = features.height;
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > kMostPixelsPerByte * input->fileBytes + kPixelsAllowedFree)
        return Stop(PictureOutcome::kInputCorrupt, report, "its header claims more pixels than the file can hold");
    const std::int32_t channels = features.has_alpha ? 4 : 3;
    input->rowLength = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    const std::size_t imageBytes = input->rowLength * height;
    input->image = static_cast<std::uint8_t*>(std::malloc(imageBytes));
    if (input->image == nullptr) return Stop(PictureOutcome::kNoMemory, report);
    config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = input->image;
    config.output.u.RGBA.stride = static_cast<int>(input->rowLength);
    config.output.u.RGBA.size = imageBytes;
    status = Webp().WebPDecode(input->file, input->fileBytes, &config);
    if (status != VP8_STATUS_OK) return DecodeFault(status, report);
    input->lossless = features.format == 2;
    input->height = height;
    ReadMetadata(input);
    *shape = {width, height, {channels, 1, features.has_alpha != 0}, input->rowLength, false};
    return true;
}

bool EncodeFault(const WebPPicture& picture, PictureReport* report) {
    if (picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY ||
        picture.error_code == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY)
        return Stop(PictureOutcome::kNoMemory, report);
    if (picture.error_code == VP8_ENC_ERROR_BAD_DIMENSION)
        return Stop(PictureOutcome::kOutputRefused, report, "WebP holds 1 to 16383 pixels a side");
    char reason[kCodecReasonBytes];
    std::snprintf(reason, sizeof reason, "libwebp's encoder failed with error %d",
                  static_cast<int>(picture.error_code));
    return Stop(PictureOutcome::kOutputRefused, report, reason);
}

bool Encode(WebpOutput* output, WebPMemoryWriter* writer, PictureReport* report) {
    WebPConfig config;
    if (!Webp().WebPConfigInitInternal(&config, WEBP_PRESET_DEFAULT, static_cast<float>(output->quality),
                                       WEBP_ENCODER_ABI_VERSION))
        return Stop(PictureOutcome::kOutputRefused, report, "libwebp is not the version the command was built for");
    config.lossless = output->lossless ? 1 : 0;
    if (!Webp().WebPValidateConfig(&config))
        return Stop(PictureOutcome::kOutputRefused, report, "libwebp refused the encoder's settings");
    WebPPicture picture;
    if (!Webp().WebPPictureInitInternal(&picture, WEBP_ENCODER_ABI_VERSION))
        return Stop(PictureOutcome::kOutputRefused, report, "libwebp is not the version the command was built for");
    picture.use_argb = output->lossless ? 1 : 0;
    picture.width = static_cast<int>(output->width);
    picture.height = static_cast<int>(output->height);
    // libwebp's own writer, as loaded.
    picture.writer = Webp().WebPMemoryWrite;
    picture.custom_ptr = writer;
    const int stride = static_cast<int>(output->rowLength);
    const int imported = output->alpha ? Webp().WebPPictureImportRGBA(&picture, output->image, stride)
                                       : Webp().WebPPictureImportRGB(&picture, output->image, stride);
    // libwebp holds its own copy of the rows from here.
    std::free(output->image);
    output->image = nullptr;
    const bool done = imported && Webp().WebPEncode(&config, &picture);
    if (!done) EncodeFault(picture, report);
    Webp().WebPPictureFree(&picture);
    return done;
}

// The encoded frame with the profile and EXIF in their chunks, written into out.
bool AddChunks(const WebpOutput* output, const WebPData& frame, WebPData* out, PictureReport* report) {
    WebPMux* mux = Webp().WebPMuxCreateInternal(&frame, 0, WEBP_MUX_ABI_VERSION);
    if (mux == nullptr) return Stop(PictureOutcome::kNoMemory, report);
    const WebPData icc{output->metadata.icc, output->metadata.iccBytes};
    const WebPData exif{output->metadata.exif, output->metadata.exifBytes};
    WebPMuxError error = WEBP_MUX_OK;
    if (icc.size > 0) error = Webp().WebPMuxSetChunk(mux, "ICCP", &icc, 0);
    if (error == WEBP_MUX_OK && exif.size > 0) error = Webp().WebPMuxSetChunk(mux, "EXIF", &exif, 0);
    const WebPData xmp{output->xmp, output->xmpBytes};
    if (error == WEBP_MUX_OK && xmp.size > 0) error = Webp().WebPMuxSetChunk(mux, "XMP ", &xmp, 0);
    if (error == WEBP_MUX_OK) error = Webp().WebPMuxAssemble(mux, out);
    Webp().WebPMuxDelete(mux);
    if (error == WEBP_MUX_MEMORY_ERROR) return Stop(PictureOutcome::kNoMemory, report);
    if (error != WEBP_MUX_OK) return Stop(PictureOutcome::kOutputRefused, report, "libwebp could not add its metadata");
    return true;
}

}  // namespace

WebpInput* OpenWebpInput(ByteSource* source, PictureShape* shape, PictureReport* report) {
    if (!LoadWebp(report->reason, sizeof report->reason)) {
        report->outcome = PictureOutcome::kInputCodecMissing;
        return nullptr;
    }
    auto* input = static_cast<WebpInput*>(std::calloc(1, sizeof(WebpInput)));
    if (input == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return nullptr;
    }
    input->source = source;
    if (StartDecoding(input, shape, report)) return input;
    CloseWebpInput(input);
    return nullptr;
}

bool ReadWebpRows(WebpInput* input, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes, PictureReport*) {
    for (std::uint32_t i = 0; i < count; ++i, ++input->nextRow)
        std::memcpy(rows + i * rowBytes, input->image + static_cast<std::size_t>(input->nextRow) * input->rowLength,
                    input->rowLength);
    // The frame is let go once its last row is out, before the output's is encoded.
    if (input->nextRow == input->height) {
        std::free(input->image);
        input->image = nullptr;
    }
    return true;
}

bool WebpIsLossless(const WebpInput* input) { return input->lossless; }

PictureMetadata WebpMetadata(const WebpInput* input) { return input->metadata; }

void CloseWebpInput(WebpInput* input) {
    if (input == nullptr) return;
    if (input->demuxer != nullptr) Webp().WebPDemuxDelete(input->demuxer);
    std::free(input->image);
    std::free(input->file);
    std::free(input);
}

WebpOutput* OpenWebpOutput(OutputFile* file, const PictureShape& shape, bool lossless, int quality,
                           const WebpInput* from, const PictureMetadata& metadata, MetadataKept kept,
                           PictureReport* report) {
    if (!LoadWebp(report->reason, sizeof report->reason)) {
        report->outcome = PictureOutcome::kOutputCodecMissing;
        return nullptr;
    }
    if (shape.width > WEBP_MAX_DIMENSION || shape.height > WEBP_MAX_DIMENSION) {
        report->outcome = PictureOutcome::kOutputRefused;
        SetReason(report, "WebP holds 1 to 16383 pixels a side");
        return nullptr;
    }
    auto* output = static_cast<WebpOutput*>(std::calloc(1, sizeof(WebpOutput)));
    if (output == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return nullptr;
    }
    *output = {file,
               shape.width,
               shape.height,
               shape.layout.hasAlpha,
               lossless,
               quality,
               static_cast<std::size_t>(shape.width) * static_cast<std::size_t>(shape.layout.channels),
               nullptr,
               0,
               metadata,
               nullptr,
               0};
    output->image = static_cast<std::uint8_t*>(std::malloc(output->rowLength * shape.height + 1));
    const bool xmp = from != nullptr && kept == MetadataKept::kAll && from->xmp.size > 0;
    if (xmp) output->xmp = static_cast<std::uint8_t*>(std::malloc(from->xmp.size));
    if (output->image == nullptr || (xmp && output->xmp == nullptr)) {
        report->outcome = PictureOutcome::kNoMemory;
        CloseWebpOutput(output);
        return nullptr;
    }
    if (xmp) output->xmpBytes = FilterXmp(from->xmp.bytes, from->xmp.size, output->xmp);
    return output;
}

bool WriteWebpRows(WebpOutput* output, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                   PictureReport*) {
    for (std::uint32_t i = 0; i < count; ++i, ++output->nextRow)
        std::memcpy(output->image + static_cast<std::size_t>(output->nextRow) * output->rowLength, rows + i * rowBytes,
                    output->rowLength);
    return true;
}

bool FinishWebpOutput(WebpOutput* output, PictureReport* report) {
    WebPMemoryWriter writer;
    Webp().WebPMemoryWriterInit(&writer);
    bool done = Encode(output, &writer, report);
    WebPData file{writer.mem, writer.size};
    WebPData assembled{};
    const bool chunks = output->metadata.icc != nullptr || output->metadata.exif != nullptr || output->xmpBytes > 0;
    if (done && chunks) {
        done = AddChunks(output, file, &assembled, report);
        file = assembled;
    }
    if (done && !WriteOutputFile(output->file, file.bytes, file.size)) {
        report->systemError = LastSystemError();
        done = Stop(PictureOutcome::kOutputNotWritten, report);
    }
    if (assembled.bytes != nullptr) Webp().WebPFree(const_cast<std::uint8_t*>(assembled.bytes));
    Webp().WebPMemoryWriterClear(&writer);
    return done;
}

void CloseWebpOutput(WebpOutput* output) {
    if (output == nullptr) return;
    std::free(output->image);
    std::free(output->xmp);
    std::free(output);
}
