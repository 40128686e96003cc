// SPDX-License-Identifier: MIT
#include "webp_format.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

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
    // An animation: libwebpdemux's decoder composes each frame on its canvas, which the rows come
    // from.
    WebPAnimDecoder* animation;
    const std::uint8_t* canvas;
    std::int32_t frames;
    std::int32_t loops;
    std::int32_t frame;  // the frame on the canvas, from 0
    int timestamp;       // where the frame on the canvas ends, in ms from the start
    std::int32_t delay;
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
    // An animation, once SetWebpAnimation has said so: libwebpmux's encoder takes each frame at the
    // time it starts.
    bool animated;
    std::int32_t loops;
    WebPAnimEncoder* animation;
    std::int64_t timestamp;
};

namespace {

constexpr std::size_t kRiffHeaderBytes = 12;  // "RIFF", the length after it, "WEBP"
// The longest a frame of an animation shows: its 24 bits of milliseconds, some 4 hours 40 minutes.
constexpr std::int32_t kLongestFrameMs = (1 << 24) - 1;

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

// The next frame composed on the canvas, and how long it shows.
bool DecodeFrame(WebpInput* input, PictureReport* report) {
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!Webp().WebPAnimDecoderGetNext(input->animation, &canvas, &timestamp)) {
        char reason[kCodecReasonBytes];
        std::snprintf(reason, sizeof reason, "its frame %d's bitstream is damaged", input->frame + 2);
        return Stop(PictureOutcome::kInputCorrupt, report, reason);
    }
    // The decoder gives the time at which the frame ends, which is the previous frame's plus its
    // own duration.
    input->delay = timestamp > input->timestamp ? timestamp - input->timestamp : 0;
    input->timestamp = timestamp;
    input->canvas = canvas;
    ++input->frame;
    input->nextRow = 0;
    return true;
}

// Lossless only when every frame is, as an animation may mix the two.
bool EveryFrameLossless(const WebPDemuxer* demuxer) {
    WebPIterator frame{};
    bool lossless = Webp().WebPDemuxGetFrame(demuxer, 1, &frame) != 0;
    while (lossless) {
        WebPBitstreamFeatures features{};
        lossless = Webp().WebPGetFeaturesInternal(frame.fragment.bytes, frame.fragment.size, &features,
                                                  WEBP_DECODER_ABI_VERSION) == VP8_STATUS_OK &&
                   features.format == 2;
        if (!Webp().WebPDemuxNextFrame(&frame)) break;
    }
    Webp().WebPDemuxReleaseIterator(&frame);
    return lossless;
}

