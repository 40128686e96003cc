// SPDX-License-Identifier: MIT
#include "tiff_format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec_libraries.h"
#include "exif_orientation.h"

struct TiffInput {
    TIFF* tiff;
    ByteSource* source;
    PictureReport* report;  // of the call under way, for libtiff's messages
    std::uint8_t* held;     // the whole stream, for input that is not a regular file
    std::uint64_t length;
    std::uint64_t at;  // where libtiff reads next
    bool endReached;   // a read asked for bytes past the end
    bool failed;       // a read failed in the system, with systemError
    int systemError;
    char error[kCodecReasonBytes];  // libtiff's first complaint
    std::uint32_t width;
    std::uint32_t height;
    std::int32_t channels;
    std::int32_t sampleBytes;
    bool associated;  // colours premultiplied by alpha
    bool whiteIsZero;
    bool bilevel;  // one bit a pixel, handed on as 8-bit grey
    bool tiled;
    std::uint32_t chunkHeight;  // rows of a strip or of a tile, at most the picture's
    std::uint32_t tileWidth;
    std::size_t tileBytes;
    std::size_t rowLength;     // of a row as handed on
    std::size_t storedLength;  // and as libtiff decodes it
    std::uint8_t* chunk;       // the decoded strip or row of tiles that holds nextRow, storedLength apart
    std::uint8_t* tile;        // one tile as decoded
    std::uint32_t chunkFirst;
    std::uint32_t chunkRows;  // 0 before the first
    std::uint32_t nextRow;
    std::uint8_t* icc;  // the first page's profile, held past libtiff's directory
    std::uint32_t iccBytes;
    std::uint8_t exif[26];  // the orientation as EXIF, when the file has one
    bool hasOrientation;
    tdir_t* pages;  // the directories that are pages, in the file's order
    std::int32_t pageCount;
    std::int32_t page;               // of pages, the one being read
    tdir_t directory;                // libtiff's current directory
    std::uint64_t mostBytesPerByte;  // of the current page's compression
};

struct TiffOutput {
    TIFF* tiff;
    OutputFile* file;
    std::uint8_t* bytes;  // the file so far
    std::uint64_t length;
    std::uint64_t capacity;
    std::uint64_t at;
    bool noMemory;
    char error[kCodecReasonBytes];
    std::size_t rowLength;
    std::uint8_t* row;  // libtiff's differencing works on the row it is handed
    std::uint32_t nextRow;
    std::uint16_t page;  // counted from 0
};

