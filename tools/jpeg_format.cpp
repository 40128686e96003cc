// The JPEG pass: libjpeg reads and writes through the effect's file layer, band by band of block
// rows, so memory stays a few block rows of the picture whatever its height (progressive input
// aside, which the codec holds whole).
#include "jpeg_format.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h uses FILE and size_t without including their headers.
#include <jerror.h>
#include <jpeglib.h>

#include "crystallize_samples.h"
#include "file_system.h"

static_assert(kJpegReasonBytes >= JMSG_LENGTH_MAX);

namespace {

// Bands are whole block rows of about this size, as in the BMP pass.
constexpr std::uint64_t kBandBytes = 1 << 20;

// Each of the compressed input and output goes through a buffer of this size.
constexpr std::size_t kStreamBytes = 64 << 10;

// Rows handed to the codec per call.
constexpr int kRowsPerCall = 16;

// Everything one pass holds, in one record outside the function that calls setjmp: the codec
// jumps back over that function's frame, and whatever lives in the record is released afterwards
// by what it says was made.
struct Pass {
    jpeg_error_mgr errors;
    std::jmp_buf jump;
    jpeg_decompress_struct decoder;
    jpeg_compress_struct encoder;
    jpeg_source_mgr source;
    jpeg_destination_mgr destination;
    InputFile input;
    OutputFile output;
    bool outputOpen;
    std::uint8_t* buffer;  // the input's bytes, then the output's
    std::uint8_t* band;
    // What a file-layer failure inside a codec callback makes of the error the codec then raises.
    JpegOutcome fault;
    JpegReport* report;
};

Pass* PassOf(j_common_ptr codec) { return static_cast<Pass*>(codec->client_data); }

[[noreturn]] void StopPass(j_common_ptr codec) {
    Pass* pass = PassOf(codec);
    codec->err->format_message(codec, pass->report->reason);
    std::longjmp(pass->jump, 1);
}

// Warnings are kept for the caller, never printed; trace messages are dropped.
void KeepWarning(j_common_ptr codec, int level) {
    if (level >= 0) return;
    JpegReport* report = PassOf(codec)->report;
    if (report->warnings == 0) codec->err->format_message(codec, report->warning);
    ++report->warnings;
    ++codec->err->num_warnings;
}

void StartSource(j_decompress_ptr) {}

// The source never suspends: the end of the file is an error, so a truncated picture is refused
// rather than padded out.
boolean FillSource(j_decompress_ptr decoder) {
    Pass* pass = PassOf(reinterpret_cast<j_common_ptr>(decoder));
    const std::int64_t got = ReadInputFile(&pass->input, pass->buffer, kStreamBytes);
    if (got < 0) {
        pass->fault = JpegOutcome::kInputNotRead;
        pass->report->systemError = LastSystemError();
        ERREXIT(decoder, JERR_FILE_READ);
    }
    if (got == 0) {
        pass->fault = JpegOutcome::kInputCutShort;
        ERREXIT(decoder, JERR_INPUT_EOF);
    }
    pass->report->bytesRead += static_cast<std::uint64_t>(got);
    pass->source.next_input_byte = pass->buffer;
    pass->source.bytes_in_buffer = static_cast<std::size_t>(got);
    return TRUE;
}

void SkipSource(j_decompress_ptr decoder, long count) {
    jpeg_source_mgr* source = decoder->src;
    if (count <= 0) return;
    auto left = static_cast<std::size_t>(count);
    while (left > source->bytes_in_buffer) {
        left -= source->bytes_in_buffer;
        source->bytes_in_buffer = 0;
        FillSource(decoder);
    }
    source->next_input_byte += left;
    source->bytes_in_buffer -= left;
}

void EndSource(j_decompress_ptr) {}

std::uint8_t* OutputBytes(Pass* pass) { return pass->buffer + kStreamBytes; }

void WriteOut(Pass* pass, std::size_t count) {
    if (WriteOutputFile(&pass->output, OutputBytes(pass), count)) return;
    pass->fault = JpegOutcome::kOutputNotWritten;
    pass->report->systemError = LastSystemError();
    ERREXIT(&pass->encoder, JERR_FILE_WRITE);
}

void StartDestination(j_compress_ptr encoder) {
    Pass* pass = PassOf(reinterpret_cast<j_common_ptr>(encoder));
    pass->destination.next_output_byte = OutputBytes(pass);
    pass->destination.free_in_buffer = kStreamBytes;
}

boolean EmptyDestination(j_compress_ptr encoder) {
    Pass* pass = PassOf(reinterpret_cast<j_common_ptr>(encoder));
    WriteOut(pass, kStreamBytes);
    StartDestination(encoder);
    return TRUE;
}

void EndDestination(j_compress_ptr encoder) {
    Pass* pass = PassOf(reinterpret_cast<j_common_ptr>(encoder));
    WriteOut(pass, kStreamBytes - pass->destination.free_in_buffer);
}

const char* ColourSpaceName(J_COLOR_SPACE space) {
    switch (space) {
        case JCS_GRAYSCALE:
            return "grey";
        case JCS_YCbCr:
            return "YCbCr";
        case JCS_RGB:
            return "RGB";
        case JCS_CMYK:
            return "CMYK";
        case JCS_YCCK:
            return "YCCK";
        default:
            return "unknown";
    }
}

bool StartsWith(const jpeg_saved_marker_ptr marker, const char* tag, std::size_t length) {
    return marker->data_length >= length && std::memcmp(marker->data, tag, length) == 0;
}

// The markers the encoder writes for itself: the JFIF header, from the input's own values, and
// the Adobe marker, which names a colour transform the output may not use.
bool WrittenAnew(const jpeg_saved_marker_ptr marker) {
    return (marker->marker == JPEG_APP0 && StartsWith(marker, "JFIF", 5)) ||
           (marker->marker == JPEG_APP0 + 14 && StartsWith(marker, "Adobe", 5));
}

// Where the mosaic lies in the picture: columns [left, right) of rows [top, bottom).
struct Placement {
    std::int64_t left;
    std::int64_t top;
    std::int64_t right;
    std::int64_t bottom;
};

bool PlaceMosaic(const CrystallizeSettings& settings, std::int64_t width, std::int64_t height, Placement* placement) {
    *placement = {0, 0, width, height};
    if (!settings.hasRegion) return true;
    placement->left = std::max<std::int64_t>(settings.regionX, 0);
    placement->top = std::max<std::int64_t>(settings.regionY, 0);
    placement->right = std::min(width, settings.regionX + std::max<std::int64_t>(settings.regionWidth, 0));
    placement->bottom = std::min(height, settings.regionY + std::max<std::int64_t>(settings.regionHeight, 0));
    return placement->left < placement->right && placement->top < placement->bottom;
}

void ReadRows(jpeg_decompress_struct* decoder, std::uint8_t* rows, std::uint64_t count, std::size_t rowBytes) {
    JSAMPROW pointers[kRowsPerCall];
    for (std::uint64_t done = 0; done < count;) {
        const auto asked = static_cast<JDIMENSION>(std::min<std::uint64_t>(count - done, kRowsPerCall));
        for (JDIMENSION i = 0; i < asked; ++i) pointers[i] = rows + (done + i) * rowBytes;
        done += jpeg_read_scanlines(decoder, pointers, asked);
    }
}

void WriteRows(jpeg_compress_struct* encoder, std::uint8_t* rows, std::uint64_t count, std::size_t rowBytes) {
    JSAMPROW pointers[kRowsPerCall];
    for (std::uint64_t done = 0; done < count;) {
        const auto asked = static_cast<JDIMENSION>(std::min<std::uint64_t>(count - done, kRowsPerCall));
        for (JDIMENSION i = 0; i < asked; ++i) pointers[i] = rows + (done + i) * rowBytes;
        done += jpeg_write_scanlines(encoder, pointers, asked);
    }
}

// The output's coding: the input's size and channels, 4:4:4, the quality asked for, and the
// input's JFIF density where it had one.
void SetUpEncoder(Pass* pass, int quality) {
    jpeg_decompress_struct* decoder = &pass->decoder;
    jpeg_compress_struct* encoder = &pass->encoder;
    encoder->image_width = decoder->output_width;
    encoder->image_height = decoder->output_height;
    encoder->input_components = decoder->output_components;
    encoder->in_color_space = decoder->out_color_space;
    jpeg_set_defaults(encoder);
    jpeg_set_quality(encoder, quality, TRUE);
    for (int i = 0; i < encoder->num_components; ++i) {
        encoder->comp_info[i].h_samp_factor = 1;
        encoder->comp_info[i].v_samp_factor = 1;
    }
    encoder->write_JFIF_header = decoder->saw_JFIF_marker;
    if (decoder->saw_JFIF_marker) {
        encoder->JFIF_major_version = decoder->JFIF_major_version;
        encoder->JFIF_minor_version = decoder->JFIF_minor_version;
        encoder->density_unit = decoder->density_unit;
        encoder->X_density = decoder->X_density;
        encoder->Y_density = decoder->Y_density;
    }
}

// Everything between reading the header and finishing both codecs. The codec's errors land at
// the setjmp, with pass->fault saying what a file-layer failure made of them; whatever the pass
// made is in *pass, for CrystallizeJpeg to release.
JpegOutcome RunPass(Pass* pass, const QuorvelChar* outputPath, const CrystallizeSettings& settings, int quality,
                    const JpegRowWatch* watch) {
    jpeg_decompress_struct* decoder = &pass->decoder;
    jpeg_compress_struct* encoder = &pass->encoder;
    JpegReport* report = pass->report;
    if (setjmp(pass->jump) != 0) {
        if (pass->fault == JpegOutcome::kInputCorrupt && pass->errors.msg_code == JERR_OUT_OF_MEMORY)
            return JpegOutcome::kNoMemory;
        return pass->fault;
    }

    pass->buffer = static_cast<std::uint8_t*>(std::malloc(2 * kStreamBytes));
    if (pass->buffer == nullptr) return JpegOutcome::kNoMemory;
    decoder->err = jpeg_std_error(&pass->errors);
    pass->errors.error_exit = StopPass;
    pass->errors.emit_message = KeepWarning;
    decoder->client_data = pass;
    jpeg_create_decompress(decoder);
    pass->source.init_source = StartSource;
    pass->source.fill_input_buffer = FillSource;
    pass->source.skip_input_data = SkipSource;
    pass->source.resync_to_restart = jpeg_resync_to_restart;
    pass->source.term_source = EndSource;
    decoder->src = &pass->source;
    jpeg_save_markers(decoder, JPEG_COM, 0xFFFF);
    for (int i = 0; i < 16; ++i) jpeg_save_markers(decoder, JPEG_APP0 + i, 0xFFFF);
    jpeg_read_header(decoder, TRUE);

    report->colourSpace = ColourSpaceName(decoder->jpeg_color_space);
    report->components = decoder->num_components;
    report->width = static_cast<std::int32_t>(decoder->image_width);
    report->height = static_cast<std::int32_t>(decoder->image_height);
    if (decoder->jpeg_color_space == JCS_GRAYSCALE) {
        decoder->out_color_space = JCS_GRAYSCALE;
    } else if (decoder->jpeg_color_space == JCS_YCbCr) {
        decoder->out_color_space = JCS_RGB;
    } else {
        return JpegOutcome::kColourSpace;
    }
    Placement placement;
    if (!PlaceMosaic(settings, decoder->image_width, decoder->image_height, &placement))
        return JpegOutcome::kRegionOutside;

    jpeg_start_decompress(decoder);
    const auto channels = static_cast<std::int32_t>(decoder->output_components);
    const std::size_t rowBytes = static_cast<std::size_t>(decoder->output_width) * channels;
    const std::uint64_t blockRowBytes = static_cast<std::uint64_t>(settings.blockHeight) * rowBytes;
    const std::uint64_t bandRows = settings.blockHeight * std::max<std::uint64_t>(kBandBytes / blockRowBytes, 1);
    const std::uint64_t bandBytes = std::min<std::uint64_t>(bandRows, decoder->output_height) * rowBytes;
    if (bandBytes > SIZE_MAX) return JpegOutcome::kNoMemory;
    pass->band = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(bandBytes)));
    if (pass->band == nullptr) return JpegOutcome::kNoMemory;
    std::uint8_t* band = pass->band;

    if (!OpenOutputFile(outputPath, &pass->output)) {
        report->systemError = LastSystemError();
        return JpegOutcome::kOutputNotOpened;
    }
    pass->outputOpen = true;
    encoder->err = &pass->errors;
    encoder->client_data = pass;
    jpeg_create_compress(encoder);
    pass->destination.init_destination = StartDestination;
    pass->destination.empty_output_buffer = EmptyDestination;
    pass->destination.term_destination = EndDestination;
    encoder->dest = &pass->destination;
    SetUpEncoder(pass, quality);
    jpeg_start_compress(encoder, TRUE);
    for (jpeg_saved_marker_ptr marker = decoder->marker_list; marker != nullptr; marker = marker->next)
        if (!WrittenAnew(marker)) jpeg_write_marker(encoder, marker->marker, marker->data, marker->data_length);

    const SampleLayout layout{channels, 1, false};
    const std::uint64_t height = decoder->output_height;
    for (std::uint64_t y = 0; y < height;) {
        // Bands inside the mosaic start at its top, so each holds whole block rows of its grid.
        const bool inside =
            y >= static_cast<std::uint64_t>(placement.top) && y < static_cast<std::uint64_t>(placement.bottom);
        const std::uint64_t end = y < static_cast<std::uint64_t>(placement.top) ? placement.top
                                  : inside                                      ? placement.bottom
                                                                                : height;
        const std::uint64_t rows = std::min(bandRows, end - y);
        ReadRows(decoder, band, rows, rowBytes);
        if (inside)
            CrystallizeSamples(band + placement.left * channels,
                               static_cast<std::int32_t>(placement.right - placement.left),
                               static_cast<std::int32_t>(rows), static_cast<std::ptrdiff_t>(rowBytes), layout,
                               settings.blockWidth, settings.blockHeight, settings.blockHeight);
        if (watch != nullptr) watch->see(watch->context, band, static_cast<std::int32_t>(rows), rowBytes);
        WriteRows(encoder, band, rows, rowBytes);
        y += rows;
    }
    jpeg_finish_decompress(decoder);
    jpeg_finish_compress(encoder);
    return JpegOutcome::kApplied;
}

}  // namespace

