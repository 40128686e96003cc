// SPDX-License-Identifier: MIT
#include "heif_format.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec_libraries.h"
#include "exif_orientation.h"

struct HeifInput {
    ByteSource* source;
    std::uint8_t* file;  // the whole file, which libheif reads in place, until the image is decoded
    std::size_t fileBytes;
    heif_context* context;
    heif_image_handle* handle;
    heif_image* image;  // the decoded primary image, until its last row is read
    const std::uint8_t* plane;
    std::size_t stride;
    std::uint32_t height;
    std::size_t rowLength;
    std::uint32_t nextRow;
    std::uint8_t* icc;
    std::size_t iccBytes;
    std::uint8_t* exif;  // the TIFF structure, its orientation set to 1
    std::size_t exifBytes;
    std::uint8_t* exifBlock;  // the EXIF item as stored, which exif points into
};

struct HeifOutput {
    OutputFile* file;
    PictureFormat format;
    std::uint32_t width;
    std::uint32_t height;
    bool alpha;
    int quality;
    std::size_t rowLength;
    heif_image* image;  // the rows gathered, in libheif's own plane
    std::uint8_t* plane;
    std::size_t stride;
    std::uint32_t nextRow;
    PictureMetadata metadata;
};

namespace {

// A file of one flat colour codes its pixels in next to nothing, and AV1 the more so the larger
// the picture: x265 gives a grey 8000 x 8000 HEIC some 1650 pixels a byte, aom a grey 4000 x 3000
// AVIF some 27000 and a grey 8000 x 8000 one some 67000. A header that claims more than 2^20 a
// byte (and a megapixel besides) is refused before anything is decoded; below that, the side limit
// bounds what a small file can claim.
constexpr std::uint64_t kMostPixelsPerByte = std::uint64_t{1} << 20;
constexpr std::uint64_t kPixelsAllowedFree = std::uint64_t{1} << 20;
// The longest side libheif is let decode, its own default: checked against every image of the
// file, a grid's tiles too, before their planes are allocated. A grid's own size is known to
// libheif only as it decodes it, so a small file may still make it allocate up to this side
// squared (4 GiB of RGBA, the most a BMP may hold too) before the size is refused below.
constexpr int kMostSide = 1 << 15;
// The longest side written: AV1's, and more than x265 is asked for in practice.
constexpr std::uint32_t kMostOutputSide = 65535;
constexpr std::size_t kFirstRead = std::size_t{1} << 16;

bool Stop(PictureOutcome outcome, PictureReport* report, const char* reason = nullptr) {
    report->outcome = outcome;
    if (reason != nullptr) SetReason(report, reason);
    return false;
}

bool LibheifFault(const heif_error& error, PictureOutcome outcome, PictureReport* report) {
    // libheif's own limits on what a file may claim come as allocation errors too.
    if (error.code == heif_error_Memory_allocation_error && error.subcode != heif_suberror_Security_limit_exceeded)
        return Stop(PictureOutcome::kNoMemory, report);
    char reason[kCodecReasonBytes];
    std::snprintf(reason, sizeof reason, "%s", error.message != nullptr ? error.message : "libheif failed");
    return Stop(outcome, report, reason);
}

// The whole file: libheif reads boxes anywhere in it, and its media data is usually last.
bool ReadFile(HeifInput* input, PictureReport* report) {
    std::uint64_t length = 0;
    const bool known =
        InputFileLength(&input->source->file, &length) && length > 0 && static_cast<std::size_t>(length) == length;
    return ReadWholeSource(input->source, known ? static_cast<std::size_t>(length) : kFirstRead, &input->file,
                           &input->fileBytes, report);
}

std::uint32_t Big32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

// The first EXIF block of the primary image: a 4-byte offset to the TIFF header, then the bytes
// (often JPEG's "Exif\0\0" first). One whose offset lies outside it is left out.
bool ReadExif(HeifInput* input, PictureReport* report) {
    heif_item_id id = 0;
    if (Heif().heif_image_handle_get_list_of_metadata_block_IDs(input->handle, "Exif", &id, 1) < 1) return true;
    const std::size_t size = Heif().heif_image_handle_get_metadata_size(input->handle, id);
    if (size < 4) return true;
    input->exifBlock = static_cast<std::uint8_t*>(std::malloc(size));
    if (input->exifBlock == nullptr) return Stop(PictureOutcome::kNoMemory, report);
    const heif_error error = Heif().heif_image_handle_get_metadata(input->handle, id, input->exifBlock);
    if (error.code != heif_error_Ok) return true;
    const std::uint32_t offset = Big32(input->exifBlock);
    if (offset > size - 4) return true;
    input->exif = input->exifBlock + 4 + offset;
    input->exifBytes = size - 4 - offset;
    // libheif has turned the rows already: the tag must not turn them again.
    SetExifOrientationShown(input->exif, input->exifBytes);
    return true;
}

bool ReadProfile(HeifInput* input, PictureReport* report) {
    // An nclx box names no profile: libheif uses its matrix to turn YCbCr into RGB, and its
    // primaries and transfer, sRGB's in all but a few files, are not carried over.
    if (Heif().heif_image_handle_get_color_profile_type(input->handle) != heif_color_profile_type_prof &&
        Heif().heif_image_handle_get_color_profile_type(input->handle) != heif_color_profile_type_rICC)
        return true;
    const std::size_t size = Heif().heif_image_handle_get_raw_color_profile_size(input->handle);
    if (size == 0) return true;
    input->icc = static_cast<std::uint8_t*>(std::malloc(size));
    if (input->icc == nullptr) return Stop(PictureOutcome::kNoMemory, report);
    if (Heif().heif_image_handle_get_raw_color_profile(input->handle, input->icc).code == heif_error_Ok)
        input->iccBytes = size;
    return true;
}

bool StartDecoding(HeifInput* input, PictureShape* shape, PictureReport* report) {
    if (!ReadFile(input, report)) return false;
    input->context = Heif().heif_context_alloc();
    if (input->context == nullptr) return Stop(PictureOutcome::kNoMemory, report);
    Heif().heif_context_set_maximum_image_size_limit(input->context, kMostSide);
    heif_error error =
        Heif().heif_context_read_from_memory_without_copy(input->context, input->file, input->fileBytes, nullptr);
    if (error.code == heif_error_Invalid_input && error.subcode == heif_suberror_End_of_data)
        return Stop(PictureOutcome::kInputCutShort, report);
    if (error.code != heif_error_Ok) return LibheifFault(error, PictureOutcome::kInputCorrupt, report);
    error = Heif().heif_context_get_primary_image_handle(input->context, &input->handle);
    if (error.code != heif_error_Ok) return LibheifFault(error, PictureOutcome::kInputCorrupt, report);
    const int claimedWidth = Heif().heif_image_handle_get_width(input->handle);
    const int claimedHeight = Heif().heif_image_handle_get_height(input->handle);
    report->width = claimedWidth;
    report->height = claimedHeight;
    if (claimedWidth < 1 || claimedHeight < 1)
        return Stop(PictureOutcome::kInputCorrupt, report, "its primary image has no pixels");
    const std::uint64_t pixels = std::uint64_t(claimedWidth) * std::uint64_t(claimedHeight);
    if (pixels > kMostPixelsPerByte * input->fileBytes + kPixelsAllowedFree)
        return Stop(PictureOutcome::kInputCorrupt, report, "its header claims more pixels than the file can hold");
    const bool alpha = Heif().heif_image_handle_has_alpha_channel(input->handle) != 0;
    heif_decoding_options* options = Heif().heif_decoding_options_alloc();
    if (options == nullptr) return Stop(PictureOutcome::kNoMemory, report);
    options->ignore_transformations = 0;
    options->convert_hdr_to_8bit = 1;
    // What the decoder warns of refuses the file; damage it conceals unwarned is decoded as concealed.
    options->strict_decoding = 1;
    // AV1 goes to aom, whatever the brands say; a HEVC image, which aom does not decode, to the
    // decoder libheif picks.
    options->decoder_id = "aom";
    const heif_chroma chroma = alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
    error = Heif().heif_decode_image(input->handle, &input->image, heif_colorspace_RGB, chroma, options);
    if (error.code == heif_error_Unsupported_feature && error.subcode == heif_suberror_Unsupported_codec) {
        options->decoder_id = nullptr;
        error = Heif().heif_decode_image(input->handle, &input->image, heif_colorspace_RGB, chroma, options);
    }
    Heif().heif_decoding_options_free(options);
    if (error.code != heif_error_Ok) {
        if (error.code == heif_error_Invalid_input && error.subcode == heif_suberror_End_of_data)
            return Stop(PictureOutcome::kInputCutShort, report);
        return LibheifFault(error, PictureOutcome::kInputCorrupt, report);
    }
    const int width = Heif().heif_image_get_primary_width(input->image);
    const int height = Heif().heif_image_get_primary_height(input->image);
    int stride = 0;
    input->plane = Heif().heif_image_get_plane_readonly(input->image, heif_channel_interleaved, &stride);
    if (input->plane == nullptr || width < 1 || height < 1 ||
        Heif().heif_image_get_bits_per_pixel(input->image, heif_channel_interleaved) != (alpha ? 32 : 24))
        return Stop(PictureOutcome::kInputCorrupt, report, "libheif gave no 8-bit RGB image for it");
    report->width = width;
    report->height = height;
    // A grid may be larger than its ispe box said.
    if (std::uint64_t(width) * std::uint64_t(height) > kMostPixelsPerByte * input->fileBytes + kPixelsAllowedFree)
        return Stop(PictureOutcome::kInputCorrupt, report, "its header claims more pixels than the file can hold");
    const std::int32_t channels = alpha ? 4 : 3;
    input->stride = static_cast<std::size_t>(stride);
    input->rowLength = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    input->height = static_cast<std::uint32_t>(height);
    if (!ReadProfile(input, report) || !ReadExif(input, report)) return false;
    // The profile and EXIF are copied out: the file and libheif's boxes go before the rows do.
    Heif().heif_image_handle_release(input->handle);
    input->handle = nullptr;
    Heif().heif_context_free(input->context);
    input->context = nullptr;
    std::free(input->file);
    input->file = nullptr;
    *shape = {static_cast<std::uint32_t>(width), input->height, {channels, 1, alpha}, input->rowLength, false};
    return true;
}

heif_compression_format CompressionOf(PictureFormat format) {
    return format == PictureFormat::kAvif ? heif_compression_AV1 : heif_compression_HEVC;
}

heif_error WriteToFile(heif_context*, const void* data, std::size_t size, void* userdata) {
    auto* output = static_cast<HeifOutput*>(userdata);
    if (!WriteOutputFile(output->file, data, size))
        return {heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "the output could not be written"};
    return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

bool Encode(HeifOutput* output, heif_context* context, heif_encoder* encoder, PictureReport* report) {
    heif_error error = Heif().heif_encoder_set_lossy_quality(encoder, output->quality);
    if (error.code != heif_error_Ok) return LibheifFault(error, PictureOutcome::kOutputRefused, report);
    if (output->metadata.icc != nullptr) {
        error = Heif().heif_image_set_raw_color_profile(output->image, "prof", output->metadata.icc,
                                                        output->metadata.iccBytes);
        if (error.code != heif_error_Ok) return LibheifFault(error, PictureOutcome::kOutputRefused, report);
    }
    heif_encoding_options* options = Heif().heif_encoding_options_alloc();
    if (options == nullptr) return Stop(PictureOutcome::kNoMemory, report);
    options->save_alpha_channel = output->alpha ? 1 : 0;
    heif_image_handle* handle = nullptr;
    error = Heif().heif_context_encode_image(context, output->image, encoder, options, &handle);
    Heif().heif_encoding_options_free(options);
    if (error.code != heif_error_Ok) return LibheifFault(error, PictureOutcome::kOutputRefused, report);
    if (output->metadata.exif != nullptr)
        error = Heif().heif_context_add_exif_metadata(context, handle, output->metadata.exif,
                                                      static_cast<int>(output->metadata.exifBytes));
    Heif().heif_image_handle_release(handle);
    if (error.code != heif_error_Ok) return LibheifFault(error, PictureOutcome::kOutputRefused, report);
    heif_writer writer{1, WriteToFile};
    error = Heif().heif_context_write(context, &writer, output);
    if (error.code == heif_error_Encoding_error && error.subcode == heif_suberror_Cannot_write_output_data) {
        report->systemError = LastSystemError();
        return Stop(PictureOutcome::kOutputNotWritten, report);
    }
    if (error.code != heif_error_Ok) return LibheifFault(error, PictureOutcome::kOutputRefused, report);
    return true;
}

}  // namespace

HeifInput* OpenHeifInput(ByteSource* source, PictureShape* shape, PictureReport* report) {
    if (!LoadHeif(report->reason, sizeof report->reason)) {
        report->outcome = PictureOutcome::kInputCodecMissing;
        return nullptr;
    }
    auto* input = static_cast<HeifInput*>(std::calloc(1, sizeof(HeifInput)));
    if (input == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return nullptr;
    }
    input->source = source;
    if (StartDecoding(input, shape, report)) return input;
    CloseHeifInput(input);
    return nullptr;
}

bool ReadHeifRows(HeifInput* input, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes, PictureReport*) {
    for (std::uint32_t i = 0; i < count; ++i, ++input->nextRow)
        std::memcpy(rows + i * rowBytes, input->plane + static_cast<std::size_t>(input->nextRow) * input->stride,
                    input->rowLength);
    // The image is let go once its last row is out, before the output is encoded.
    if (input->nextRow == input->height) {
        Heif().heif_image_release(input->image);
        input->image = nullptr;
        input->plane = nullptr;
    }
    return true;
}

PictureMetadata HeifMetadata(const HeifInput* input) {
    return {input->iccBytes > 0 ? input->icc : nullptr, input->iccBytes, input->exif, input->exifBytes};
}

void CloseHeifInput(HeifInput* input) {
    if (input == nullptr) return;
    if (input->image != nullptr) Heif().heif_image_release(input->image);
    if (input->handle != nullptr) Heif().heif_image_handle_release(input->handle);
    if (input->context != nullptr) Heif().heif_context_free(input->context);
    std::free(input->icc);
    std::free(input->exifBlock);
    std::free(input->file);
    std::free(input);
}

bool HeifCanWrite(PictureFormat format) {
    char reason[kCodecReasonBytes];
    return LoadHeif(reason, sizeof reason) && Heif().heif_have_encoder_for_format(CompressionOf(format)) != 0;
}

HeifOutput* OpenHeifOutput(OutputFile* file, PictureFormat format, const PictureShape& shape, int quality,
                           const PictureMetadata& metadata, PictureReport* report) {
    if (!LoadHeif(report->reason, sizeof report->reason)) {
        report->outcome = PictureOutcome::kOutputCodecMissing;
        return nullptr;
    }
    if (!HeifCanWrite(format)) {
        report->outcome = PictureOutcome::kOutputRefused;
        SetReason(report, format == PictureFormat::kAvif ? "libheif on this machine has no AV1 encoder"
                                                         : "libheif on this machine has no HEVC encoder");
        return nullptr;
    }
    if (shape.width > kMostOutputSide || shape.height > kMostOutputSide) {
        report->outcome = PictureOutcome::kOutputRefused;
        SetReason(report, "it holds 1 to 65535 pixels a side");
        return nullptr;
    }
    auto* output = static_cast<HeifOutput*>(std::calloc(1, sizeof(HeifOutput)));
    if (output == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return nullptr;
    }
    output->file = file;
    output->format = format;
    output->width = shape.width;
    output->height = shape.height;
    output->alpha = shape.layout.hasAlpha;
    output->quality = quality;
    output->rowLength = static_cast<std::size_t>(shape.width) * static_cast<std::size_t>(shape.layout.channels);
    output->metadata = metadata;
    const auto width = static_cast<int>(shape.width);
    const auto height = static_cast<int>(shape.height);
    heif_error error = Heif().heif_image_create(
        width, height, heif_colorspace_RGB, output->alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
        &output->image);
    if (error.code == heif_error_Ok)
        error = Heif().heif_image_add_plane(output->image, heif_channel_interleaved, width, height, 8);
    int stride = 0;
    if (error.code == heif_error_Ok)
        output->plane = Heif().heif_image_get_plane(output->image, heif_channel_interleaved, &stride);
    if (error.code != heif_error_Ok || output->plane == nullptr) {
        if (error.code == heif_error_Ok || error.code == heif_error_Memory_allocation_error)
            report->outcome = PictureOutcome::kNoMemory;
        else
            LibheifFault(error, PictureOutcome::kOutputRefused, report);
        CloseHeifOutput(output);
        return nullptr;
    }
    output->stride = static_cast<std::size_t>(stride);
    return output;
}

bool WriteHeifRows(HeifOutput* output, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                   PictureReport*) {
    for (std::uint32_t i = 0; i < count; ++i, ++output->nextRow)
        std::memcpy(output->plane + static_cast<std::size_t>(output->nextRow) * output->stride, rows + i * rowBytes,
                    output->rowLength);
    return true;
}

bool FinishHeifOutput(HeifOutput* output, PictureReport* report) {
    heif_context* context = Heif().heif_context_alloc();
    if (context == nullptr) return Stop(PictureOutcome::kNoMemory, report);
    heif_encoder* encoder = nullptr;
    const heif_error error =
        Heif().heif_context_get_encoder_for_format(context, CompressionOf(output->format), &encoder);
    bool done = error.code == heif_error_Ok ? Encode(output, context, encoder, report)
                                            : LibheifFault(error, PictureOutcome::kOutputRefused, report);
    if (encoder != nullptr) Heif().heif_encoder_release(encoder);
    Heif().heif_context_free(context);
    return done;
}

void CloseHeifOutput(HeifOutput* output) {
    if (output == nullptr) return;
    if (output->image != nullptr) Heif().heif_image_release(output->image);
    std::free(output);
}
