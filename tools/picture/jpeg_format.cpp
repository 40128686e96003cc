// SPDX-License-Identifier: MIT
// Each codec object jumps back to the call that is running it when it stops: every function here
// that calls the codec sets that place first, and what it made lives in its record, released by
// the Close functions whatever the codec got to.
#include "jpeg_format.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

// jpeglib.h uses FILE and size_t without including their headers.
#include <jerror.h>
#include <jpeglib.h>

// The codec's entropy coder, which jpeglib.h names and its internal header opens; the bands take
// its place to keep their symbols. Its three methods have stood so since libjpeg 6b.
struct jpeg_entropy_encoder {
    void (*start_pass)(j_compress_ptr codec, boolean gatherStatistics);
    boolean (*encode_mcu)(j_compress_ptr codec, JBLOCKROW* blocks);
    void (*finish_pass)(j_compress_ptr codec);
};

#include "codec_libraries.h"
#include "jpeg_entropy.h"
#include "metadata.h"
#include "region_mosaic.h"

static_assert(kCodecReasonBytes >= JMSG_LENGTH_MAX);

namespace {

// Each of the compressed input and output goes through a buffer of this size.
constexpr std::size_t kStreamBytes = 64 << 10;

// Rows handed to the codec per call.
constexpr int kRowsPerCall = 16;

// APP1 EXIF starts with this, before its TIFF structure.
constexpr std::uint8_t kExifTag[] = {'E', 'x', 'i', 'f', 0, 0};

// The most a marker holds: its length field counts itself.
constexpr std::size_t kLongestMarker = 65533;

// APP1 XMP and APP13 Photoshop resources start with these; ICC profiles' APP2 with the first.
constexpr std::uint8_t kIccTag[] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
constexpr char kXmpTag[] = "http://ns.adobe.com/xap/1.0/";
constexpr char kPhotoshopTag[] = "Photoshop 3.0";

// The most the decoder may hold: a progressive picture's whole coefficient image (two bytes a
// sample) comes to this at 2 GiB, about 700 million grey pixels, so that a small file whose
// header claims a vast picture cannot take the machine's memory. Half as much where long is 32
// bits.
constexpr long kMostDecoderMemory = static_cast<long>(std::min<unsigned long>(2ul << 30, LONG_MAX / 2 + 1ul));

// Huffman coding spends at least a bit on each 8 x 8 block, 512 pixels a byte; arithmetic coding
// can spend less, so eight times that is allowed, and a megapixel besides for the rows a scan's
// first bytes start.
constexpr std::uint64_t kMostPixelsPerByte = 8 * 512;
constexpr std::uint64_t kPixelsAllowedFree = 1 << 20;

// A progressive file from a camera or an encoder has about 10 scans (libjpeg's own progression
// has 10 for colour, 6 for grey); each scan is another pass over the whole coefficient image, so a
// file that repeats one thousands of times costs minutes to decode from a megabyte or two. A
// hundred times the usual number leaves room for any encoder's own scan script.
constexpr int kMostScans = 1000;

// Where the source's bytes are in the stream, for counting those of the entropy-coded scans: a
// marker's bytes (tables, APPn, comments) encode no pixel.
enum class StreamPart : std::uint8_t {
    kBetweenMarkers,  // a marker's 0xFF is due
    kMarkerCode,
    kLengthHigh,
    kLengthLow,
    kSegment,  // the rest of a marker's segment
    kScan,
    kScanPrefix,  // an 0xFF inside a scan: stuffing, a restart marker or the next marker
    kEnded,       // past the end of the image
};

}  // namespace

struct JpegInput {
    jpeg_error_mgr errors;
    std::jmp_buf jump;
    jpeg_decompress_struct decoder;
    jpeg_source_mgr source;
    jpeg_progress_mgr progress;
    bool created;
    bool blocks;  // read as coefficients, for WriteJpegBlocks
    jvirt_barray_ptr* coefficients;
    ByteSource* bytes;
    std::uint8_t* buffer;
    std::uint8_t* icc;  // the profile gathered from its APP2 markers, or null
    unsigned int iccBytes;
    // The scan bytes among those the decoder has taken: the stream is followed up to counted.
    StreamPart part;
    int markerCode;
    std::uint32_t segmentLeft;
    const std::uint8_t* counted;
    const std::uint8_t* filled;  // the end of what the buffer holds
    std::uint64_t scanBytes;
    // What a read failure inside a codec callback makes of the error the codec then raises.
    PictureOutcome fault;
    PictureReport* report;
};

namespace {

enum class BandState : std::uint8_t { kFree, kQueued, kCoding, kCoded };

}  // namespace

// Eight rows of blocks: enough that a band's codec spends little on starting, few enough that the
// bands of every thread stay a small part of the picture.
constexpr std::uint32_t kBandRows = 64;

// A band holds two block rows more than it codes at least, so that the caller's runs of rows (ten
// for the usual mosaic) land in it whole until it ends on a block row: 80 rows of 10.
constexpr std::uint32_t kBandRoom = kBandRows + 2 * 8;

// Rows of a band that its worker mosaics before coding them.
struct BandMosaic {
    std::uint32_t firstRow;
    std::uint32_t rows;
    JpegRowMosaic mosaic;
};

// A run of rows coded at once by a codec of its own, on one of the output's threads where it has
// them: the codec's quantized blocks become symbols, kept and counted in place of its own Huffman
// coding; they become a run of the output's one scan.
struct JpegBand {
    jpeg_error_mgr errors;
    std::jmp_buf jump;
    jpeg_compress_struct encoder;
    jpeg_destination_mgr destination;
    bool created;
    const JpegOutput* owner;
    std::uint8_t* pixels;
    // The rows to code: the band's pixels, or the caller's where one codec takes them as they come.
    const std::uint8_t* source;
    std::size_t sourceStride;
    std::uint32_t rows;
    BandMosaic mosaics[kBandRoom];
    std::uint32_t mosaicCount;
    std::uint8_t* coded;
    std::size_t codedBytes;
    std::size_t codedRoom;
    JpegSymbol* symbols;
    std::size_t symbolCount;
    std::size_t symbolRoom;
    std::size_t lastRoom;  // what the band's symbols came to last time, the room to map at first
    JpegSymbolCounts counts;
    // Per component: the DC of its first block and where that block's DC symbol is, to code it
    // anew from the band before; the DC of its last block.
    int firstDc[3];
    std::size_t firstSymbol[3];
    int lastDc[3];
    bool started[3];
    bool chained;  // coded by the codec of the band before, which chained its DCs
    BandState state;
    bool failed;
    PictureOutcome fault;
    char reason[kCodecReasonBytes];
};

// A coded band's symbols as the output keeps them, and where the output has threads, coded with
// the picture's tables on one of them: whole bytes unstuffed, the first led by the lead bits of
// the piece before, then tailBits more in tail.
struct JpegPiece {
    JpegSymbol* symbols;
    std::size_t count;
    std::size_t room;  // the symbols' memory, where the piece holds it: a band's of its own
    JpegSymbolCounts counts;
    int lead;
    bool done;
    bool failed;
    std::uint8_t* recoded;
    std::size_t recodedBytes;
    std::size_t recodedRoom;
    std::uint32_t tail;
    int tailBits;
};

struct JpegOutput {
    JpegRowMosaic pendingMosaic;  // for the rows next put where JpegRowsToMosaic said
    bool mosaicPending;
    jpeg_error_mgr errors;
    std::jmp_buf jump;
    jpeg_compress_struct encoder;  // writes the markers before the tables, and holds the tables
    jpeg_destination_mgr destination;
    bool created;
    OutputFile* file;
    std::uint8_t* buffer;
    PictureOutcome fault;
    PictureReport* report;
    std::uint32_t width;
    std::uint32_t height;
    int channels;
    int quality;
    int threads;
    std::uint32_t bandRows;
    std::uint32_t rowsTaken;
    JpegBand* bands;           // used in turn
    std::uint8_t* bandPixels;  // the bands' pixels, one mapping
    std::size_t bandPixelBytes;
    int bandCount;
    int filling;
    int oldest;  // the first band handed out and not yet collected
    int handedOut;
    pthread_t* workers;
    int workerCount;
    bool locks;
    bool stopping;
    pthread_mutex_t lock;
    pthread_cond_t queued;
    pthread_cond_t coded;
    // The bands' symbols in order, and their counts.
    JpegPiece* pieces;
    std::size_t pieceCount;
    std::size_t pieceRoom;
    JpegSymbolCounts counts;
    int lastDc[3];
    JpegHuffmanEncoder encoders[kJpegScanTables];
    bool recoding;  // the workers take pieces to code anew
    std::size_t recodeNext;
};