namespace {

// Decoded bytes each compressed byte can make at most, for the compressions read: PackBits repeats
// a byte up to 128 times for two; LZW's codes of 9 to 12 bits grow by a byte each between resets,
// some 1400 bytes a byte at most; Deflate, 1032; JPEG's bound is the JPEG pass's, 4096 pixels of
// three samples.
struct Compression {
    std::uint16_t scheme;
    std::uint64_t mostBytesPerByte;
};

constexpr Compression kCompressions[] = {
    {COMPRESSION_NONE, 1},       {COMPRESSION_PACKBITS, 64},
    {COMPRESSION_LZW, 1400},     {COMPRESSION_ADOBE_DEFLATE, 1032},
    {COMPRESSION_DEFLATE, 1032}, {COMPRESSION_JPEG, 3 * 4096},
};

// Headers, tags and a few strips' worth of slack before the bound above is held against a file.
constexpr std::uint64_t kBytesAllowedFree = 1 << 20;

// What libtiff may allocate at once: its compressed strip or tile and its tables. Reading stops
// there rather than at the system's limit.
constexpr tmsize_t kMostLibraryAllocation = tmsize_t{512} << 20;

// The rows of an output strip: about 256 KiB of samples, each strip a Deflate stream of its own.
// Against 64 KiB strips a 4000 x 3000 mosaic came out 15 % smaller.
constexpr std::size_t kOutputStripBytes = 256 << 10;

int KeepError(TIFF*, void* user, const char*, const char* format, va_list arguments) {
    char* error = static_cast<char*>(user);
    if (error[0] == '\0') std::vsnprintf(error, kCodecReasonBytes, format, arguments);
    return 1;
}

int KeepWarning(TIFF*, void* user, const char*, const char* format, va_list arguments) {
    PictureReport* report = static_cast<TiffInput*>(user)->report;
    if (report != nullptr) {
        if (report->warnings == 0) std::vsnprintf(report->warning, sizeof report->warning, format, arguments);
        ++report->warnings;
    }
    return 1;
}

tmsize_t ReadTiff(thandle_t handle, void* bytes, tmsize_t count) {
    auto* input = static_cast<TiffInput*>(handle);
    if (count <= 0) return 0;
    const auto asked = static_cast<std::uint64_t>(count);
    std::uint64_t got = 0;
    if (input->held != nullptr) {
        got = input->at < input->length ? std::min(asked, input->length - input->at) : 0;
        if (got > 0) std::memcpy(bytes, input->held + input->at, static_cast<std::size_t>(got));
    } else {
        const std::int64_t read =
            ReadInputFileAt(&input->source->file, input->at, bytes, static_cast<std::size_t>(count));
        if (read < 0) {
            input->failed = true;
            input->systemError = LastSystemError();
            return -1;
        }
        got = static_cast<std::uint64_t>(read);
    }
    if (got < asked) input->endReached = true;
    input->at += got;
    input->source->bytesRead = std::max(input->source->bytesRead, input->at);
    return static_cast<tmsize_t>(got);
}

tmsize_t NoWrite(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekTo(std::uint64_t* at, std::uint64_t length, toff_t offset, int whence) {
    const std::uint64_t from = whence == SEEK_CUR ? *at : whence == SEEK_END ? length : 0;
    *at = from + offset;
    return *at;
}

toff_t SeekTiffInput(thandle_t handle, toff_t offset, int whence) {
    auto* input = static_cast<TiffInput*>(handle);
    return SeekTo(&input->at, input->length, offset, whence);
}

toff_t TiffInputLength(thandle_t handle) { return static_cast<TiffInput*>(handle)->length; }

int CloseNothing(thandle_t) { return 0; }

int MapNothing(thandle_t, void**, toff_t*) { return 0; }

void UnmapNothing(thandle_t, void*, toff_t) {}

// A pipe's whole stream, which libtiff seeks in, up to kMostTiffStreamBytes.
bool HoldStream(TiffInput* input, PictureReport* report) {
    std::uint64_t capacity = 1 << 20;
    for (;;) {
        auto* grown = static_cast<std::uint8_t*>(std::realloc(input->held, static_cast<std::size_t>(capacity)));
        if (grown == nullptr) {
            report->outcome = PictureOutcome::kNoMemory;
            return false;
        }
        input->held = grown;
        const std::int64_t got =
            ReadSource(input->source, input->held + input->length, static_cast<std::size_t>(capacity - input->length));
        if (got < 0) {
            report->outcome = PictureOutcome::kInputNotRead;
            report->systemError = input->source->systemError;
            return false;
        }
        input->length += static_cast<std::uint64_t>(got);
        if (input->length < capacity) return true;
        if (capacity > kMostTiffStreamBytes) {
            report->outcome = PictureOutcome::kInputForm;
            SetReason(report,
                      "from a pipe of more than 256 MiB, which quorvel holds whole; given as a file, it is read");
            return false;
        }
        capacity *= 2;
    }
}

bool Unsupported(PictureReport* report, const char* form) {
    report->outcome = PictureOutcome::kInputForm;
    SetReason(report, form);
    return false;
}

bool Corrupt(PictureReport* report, const char* reason) {
    report->outcome = PictureOutcome::kInputCorrupt;
    SetReason(report, reason);
    return false;
}

// A read that failed in the system, ran past the file's end, or that libtiff refused.
bool ReadFault(const TiffInput* input, PictureReport* report) {
    if (input->failed) {
        report->outcome = PictureOutcome::kInputNotRead;
        report->systemError = input->systemError;
    } else if (input->endReached) {
        report->outcome = PictureOutcome::kInputCutShort;
    } else {
        Corrupt(report, input->error[0] != '\0' ? input->error : "libtiff refused it");
    }
    return false;
}

const char* PhotometricForm(std::uint16_t photometric) {
    switch (photometric) {
        case PHOTOMETRIC_PALETTE:
            return "with a colour palette";
        case PHOTOMETRIC_SEPARATED:
            return "in CMYK or other separated colour";
        case PHOTOMETRIC_YCBCR:
            return "in YCbCr colour without JPEG compression";
        case PHOTOMETRIC_MASK:
            return "that is a transparency mask";
        default:
            return "in a colour space other than grey or RGB";
    }
}

// What pixels of a row take as libtiff decodes them.
std::uint64_t StoredBytes(const TiffInput* input, std::uint64_t pixels) {
    return input->bilevel ? (pixels + 7) / 8
                          : pixels * static_cast<std::uint64_t>(input->channels * input->sampleBytes);
}

// The samples' form, checked against what the pass reads.
bool ReadForm(TiffInput* input, PictureShape* shape, PictureReport* report) {
    TIFF* tiff = input->tiff;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bits = 0;
    std::uint16_t samples = 0;
    std::uint16_t photometric = 0;
    std::uint16_t planar = 0;
    std::uint16_t format = 0;
    std::uint16_t compression = 0;
    if (Tiff().TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        Tiff().TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) != 1 ||
        Tiff().TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) != 1)
        return Corrupt(report, "it lacks its width, height or colour space");
    Tiff().TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    Tiff().TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    Tiff().TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    Tiff().TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    Tiff().TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    report->width = static_cast<std::int32_t>(std::min<std::uint32_t>(width, INT32_MAX));
    report->height = static_cast<std::int32_t>(std::min<std::uint32_t>(height, INT32_MAX));
    if (width == 0 || height == 0) return Corrupt(report, "it has no pixels");
    const bool jpeg = compression == COMPRESSION_JPEG;
    std::int32_t colours = 0;
    if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) {
        colours = 1;
    } else if (photometric == PHOTOMETRIC_RGB || (photometric == PHOTOMETRIC_YCBCR && jpeg)) {
        colours = 3;
    } else {
        return Unsupported(report, PhotometricForm(photometric));
    }
    if (bits == 1 && samples > 1) return Unsupported(report, "of 1-bit samples with alpha or in colour");
    if (bits != 1 && bits != 8 && bits != 16) return Unsupported(report, "of samples that are neither 8 nor 16 bits");
    if (format != SAMPLEFORMAT_UINT) return Unsupported(report, "of signed or floating-point samples");
    if (planar != PLANARCONFIG_CONTIG && samples > 1) return Unsupported(report, "with separate colour planes");
    if (samples < colours) return Corrupt(report, "it has fewer samples than its colour space needs");
    if (samples > colours + 1) return Unsupported(report, "with more than one extra channel besides its colours");
    const Compression* known = nullptr;
    for (const Compression& each : kCompressions)
        if (each.scheme == compression) known = &each;
    if (known == nullptr) return Unsupported(report, "in a compression other than LZW, Deflate, PackBits or JPEG");
    input->mostBytesPerByte = known->mostBytesPerByte;
    if (samples > colours) {
        std::uint16_t extraCount = 0;
        std::uint16_t* extra = nullptr;
        if (Tiff().TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extra) == 1 && extraCount == 1)
            input->associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    // libtiff turns JPEG's YCbCr into RGB itself.
    if (photometric == PHOTOMETRIC_YCBCR) Tiff().TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    input->width = width;
    input->height = height;
    input->channels = samples;
    input->bilevel = bits == 1;
    input->sampleBytes = input->bilevel ? 1 : bits / 8;
    input->whiteIsZero = photometric == PHOTOMETRIC_MINISWHITE;
    input->rowLength = static_cast<std::size_t>(width) * samples * input->sampleBytes;
    input->storedLength = input->bilevel ? (width + std::size_t{7}) / 8 : input->rowLength;
    // A header may claim rows its file cannot hold: checked before anything is allocated for them.
    const std::uint64_t claimed = static_cast<std::uint64_t>(input->storedLength) * height;
    if (claimed / height != input->storedLength ||
        claimed > known->mostBytesPerByte * input->length + kBytesAllowedFree)
        return Corrupt(report, "its header claims more pixels than the file can hold");
    input->tiled = Tiff().TIFFIsTiled(tiff) != 0;
    std::uint32_t chunkHeight = 0;
    if (input->tiled) {
        if (Tiff().TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &input->tileWidth) != 1 ||
            Tiff().TIFFGetField(tiff, TIFFTAG_TILELENGTH, &chunkHeight) != 1 || input->tileWidth == 0 ||
            chunkHeight == 0)
            return Corrupt(report, "its tiles have no size");
        // A tile's own size, which libtiff decodes whole, is bounded like the picture's.
        const std::uint64_t tileBytes = std::uint64_t{chunkHeight} * StoredBytes(input, input->tileWidth);
        if (tileBytes > known->mostBytesPerByte * input->length + kBytesAllowedFree)
            return Corrupt(report, "its header claims more pixels than the file can hold");
        if (input->bilevel && input->tileWidth % 8 != 0)
            return Unsupported(report, "of 1-bit samples in tiles not a whole number of bytes wide");
        if (tileBytes > SIZE_MAX) {
            report->outcome = PictureOutcome::kNoMemory;
            return false;
        }
        input->tileBytes = static_cast<std::size_t>(tileBytes);
    } else {
        Tiff().TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &chunkHeight);
    }
    input->chunkHeight = std::max<std::uint32_t>(1, std::min(chunkHeight, height));
    const bool alpha = samples > colours;
    *shape = {width, height, {samples, input->sampleBytes, alpha}, input->rowLength, false};
    return true;
}