// An animation is handed on as the decoder composes it: every frame the whole canvas in RGBA, the
// canvas clear where no frame has painted yet or a frame was disposed to the background (the
// decoder's own choice; the file's background colour is only a hint to a player).
bool StartAnimation(WebpInput* input, PictureShape* shape, PictureReport* report) {
    const std::uint32_t width = Webp().WebPDemuxGetI(input->demuxer, WEBP_FF_CANVAS_WIDTH);
    const std::uint32_t height = Webp().WebPDemuxGetI(input->demuxer, WEBP_FF_CANVAS_HEIGHT);
    const std::uint32_t frames = Webp().WebPDemuxGetI(input->demuxer, WEBP_FF_FRAME_COUNT);
    report->frames = static_cast<std::int32_t>(frames);
    if (frames == 0) return Stop(PictureOutcome::kInputCorrupt, report, "its animation has no frames");
    // Each frame is composed and passed on whole, so the work grows with the canvas times the
    // frames, however small the frames the file stores.
    const std::uint64_t pixels = std::uint64_t{width} * height * frames;
    if (pixels > kMostPixelsPerByte * input->fileBytes + kPixelsAllowedFree)
        return Stop(PictureOutcome::kInputCorrupt, report, "its header claims more pixels than the file can hold");
    WebPAnimDecoderOptions options;
    if (!Webp().WebPAnimDecoderOptionsInitInternal(&options, WEBP_DEMUX_ABI_VERSION))
        return Stop(PictureOutcome::kInputCorrupt, report, "libwebp is not the version the command was built for");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData data{input->file, input->fileBytes};
    input->animation = Webp().WebPAnimDecoderNewInternal(&data, &options, WEBP_DEMUX_ABI_VERSION);
    // The container was found sound above, so what is left to fail is the decoder's canvases.
    if (input->animation == nullptr) return Stop(PictureOutcome::kNoMemory, report);
    WebPAnimInfo info{};
    if (!Webp().WebPAnimDecoderGetInfo(input->animation, &info))
        return Stop(PictureOutcome::kInputCorrupt, report, "its RIFF chunks are not sound");
    input->frames = static_cast<std::int32_t>(info.frame_count);
    input->loops = static_cast<std::int32_t>(info.loop_count);
    input->lossless = EveryFrameLossless(input->demuxer);
    input->rowLength = std::size_t{width} * 4;
    input->height = height;
    input->frame = -1;
    if (!DecodeFrame(input, report)) return false;
    ReadMetadata(input);
    *shape = {width, height, {4, 1, true}, input->rowLength, false};
    return true;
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
    if ((flags & ANIMATION_FLAG) != 0) return StartAnimation(input, shape, report);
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

bool MakeConfig(const WebpOutput* output, WebPConfig* config, PictureReport* report) {
    if (!Webp().WebPConfigInitInternal(config, WEBP_PRESET_DEFAULT, static_cast<float>(output->quality),
                                       WEBP_ENCODER_ABI_VERSION))
        return Stop(PictureOutcome::kOutputRefused, report, "libwebp is not the version the command was built for");
    config->lossless = output->lossless ? 1 : 0;
    if (!Webp().WebPValidateConfig(config))
        return Stop(PictureOutcome::kOutputRefused, report, "libwebp refused the encoder's settings");
    return true;
}

// A picture of the output's size that takes its rows; argb for a lossless frame and for every frame
// of an animation, whose encoder works on argb.
bool MakePicture(const WebpOutput* output, WebPPicture* picture, PictureReport* report) {
    if (!Webp().WebPPictureInitInternal(picture, WEBP_ENCODER_ABI_VERSION))
        return Stop(PictureOutcome::kOutputRefused, report, "libwebp is not the version the command was built for");
    picture->use_argb = output->lossless || output->animated ? 1 : 0;
    picture->width = static_cast<int>(output->width);
    picture->height = static_cast<int>(output->height);
    return true;
}

bool Import(const WebpOutput* output, WebPPicture* picture) {
    const int stride = static_cast<int>(output->rowLength);
    return output->alpha ? Webp().WebPPictureImportRGBA(picture, output->image, stride)
                         : Webp().WebPPictureImportRGB(picture, output->image, stride);
}

bool Encode(WebpOutput* output, WebPMemoryWriter* writer, PictureReport* report) {
    WebPConfig config;
    if (!MakeConfig(output, &config, report)) return false;
    WebPPicture picture;
    if (!MakePicture(output, &picture, report)) return false;
    // libwebp's own writer, as loaded.
    picture.writer = Webp().WebPMemoryWrite;
    picture.custom_ptr = writer;
    const bool imported = Import(output, &picture);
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

bool AnimationFault(const WebpOutput* output, PictureReport* report) {
    const char* error = Webp().WebPAnimEncoderGetError(output->animation);
    if (error != nullptr && std::strstr(error, "memory") != nullptr) return Stop(PictureOutcome::kNoMemory, report);
    char reason[kCodecReasonBytes];
    std::snprintf(reason, sizeof reason, "libwebp's animation encoder failed: %s",
                  error != nullptr && *error != 0 ? error : "no reason given");
    return Stop(PictureOutcome::kOutputRefused, report, reason);
}

// The animation's encoder, made at its first frame.
bool StartAnimationOutput(WebpOutput* output, PictureReport* report) {
    WebPAnimEncoderOptions options;
    if (!Webp().WebPAnimEncoderOptionsInitInternal(&options, WEBP_MUX_ABI_VERSION))
        return Stop(PictureOutcome::kOutputRefused, report, "libwebp is not the version the command was built for");
    options.anim_params.loop_count = output->loops;
    // Clear, as the frames were composed on a clear canvas.
    options.anim_params.bgcolor = 0;
    options.allow_mixed = 0;
    output->animation = Webp().WebPAnimEncoderNewInternal(
        static_cast<int>(output->width), static_cast<int>(output->height), &options, WEBP_MUX_ABI_VERSION);
    if (output->animation == nullptr) return Stop(PictureOutcome::kNoMemory, report);
    return true;
}

// libwebp's timestamps are ints of milliseconds: some 24 days.
bool TimestampFits(const WebpOutput* output, PictureReport* report) {
    if (output->timestamp <= std::numeric_limits<int>::max()) return true;
    return Stop(PictureOutcome::kOutputRefused, report, "WebP's animations last at most 24 days");
}

// The animation ended at the time its last frame ends, with the profile and EXIF in their chunks.
bool FinishAnimation(WebpOutput* output, PictureReport* report) {
    if (!TimestampFits(output, report)) return false;
    if (output->animation == nullptr && !StartAnimationOutput(output, report)) return false;
    WebPData animation{};
    if (!Webp().WebPAnimEncoderAdd(output->animation, nullptr, static_cast<int>(output->timestamp), nullptr) ||
        !Webp().WebPAnimEncoderAssemble(output->animation, &animation))
        return AnimationFault(output, report);
    WebPData file = animation;
    WebPData assembled{};
    bool done = true;
    const bool chunks = output->metadata.icc != nullptr || output->metadata.exif != nullptr || output->xmpBytes > 0;
    if (chunks) {
        done = AddChunks(output, animation, &assembled, report);
        file = assembled;
    }
    if (done && !WriteOutputFile(output->file, file.bytes, file.size)) {
        report->systemError = LastSystemError();
        done = Stop(PictureOutcome::kOutputNotWritten, report);
    }
    if (assembled.bytes != nullptr) Webp().WebPFree(const_cast<std::uint8_t*>(assembled.bytes));
    Webp().WebPFree(const_cast<std::uint8_t*>(animation.bytes));
    return done;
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
    const std::uint8_t* pixels = input->animation != nullptr ? input->canvas : input->image;
    for (std::uint32_t i = 0; i < count; ++i, ++input->nextRow)
        std::memcpy(rows + i * rowBytes, pixels + static_cast<std::size_t>(input->nextRow) * input->rowLength,
                    input->rowLength);
    // A still frame is let go once its last row is out, before the output's is encoded.
    if (input->animation == nullptr && input->nextRow == input->height) {
        std::free(input->image);
        input->image = nullptr;
    }
    return true;
}

std::int32_t WebpFrameCount(const WebpInput* input) { return input->animation != nullptr ? input->frames : 1; }

std::int32_t WebpLoops(const WebpInput* input) { return input->animation != nullptr ? input->loops : 1; }

std::int32_t WebpFrameDelay(const WebpInput* input) { return input->animation != nullptr ? input->delay : 0; }

bool NextWebpFrame(WebpInput* input, PictureReport* report) {
    if (input->animation == nullptr || input->frame + 1 >= input->frames)
        return Stop(PictureOutcome::kInputCorrupt, report, "it has no more frames");
    return DecodeFrame(input, report);
}

bool FinishWebpInput(WebpInput* input, PictureReport* report) {
    if (input->animation == nullptr) return true;
    while (input->frame + 1 < input->frames)
        if (!DecodeFrame(input, report)) return false;
    return true;
}

bool WebpIsLossless(const WebpInput* input) { return input->lossless; }

PictureMetadata WebpMetadata(const WebpInput* input) { return input->metadata; }

void CloseWebpInput(WebpInput* input) {
    if (input == nullptr) return;
    if (input->demuxer != nullptr) Webp().WebPDemuxDelete(input->demuxer);
    if (input->animation != nullptr) Webp().WebPAnimDecoderDelete(input->animation);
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
               0,
               false,
               0,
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

void SetWebpAnimation(WebpOutput* output, std::int32_t, std::int32_t loops) {
    output->animated = true;
    output->loops = loops;
}

bool EndWebpFrame(WebpOutput* output, std::int32_t delayMs, PictureReport* report) {
    if (output->animation == nullptr && !StartAnimationOutput(output, report)) return false;
    if (!TimestampFits(output, report)) return false;
    WebPConfig config;
    if (!MakeConfig(output, &config, report)) return false;
    WebPPicture picture;
    if (!MakePicture(output, &picture, report)) return false;
    bool done = Import(output, &picture);
    if (!done) EncodeFault(picture, report);
    // The encoder keeps what it needs of the frame: the rows' buffer takes the next one.
    if (done && !Webp().WebPAnimEncoderAdd(output->animation, &picture, static_cast<int>(output->timestamp), &config))
        done = picture.error_code != VP8_ENC_OK ? EncodeFault(picture, report) : AnimationFault(output, report);
    Webp().WebPPictureFree(&picture);
    // libwebp's encoder takes no frame of no time, nor one longer than a frame's 24 bits of
    // milliseconds hold: such frames show for the nearest it takes.
    output->timestamp += std::clamp<std::int32_t>(delayMs, 1, kLongestFrameMs);
    output->nextRow = 0;
    return done;
}

bool FinishWebpOutput(WebpOutput* output, PictureReport* report) {
    if (output->animated) return FinishAnimation(output, report);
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
    if (output->animation != nullptr) Webp().WebPAnimEncoderDelete(output->animation);
    std::free(output->image);
    std::free(output->xmp);
    std::free(output);
}