namespace {

template <typename Record>
Record* RecordOf(j_common_ptr codec) {
    return static_cast<Record*>(codec->client_data);
}

[[noreturn]] void StopInput(j_common_ptr codec) {
    auto* input = RecordOf<JpegInput>(codec);
    codec->err->format_message(codec, input->report->reason);
    if (codec->err->msg_code == JERR_OUT_OF_MEMORY) input->fault = PictureOutcome::kNoMemory;
    // What the codec does when its memory limit is reached, in words a user can act on.
    if (codec->err->msg_code == JERR_NO_BACKING_STORE)
        std::snprintf(input->report->reason, sizeof input->report->reason,
                      input->blocks ? "a JPEG this large needs more than %ld MiB to mosaic in its blocks"
                                    : "a progressive JPEG this large needs more than %ld MiB to decode",
                      kMostDecoderMemory >> 20);
    std::longjmp(input->jump, 1);
}

[[noreturn]] void StopOutput(j_common_ptr codec) {
    auto* output = RecordOf<JpegOutput>(codec);
    codec->err->format_message(codec, output->report->reason);
    if (codec->err->msg_code == JERR_OUT_OF_MEMORY) output->fault = PictureOutcome::kNoMemory;
    std::longjmp(output->jump, 1);
}

// Warnings are kept for the caller, never printed; trace messages are dropped.
void KeepWarning(j_common_ptr codec, int level) {
    if (level >= 0) return;
    // A marker where the picture's data should go on: the data stops early, and the codec would
    // make up the rest of the picture from nothing, however large its header says it is.
    if (codec->err->msg_code == JWRN_HIT_MARKER) {
        auto* input = RecordOf<JpegInput>(codec);
        input->fault = PictureOutcome::kInputCutShort;
        codec->err->format_message(codec, input->report->reason);
        std::longjmp(input->jump, 1);
    }
    PictureReport* report = RecordOf<JpegInput>(codec)->report;
    if (report->warnings == 0) codec->err->format_message(codec, report->warning);
    ++report->warnings;
    ++codec->err->num_warnings;
}

void StartSource(j_decompress_ptr) {}

constexpr int kStartOfScan = 0xda;

// Markers that stand alone, without a length: the start and end of the image, restarts and TEM.
bool StandsAlone(int code) { return code == 0x01 || (code >= 0xd0 && code <= 0xd9); }

// Follows the stream from input->counted up to end, adding the bytes of entropy-coded scans
// (restart markers and stuffed zeros included) to input->scanBytes.
void CountScanBytes(JpegInput* input, const std::uint8_t* end) {
    const std::uint8_t* at = input->counted;
    while (at < end) {
        switch (input->part) {
            case StreamPart::kBetweenMarkers:
                // Anything else here is a stray byte the codec skips.
                if (*at++ == 0xff) input->part = StreamPart::kMarkerCode;
                break;
            case StreamPart::kScanPrefix:
                if (*at == 0 || (*at >= 0xd0 && *at <= 0xd7)) {
                    input->scanBytes += 2;
                    ++at;
                    input->part = StreamPart::kScan;
                    break;
                }
                [[fallthrough]];
            case StreamPart::kMarkerCode: {
                const int code = *at++;
                if (code == 0xff) break;  // fill before a marker
                input->markerCode = code;
                input->part = code == 0xd9                     ? StreamPart::kEnded
                              : StandsAlone(code) || code == 0 ? StreamPart::kBetweenMarkers
                                                               : StreamPart::kLengthHigh;
                break;
            }
            case StreamPart::kLengthHigh:
                input->segmentLeft = static_cast<std::uint32_t>(*at++) << 8;
                input->part = StreamPart::kLengthLow;
                break;
            case StreamPart::kLengthLow:
                input->segmentLeft |= *at++;
                // The length counts its own two bytes.
                input->segmentLeft = input->segmentLeft > 2 ? input->segmentLeft - 2 : 0;
                input->part = StreamPart::kSegment;
                break;
            case StreamPart::kSegment: {
                const auto step = std::min<std::size_t>(input->segmentLeft, static_cast<std::size_t>(end - at));
                at += step;
                input->segmentLeft -= static_cast<std::uint32_t>(step);
                break;
            }
            case StreamPart::kScan: {
                const auto* mark =
                    static_cast<const std::uint8_t*>(std::memchr(at, 0xff, static_cast<std::size_t>(end - at)));
                const std::uint8_t* stop = mark != nullptr ? mark : end;
                input->scanBytes += static_cast<std::uint64_t>(stop - at);
                at = stop;
                if (mark != nullptr) {
                    ++at;
                    input->part = StreamPart::kScanPrefix;
                }
                break;
            }
            case StreamPart::kEnded:
                at = end;
                break;
        }
        if (input->part == StreamPart::kSegment && input->segmentLeft == 0)
            input->part = input->markerCode == kStartOfScan ? StreamPart::kScan : StreamPart::kBetweenMarkers;
    }
    input->counted = end;
}

[[noreturn]] void RefuseInput(JpegInput* input, const char* reason) {
    input->fault = PictureOutcome::kInputCorrupt;
    SetReason(input->report, reason);
    std::longjmp(input->jump, 1);
}

// Called by the codec before each row of a scan it takes in and each call for rows: the scans so
// far are bounded in number, and the rows the decoder has taken in so far in pixels, by what the
// scan bytes taken with them can encode. A file or a pipe whose header claims a vast picture is
// refused once its data runs short of the claim, not after the codec has made the rest up.
void WatchInput(j_common_ptr codec) {
    auto* input = RecordOf<JpegInput>(codec);
    const jpeg_decompress_struct& decoder = input->decoder;
    if (decoder.input_scan_number > kMostScans) RefuseInput(input, "it has more than 1000 scans");
    if (decoder.total_iMCU_rows == 0) return;
    CountScanBytes(input, input->source.next_input_byte);
    const std::uint64_t rows =
        static_cast<std::uint64_t>(decoder.image_height) * decoder.input_iMCU_row / decoder.total_iMCU_rows;
    if (rows * decoder.image_width > kMostPixelsPerByte * input->scanBytes + kPixelsAllowedFree)
        RefuseInput(input, "its header claims more pixels than the file can hold");
}

// The source never suspends: the end of the file is an error, so a truncated picture is refused
// rather than padded out.
boolean FillSource(j_decompress_ptr decoder) {
    auto* input = RecordOf<JpegInput>(reinterpret_cast<j_common_ptr>(decoder));
    // The decoder has taken every byte of the buffer before it asks for more.
    CountScanBytes(input, input->filled);
    const std::int64_t got = ReadSource(input->bytes, input->buffer, kStreamBytes);
    if (got < 0) {
        input->fault = PictureOutcome::kInputNotRead;
        input->report->systemError = input->bytes->systemError;
        ERREXIT(decoder, JERR_FILE_READ);
    }
    if (got == 0) {
        input->fault = PictureOutcome::kInputCutShort;
        ERREXIT(decoder, JERR_INPUT_EOF);
    }
    input->source.next_input_byte = input->buffer;
    input->source.bytes_in_buffer = static_cast<std::size_t>(got);
    input->counted = input->buffer;
    input->filled = input->buffer + got;
    return TRUE;
}

void SkipSource(j_decompress_ptr decoder, long count) {
    jpeg_source_mgr* source = decoder->src;
    if (count <= 0) return;
    auto left = static_cast<std::size_t>(count);
    while (left > source->bytes_in_buffer) {
        left -= source->bytes_in_buffer;
        source->next_input_byte += source->bytes_in_buffer;
        source->bytes_in_buffer = 0;
        FillSource(decoder);
    }
    source->next_input_byte += left;
    source->bytes_in_buffer -= left;
}

void EndSource(j_decompress_ptr) {}

std::uint8_t* OutputBytes(JpegOutput* output) { return output->buffer; }

void WriteOut(JpegOutput* output, std::size_t count) {
    if (WriteOutputFile(output->file, OutputBytes(output), count)) return;
    output->fault = PictureOutcome::kOutputNotWritten;
    output->report->systemError = LastSystemError();
    ERREXIT(&output->encoder, JERR_FILE_WRITE);
}

void StartDestination(j_compress_ptr encoder) {
    auto* output = RecordOf<JpegOutput>(reinterpret_cast<j_common_ptr>(encoder));
    output->destination.next_output_byte = OutputBytes(output);
    output->destination.free_in_buffer = kStreamBytes;
}

boolean EmptyDestination(j_compress_ptr encoder) {
    auto* output = RecordOf<JpegOutput>(reinterpret_cast<j_common_ptr>(encoder));
    WriteOut(output, kStreamBytes);
    StartDestination(encoder);
    return TRUE;
}

void EndDestination(j_compress_ptr encoder) {
    auto* output = RecordOf<JpegOutput>(reinterpret_cast<j_common_ptr>(encoder));
    WriteOut(output, kStreamBytes - output->destination.free_in_buffer);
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

bool StartsWith(const jpeg_saved_marker_ptr marker, const void* tag, std::size_t length) {
    return marker->data_length >= length && std::memcmp(marker->data, tag, length) == 0;
}

bool Stopped(PictureOutcome fault, PictureReport* report) {
    report->outcome = fault;
    return false;
}

bool StartDecoding(JpegInput* input, PictureShape* shape, PictureReport* report) {
    jpeg_decompress_struct* decoder = &input->decoder;
    if (setjmp(input->jump) != 0) return Stopped(input->fault, report);
    decoder->err = Jpeg().jpeg_std_error(&input->errors);
    input->errors.error_exit = StopInput;
    input->errors.emit_message = KeepWarning;
    decoder->client_data = input;
    Jpeg().jpeg_CreateDecompress(decoder, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
    input->created = true;
    decoder->mem->max_memory_to_use = kMostDecoderMemory;
    input->source.init_source = StartSource;
    input->source.fill_input_buffer = FillSource;
    input->source.skip_input_data = SkipSource;
    input->source.resync_to_restart = Jpeg().jpeg_resync_to_restart;
    input->source.term_source = EndSource;
    decoder->src = &input->source;
    input->part = StreamPart::kBetweenMarkers;
    input->counted = input->buffer;
    input->filled = input->buffer;
    input->progress.progress_monitor = WatchInput;
    decoder->progress = &input->progress;
    Jpeg().jpeg_save_markers(decoder, JPEG_COM, 0xFFFF);
    for (int i = 0; i < 16; ++i) Jpeg().jpeg_save_markers(decoder, JPEG_APP0 + i, 0xFFFF);
    Jpeg().jpeg_read_header(decoder, TRUE);

    report->colourSpace = ColourSpaceName(decoder->jpeg_color_space);
    report->width = static_cast<std::int32_t>(decoder->image_width);
    report->height = static_cast<std::int32_t>(decoder->image_height);
    // A header that claims more than its whole file could hold is refused before the codec sets
    // anything aside for it; a pipe's length is not known, and WatchInput holds either to its
    // scans as they come.
    std::uint64_t length = 0;
    if (InputFileLength(&input->bytes->file, &length) &&
        static_cast<std::uint64_t>(decoder->image_width) * decoder->image_height >
            kMostPixelsPerByte * length + kPixelsAllowedFree) {
        SetReason(report, "its header claims more pixels than the file can hold");
        return Stopped(PictureOutcome::kInputCorrupt, report);
    }
    if (decoder->jpeg_color_space == JCS_GRAYSCALE) {
        decoder->out_color_space = JCS_GRAYSCALE;
    } else if (decoder->jpeg_color_space == JCS_YCbCr) {
        decoder->out_color_space = JCS_RGB;
    } else {
        return Stopped(PictureOutcome::kColourSpace, report);
    }
    Jpeg().jpeg_read_icc_profile(decoder, &input->icc, &input->iccBytes);
    if (input->blocks) {
        // What a decoder cannot show is not written either: libjpeg upsamples by whole factors only.
        for (int c = 0; c < decoder->num_components; ++c) {
            const jpeg_component_info& component = decoder->comp_info[c];
            if (decoder->max_h_samp_factor % component.h_samp_factor == 0 &&
                decoder->max_v_samp_factor % component.v_samp_factor == 0)
                continue;
            SetReason(report, "its components' sampling factors are not whole multiples of each other");
            return Stopped(PictureOutcome::kInputCorrupt, report);
        }
        input->coefficients = Jpeg().jpeg_read_coefficients(decoder);
        *shape = {decoder->image_width, decoder->image_height, {decoder->num_components, 1, false}, 0, false};
        return true;
    }
    Jpeg().jpeg_start_decompress(decoder);
    const auto channels = static_cast<std::int32_t>(decoder->output_components);
    *shape = {decoder->output_width,
              decoder->output_height,
              {channels, 1, false},
              static_cast<std::size_t>(decoder->output_width) * static_cast<std::size_t>(channels),
              false};
    return true;
}

}  // namespace

namespace {

JpegInput* OpenInput(ByteSource* source, PictureShape* shape, bool blocks, PictureReport* report) {
    if (!LoadJpeg(report->reason, sizeof report->reason)) {
        report->outcome = PictureOutcome::kInputCodecMissing;
        return nullptr;
    }
    auto* input = static_cast<JpegInput*>(std::calloc(1, sizeof(JpegInput)));
    if (input != nullptr) input->buffer = static_cast<std::uint8_t*>(std::malloc(kStreamBytes));
    if (input == nullptr || input->buffer == nullptr) {
        CloseJpegInput(input);
        report->outcome = PictureOutcome::kNoMemory;
        return nullptr;
    }
    input->bytes = source;
    input->blocks = blocks;
    input->report = report;
    input->fault = PictureOutcome::kInputCorrupt;
    report->colourSpace = "unknown";
    if (StartDecoding(input, shape, report)) return input;
    CloseJpegInput(input);
    return nullptr;
}

}  // namespace

JpegInput* OpenJpegInput(ByteSource* source, PictureShape* shape, PictureReport* report) {
    return OpenInput(source, shape, false, report);
}

JpegInput* OpenJpegBlocks(ByteSource* source, PictureShape* shape, PictureReport* report) {
    return OpenInput(source, shape, true, report);
}

bool ReadJpegRows(JpegInput* input, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                  PictureReport* report) {
    input->report = report;
    if (setjmp(input->jump) != 0) return Stopped(input->fault, report);
    JSAMPROW pointers[kRowsPerCall];
    for (std::uint32_t done = 0; done < count;) {
        const auto asked = static_cast<JDIMENSION>(std::min<std::uint32_t>(count - done, kRowsPerCall));
        for (JDIMENSION i = 0; i < asked; ++i) pointers[i] = rows + (done + i) * rowBytes;
        done += Jpeg().jpeg_read_scanlines(&input->decoder, pointers, asked);
    }
    return true;
}

bool FinishJpegInput(JpegInput* input, PictureReport* report) {
    input->report = report;
    if (setjmp(input->jump) != 0) return Stopped(input->fault, report);
    Jpeg().jpeg_finish_decompress(&input->decoder);
    return true;
}

PictureMetadata JpegMetadata(JpegInput* input) {
    PictureMetadata metadata{};
    metadata.icc = input->icc;
    metadata.iccBytes = input->iccBytes;
    for (jpeg_saved_marker_ptr marker = input->decoder.marker_list; marker != nullptr; marker = marker->next) {
        if (marker->marker == JPEG_APP0 + 1 && StartsWith(marker, kExifTag, sizeof kExifTag)) {
            metadata.exif = marker->data + sizeof kExifTag;
            metadata.exifBytes = marker->data_length - sizeof kExifTag;
            break;
        }
    }
    return metadata;
}

void CloseJpegInput(JpegInput* input) {
    if (input == nullptr) return;
    if (input->created) Jpeg().jpeg_destroy_decompress(&input->decoder);
    std::free(input->icc);
    std::free(input->buffer);
    std::free(input);
}

namespace {

void CopyJfif(jpeg_compress_struct* encoder, const JpegInput* from, MetadataKept kept);

// The output's coding: the picture's size and channels, 4:4:4, the quality asked for, and the
// input's JFIF density where it had one.
void SetUpEncoder(jpeg_compress_struct* encoder, const PictureShape& shape, int quality, const JpegInput* from,
                  MetadataKept kept) {
    encoder->image_width = shape.width;
    encoder->image_height = shape.height;
    encoder->input_components = shape.layout.channels;
    encoder->in_color_space = shape.layout.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    Jpeg().jpeg_set_defaults(encoder);
    Jpeg().jpeg_set_quality(encoder, quality, TRUE);
    for (int i = 0; i < encoder->num_components; ++i) {
        encoder->comp_info[i].h_samp_factor = 1;
        encoder->comp_info[i].v_samp_factor = 1;
    }
    CopyJfif(encoder, from, kept);
}

// The input's JFIF marker and its density, as kept keeps them.
void CopyJfif(jpeg_compress_struct* encoder, const JpegInput* from, MetadataKept kept) {
    if (from == nullptr || kept == MetadataKept::kNone) return;
    const jpeg_decompress_struct& decoder = from->decoder;
    encoder->write_JFIF_header = decoder.saw_JFIF_marker;
    if (!decoder.saw_JFIF_marker) return;
    // The input's version where a reader knows it (1.00 to 1.02), the encoder's own otherwise: a
    // damaged number would make every reader of the output warn.
    if (decoder.JFIF_major_version == 1 && decoder.JFIF_minor_version <= 2)
        encoder->JFIF_minor_version = decoder.JFIF_minor_version;
    // Density: none, per inch or per centimetre; anything else says nothing.
    if (decoder.density_unit <= 2) {
        encoder->density_unit = decoder.density_unit;
        encoder->X_density = decoder.X_density;
        encoder->Y_density = decoder.Y_density;
    }
}

void WriteIcc(jpeg_compress_struct* encoder, const PictureMetadata& metadata) {
    if (metadata.icc != nullptr)
        Jpeg().jpeg_write_icc_profile(encoder, metadata.icc, static_cast<unsigned>(metadata.iccBytes));
}

void WriteExif(jpeg_compress_struct* encoder, const PictureMetadata& metadata, std::uint8_t* scratch) {
    if (metadata.exif == nullptr || metadata.exifBytes > kLongestMarker - sizeof kExifTag) return;
    std::memcpy(scratch, kExifTag, sizeof kExifTag);
    std::memcpy(scratch + sizeof kExifTag, metadata.exif, metadata.exifBytes);
    Jpeg().jpeg_write_marker(encoder, JPEG_APP0 + 1, scratch,
                             static_cast<unsigned>(sizeof kExifTag + metadata.exifBytes));
}

// Writes a marker of the tag, then the filtered rest of a marker's data after it, unless nothing
// of it is kept.
void WriteFiltered(jpeg_compress_struct* encoder, int code, const std::uint8_t* data, std::size_t tagBytes,
                   std::size_t count, std::uint8_t* scratch,
                   std::size_t (*filter)(const std::uint8_t*, std::size_t, std::uint8_t*)) {
    const std::size_t kept = filter(data + tagBytes, count - tagBytes, scratch + tagBytes);
    // Photoshop's resources may gain a padding byte past what one marker holds.
    if (kept == 0 || tagBytes + kept > kLongestMarker) return;
    std::memcpy(scratch, data, tagBytes);
    Jpeg().jpeg_write_marker(encoder, code, scratch, static_cast<unsigned>(tagBytes + kept));
}

// The input's markers in their order, as far as kept keeps them: the profile and EXIF as metadata
// has them, where the input had its first of each, and under kAll its XMP and Photoshop resources
// filtered and its comments. The rest is never written: the JFIF marker, which the encoder writes
// anew without its thumbnail, JFXX thumbnails, the Adobe marker, which names a colour transform
// the output may not use, Extended XMP, MPF and FlashPix previews, and every marker this command
// cannot read, as nothing in them can be told apart from a picture.
void WriteMarkers(jpeg_compress_struct* encoder, const JpegInput* from, const PictureMetadata& metadata,
                  MetadataKept kept, std::uint8_t* scratch) {
    bool iccWritten = false;
    bool exifWritten = false;
    const bool all = kept == MetadataKept::kAll;
    for (jpeg_saved_marker_ptr marker = from->decoder.marker_list; marker != nullptr; marker = marker->next) {
        const int code = marker->marker;
        if (code == JPEG_APP0 + 2 && StartsWith(marker, kIccTag, sizeof kIccTag)) {
            if (!iccWritten) WriteIcc(encoder, metadata);
            iccWritten = true;
        } else if (code == JPEG_APP0 + 1 && StartsWith(marker, kExifTag, sizeof kExifTag)) {
            if (!exifWritten) WriteExif(encoder, metadata, scratch);
            exifWritten = true;
        } else if (all && code == JPEG_APP0 + 1 && StartsWith(marker, kXmpTag, sizeof kXmpTag)) {
            WriteFiltered(encoder, code, marker->data, sizeof kXmpTag, marker->data_length, scratch, FilterXmp);
        } else if (all && code == JPEG_APP0 + 13 && StartsWith(marker, kPhotoshopTag, sizeof kPhotoshopTag)) {
            WriteFiltered(encoder, code, marker->data, sizeof kPhotoshopTag, marker->data_length, scratch,
                          FilterPhotoshop);
        } else if (all && code == JPEG_COM) {
            Jpeg().jpeg_write_marker(encoder, code, marker->data, marker->data_length);
        }
    }
}

// A codec made, its faults going to stop with client, and the methods of its destination set.
void CreateCodec(jpeg_compress_struct* encoder, jpeg_error_mgr* errors, void (*stop)(j_common_ptr), void* client,
                 jpeg_destination_mgr* destination, void (*start)(j_compress_ptr), boolean (*empty)(j_compress_ptr),
                 void (*end)(j_compress_ptr)) {
    encoder->err = Jpeg().jpeg_std_error(errors);
    errors->error_exit = stop;
    encoder->client_data = client;
    Jpeg().jpeg_CreateCompress(encoder, JPEG_LIB_VERSION, sizeof(jpeg_compress_struct));
    destination->init_destination = start;
    destination->empty_output_buffer = empty;
    destination->term_destination = end;
}

// The encoder made, its faults stopping the call that runs it and its bytes going to output's file.
void CreateEncoder(JpegOutput* output) {
    CreateCodec(&output->encoder, &output->errors, StopOutput, output, &output->destination, StartDestination,
                EmptyDestination, EndDestination);
    output->created = true;
    output->encoder.dest = &output->destination;
}

// A record for writing to file, with its stream's buffer; null, report saying so, without memory.
JpegOutput* NewOutput(OutputFile* file, PictureReport* report) {
    auto* output = static_cast<JpegOutput*>(std::calloc(1, sizeof(JpegOutput)));
    // The room after the stream's buffer holds a marker and the byte a filter may add.
    if (output != nullptr) output->buffer = static_cast<std::uint8_t*>(std::malloc(kStreamBytes + kLongestMarker + 1));
    if (output == nullptr || output->buffer == nullptr) {
        CloseJpegOutput(output);
        report->outcome = PictureOutcome::kNoMemory;
        return nullptr;
    }
    output->file = file;
    output->report = report;
    output->fault = PictureOutcome::kOutputRefused;
    return output;
}

bool StartEncoding(JpegOutput* output, const PictureShape& shape, int quality, const JpegInput* from,
                   const PictureMetadata& metadata, MetadataKept kept, PictureReport* report) {
    jpeg_compress_struct* encoder = &output->encoder;
    if (setjmp(output->jump) != 0) return Stopped(output->fault, report);
    CreateEncoder(output);
    SetUpEncoder(encoder, shape, quality, from, kept);
    Jpeg().jpeg_start_compress(encoder, TRUE);
    // The room after the output buffer holds each marker made anew while it is written.
    std::uint8_t* scratch = output->buffer + kStreamBytes;
    if (from != nullptr) {
        WriteMarkers(encoder, from, metadata, kept, scratch);
        return true;
    }
    WriteIcc(encoder, metadata);
    WriteExif(encoder, metadata, scratch);
    return true;
}

}  // namespace

namespace {

// The order a DQT marker lists a table's values in, as indexes into the table's rows.
constexpr std::uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                      12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                      35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                      58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

[[noreturn]] void StopBand(j_common_ptr codec) {
    auto* band = static_cast<JpegBand*>(codec->client_data);
    codec->err->format_message(codec, band->reason);
    band->fault =
        codec->err->msg_code == JERR_OUT_OF_MEMORY ? PictureOutcome::kNoMemory : PictureOutcome::kOutputRefused;
    std::longjmp(band->jump, 1);
}

constexpr std::size_t kFirstBandBytes = 64 << 10;

void StartBandBytes(j_compress_ptr encoder) {
    auto* band = static_cast<JpegBand*>(encoder->client_data);
    if (band->coded == nullptr) {
        band->coded = static_cast<std::uint8_t*>(std::malloc(kFirstBandBytes));
        if (band->coded == nullptr) ERREXIT(encoder, JERR_OUT_OF_MEMORY);
        band->codedRoom = kFirstBandBytes;
    }
    band->destination.next_output_byte = band->coded;
    band->destination.free_in_buffer = band->codedRoom;
}

boolean GrowBandBytes(j_compress_ptr encoder) {
    auto* band = static_cast<JpegBand*>(encoder->client_data);
    auto* grown = static_cast<std::uint8_t*>(std::realloc(band->coded, 2 * band->codedRoom));
    if (grown == nullptr) ERREXIT(encoder, JERR_OUT_OF_MEMORY);
    band->coded = grown;
    band->destination.next_output_byte = grown + band->codedRoom;
    band->destination.free_in_buffer = band->codedRoom;
    band->codedRoom *= 2;
    return TRUE;
}

void EndBandBytes(j_compress_ptr encoder) {
    auto* band = static_cast<JpegBand*>(encoder->client_data);
    band->codedBytes = static_cast<std::size_t>(band->destination.next_output_byte - band->coded);
}

template <typename Item>
bool Grow(Item** items, std::size_t* room, std::size_t needed);

// A whole picture's symbols take megabytes, which the kernel fills as they are first touched,
// in less time in huge pages than page by page; a band's symbols stay below two huge pages, and
// in small ones. Mapped on their own, they grow in place or are moved by the page, huge pages and
// all.
bool GrowSymbols(JpegSymbol** symbols, std::size_t* room, std::size_t needed, std::size_t first) {
    std::size_t grown = *symbols == nullptr ? std::max<std::size_t>(first, std::size_t{64} << 10) : *room * 2;
    while (grown < needed) grown *= 2;
    const std::size_t bytes = grown * sizeof(JpegSymbol);
    void* moved = *symbols == nullptr ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                      : mremap(*symbols, *room * sizeof(JpegSymbol), bytes, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return false;
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    if (bytes >= 2 * kHugePage) madvise(moved, bytes, MADV_HUGEPAGE);
    *symbols = static_cast<JpegSymbol*>(moved);
    *room = grown;
    return true;
}

void FreeSymbols(JpegSymbol* symbols, std::size_t room) {
    if (symbols != nullptr) munmap(symbols, room * sizeof(JpegSymbol));
}

// The codec's entropy coder, in the band's place: each block's symbols kept and counted.
boolean KeepBlockSymbols(j_compress_ptr encoder, JBLOCKROW* blocks) {
    auto* band = static_cast<JpegBand*>(encoder->client_data);
    const std::size_t most = band->symbolCount + static_cast<std::size_t>(kJpegBlockSymbols) * encoder->blocks_in_MCU;
    // Bands of a picture take about as many symbols each: mapped at the last one's size, most never
    // move, each move of a mapping costing every thread of the process a flush of its address cache.
    if (most > band->symbolRoom && !GrowSymbols(&band->symbols, &band->symbolRoom, most, band->lastRoom))
        ERREXIT(encoder, JERR_OUT_OF_MEMORY);
    for (int b = 0; b < encoder->blocks_in_MCU; ++b) {
        const int c = encoder->MCU_membership[b];
        const JCOEF* block = blocks[b][0];
        int difference = block[0] - band->lastDc[c];
        if (!band->started[c]) {
            band->started[c] = true;
            band->firstDc[c] = block[0];
            band->firstSymbol[c] = band->symbolCount;
            difference = block[0];
        }
        band->lastDc[c] = block[0];
        band->symbolCount += static_cast<std::size_t>(
            AddJpegBlockSymbols(block, difference, c == 0 ? 0 : 2, band->symbols + band->symbolCount, &band->counts));
    }
    return TRUE;
}

// Nothing was kept back: the symbols are all in the band.
void EndSymbols(j_compress_ptr) {}

void StartBand(JpegBand* band, std::uint32_t rows);

// With a single band, made for no workers, one codec takes the whole picture, band after band,
// its DCs chained; otherwise each band is a picture of its own, whoever codes it.
bool OneCodec(const JpegOutput* output) { return output->bandCount == 1; }

// Codes the band's rows and keeps the symbols of its blocks; band->failed says whether it could.
void CodeBand(JpegBand* band) {
    const JpegOutput* output = band->owner;
    jpeg_compress_struct* encoder = &band->encoder;
    if (setjmp(band->jump) != 0) {
        band->failed = true;
        return;
    }
    if (!band->created) {
        CreateCodec(encoder, &band->errors, StopBand, band, &band->destination, StartBandBytes, GrowBandBytes,
                    EndBandBytes);
        band->created = true;
    }
    const bool whole = OneCodec(output);
    band->chained = whole && encoder->next_scanline > 0;
    std::memset(&band->counts, 0, sizeof band->counts);
    if (!band->chained) {
        band->symbolCount = 0;
        StartBand(band, whole ? output->height : band->rows);
    }
    for (std::uint32_t i = 0; i < band->mosaicCount; ++i) {
        const BandMosaic& run = band->mosaics[i];
        const JpegRowMosaic& m = run.mosaic;
        const std::size_t packed = static_cast<std::size_t>(output->width) * static_cast<std::size_t>(output->channels);
        CrystallizeBand(band->pixels + run.firstRow * packed, static_cast<std::int32_t>(run.rows),
                        static_cast<std::ptrdiff_t>(packed), m.layout, m.firstColumn, m.columnCount,
                        m.firstBlockColumns, m.blockWidth, m.blockHeight, m.firstBlockRows);
    }
    band->mosaicCount = 0;
    JSAMPROW pointers[kRowsPerCall];
    for (std::uint32_t done = 0; done < band->rows;) {
        const std::uint32_t asked = std::min<std::uint32_t>(band->rows - done, kRowsPerCall);
        // The codec reads the rows without changing them.
        for (std::uint32_t i = 0; i < asked; ++i)
            pointers[i] = const_cast<std::uint8_t*>(band->source + (done + i) * band->sourceStride);
        done += Jpeg().jpeg_write_scanlines(encoder, pointers, asked);
    }
    if (encoder->next_scanline == encoder->image_height) Jpeg().jpeg_finish_compress(encoder);
}

// The band's codec started on a picture of rows rows.
void StartBand(JpegBand* band, std::uint32_t rows) {
    const JpegOutput* output = band->owner;
    jpeg_compress_struct* encoder = &band->encoder;
    encoder->dest = &band->destination;
    encoder->image_width = output->width;
    encoder->image_height = rows;
    encoder->input_components = output->channels;
    encoder->in_color_space = output->channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    Jpeg().jpeg_set_defaults(encoder);
    Jpeg().jpeg_set_quality(encoder, output->quality, TRUE);
    for (int i = 0; i < encoder->num_components; ++i) {
        encoder->comp_info[i].h_samp_factor = 1;
        encoder->comp_info[i].v_samp_factor = 1;
    }
    encoder->write_JFIF_header = FALSE;
    encoder->write_Adobe_marker = FALSE;
    Jpeg().jpeg_start_compress(encoder, TRUE);
    for (bool& started : band->started) started = false;
    encoder->entropy->encode_mcu = KeepBlockSymbols;
    encoder->entropy->finish_pass = EndSymbols;
}

bool AppendToPiece(void* context, const std::uint8_t* bytes, std::size_t count);

// A piece's symbols coded anew with the output's tables, unstuffed, for joining to the others.
void RecodePiece(const JpegOutput* output, JpegPiece* piece) {
    std::uint8_t buffer[16 << 10];
    JpegBitWriter writer{0, piece->lead, buffer, 0, sizeof buffer, piece, AppendToPiece, false, false};
    WriteJpegSymbols(piece->symbols, piece->count, output->channels, output->encoders, &writer);
    piece->failed = !FlushJpegBits(&writer);
    piece->tail = static_cast<std::uint32_t>(writer.bits) & ((1u << writer.count) - 1);
    piece->tailBits = writer.count;
    // Unmapped by whichever thread coded the piece, rather than all by one at the end.
    if (piece->room > 0) FreeSymbols(piece->symbols, piece->room);
    piece->room = 0;
}

bool AppendToPiece(void* context, const std::uint8_t* bytes, std::size_t count) {
    auto* piece = static_cast<JpegPiece*>(context);
    if (!Grow(&piece->recoded, &piece->recodedRoom, piece->recodedBytes + count)) return false;
    std::memcpy(piece->recoded + piece->recodedBytes, bytes, count);
    piece->recodedBytes += count;
    return true;
}

// A worker of the output: codes the bands handed out, the oldest first, then, once the picture
// is whole, the pieces to code anew, until told to stop.
void* CodeBands(void* argument) {
    auto* output = static_cast<JpegOutput*>(argument);
    pthread_mutex_lock(&output->lock);
    while (!output->stopping) {
        JpegBand* band = nullptr;
        for (int i = 0; i < output->handedOut && band == nullptr; ++i) {
            JpegBand* candidate = &output->bands[(output->oldest + i) % output->bandCount];
            if (candidate->state == BandState::kQueued) band = candidate;
        }
        if (band == nullptr && output->recoding && output->recodeNext < output->pieceCount) {
            JpegPiece* piece = &output->pieces[output->recodeNext++];
            pthread_mutex_unlock(&output->lock);
            RecodePiece(output, piece);
            pthread_mutex_lock(&output->lock);
            piece->done = true;
            pthread_cond_broadcast(&output->coded);
            continue;
        }
        if (band == nullptr) {
            pthread_cond_wait(&output->queued, &output->lock);
            continue;
        }
        band->state = BandState::kCoding;
        pthread_mutex_unlock(&output->lock);
        CodeBand(band);
        pthread_mutex_lock(&output->lock);
        band->state = BandState::kCoded;
        pthread_cond_broadcast(&output->coded);
    }
    pthread_mutex_unlock(&output->lock);
    return nullptr;
}

bool NoMemory(PictureReport* report) {
    report->outcome = PictureOutcome::kNoMemory;
    return false;
}

// The bands' pixels are written first by the decoder, on the command's thread: in huge pages the
// kernel fills them in a few faults rather than thousands on that thread.
bool MapBandPixels(JpegOutput* output, std::size_t bandBytes) {
    const std::size_t bytes = static_cast<std::size_t>(output->bandCount) * bandBytes;
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    madvise(mapped, bytes, MADV_HUGEPAGE);
    output->bandPixels = static_cast<std::uint8_t*>(mapped);
    output->bandPixelBytes = bytes;
    return true;
}

// The bands and the workers, made when the first rows come: two bands of rows for each worker,
// one it codes and one waiting, and one more for the next rows; or one band coded here alone.
bool MakeBands(JpegOutput* output, PictureReport* report) {
    output->bandRows = kBandRows;
    const std::uint32_t bandsInPicture = (output->height + output->bandRows - 1) / output->bandRows;
    // The command's thread fills one band while the workers code the others.
    const int workers =
        std::min<int>(output->threads - 1, static_cast<int>(std::min<std::uint32_t>(bandsInPicture - 1, 64)));
    output->bandCount = workers > 0 ? 2 * workers + 1 : 1;
    output->bands = static_cast<JpegBand*>(std::calloc(static_cast<std::size_t>(output->bandCount), sizeof(JpegBand)));
    if (output->bands == nullptr) return NoMemory(report);
    const std::size_t bandBytes =
        static_cast<std::size_t>(kBandRoom) * output->width * static_cast<std::size_t>(output->channels);
    output->bands[0].owner = output;
    if (!OneCodec(output) && !MapBandPixels(output, bandBytes)) return NoMemory(report);
    for (int i = 0; i < output->bandCount && !OneCodec(output); ++i) {
        output->bands[i].owner = output;
        output->bands[i].pixels = output->bandPixels + static_cast<std::size_t>(i) * bandBytes;
        output->bands[i].source = output->bands[i].pixels;
        output->bands[i].sourceStride =
            static_cast<std::size_t>(output->width) * static_cast<std::size_t>(output->channels);
    }
    if (workers <= 0) return true;
    output->workers = static_cast<pthread_t*>(std::malloc(static_cast<std::size_t>(workers) * sizeof(pthread_t)));
    if (output->workers == nullptr) return NoMemory(report);
    pthread_mutex_init(&output->lock, nullptr);
    pthread_cond_init(&output->queued, nullptr);
    pthread_cond_init(&output->coded, nullptr);
    output->locks = true;
    // Fewer workers than asked, or none, still code every band.
    while (output->workerCount < workers &&
           pthread_create(&output->workers[output->workerCount], nullptr, CodeBands, output) == 0)
        ++output->workerCount;
    return true;
}

template <typename Item>
bool Grow(Item** items, std::size_t* room, std::size_t needed) {
    if (needed <= *room) return true;
    std::size_t grown = std::max<std::size_t>(*room * 2, 1024);
    while (grown < needed) grown *= 2;
    auto* moved = static_cast<Item*>(std::realloc(*items, grown * sizeof(Item)));
    if (moved == nullptr) return false;
    *items = moved;
    *room = grown;
    return true;
}

// Waits for the oldest band handed out, and keeps its scan and its symbols' counts.
bool Collect(JpegOutput* output, PictureReport* report) {
    JpegBand* band = &output->bands[output->oldest];
    if (output->workerCount > 0) {
        pthread_mutex_lock(&output->lock);
        while (band->state != BandState::kCoded) pthread_cond_wait(&output->coded, &output->lock);
        pthread_mutex_unlock(&output->lock);
    }
    if (band->failed) {
        std::memcpy(report->reason, band->reason, sizeof report->reason);
        report->outcome = band->fault;
        return false;
    }
    // A band coded on from the one before holds that one's symbols too, in the one piece; bands
    // coded alone give theirs to a piece of their own.
    if (!band->chained) {
        if (!Grow(&output->pieces, &output->pieceRoom, output->pieceCount + 1)) return NoMemory(report);
        output->pieces[output->pieceCount++] = {};
    }
    JpegPiece& piece = output->pieces[output->pieceCount - 1];
    piece.symbols = band->symbols;
    piece.count = band->symbolCount;
    if (!OneCodec(output)) {
        piece.room = band->symbolRoom;
        band->lastRoom = band->symbolRoom;
        band->symbols = nullptr;
        band->symbolRoom = 0;
    }
    for (int t = 0; t < kJpegScanTables; ++t)
        for (int symbol = 0; symbol < 256; ++symbol) {
            output->counts.counts[t][symbol] += band->counts.counts[t][symbol];
            piece.counts.counts[t][symbol] += band->counts.counts[t][symbol];
        }
    // Joined to the band before, the band's first DC differences are from that band's last DCs;
    // one codec chains them itself.
    for (int c = 0; c < output->channels && !OneCodec(output); ++c) {
        const int table = c == 0 ? 0 : 2;
        JpegSymbol* first = piece.symbols + band->firstSymbol[c];
        --output->counts.counts[table][first[0] & 0xff];
        --piece.counts.counts[table][first[0] & 0xff];
        SetJpegDcSymbol(band->firstDc[c] - output->lastDc[c], first);
        ++output->counts.counts[table][first[0] & 0xff];
        ++piece.counts.counts[table][first[0] & 0xff];
        output->lastDc[c] = band->lastDc[c];
    }
    band->rows = 0;
    if (output->workerCount > 0) pthread_mutex_lock(&output->lock);
    band->state = BandState::kFree;
    output->oldest = (output->oldest + 1) % output->bandCount;
    --output->handedOut;
    if (output->workerCount > 0) pthread_mutex_unlock(&output->lock);
    return true;
}

// The band being filled goes to be coded; the next one to fill is then waited for if it is out.
bool HandOut(JpegOutput* output, PictureReport* report) {
    JpegBand* band = &output->bands[output->filling];
    band->failed = false;
    if (output->workerCount > 0) {
        pthread_mutex_lock(&output->lock);
        band->state = BandState::kQueued;
        ++output->handedOut;
        pthread_cond_signal(&output->queued);
        pthread_mutex_unlock(&output->lock);
    } else {
        CodeBand(band);
        band->state = BandState::kCoded;
        ++output->handedOut;
    }
    output->filling = (output->filling + 1) % output->bandCount;
    return output->bands[output->filling].state == BandState::kFree || Collect(output, report);
}

// Bytes written as they are, between the scans.
void PutBytes(JpegBitWriter* writer, const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (writer->used == writer->capacity && !FlushJpegBits(writer)) return;
        writer->buffer[writer->used++] = bytes[i];
    }
}

void PutMarker(JpegBitWriter* writer, int code, const std::uint8_t* data, std::size_t count) {
    const std::uint8_t head[4] = {0xff, static_cast<std::uint8_t>(code), static_cast<std::uint8_t>((count + 2) >> 8),
                                  static_cast<std::uint8_t>(count + 2)};
    PutBytes(writer, head, sizeof head);
    PutBytes(writer, data, count);
}

// The tables, the frame and the scan's header, for the coding the bands had
// with the Huffman tables of tables.
void PutHeader(const JpegOutput* output, const JpegHuffmanTable* tables, JpegBitWriter* writer) {
    const int quantTables = output->channels == 1 ? 1 : 2;
    std::uint8_t data[1 + 16 + 256];
    for (int t = 0; t < quantTables; ++t) {
        const JQUANT_TBL* quant = output->encoder.quant_tbl_ptrs[t];
        data[0] = static_cast<std::uint8_t>(t);
        for (int i = 0; i < 64; ++i) data[1 + i] = static_cast<std::uint8_t>(quant->quantval[kZigzag[i]]);
        PutMarker(writer, 0xdb, data, 65);
    }
    std::uint8_t frame[6 + 3 * 3] = {8,
                                     static_cast<std::uint8_t>(output->height >> 8),
                                     static_cast<std::uint8_t>(output->height),
                                     static_cast<std::uint8_t>(output->width >> 8),
                                     static_cast<std::uint8_t>(output->width),
                                     static_cast<std::uint8_t>(output->channels)};
    for (int c = 0; c < output->channels; ++c) {
        frame[6 + 3 * c] = static_cast<std::uint8_t>(c + 1);
        frame[7 + 3 * c] = 0x11;
        frame[8 + 3 * c] = static_cast<std::uint8_t>(c == 0 ? 0 : 1);
    }
    PutMarker(writer, 0xc0, frame, 6 + 3 * static_cast<std::size_t>(output->channels));
    for (int t = 0; t < 2 * quantTables; ++t) {
        const JpegHuffmanTable& table = tables[t];
        data[0] = static_cast<std::uint8_t>((t % 2) << 4 | t / 2);
        std::size_t count = 0;
        for (int length = 1; length <= 16; ++length) count += data[length] = table.lengths[length];
        std::memcpy(data + 17, table.symbols, count);
        PutMarker(writer, 0xc4, data, 17 + count);
    }
    std::uint8_t scan[1 + 2 * 3 + 3] = {static_cast<std::uint8_t>(output->channels)};
    for (int c = 0; c < output->channels; ++c) {
        scan[1 + 2 * c] = static_cast<std::uint8_t>(c + 1);
        scan[2 + 2 * c] = static_cast<std::uint8_t>(c == 0 ? 0x00 : 0x11);
    }
    std::uint8_t* end = scan + 1 + 2 * output->channels;
    end[0] = 0;
    end[1] = 63;
    end[2] = 0;
    PutMarker(writer, 0xda, scan, static_cast<std::size_t>(end + 3 - scan));
}

bool WriteToFile(void* context, const std::uint8_t* bytes, std::size_t count) {
    return WriteOutputFile(static_cast<OutputFile*>(context), bytes, count);
}

// The file after its markers: the Huffman tables that code the bands' symbols in the fewest
// bits, and the bands' scans coded with them as one.
bool WriteScan(JpegOutput* output, PictureReport* report) {
    const int tableCount = output->channels == 1 ? 2 : kJpegScanTables;
    JpegHuffmanTable tables[kJpegScanTables];
    for (int t = 0; t < tableCount; ++t) {
        MakeOptimalJpegTable(output->counts.counts[t], &tables[t]);
        MakeJpegEncoder(tables[t], &output->encoders[t]);
    }
    // Each piece's bits, from its symbols' counts, so that a worker can code it where its bits
    // fall in their bytes, and the bytes be joined as they are.
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < output->pieceCount; ++i) {
        JpegPiece& piece = output->pieces[i];
        piece.lead = static_cast<int>(bits % 8);
        for (int t = 0; t < tableCount; ++t)
            for (int symbol = 0; symbol < 256; ++symbol)
                bits +=
                    piece.counts.counts[t][symbol] * static_cast<std::uint64_t>(output->encoders[t].length[symbol] +
                                                                                (t % 2 == 0 ? symbol : symbol & 15));
    }
    JpegBitWriter writer{0, 0, output->buffer, 0, kStreamBytes, output->file, WriteToFile, false, true};
    PutHeader(output, tables, &writer);
    const bool threads = output->workerCount > 0;
    if (threads) {
        pthread_mutex_lock(&output->lock);
        output->recoding = true;
        pthread_cond_broadcast(&output->queued);
        pthread_mutex_unlock(&output->lock);
    }
    bool recoded = true;
    for (std::size_t i = 0; i < output->pieceCount && recoded && !writer.failed; ++i) {
        JpegPiece* piece = &output->pieces[i];
        if (!threads) {
            WriteJpegSymbols(piece->symbols, piece->count, output->channels, output->encoders, &writer);
            continue;
        }
        // The pieces are joined in order; waiting for one, this thread codes the next no worker has
        // taken, as one of them.
        pthread_mutex_lock(&output->lock);
        while (!piece->done) {
            if (output->recodeNext == output->pieceCount) {
                pthread_cond_wait(&output->coded, &output->lock);
                continue;
            }
            JpegPiece* next = &output->pieces[output->recodeNext++];
            pthread_mutex_unlock(&output->lock);
            RecodePiece(output, next);
            pthread_mutex_lock(&output->lock);
            next->done = true;
        }
        pthread_mutex_unlock(&output->lock);
        recoded = !piece->failed;
        // The first byte's lead bits are the last of the piece before, in writer still.
        const int own = 8 - piece->lead;
        if (piece->recodedBytes > 0) {
            PutJpegBits(&writer, piece->recoded[0] & ((1u << own) - 1), own);
            PutJpegBytes(&writer, piece->recoded + 1, piece->recodedBytes - 1);
            PutJpegBits(&writer, piece->tail, piece->tailBits);
        } else {
            PutJpegBits(&writer, piece->tail & ((1u << (piece->tailBits - piece->lead)) - 1),
                        piece->tailBits - piece->lead);
        }
        std::free(piece->recoded);
        piece->recoded = nullptr;
    }
    if (!recoded && !writer.failed) return NoMemory(report);
    EndJpegScan(&writer);
    const std::uint8_t end[2] = {0xff, 0xd9};
    PutBytes(&writer, end, sizeof end);
    if (FlushJpegBits(&writer)) return true;
    report->outcome = PictureOutcome::kOutputNotWritten;
    report->systemError = LastSystemError();
    return false;
}

void StopWorkers(JpegOutput* output) {
    if (!output->locks) return;
    pthread_mutex_lock(&output->lock);
    output->stopping = true;
    pthread_cond_broadcast(&output->queued);
    pthread_mutex_unlock(&output->lock);
    for (int i = 0; i < output->workerCount; ++i) pthread_join(output->workers[i], nullptr);
    output->workerCount = 0;
    pthread_mutex_destroy(&output->lock);
    pthread_cond_destroy(&output->queued);
    pthread_cond_destroy(&output->coded);
    output->locks = false;
}

}  // namespace

JpegOutput* OpenJpegOutput(OutputFile* file, const PictureShape& shape, int quality, const JpegInput* from,
                           const PictureMetadata& metadata, MetadataKept kept, PictureReport* report) {
    if (!LoadJpeg(report->reason, sizeof report->reason)) {
        report->outcome = PictureOutcome::kOutputCodecMissing;
        return nullptr;
    }
    JpegOutput* output = NewOutput(file, report);
    if (output == nullptr) return nullptr;
    if (StartEncoding(output, shape, quality, from, metadata, kept, report)) {
        output->width = shape.width;
        output->height = shape.height;
        output->channels = shape.layout.channels;
        output->quality = quality;
        output->threads = 1;
        return output;
    }
    CloseJpegOutput(output);
    return nullptr;
}

void SetJpegOutputThreads(JpegOutput* output, int threads) { output->threads = std::max(threads, 1); }

namespace {

// A band goes to be coded once it holds its rows and ends on a block row, or the picture ends.
bool BandIsDue(const JpegOutput* output, const JpegBand* band) {
    return (band->rows >= output->bandRows && band->rows % 8 == 0) || output->rowsTaken == output->height;
}

}  // namespace

bool WriteJpegRows(JpegOutput* output, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                   PictureReport* report) {
    output->report = report;
    if (output->bands == nullptr && !MakeBands(output, report)) return false;
    if (OneCodec(output)) {
        // One codec takes the rows where they are, as many as come at once.
        JpegBand* band = &output->bands[0];
        band->source = rows;
        band->sourceStride = rowBytes;
        band->rows = std::min(count, output->height - output->rowsTaken);
        output->rowsTaken += band->rows;
        return band->rows == 0 || HandOut(output, report);
    }
    const std::size_t packed = static_cast<std::size_t>(output->width) * static_cast<std::size_t>(output->channels);
    // Rows put where JpegRowsToFill said are in the band already.
    JpegBand* filled = &output->bands[output->filling];
    if (rows == filled->pixels + filled->rows * packed && rowBytes == packed) {
        const std::uint32_t taken = std::min(count, output->height - output->rowsTaken);
        const bool mosaicked = output->mosaicPending;
        output->mosaicPending = false;
        if (taken == 0) return true;
        if (mosaicked) filled->mosaics[filled->mosaicCount++] = {filled->rows, taken, output->pendingMosaic};
        filled->rows += taken;
        output->rowsTaken += taken;
        return !BandIsDue(output, filled) || HandOut(output, report);
    }
    for (std::uint32_t done = 0; done < count; ++done) {
        if (output->rowsTaken == output->height) break;
        JpegBand* band = &output->bands[output->filling];
        std::memcpy(band->pixels + band->rows * packed, rows + done * rowBytes, packed);
        ++band->rows;
        ++output->rowsTaken;
        if (BandIsDue(output, band) && !HandOut(output, report)) return false;
    }
    return true;
}

std::uint8_t* JpegRowsToFill(JpegOutput* output, std::uint32_t count, std::size_t rowBytes) {
    const std::size_t packed = static_cast<std::size_t>(output->width) * static_cast<std::size_t>(output->channels);
    if (output->bands == nullptr || OneCodec(output) || rowBytes != packed) return nullptr;
    JpegBand* band = &output->bands[output->filling];
    if (band->rows + static_cast<std::uint64_t>(count) > kBandRoom) return nullptr;
    return band->pixels + band->rows * packed;
}

std::uint8_t* JpegRowsToMosaic(JpegOutput* output, std::uint32_t count, std::size_t rowBytes,
                               const JpegRowMosaic& mosaic) {
    std::uint8_t* rows = JpegRowsToFill(output, count, rowBytes);
    if (rows == nullptr) return nullptr;
    output->pendingMosaic = mosaic;
    output->mosaicPending = true;
    return rows;
}

bool FinishJpegOutput(JpegOutput* output, PictureReport* report) {
    output->report = report;
    if (output->rowsTaken < output->height) {
        std::snprintf(report->reason, sizeof report->reason, "the picture's rows ended after %u of %u",
                      output->rowsTaken, output->height);
        report->outcome = PictureOutcome::kOutputRefused;
        return false;
    }
    while (output->handedOut > 0)
        if (!Collect(output, report)) return false;
    // The markers the codec has written so far go first.
    if (setjmp(output->jump) != 0) return Stopped(output->fault, report);
    WriteOut(output, kStreamBytes - output->destination.free_in_buffer);
    const bool written = WriteScan(output, report);
    StopWorkers(output);
    return written;
}

void CloseJpegOutput(JpegOutput* output) {
    if (output == nullptr) return;
    StopWorkers(output);
    if (output->created) Jpeg().jpeg_destroy_compress(&output->encoder);
    for (int i = 0; output->bands != nullptr && i < output->bandCount; ++i) {
        if (output->bands[i].created) Jpeg().jpeg_destroy_compress(&output->bands[i].encoder);
        std::free(output->bands[i].coded);
        FreeSymbols(output->bands[i].symbols, output->bands[i].symbolRoom);
    }
    std::free(output->bands);
    if (output->bandPixels != nullptr) munmap(output->bandPixels, output->bandPixelBytes);
    for (std::size_t i = 0; i < output->pieceCount; ++i) {
        std::free(output->pieces[i].recoded);
        if (output->pieces[i].room > 0) FreeSymbols(output->pieces[i].symbols, output->pieces[i].room);
    }
    std::free(output->workers);
    std::free(output->pieces);
    std::free(output->buffer);
    std::free(output);
}

namespace {

constexpr int kDctSide = 8;

// The orthonormal 8-point DCT, X(u) = C(u)/2 sum of x(n) cos((2n + 1) u pi / 16), split into the
// sums and differences of mirrored samples: the even terms come from the sums, the odd ones from
// the differences, in a third of the multiplications of the plain sum. Each transform runs along
// the first index of an 8 x 8 array for eight lanes of the second at once, which the compiler turns
// into vector arithmetic; a block takes it twice, with a transposition between.
struct DctConstants {
    float dc;                    // 1 / (2 sqrt 2)
    float quarter;               // cos(pi / 4) / 2
    float eighth, threeEighths;  // cos(pi / 8) / 2, cos(3 pi / 8) / 2
    float odd[4][4];             // [k][n]: cos((2n + 1)(2k + 1) pi / 16) / 2
};

const DctConstants& Dct() {
    static const DctConstants constants = [] {
        DctConstants made{};
        made.dc = static_cast<float>(0.5 / std::sqrt(2.0));
        made.quarter = static_cast<float>(0.5 * std::cos(std::numbers::pi / 4));
        made.eighth = static_cast<float>(0.5 * std::cos(std::numbers::pi / 8));
        made.threeEighths = static_cast<float>(0.5 * std::cos(3 * std::numbers::pi / 8));
        for (int k = 0; k < 4; ++k)
            for (int n = 0; n < 4; ++n)
                made.odd[k][n] = static_cast<float>(0.5 * std::cos((2 * n + 1) * (2 * k + 1) * std::numbers::pi / 16));
        return made;
    }();
    return constants;
}

using DctRows = float[kDctSide][kDctSide];

void ForwardDct(const DctRows& in, DctRows& out) {
    const DctConstants& k = Dct();
    for (int lane = 0; lane < kDctSide; ++lane) {
        const float s0 = in[0][lane] + in[7][lane], d0 = in[0][lane] - in[7][lane];
        const float s1 = in[1][lane] + in[6][lane], d1 = in[1][lane] - in[6][lane];
        const float s2 = in[2][lane] + in[5][lane], d2 = in[2][lane] - in[5][lane];
        const float s3 = in[3][lane] + in[4][lane], d3 = in[3][lane] - in[4][lane];
        const float e0 = s0 + s3, f0 = s0 - s3;
        const float e1 = s1 + s2, f1 = s1 - s2;
        out[0][lane] = k.dc * (e0 + e1);
        out[4][lane] = k.quarter * (e0 - e1);
        out[2][lane] = k.eighth * f0 + k.threeEighths * f1;
        out[6][lane] = k.threeEighths * f0 - k.eighth * f1;
        for (int odd = 0; odd < 4; ++odd)
            out[2 * odd + 1][lane] = k.odd[odd][0] * d0 + k.odd[odd][1] * d1 + k.odd[odd][2] * d2 + k.odd[odd][3] * d3;
    }
}

void InverseDct(const DctRows& in, DctRows& out) {
    const DctConstants& k = Dct();
    for (int lane = 0; lane < kDctSide; ++lane) {
        const float p = k.dc * in[0][lane];
        const float q = k.quarter * in[4][lane];
        const float r0 = k.eighth * in[2][lane] + k.threeEighths * in[6][lane];
        const float r1 = k.threeEighths * in[2][lane] - k.eighth * in[6][lane];
        const float even[4] = {p + q + r0, p - q + r1, p - q - r1, p + q - r0};
        for (int n = 0; n < 4; ++n) {
            const float odd = k.odd[0][n] * in[1][lane] + k.odd[1][n] * in[3][lane] + k.odd[2][n] * in[5][lane] +
                              k.odd[3][n] * in[7][lane];
            out[n][lane] = even[n] + odd;
            out[7 - n][lane] = even[n] - odd;
        }
    }
}

void Transpose(const DctRows& in, DctRows& out) {
    for (int i = 0; i < kDctSide; ++i)
        for (int j = 0; j < kDctSide; ++j) out[j][i] = in[i][j];
}

// To the nearest integer in [low, high], halves away from zero, without a library call; clamped
// before it is converted, as a hostile file's tables can make any value, NaN included (taken as low).
int NearestWithin(float value, int low, int high) {
    const float rounded = value + (value >= 0 ? 0.5f : -0.5f);
    if (!(rounded > static_cast<float>(low))) return low;
    if (rounded >= static_cast<float>(high)) return high;
    return static_cast<int>(rounded);
}

// A block's samples as a decoder shows them, rounded and clamped to 8 bits, into samples (stride
// apart).
void DecodeBlock(const JCOEF* block, const JQUANT_TBL* table, std::uint8_t* samples, std::size_t stride) {
    DctRows coefficients;  // [v][u]
    for (int i = 0; i < kDctSide * kDctSide; ++i)
        coefficients[i / kDctSide][i % kDctSide] = static_cast<float>(block[i] * table->quantval[i]);
    DctRows down;  // [y][u]
    InverseDct(coefficients, down);
    DctRows turned;  // [u][y]
    Transpose(down, turned);
    DctRows across;  // [x][y]
    InverseDct(turned, across);
    for (int y = 0; y < kDctSide; ++y)
        for (int x = 0; x < kDctSide; ++x)
            samples[y * stride + x] = static_cast<std::uint8_t>(NearestWithin(across[x][y] + 128, 0, 255));
}

// The block of samples (stride apart) transformed and quantized by table.
void EncodeBlock(const std::uint8_t* samples, std::size_t stride, const JQUANT_TBL* table, JCOEF* block) {
    DctRows centred;  // [y][x]
    for (int y = 0; y < kDctSide; ++y)
        for (int x = 0; x < kDctSide; ++x) centred[y][x] = static_cast<float>(samples[y * stride + x]) - 128;
    DctRows down;  // [v][x]
    ForwardDct(centred, down);
    DctRows turned;  // [x][v]
    Transpose(down, turned);
    DctRows across;  // [u][v]
    ForwardDct(turned, across);
    for (int i = 0; i < kDctSide * kDctSide; ++i) {
        // A step of zero, which a file may hold, makes its coefficient nothing whatever it is.
        const float step = table->quantval[i];
        block[i] =
            step > 0 ? static_cast<JCOEF>(NearestWithin(across[i % kDctSide][i / kDctSide] / step, -32767, 32767)) : 0;
    }
}

std::int64_t FloorDivide(std::int64_t value, std::int64_t step) {
    return value >= 0 ? value / step : -((-value + step - 1) / step);
}

// A component's view of one region: its samples from the grown region's first block on, and
// where each of them lies in the picture's full resolution.
struct ComponentWindow {
    std::uint64_t firstColumn, firstRow;  // in the component's samples
    std::size_t columns, rows;            // samples held, whole blocks
    std::uint64_t inColumns, inRows;      // of those, the samples inside the component's picture
    std::uint64_t h, v, hMost, vMost;
};

// The pixels sample column (or row) s of the component covers, [first, end), and the first
// pixel of the picture past them.
std::uint64_t FirstPixel(std::uint64_t s, std::uint64_t factor, std::uint64_t most) { return s * most / factor; }
std::uint64_t EndPixel(std::uint64_t s, std::uint64_t factor, std::uint64_t most) {
    return ((s + 1) * most + factor - 1) / factor;
}

// The window's columns [*first, *end) in sample row row that show part of the region's shape:
// those covering any of its pixels; past the picture's edge, as the edge sample they stand for,
// since an encoder pads a picture with its edge. A shape's pixels in a row are one run, and so are
// they over the rows a sample covers.
void ShapeColumns(const ComponentWindow& window, const JpegBlockRegion& region, std::uint64_t width,
                  std::uint64_t height, std::size_t row, std::size_t* first, std::size_t* end) {
    *first = 0;
    *end = window.columns;
    if (region.shape == JpegRegionShape::kGrown) return;
    *end = 0;
    const std::uint64_t sy = window.firstRow * kDctSide + std::min<std::uint64_t>(row, window.inRows - 1);
    const auto yFirst = static_cast<std::int64_t>(FirstPixel(sy, window.v, window.vMost));
    const auto yEnd = static_cast<std::int64_t>(std::min(EndPixel(sy, window.v, window.vMost), height));
    std::int64_t left = INT64_MAX;
    std::int64_t right = INT64_MIN;
    for (std::int64_t y = yFirst; y < yEnd; ++y) {
        std::int64_t spanFirst = region.boxLeft;
        std::int64_t spanEnd = region.boxLeft + region.boxWidth;
        if (region.shape == JpegRegionShape::kRectangle
                ? y < region.boxTop || y >= region.boxTop + region.boxHeight
                : !EllipseRowSpan(region.boxLeft, region.boxTop, region.boxWidth, region.boxHeight, y, &spanFirst,
                                  &spanEnd))
            continue;
        left = std::min(left, spanFirst);
        right = std::max(right, spanEnd);
    }
    left = std::max<std::int64_t>(left, 0);
    right = std::min(right, static_cast<std::int64_t>(width));
    if (left >= right) return;
    // The samples whose pixels reach into [left, right).
    const std::uint64_t sampleFirst = static_cast<std::uint64_t>(left) * window.h / window.hMost;
    const std::uint64_t sampleEnd = (static_cast<std::uint64_t>(right) * window.h + window.hMost - 1) / window.hMost;
    const std::uint64_t origin = window.firstColumn * kDctSide;
    if (sampleEnd <= origin) return;
    *first = static_cast<std::size_t>(sampleFirst > origin ? sampleFirst - origin : 0);
    *end = static_cast<std::size_t>(std::min<std::uint64_t>(sampleEnd - origin, window.inColumns));
    if (*end == window.inColumns) *end = window.columns;
    if (*first >= *end) *first = *end = 0;
}

// The samples of the region's shape painted: with fill, or with the mean of the samples of each
// blockWidth x blockHeight block of pixels (a sample in the block of the first pixel it covers)
// that lie inside the shape and the picture, the grid anchored at the corner the picture shows
// top-left. sums holds two numbers for each block across the window, its sum and count, then its
// mean and count; blockColumns one for each column. Painted samples are marked in changed, one byte a DCT block; the
// samples past the picture's edge are made its edge again in every block that changed, so that none of them keeps what
// the edge was.
void PaintWindow(const ComponentWindow& window, const JpegBlockRegion& region, const std::uint8_t* fill,
                 std::int64_t blockWidth, std::int64_t blockHeight, std::uint64_t width, std::uint64_t height,
                 std::uint8_t* samples, std::uint64_t* sums, std::uint32_t* blockColumns, std::uint8_t* changed) {
    const std::size_t columns = window.columns;
    const std::size_t blocksAcross = columns / kDctSide;
    const auto anchorX = static_cast<std::int64_t>(region.anchorRight ? std::min(region.right, width) : region.left);
    const auto anchorY = static_cast<std::int64_t>(region.anchorBottom ? std::min(region.bottom, height) : region.top);
    auto blockOf = [](std::uint64_t sample, std::uint64_t factor, std::uint64_t most, std::int64_t anchor,
                      std::int64_t side) {
        return FloorDivide(static_cast<std::int64_t>(FirstPixel(sample, factor, most)) - anchor, side);
    };
    const std::int64_t firstBlock = blockOf(window.firstColumn * kDctSide, window.h, window.hMost, anchorX, blockWidth);
    for (std::size_t x = 0; x < columns; ++x)
        blockColumns[x] = static_cast<std::uint32_t>(
            blockOf(window.firstColumn * kDctSide + x, window.h, window.hMost, anchorX, blockWidth) - firstBlock);
    const std::size_t blocks = blockColumns[columns - 1] + 1;
    for (std::size_t top = 0; top < window.rows;) {
        const std::int64_t blockRow =
            blockOf(window.firstRow * kDctSide + top, window.v, window.vMost, anchorY, blockHeight);
        std::size_t bottom = top + 1;
        while (bottom < window.rows &&
               blockOf(window.firstRow * kDctSide + bottom, window.v, window.vMost, anchorY, blockHeight) == blockRow)
            ++bottom;
        if (fill == nullptr) {
            std::fill(sums, sums + 2 * blocks, std::uint64_t{0});
            for (std::size_t y = top; y < std::min<std::size_t>(bottom, window.inRows); ++y) {
                std::size_t first = 0;
                std::size_t end = 0;
                ShapeColumns(window, region, width, height, y, &first, &end);
                const std::uint8_t* line = samples + y * columns;
                for (std::size_t x = first; x < std::min<std::size_t>(end, window.inColumns); ++x) {
                    std::uint64_t* sum = sums + 2 * blockColumns[x];
                    sum[0] += line[x];
                    ++sum[1];
                }
            }
            for (std::size_t b = 0; b < blocks; ++b)
                if (sums[2 * b + 1] > 0) sums[2 * b] = (sums[2 * b] + sums[2 * b + 1] / 2) / sums[2 * b + 1];
        }
        for (std::size_t y = top; y < bottom; ++y) {
            std::size_t first = 0;
            std::size_t end = 0;
            ShapeColumns(window, region, width, height, y, &first, &end);
            std::uint8_t* line = samples + y * columns;
            std::uint8_t* marks = changed + y / kDctSide * blocksAcross;
            for (std::size_t x = first; x < end; ++x) {
                if (fill != nullptr) {
                    line[x] = *fill;
                } else {
                    const std::uint64_t* sum = sums + 2 * blockColumns[x];
                    // A block of padding alone is made the edge again below.
                    if (sum[1] == 0) continue;
                    line[x] = static_cast<std::uint8_t>(sum[0]);
                }
                marks[x / kDctSide] = 1;
            }
        }
        top = bottom;
    }
    for (std::size_t y = 0; y < window.rows; ++y)
        for (std::size_t x = 0; x < columns; ++x) {
            if (x < window.inColumns && y < window.inRows) continue;
            if (changed[y / kDctSide * blocksAcross + x / kDctSide] == 0) continue;
            const std::size_t edgeX = std::min<std::size_t>(x, window.inColumns - 1);
            const std::size_t edgeY = std::min<std::size_t>(y, window.inRows - 1);
            samples[y * columns + x] = samples[edgeY * columns + edgeX];
        }
}

// Where the scratch of MosaicComponent is: samples for the widest grown region, two sums a block
// across it and a block's number a column, and a mark a DCT block.
struct BlockScratch {
    std::uint8_t* samples;
    std::uint64_t* sums;
    std::uint32_t* blockColumns;
    std::uint8_t* changed;
};

// The quantization table a component's blocks were coded with: the one its scans latched, or for
// a component no scan reached the one its frame names; null when the file holds neither.
const JQUANT_TBL* ComponentTable(const jpeg_decompress_struct& decoder, const jpeg_component_info& component) {
    if (component.quant_table != nullptr) return component.quant_table;
    if (component.quant_tbl_no < 0 || component.quant_tbl_no >= NUM_QUANT_TBLS) return nullptr;
    return decoder.quant_tbl_ptrs[component.quant_tbl_no];
}

// Paints one component's samples under region (grown to whole MCUs), decoding its blocks and
// encoding again those whose samples changed.
void MosaicComponent(jpeg_decompress_struct* decoder, jvirt_barray_ptr blocks, int index, const JpegBlockRegion& region,
                     const std::uint8_t* fill, std::int32_t blockWidth, std::int32_t blockHeight,
                     const BlockScratch& scratch) {
    const jpeg_component_info& component = decoder->comp_info[index];
    const JQUANT_TBL* table = ComponentTable(*decoder, component);
    ComponentWindow window{};
    window.h = static_cast<std::uint64_t>(component.h_samp_factor);
    window.v = static_cast<std::uint64_t>(component.v_samp_factor);
    window.hMost = static_cast<std::uint64_t>(decoder->max_h_samp_factor);
    window.vMost = static_cast<std::uint64_t>(decoder->max_v_samp_factor);
    // The grown region's edges fall on whole MCUs, so on whole blocks of every component.
    window.firstColumn = region.left * window.h / window.hMost / kDctSide;
    window.firstRow = region.top * window.v / window.vMost / kDctSide;
    const std::uint64_t lastColumn =
        std::min<std::uint64_t>(region.right * window.h / window.hMost / kDctSide, component.width_in_blocks);
    const std::uint64_t lastRow =
        std::min<std::uint64_t>(region.bottom * window.v / window.vMost / kDctSide, component.height_in_blocks);
    if (window.firstColumn >= lastColumn || window.firstRow >= lastRow) return;
    window.columns = (lastColumn - window.firstColumn) * kDctSide;
    window.rows = (lastRow - window.firstRow) * kDctSide;
    // The component's own samples of the picture: a subsampled one covers its last pixels in part.
    window.inColumns = std::min<std::uint64_t>(
        (decoder->image_width * window.h + window.hMost - 1) / window.hMost - window.firstColumn * kDctSide,
        window.columns);
    window.inRows = std::min<std::uint64_t>(
        (decoder->image_height * window.v + window.vMost - 1) / window.vMost - window.firstRow * kDctSide, window.rows);
    const std::size_t blocksAcross = window.columns / kDctSide;
    std::uint8_t* samples = scratch.samples;
    auto access = [&](std::uint64_t row, bool writable) {
        return decoder->mem->access_virt_barray(reinterpret_cast<j_common_ptr>(decoder), blocks,
                                                static_cast<JDIMENSION>(row), 1, writable ? TRUE : FALSE)[0];
    };
    for (std::uint64_t row = window.firstRow; row < lastRow; ++row) {
        JBLOCKROW line = access(row, false);
        for (std::uint64_t column = window.firstColumn; column < lastColumn; ++column)
            DecodeBlock(line[column], table,
                        samples + (row - window.firstRow) * kDctSide * window.columns +
                            (column - window.firstColumn) * kDctSide,
                        window.columns);
    }
    std::memset(scratch.changed, 0, blocksAcross * (window.rows / kDctSide));
    PaintWindow(window, region, fill, blockWidth, blockHeight, decoder->image_width, decoder->image_height, samples,
                scratch.sums, scratch.blockColumns, scratch.changed);
    for (std::uint64_t row = window.firstRow; row < lastRow; ++row) {
        JBLOCKROW line = access(row, true);
        for (std::uint64_t column = window.firstColumn; column < lastColumn; ++column) {
            const std::size_t across = column - window.firstColumn;
            if (scratch.changed[(row - window.firstRow) * blocksAcross + across] == 0) continue;
            EncodeBlock(samples + (row - window.firstRow) * kDctSide * window.columns + across * kDctSide,
                        window.columns, table, line[column]);
        }
    }
}

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t step) { return (value + step - 1) / step * step; }

// The fill colour as the file's components hold it: JFIF's YCbCr, or its grey.
void FillComponents(const jpeg_decompress_struct& decoder, const PictureColour& colour, std::uint8_t* components) {
    const double r = colour.red;
    const double g = colour.green;
    const double b = colour.blue;
    auto sample = [](double value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0l, 255l)); };
    components[0] = sample(0.299 * r + 0.587 * g + 0.114 * b);
    if (decoder.jpeg_color_space != JCS_YCbCr) return;
    components[1] = sample(-0.168736 * r - 0.331264 * g + 0.5 * b + 128);
    components[2] = sample(0.5 * r - 0.418688 * g - 0.081312 * b + 128);
}