bool ReadMetadata(TiffInput* input, PictureReport* report) {
    std::uint32_t count = 0;
    void* profile = nullptr;
    if (Tiff().TIFFGetField(input->tiff, TIFFTAG_ICCPROFILE, &count, &profile) == 1 && count > 0) {
        input->icc = static_cast<std::uint8_t*>(std::malloc(count));
        if (input->icc == nullptr) {
            report->outcome = PictureOutcome::kNoMemory;
            return false;
        }
        std::memcpy(input->icc, profile, count);
        input->iccBytes = count;
    }
    std::uint16_t orientation = 0;
    if (Tiff().TIFFGetField(input->tiff, TIFFTAG_ORIENTATION, &orientation) != 1 || orientation < 1 || orientation > 8)
        return true;
    // A little-endian TIFF structure whose IFD0 holds the one tag, as EXIF would carry it.
    constexpr std::uint8_t kStructure[26] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0};
    std::memcpy(input->exif, kStructure, sizeof kStructure);
    input->exif[18] = static_cast<std::uint8_t>(orientation);
    input->hasOrientation = true;
    return true;
}

// Buffers for the current page's strips or tiles.
bool HoldChunks(TiffInput* input, PictureReport* report) {
    std::free(input->chunk);
    std::free(input->tile);
    input->chunk = nullptr;
    input->tile = nullptr;
    const std::uint32_t chunkWidth =
        input->tiled ? (input->width + input->tileWidth - 1) / input->tileWidth * input->tileWidth : input->width;
    const std::uint64_t chunkBytes = StoredBytes(input, chunkWidth) * input->chunkHeight;
    if (chunkBytes <= SIZE_MAX)
        input->chunk = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(chunkBytes)));
    if (input->tiled) input->tile = static_cast<std::uint8_t*>(std::malloc(input->tileBytes));
    if (input->chunk == nullptr || (input->tiled && input->tile == nullptr)) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    return true;
}