JpegReport CrystallizeJpeg(const QuorvelChar* inputPath, const QuorvelChar* outputPath,
                           const CrystallizeSettings& settings, int quality, const JpegRowWatch* watch) {
    JpegReport report{};
    report.colourSpace = "unknown";
    Pass pass{};
    pass.report = &report;
    pass.fault = JpegOutcome::kInputCorrupt;
    if (!OpenInputFile(inputPath, &pass.input)) {
        report.outcome = JpegOutcome::kInputNotOpened;
        report.systemError = LastSystemError();
        return report;
    }
    report.outcome = RunPass(&pass, outputPath, settings, quality, watch);
    // Destroying a codec that was never created, or only partly, is safe: its memory is null.
    jpeg_destroy_compress(&pass.encoder);
    jpeg_destroy_decompress(&pass.decoder);
    std::free(pass.band);
    std::free(pass.buffer);
    // The input is closed before the output is put in place, which may be over the input itself.
    CloseInputFile(&pass.input);
    if (pass.outputOpen) {
        if (report.outcome != JpegOutcome::kApplied) {
            DiscardOutputFile(&pass.output);
        } else if (!CommitOutputFile(&pass.output)) {
            report.outcome = JpegOutcome::kOutputNotWritten;
            report.systemError = LastSystemError();
        }
    }
    return report;
}