bool PaintRegions(JpegInput* from, const JpegBlockRegion* regions, std::int32_t regionCount, const std::uint8_t* fill,
                  std::int32_t blockWidth, std::int32_t blockHeight, const BlockScratch& scratch,
                  PictureReport* report) {
    from->report = report;
    if (setjmp(from->jump) != 0) return Stopped(from->fault, report);
    jpeg_decompress_struct* decoder = &from->decoder;
    // The first region paints what several cover: it is done last.
    for (std::int32_t i = regionCount; i-- > 0;)
        for (int index = 0; index < decoder->num_components; ++index)
            MosaicComponent(decoder, from->coefficients[index], index, regions[i],
                            fill != nullptr ? fill + index : nullptr, blockWidth, blockHeight, scratch);
    return true;
}

bool MosaicBlocks(JpegInput* from, JpegBlockRegion* regions, std::int32_t regionCount, const PictureColour* fill,
                  std::int32_t blockWidth, std::int32_t blockHeight, PictureReport* report) {
    const jpeg_decompress_struct& decoder = from->decoder;
    const std::uint64_t mcuWidth = static_cast<std::uint64_t>(decoder.max_h_samp_factor) * kDctSide;
    const std::uint64_t mcuHeight = static_cast<std::uint64_t>(decoder.max_v_samp_factor) * kDctSide;
    std::uint64_t widest = 0;
    std::uint64_t across = 0;
    report->mcuWidth = static_cast<std::int32_t>(mcuWidth);
    report->mcuHeight = static_cast<std::int32_t>(mcuHeight);
    for (std::int32_t i = 0; i < regionCount; ++i) {
        JpegBlockRegion& region = regions[i];
        region.left = region.left / mcuWidth * mcuWidth;
        region.top = region.top / mcuHeight * mcuHeight;
        region.right = std::min(RoundUp(region.right, mcuWidth), RoundUp(decoder.image_width, mcuWidth));
        region.bottom = std::min(RoundUp(region.bottom, mcuHeight), RoundUp(decoder.image_height, mcuHeight));
        widest = std::max(widest, (region.right - region.left) * (region.bottom - region.top));
        across = std::max(across, region.right - region.left);
    }
    for (int index = 0; index < decoder.num_components; ++index) {
        if (ComponentTable(decoder, decoder.comp_info[index]) != nullptr) continue;
        SetReason(report, "a component has no quantization table");
        return Stopped(PictureOutcome::kInputCorrupt, report);
    }
    std::uint8_t fillComponents[3] = {};
    if (fill != nullptr) FillComponents(decoder, *fill, fillComponents);
    // A component's blocks never outnumber the pixels' blocks across, nor its samples the pixels.
    const BlockScratch scratch{
        static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(widest))),
        static_cast<std::uint64_t*>(std::malloc(static_cast<std::size_t>(2 * (across + 2)) * sizeof(std::uint64_t))),
        static_cast<std::uint32_t*>(std::malloc(static_cast<std::size_t>(across) * sizeof(std::uint32_t))),
        static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(widest / (kDctSide * kDctSide))))};
    const bool painted = scratch.samples != nullptr && scratch.sums != nullptr && scratch.blockColumns != nullptr &&
                                 scratch.changed != nullptr
                             ? PaintRegions(from, regions, regionCount, fill != nullptr ? fillComponents : nullptr,
                                            blockWidth, blockHeight, scratch, report)
                             : Stopped(PictureOutcome::kNoMemory, report);
    std::free(scratch.samples);
    std::free(scratch.sums);
    std::free(scratch.blockColumns);
    std::free(scratch.changed);
    return painted;
}