// Reads directories until the current one is directory.
bool ReachDirectory(TiffInput* input, tdir_t directory, PictureReport* report) {
    while (input->directory < directory) {
        if (Tiff().TIFFReadDirectory(input->tiff) != 1) return ReadFault(input, report);
        ++input->directory;
    }
    return true;
}

// The samples' form of the current page, as ReadForm finds it anew.
bool ReadPageForm(TiffInput* input, PictureShape* shape, PictureReport* report) {
    input->associated = false;
    return ReadForm(input, shape, report);
}

// The directories that are pages: all but reduced-resolution images (thumbnails), which never
// reach the output; a file whose only other directories are thumbnails is a single page. Every
// page's form is checked here, so that a page the pass cannot read refuses the file before any
// output, and the pixels all pages claim together are held against the file's size. Ends at the
// first page.
bool FindPages(TiffInput* input, PictureReport* report) {
    // libtiff follows the chain of directories, stopping at a loop, which adds no directory.
    const tdir_t directories = std::max<tdir_t>(1, Tiff().TIFFNumberOfDirectories(input->tiff));
    // A directory the chain leads to but that cannot be read is a page lost: the file is refused.
    if (input->error[0] != '\0') return ReadFault(input, report);
    // A directory holds at least its count, the five entries a page needs and the next one's
    // offset; more directories than the file can hold this way overlap.
    constexpr std::uint64_t kLeastDirectoryBytes = 2 + 5 * 12 + 4;
    if (directories > 1 && directories > input->length / kLeastDirectoryBytes)
        return Corrupt(report, "it claims more directories than the file can hold");
    input->pages = static_cast<tdir_t*>(std::malloc(directories * sizeof(tdir_t)));
    if (input->pages == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    std::uint64_t claimed = 0;
    std::uint64_t mostBytesPerByte = 1;
    for (tdir_t directory = 0; directory < directories && directories > 1; ++directory) {
        if (!ReachDirectory(input, directory, report)) return false;
        std::uint32_t kind = 0;
        if (Tiff().TIFFGetField(input->tiff, TIFFTAG_SUBFILETYPE, &kind) == 1 && (kind & FILETYPE_REDUCEDIMAGE) != 0)
            continue;
        PictureShape shape{};
        if (!ReadPageForm(input, &shape, report)) return false;
        claimed += static_cast<std::uint64_t>(input->storedLength) * input->height;
        mostBytesPerByte = std::max(mostBytesPerByte, input->mostBytesPerByte);
        if (claimed > mostBytesPerByte * input->length + kBytesAllowedFree)
            return Corrupt(report, "its pages claim more pixels than the file can hold");
        // A page cut off is found before any output, even where only the first page is written.
        const std::uint32_t chunks = Tiff().TIFFNumberOfStrips(input->tiff);
        for (std::uint32_t chunk = 0; chunk < chunks; ++chunk) {
            const std::uint64_t offset = Tiff().TIFFGetStrileOffset(input->tiff, chunk);
            if (offset > input->length || Tiff().TIFFGetStrileByteCount(input->tiff, chunk) > input->length - offset) {
                report->outcome = PictureOutcome::kInputCutShort;
                return false;
            }
        }
        input->pages[input->pageCount++] = directory;
    }
    if (input->pageCount == 0) input->pages[input->pageCount++] = 0;
    if (input->directory == input->pages[0]) return true;
    if (Tiff().TIFFSetDirectory(input->tiff, input->pages[0]) != 1) return ReadFault(input, report);
    input->directory = input->pages[0];
    return true;
}

bool StartReading(TiffInput* input, PictureShape* shape, PictureReport* report) {
    if (!InputFileLength(&input->source->file, &input->length) && !HoldStream(input, report)) return false;
    TIFFOpenOptions* options = Tiff().TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    Tiff().TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMostLibraryAllocation);
    Tiff().TIFFOpenOptionsSetErrorHandlerExtR(options, KeepError, input->error);
    Tiff().TIFFOpenOptionsSetWarningHandlerExtR(options, KeepWarning, input);
    // "m": no mapping, every byte comes through ReadTiff.
    input->tiff = Tiff().TIFFClientOpenExt("input", "rm", input, ReadTiff, NoWrite, SeekTiffInput, CloseNothing,
                                           TiffInputLength, MapNothing, UnmapNothing, options);
    Tiff().TIFFOpenOptionsFree(options);
    if (input->tiff == nullptr && input->error[0] == '\0')
        std::snprintf(input->error, sizeof input->error, "it holds no picture directory");
    if (input->tiff == nullptr) return ReadFault(input, report);
    if (!FindPages(input, report) || !ReadPageForm(input, shape, report) || !ReadMetadata(input, report)) return false;
    return HoldChunks(input, report);
}