// Whether a Huffman table holds a code for every symbol of its kind in an 8-bit baseline scan:
// the DC differences' 12 sizes, or every AC run of 0 to 15 zeros with a size of 1 to 10, the end
// of block and the run of 16 zeros. Cameras and encoders that do not fit their tables to the picture
// write such tables, and a mosaicked block can be coded with them as well as any other.
bool CodesEverySymbol(const JHUFF_TBL* table, bool dc) {
    if (table == nullptr) return false;
    bool present[256] = {};
    int count = 0;
    for (int length = 1; length <= 16; ++length) count += table->bits[length];
    if (count > 256) return false;
    for (int i = 0; i < count; ++i) present[table->huffval[i]] = true;
    if (dc) return std::all_of(present, present + 12, [](bool has) { return has; });
    if (!present[0x00] || !present[0xf0]) return false;
    for (int run = 0; run < 16; ++run)
        for (int size = 1; size <= 10; ++size)
            if (!present[run << 4 | size]) return false;
    return true;
}

// A baseline file's own Huffman tables, when they can code whatever the mosaic makes: the blocks
// not painted are then written in the very codes they came in, in one pass; otherwise the
// encoder makes tables for the picture, in a pass of its own before the one that writes.
bool KeepHuffmanTables(jpeg_decompress_struct& decoder, jpeg_compress_struct* encoder) {
    if (decoder.progressive_mode || decoder.arith_code || decoder.data_precision != 8) return false;
    for (int c = 0; c < decoder.num_components; ++c) {
        const jpeg_component_info& component = decoder.comp_info[c];
        if (component.dc_tbl_no < 0 || component.dc_tbl_no >= NUM_HUFF_TBLS || component.ac_tbl_no < 0 ||
            component.ac_tbl_no >= NUM_HUFF_TBLS ||
            !CodesEverySymbol(decoder.dc_huff_tbl_ptrs[component.dc_tbl_no], true) ||
            !CodesEverySymbol(decoder.ac_huff_tbl_ptrs[component.ac_tbl_no], false))
            return false;
    }
    auto copy = [&](JHUFF_TBL* const* from, JHUFF_TBL** to) {
        for (int i = 0; i < NUM_HUFF_TBLS; ++i) {
            if (from[i] == nullptr) continue;
            if (to[i] == nullptr) to[i] = Jpeg().jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(encoder));
            std::memcpy(to[i]->bits, from[i]->bits, sizeof to[i]->bits);
            std::memcpy(to[i]->huffval, from[i]->huffval, sizeof to[i]->huffval);
            to[i]->sent_table = FALSE;
        }
    };
    copy(decoder.dc_huff_tbl_ptrs, encoder->dc_huff_tbl_ptrs);
    copy(decoder.ac_huff_tbl_ptrs, encoder->ac_huff_tbl_ptrs);
    for (int c = 0; c < decoder.num_components; ++c) {
        encoder->comp_info[c].dc_tbl_no = decoder.comp_info[c].dc_tbl_no;
        encoder->comp_info[c].ac_tbl_no = decoder.comp_info[c].ac_tbl_no;
    }
    return true;
}

bool StartBlockEncoding(JpegOutput* output, JpegInput* from, const PictureMetadata& metadata, MetadataKept kept,
                        PictureReport* report) {
    jpeg_compress_struct* encoder = &output->encoder;
    if (setjmp(output->jump) != 0) return Stopped(output->fault, report);
    CreateEncoder(output);
    jpeg_decompress_struct& decoder = from->decoder;
    // The input's quantization tables and sampling.
    Jpeg().jpeg_copy_critical_parameters(&decoder, encoder);
    encoder->density_unit = 0;
    encoder->X_density = 1;
    encoder->Y_density = 1;
    CopyJfif(encoder, from, kept);
    if (decoder.progressive_mode) Jpeg().jpeg_simple_progression(encoder);
    encoder->arith_code = decoder.arith_code;
    // Arithmetic coding adapts by itself.
    encoder->optimize_coding = decoder.arith_code || KeepHuffmanTables(decoder, encoder) ? FALSE : TRUE;
    encoder->restart_interval = decoder.restart_interval;
    Jpeg().jpeg_write_coefficients(encoder, from->coefficients);
    WriteMarkers(encoder, from, metadata, kept, output->buffer + kStreamBytes);
    Jpeg().jpeg_finish_compress(encoder);
    return true;
}

}  // namespace

bool WriteJpegBlocks(JpegInput* from, OutputFile* file, JpegBlockRegion* regions, std::int32_t regionCount,
                     const PictureColour* fill, std::int32_t blockWidth, std::int32_t blockHeight,
                     const PictureMetadata& metadata, MetadataKept kept, PictureReport* report) {
    if (!MosaicBlocks(from, regions, regionCount, fill, blockWidth, blockHeight, report)) return false;
    JpegOutput* output = NewOutput(file, report);
    if (output == nullptr) return false;
    const bool written = StartBlockEncoding(output, from, metadata, kept, report);
    CloseJpegOutput(output);
    return written && FinishJpegInput(from, report);
}