// Decodes the strip, or the row of tiles, that starts at row first, into chunk, rowLength apart.
bool ReadChunk(TiffInput* input, std::uint32_t first, PictureReport* report) {
    const std::uint32_t rows = std::min(input->chunkHeight, input->height - first);
    const std::size_t stored = input->storedLength;
    if (!input->tiled) {
        const tmsize_t bytes = static_cast<tmsize_t>(stored * rows);
        const tstrip_t strip = Tiff().TIFFComputeStrip(input->tiff, first, 0);
        if (Tiff().TIFFReadEncodedStrip(input->tiff, strip, input->chunk, bytes) < bytes)
            return ReadFault(input, report);
    } else {
        const std::size_t tileRow = StoredBytes(input, input->tileWidth);
        for (std::uint32_t x = 0; x < input->width; x += input->tileWidth) {
            if (Tiff().TIFFReadTile(input->tiff, input->tile, x, first, 0, 0) < static_cast<tmsize_t>(input->tileBytes))
                return ReadFault(input, report);
            // Tiles are 16 pixels wide or a multiple, so a bilevel tile starts on a whole byte.
            const std::size_t across = StoredBytes(input, std::min(input->tileWidth, input->width - x));
            for (std::uint32_t y = 0; y < rows; ++y)
                std::memcpy(input->chunk + y * stored + StoredBytes(input, x), input->tile + y * tileRow, across);
        }
    }
    input->chunkFirst = first;
    input->chunkRows = rows;
    return true;
}

template <typename Sample>
void MendRow(Sample* samples, std::size_t pixels, std::int32_t channels, bool whiteIsZero, bool associated) {
    constexpr std::uint32_t kMost = sizeof(Sample) == 1 ? 255 : 65535;
    const std::int32_t colours = associated ? channels - 1 : channels;
    for (std::size_t i = 0; i < pixels; ++i, samples += channels) {
        if (whiteIsZero) samples[0] = static_cast<Sample>(kMost - samples[0]);
        if (!associated) continue;
        const std::uint32_t alpha = samples[channels - 1];
        for (std::int32_t c = 0; c < colours; ++c) {
            const std::uint32_t straight = alpha == 0 ? 0 : (samples[c] * kMost + alpha / 2) / alpha;
            samples[c] = static_cast<Sample>(std::min(straight, kMost));
        }
    }
}

}  // namespace

TiffInput* OpenTiffInput(ByteSource* source, PictureShape* shape, PictureReport* report) {
    if (!LoadTiff(report->reason, sizeof report->reason)) {
        report->outcome = PictureOutcome::kInputCodecMissing;
        return nullptr;
    }
    auto* input = static_cast<TiffInput*>(std::calloc(1, sizeof(TiffInput)));
    if (input == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return nullptr;
    }
    input->source = source;
    input->report = report;
    const bool started = StartReading(input, shape, report);
    input->report = nullptr;
    if (started) return input;
    CloseTiffInput(input);
    return nullptr;
}

bool ReadTiffRows(TiffInput* input, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                  PictureReport* report) {
    input->report = report;
    bool done = true;
    for (std::uint32_t i = 0; i < count && done; ++i, ++input->nextRow) {
        const std::uint32_t y = input->nextRow;
        if (input->chunkRows == 0 || y >= input->chunkFirst + input->chunkRows)
            done = ReadChunk(input, y - y % input->chunkHeight, report);
        if (!done) break;
        std::uint8_t* row = rows + i * rowBytes;
        const std::uint8_t* stored = input->chunk + (y - input->chunkFirst) * input->storedLength;
        if (input->bilevel) {
            for (std::uint32_t x = 0; x < input->width; ++x) row[x] = (stored[x / 8] >> (7 - x % 8) & 1) != 0 ? 255 : 0;
        } else {
            std::memcpy(row, stored, input->rowLength);
        }
        if (!input->whiteIsZero && !input->associated) continue;
        if (input->sampleBytes == 1)
            MendRow(row, input->width, input->channels, input->whiteIsZero, input->associated);
        else
            MendRow(reinterpret_cast<std::uint16_t*>(row), input->width, input->channels, input->whiteIsZero,
                    input->associated);
    }
    input->report = nullptr;
    return done;
}

std::int32_t TiffPageCount(const TiffInput* input) { return input->pageCount; }

bool NextTiffPage(TiffInput* input, PictureShape* shape, PictureReport* report) {
    if (input->page + 1 >= input->pageCount) return Corrupt(report, "it has no page past the last");
    input->report = report;
    ++input->page;
    input->chunkRows = 0;
    input->nextRow = 0;
    // The report names the first page's size.
    const std::int32_t width = report->width;
    const std::int32_t height = report->height;
    const bool opened = ReachDirectory(input, input->pages[input->page], report) &&
                        ReadPageForm(input, shape, report) && HoldChunks(input, report);
    input->report = nullptr;
    if (opened) {
        report->width = width;
        report->height = height;
    }
    return opened;
}

PictureMetadata TiffMetadata(const TiffInput* input) {
    PictureMetadata metadata{};
    metadata.icc = input->icc;
    metadata.iccBytes = input->iccBytes;
    if (input->hasOrientation) {
        metadata.exif = input->exif;
        metadata.exifBytes = sizeof input->exif;
    }
    return metadata;
}

void CloseTiffInput(TiffInput* input) {
    if (input == nullptr) return;
    if (input->tiff != nullptr) Tiff().TIFFClose(input->tiff);
    std::free(input->chunk);
    std::free(input->tile);
    std::free(input->held);
    std::free(input->icc);
    std::free(input->pages);
    std::free(input);
}

namespace {

// libtiff reads back what it wrote to link each page's directory to the one before.
tmsize_t ReadTiffOutput(thandle_t handle, void* bytes, tmsize_t count) {
    auto* output = static_cast<TiffOutput*>(handle);
    if (count <= 0 || output->at >= output->length) return 0;
    const std::uint64_t got = std::min(static_cast<std::uint64_t>(count), output->length - output->at);
    std::memcpy(bytes, output->bytes + output->at, static_cast<std::size_t>(got));
    output->at += got;
    return static_cast<tmsize_t>(got);
}

tmsize_t WriteTiff(thandle_t handle, void* bytes, tmsize_t count) {
    auto* output = static_cast<TiffOutput*>(handle);
    if (count <= 0) return 0;
    const std::uint64_t end = output->at + static_cast<std::uint64_t>(count);
    if (end > output->capacity) {
        const std::uint64_t capacity = std::max(end, 2 * output->capacity + (1 << 16));
        auto* grown = capacity > SIZE_MAX
                          ? nullptr
                          : static_cast<std::uint8_t*>(std::realloc(output->bytes, static_cast<std::size_t>(capacity)));
        if (grown == nullptr) {
            output->noMemory = true;
            return -1;
        }
        output->bytes = grown;
        output->capacity = capacity;
    }
    // A seek past the end leaves a gap, which the file would hold as zeros.
    if (output->at > output->length) std::memset(output->bytes + output->length, 0, output->at - output->length);
    std::memcpy(output->bytes + output->at, bytes, static_cast<std::size_t>(count));
    output->at = end;
    output->length = std::max(output->length, end);
    return count;
}

toff_t SeekTiffOutput(thandle_t handle, toff_t offset, int whence) {
    auto* output = static_cast<TiffOutput*>(handle);
    return SeekTo(&output->at, output->length, offset, whence);
}

toff_t TiffOutputLength(thandle_t handle) { return static_cast<TiffOutput*>(handle)->length; }

bool WriteFault(const TiffOutput* output, PictureReport* report) {
    if (output->noMemory) {
        report->outcome = PictureOutcome::kNoMemory;
    } else {
        report->outcome = PictureOutcome::kOutputRefused;
        SetReason(report, output->error[0] != '\0' ? output->error : "libtiff refused it");
    }
    return false;
}

// The current page's fields for shape, with metadata's profile and orientation, and a row buffer
// for it.
bool StartPage(TiffOutput* output, const PictureShape& shape, const PictureMetadata& metadata, PictureReport* report) {
    TIFF* tiff = output->tiff;
    output->rowLength = static_cast<std::size_t>(shape.width) * shape.layout.channels * shape.layout.sampleBytes;
    output->nextRow = 0;
    const std::int32_t channels = shape.layout.channels;
    const bool grey = channels <= 2;
    const auto stripRows = static_cast<std::uint32_t>(
        std::clamp<std::size_t>(kOutputStripBytes / std::max<std::size_t>(output->rowLength, 1), 1, shape.height));
    bool set = Tiff().TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, shape.width) == 1 &&
               Tiff().TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, shape.height) == 1 &&
               Tiff().TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8 * shape.layout.sampleBytes) == 1 &&
               Tiff().TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, channels) == 1 &&
               Tiff().TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB) == 1 &&
               Tiff().TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
               // Deflate rather than LZW: a 4000 x 3000 mosaic came out 2.5 times smaller (587 kB
               // against 1448 kB) for a tenth more time, and every reader of today's TIFF takes it.
               Tiff().TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) == 1 &&
               Tiff().TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) == 1 &&
               Tiff().TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, stripRows) == 1;
    if (set && shape.layout.hasAlpha) {
        const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        set = Tiff().TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra) == 1;
    }
    if (set && metadata.icc != nullptr)
        set = Tiff().TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(metadata.iccBytes),
                                  metadata.icc) == 1;
    if (set && metadata.exif != nullptr) {
        const int orientation = ExifOrientation(metadata.exif, metadata.exifBytes);
        set = Tiff().TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation) == 1;
    }
    if (!set) return WriteFault(output, report);
    std::free(output->row);
    output->row = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(output->rowLength, 1)));
    if (output->row == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    return true;
}

bool StartWriting(TiffOutput* output, const PictureShape& shape, const PictureMetadata& metadata,
                  PictureReport* report) {
    TIFFOpenOptions* options = Tiff().TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return false;
    }
    Tiff().TIFFOpenOptionsSetErrorHandlerExtR(options, KeepError, output->error);
    // BigTIFF only where the first page's samples alone would reach 4 GiB, past what classic
    // offsets may hold; later pages that take the file there are refused by libtiff.
    const std::uint64_t samples =
        static_cast<std::uint64_t>(shape.width) * shape.layout.channels * shape.layout.sampleBytes * shape.height;
    const char* mode = samples >= (std::uint64_t{4} << 30) - (std::uint64_t{64} << 20) ? "w8m" : "wm";
    output->tiff = Tiff().TIFFClientOpenExt("output", mode, output, ReadTiffOutput, WriteTiff, SeekTiffOutput,
                                            CloseNothing, TiffOutputLength, MapNothing, UnmapNothing, options);
    Tiff().TIFFOpenOptionsFree(options);
    if (output->tiff == nullptr) return WriteFault(output, report);
    return StartPage(output, shape, metadata, report);
}

// Reads an unsigned number of bytes bytes at at, in the file's byte order.
std::uint64_t FileNumber(const std::uint8_t* at, int bytes, bool bigEndian) {
    std::uint64_t number = 0;
    for (int i = 0; i < bytes; ++i) number |= std::uint64_t{at[i]} << 8 * (bigEndian ? bytes - 1 - i : i);
    return number;
}

// Fills in the total of every directory's PageNumber, which is not known while pages are written:
// libtiff wrote each with a total of 0.
void SetPageTotals(TiffOutput* output) {
    const std::uint8_t* file = output->bytes;
    const std::uint64_t length = output->length;
    if (length < 16) return;
    const bool bigEndian = file[0] == 'M';
    const bool big = FileNumber(file + 2, 2, bigEndian) == 43;
    const int offsetBytes = big ? 8 : 4;
    const int countBytes = big ? 8 : 2;
    const std::uint64_t entryBytes = big ? 20 : 12;
    std::uint64_t directory = FileNumber(file + (big ? 8 : 4), offsetBytes, bigEndian);
    const std::uint16_t total = static_cast<std::uint16_t>(output->page + 1);
    for (std::uint32_t page = 0; page <= output->page && directory != 0 && directory + countBytes <= length; ++page) {
        const std::uint64_t entries = FileNumber(file + directory, countBytes, bigEndian);
        const std::uint64_t first = directory + countBytes;
        if (entries > (length - first) / entryBytes) return;
        for (std::uint64_t i = 0; i < entries; ++i) {
            std::uint8_t* entry = output->bytes + first + i * entryBytes;
            if (FileNumber(entry, 2, bigEndian) != TIFFTAG_PAGENUMBER) continue;
            // Two shorts, held in the entry itself: the page's number, then the total.
            std::uint8_t* totalAt = entry + 4 + offsetBytes + 2;
            totalAt[bigEndian ? 0 : 1] = static_cast<std::uint8_t>(total >> 8);
            totalAt[bigEndian ? 1 : 0] = static_cast<std::uint8_t>(total & 0xff);
        }
        const std::uint64_t next = first + entries * entryBytes;
        if (next + offsetBytes > length) return;
        directory = FileNumber(file + next, offsetBytes, bigEndian);
    }
}

}  // namespace

TiffOutput* OpenTiffOutput(OutputFile* file, const PictureShape& shape, const PictureMetadata& metadata,
                           PictureReport* report) {
    if (!LoadTiff(report->reason, sizeof report->reason)) {
        report->outcome = PictureOutcome::kOutputCodecMissing;
        return nullptr;
    }
    auto* output = static_cast<TiffOutput*>(std::calloc(1, sizeof(TiffOutput)));
    if (output == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return nullptr;
    }
    output->file = file;
    if (StartWriting(output, shape, metadata, report)) return output;
    CloseTiffOutput(output);
    return nullptr;
}

bool WriteTiffRows(TiffOutput* output, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                   PictureReport* report) {
    for (std::uint32_t i = 0; i < count; ++i, ++output->nextRow) {
        std::memcpy(output->row, rows + i * rowBytes, output->rowLength);
        if (Tiff().TIFFWriteScanline(output->tiff, output->row, output->nextRow, 0) != 1)
            return WriteFault(output, report);
    }
    return true;
}

bool NextTiffOutputPage(TiffOutput* output, const PictureShape& shape, PictureReport* report) {
    // PageNumber's shorts hold the total too.
    if (output->page + 1 == UINT16_MAX) {
        report->outcome = PictureOutcome::kOutputRefused;
        SetReason(report, "it would hold more than 65535 pages");
        return false;
    }
    if (Tiff().TIFFSetField(output->tiff, TIFFTAG_PAGENUMBER, output->page, 0) != 1 ||
        Tiff().TIFFWriteDirectory(output->tiff) != 1)
        return WriteFault(output, report);
    ++output->page;
    if (Tiff().TIFFSetField(output->tiff, TIFFTAG_PAGENUMBER, output->page, 0) != 1) return WriteFault(output, report);
    return StartPage(output, shape, PictureMetadata{}, report);
}

bool FinishTiffOutput(TiffOutput* output, PictureReport* report) {
    if (Tiff().TIFFFlush(output->tiff) != 1) return WriteFault(output, report);
    if (output->page > 0) SetPageTotals(output);
    if (WriteOutputFile(output->file, output->bytes, static_cast<std::size_t>(output->length))) return true;
    report->outcome = PictureOutcome::kOutputNotWritten;
    report->systemError = LastSystemError();
    return false;
}

void CloseTiffOutput(TiffOutput* output) {
    if (output == nullptr) return;
    if (output->tiff != nullptr) Tiff().TIFFClose(output->tiff);
    std::free(output->bytes);
    std::free(output->row);
    std::free(output);
}
