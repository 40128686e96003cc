// SPDX-License-Identifier: MIT
#include "gif_format.h"

#include <cstdlib>
#include <cstring>

#include "codec_libraries.h"

struct GifInput {
    ByteSource* source;
    std::uint8_t* file;  // the whole file
    std::size_t fileBytes;
    std::size_t fileRead;  // how far giflib has read
    std::uint8_t* image;   // the frame on its screen, until its last row is read
    std::uint32_t height;
    std::size_t rowLength;
    std::uint32_t nextRow;
};

struct GifOutput {
    OutputFile* file;
    std::uint32_t width;
    std::uint32_t height;
    bool alpha;
    std::size_t rowLength;
    std::uint8_t* image;  // the rows gathered
    std::uint32_t nextRow;
    bool written;  // whether every write of giflib's reached the file
};

namespace {

// A 12-bit LZW code may stand for a string of up to 4096 pixels once the decoder's table is
// full and not cleared, about 2731 pixels a byte. A header that claims more, for its frame or its
// screen, is refused before either is allocated.
constexpr std::uint64_t kMostPixelsPerByte = 4096;
constexpr std::uint64_t kPixelsAllowedFree = std::uint64_t{1} << 16;
constexpr int kMostColours = 256;
constexpr std::uint8_t kOpaqueFrom = 128;  // an output's alpha below this is its transparent index
// libimagequant's speed 8 of 10 chose a 640 x 480 mosaic's 256 colours in a third of the time of its
// default 4 (34 against 111 ms), each sample then 1.24 levels from the mosaic's on average, not 0.89.
constexpr int kQuantizerSpeed = 8;

bool Stop(PictureOutcome outcome, PictureReport* report, const char* reason = nullptr) {
    report->outcome = outcome;
    if (reason != nullptr) SetReason(report, reason);
    return false;
}

// The file whole, growing as it is read: a GIF does not say how long it is.
bool ReadFile(GifInput* input, PictureReport* report) {
    std::size_t room = 1 << 16;
    std::size_t held = 0;
    input->file = static_cast<std::uint8_t*>(std::malloc(room));
    if (input->file == nullptr) return Stop(PictureOutcome::kNoMemory, report);
    for (;;) {
        if (held == room) {
            if (room > SIZE_MAX / 2) return Stop(PictureOutcome::kNoMemory, report);
            auto* grown = static_cast<std::uint8_t*>(std::realloc(input->file, room * 2));
            if (grown == nullptr) return Stop(PictureOutcome::kNoMemory, report);
            input->file = grown;
            room *= 2;
        }
        const std::int64_t read = ReadSource(input->source, input->file + held, room - held);
        if (read < 0) {
            report->systemError = input->source->systemError;
            return Stop(PictureOutcome::kInputNotRead, report);
        }
        if (read == 0) break;
        held += static_cast<std::size_t>(read);
    }
    input->fileBytes = held;
    return true;
}

int ReadBytes(GifFileType* gif, GifByteType* bytes, int count) {
    auto* input = static_cast<GifInput*>(gif->UserData);
    std::size_t left = input->fileBytes - input->fileRead;
    const std::size_t given = static_cast<std::size_t>(count) < left ? static_cast<std::size_t>(count) : left;
    std::memcpy(bytes, input->file + input->fileRead, given);
    input->fileRead += given;
    return static_cast<int>(given);
}

// giflib names a read past the end after what it was reading: the screen, a record, a frame.
bool DecodeFault(int error, const GifInput* input, PictureReport* report) {
    if (error == D_GIF_ERR_READ_FAILED || error == D_GIF_ERR_EOF_TOO_SOON || input->fileRead == input->fileBytes)
        return Stop(PictureOutcome::kInputCutShort, report);
    if (error == D_GIF_ERR_NOT_ENOUGH_MEM) return Stop(PictureOutcome::kNoMemory, report);
    const char* text = Gif().GifErrorString(error);
    return Stop(PictureOutcome::kInputCorrupt, report, text != nullptr ? text : "giflib could not decode it");
}

bool Affordable(std::uint64_t pixels, const GifInput* input) {
    return pixels <= kMostPixelsPerByte * input->fileBytes + kPixelsAllowedFree;
}

// The extension's blocks read and let go, a graphic control block before the first frame kept.
bool ReadExtension(GifFileType* gif, bool first, GraphicsControlBlock* control, bool* controlled) {
    int code = 0;
    GifByteType* block = nullptr;
    if (Gif().DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
    if (code == GRAPHICS_EXT_FUNC_CODE && first && block != nullptr && block[0] >= 4) {
        *controlled = Gif().DGifExtensionToGCB(block[0], block + 1, control) == GIF_OK;
    }
    while (block != nullptr)
        if (Gif().DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    return true;
}

// The frame's indices composed onto the screen, in its colours; pixels it does not cover stay
// transparent black.
bool DecodeFrame(GifInput* input, GifFileType* gif, int transparent, int channels, PictureReport* report) {
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (map == nullptr) return Stop(PictureOutcome::kInputCorrupt, report, "its frame has no colour table");
    const auto frameWidth = static_cast<std::uint32_t>(frame.Width);
    const auto frameHeight = static_cast<std::uint32_t>(frame.Height);
    if (!Affordable(std::uint64_t{frameWidth} * frameHeight, input))
        return Stop(PictureOutcome::kInputCorrupt, report, "its frame claims more pixels than the file can hold");
    auto* line = static_cast<GifPixelType*>(std::malloc(frameWidth + 1));
    if (line == nullptr) return Stop(PictureOutcome::kNoMemory, report);
    const auto screenWidth = static_cast<std::uint32_t>(gif->SWidth);
    constexpr std::uint32_t kPassStart[] = {0, 4, 2, 1};
    constexpr std::uint32_t kPassStep[] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    bool done = true;
    for (int pass = 0; pass < passes && done; ++pass) {
        const std::uint32_t start = frame.Interlace ? kPassStart[pass] : 0;
        const std::uint32_t step = frame.Interlace ? kPassStep[pass] : 1;
        for (std::uint32_t y = start; y < frameHeight && done; y += step) {
            if (Gif().DGifGetLine(gif, line, static_cast<int>(frameWidth)) == GIF_ERROR) {
                done = DecodeFault(gif->Error, input, report);
                break;
            }
            const std::uint32_t row = static_cast<std::uint32_t>(frame.Top) + y;
            if (row >= input->height) continue;
            std::uint8_t* out = input->image + row * input->rowLength;
            for (std::uint32_t x = 0; x < frameWidth; ++x) {
                const std::uint32_t column = static_cast<std::uint32_t>(frame.Left) + x;
                if (column >= screenWidth) break;
                std::uint8_t* pixel = out + column * static_cast<std::uint32_t>(channels);
                const int index = line[x];
                if (index == transparent) {
                    std::memset(pixel, 0, static_cast<std::size_t>(channels));
                    continue;
                }
                // An index past the table's end is black, as giflib's own tools show it.
                const GifColorType colour = index < map->ColorCount ? map->Colors[index] : GifColorType{0, 0, 0};
                pixel[0] = colour.Red;
                pixel[1] = colour.Green;
                pixel[2] = colour.Blue;
                if (channels == 4) pixel[3] = 255;
            }
        }
    }
    std::free(line);
    return done;
}

// Walks every record: the first frame is decoded, the others only counted, their codes skipped.
bool Decode(GifInput* input, GifFileType* gif, PictureShape* shape, PictureReport* report) {
    const auto width = static_cast<std::uint32_t>(gif->SWidth);
    const auto height = static_cast<std::uint32_t>(gif->SHeight);
    report->width = gif->SWidth;
    report->height = gif->SHeight;
    if (width == 0 || height == 0) return Stop(PictureOutcome::kInputCorrupt, report, "its screen has no pixels");
    if (!Affordable(std::uint64_t{width} * height, input))
        return Stop(PictureOutcome::kInputCorrupt, report, "its screen claims more pixels than the file can hold");
    GraphicsControlBlock control{};
    bool controlled = false;
    std::int32_t frames = 0;
    int channels = 3;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (Gif().DGifGetRecordType(gif, &record) == GIF_ERROR) {
            // Many writers leave out the trailer after the last frame.
            if (frames > 0 && input->fileRead == input->fileBytes) break;
            return DecodeFault(gif->Error, input, report);
        }
        if (record == TERMINATE_RECORD_TYPE) break;
        if (record == EXTENSION_RECORD_TYPE) {
            if (!ReadExtension(gif, frames == 0, &control, &controlled)) return DecodeFault(gif->Error, input, report);
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) return Stop(PictureOutcome::kInputCorrupt, report, "a record is unknown");
        if (Gif().DGifGetImageDesc(gif) == GIF_ERROR) return DecodeFault(gif->Error, input, report);
        ++frames;
        if (frames > 1) {
            int codeSize = 0;
            GifByteType* block = nullptr;
            if (Gif().DGifGetCode(gif, &codeSize, &block) == GIF_ERROR) return DecodeFault(gif->Error, input, report);
            while (block != nullptr)
                if (Gif().DGifGetCodeNext(gif, &block) == GIF_ERROR) return DecodeFault(gif->Error, input, report);
            continue;
        }
        const GifImageDesc& frame = gif->Image;
        const int transparent = controlled ? control.TransparentColor : NO_TRANSPARENT_COLOR;
        const bool covers =
            frame.Left == 0 && frame.Top == 0 && frame.Width >= gif->SWidth && frame.Height >= gif->SHeight;
        channels = transparent != NO_TRANSPARENT_COLOR || !covers ? 4 : 3;
        input->rowLength = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
        input->height = height;
        input->image = static_cast<std::uint8_t*>(std::calloc(input->rowLength, height));
        if (input->image == nullptr) return Stop(PictureOutcome::kNoMemory, report);
        if (!DecodeFrame(input, gif, transparent, channels, report)) return false;
    }
    if (frames == 0) return Stop(PictureOutcome::kInputCorrupt, report, "it holds no frame");
    if (frames > 1) {
        report->frames = frames;
        return Stop(PictureOutcome::kInputAnimated, report);
    }
    *shape = {width, height, {channels, 1, channels == 4}, input->rowLength, false};
    return true;
}

int WriteBytes(GifFileType* gif, const GifByteType* bytes, int count) {
    auto* output = static_cast<GifOutput*>(gif->UserData);
    if (output->written && !WriteOutputFile(output->file, bytes, static_cast<std::size_t>(count)))
        output->written = false;
    return output->written ? count : 0;
}

// The index of colour in the palette, added where it is new; -1 once a 257th would be needed.
// The table has four slots a colour, so its probes stay short.
int IndexOf(std::uint32_t colour, std::uint32_t* keys, std::int16_t* slots, GifColorType* palette, int* count) {
    constexpr std::uint32_t kSlots = 1024;
    std::uint32_t slot = (colour * 2654435761u) >> 22;
    while (slots[slot] >= 0) {
        if (keys[slot] == colour) return slots[slot];
        slot = (slot + 1) & (kSlots - 1);
    }
    if (*count == kMostColours) return -1;
    keys[slot] = colour;
    slots[slot] = static_cast<std::int16_t>(*count);
    palette[*count] = {static_cast<GifByteType>(colour >> 16), static_cast<GifByteType>(colour >> 8),
                       static_cast<GifByteType>(colour)};
    return (*count)++;
}

// Each pixel's index into an exact palette, in place over the image's first width x height bytes
// once the colours are known to fit; false where they do not, the image untouched. Transparent
// pixels share one index, whose colour is black.
bool ExactPalette(GifOutput* output, GifColorType* palette, int* count, int* transparent) {
    std::uint32_t keys[1024];
    std::int16_t slots[1024];
    std::memset(slots, 0xff, sizeof slots);
    const std::size_t channels = output->alpha ? 4 : 3;
    const std::size_t pixels = static_cast<std::size_t>(output->width) * output->height;
    constexpr std::uint32_t kTransparentKey = 0xff000000u;  // no RGB colour's
    for (int write = 0; write < 2; ++write) {
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint8_t* pixel = output->image + i * channels;
            const bool clear = output->alpha && pixel[3] < kOpaqueFrom;
            const std::uint32_t colour =
                clear ? kTransparentKey : std::uint32_t{pixel[0]} << 16 | std::uint32_t{pixel[1]} << 8 | pixel[2];
            const int index = IndexOf(colour, keys, slots, palette, count);
            if (index < 0) return false;
            if (clear) *transparent = index;
            // Index i's byte lies at or before pixel i's first, which has been read.
            if (write == 1) output->image[i] = static_cast<std::uint8_t>(index);
        }
    }
    return true;
}

// The image as libimagequant takes it: RGBA, alpha below kOpaqueFrom made clear and black, the
// rest opaque, so that the palette has at most one clear colour. An RGBA image is changed in
// place; an RGB one is copied into *copy.
const std::uint8_t* QuantizerPixels(GifOutput* output, std::uint8_t** copy) {
    const std::size_t pixels = static_cast<std::size_t>(output->width) * output->height;
    if (output->alpha) {
        for (std::size_t i = 0; i < pixels; ++i) {
            std::uint8_t* pixel = output->image + i * 4;
            if (pixel[3] < kOpaqueFrom)
                std::memset(pixel, 0, 4);
            else
                pixel[3] = 255;
        }
        return output->image;
    }
    *copy = static_cast<std::uint8_t*>(std::malloc(pixels * 4));
    if (*copy == nullptr) return nullptr;
    for (std::size_t i = 0; i < pixels; ++i) {
        std::memcpy(*copy + i * 4, output->image + i * 3, 3);
        (*copy)[i * 4 + 3] = 255;
    }
    return *copy;
}

// More than 256 colours: libimagequant chooses 256 and maps each pixel to the nearest, without
// dithering, so that a block of one colour stays one colour. The indices go over the image's first
// width x height bytes.
bool QuantizedPalette(GifOutput* output, GifColorType* palette, int* count, int* transparent, PictureReport* report) {
    if (!LoadImagequant(report->reason, sizeof report->reason))
        return Stop(PictureOutcome::kOutputCodecMissing, report);
    *transparent = -1;
    const std::size_t pixels = static_cast<std::size_t>(output->width) * output->height;
    std::uint8_t* copy = nullptr;
    const std::uint8_t* rgba = QuantizerPixels(output, &copy);
    auto* indices = static_cast<std::uint8_t*>(std::malloc(pixels));
    const ImagequantLibrary& liq = Imagequant();
    liq_attr* attributes = rgba != nullptr && indices != nullptr ? liq.liq_attr_create() : nullptr;
    liq_image* image = nullptr;
    liq_result* result = nullptr;
    bool done = attributes != nullptr && liq.liq_set_max_colors(attributes, kMostColours) == LIQ_OK &&
                liq.liq_set_speed(attributes, kQuantizerSpeed) == LIQ_OK;
    if (done) {
        image = liq.liq_image_create_rgba(attributes, rgba, static_cast<int>(output->width),
                                          static_cast<int>(output->height), 0);
        done = image != nullptr && liq.liq_image_quantize(image, attributes, &result) == LIQ_OK;
    }
    done = done && liq.liq_set_dithering_level(result, 0) == LIQ_OK &&
           liq.liq_write_remapped_image(result, image, indices, pixels) == LIQ_OK;
    if (done) {
        const liq_palette* chosen = liq.liq_get_palette(result);
        *count = static_cast<int>(chosen->count);
        // Any clear colour but the first is folded into it.
        std::uint8_t folded[kMostColours];
        for (int i = 0; i < *count; ++i) {
            const liq_color colour = chosen->entries[i];
            folded[i] = static_cast<std::uint8_t>(i);
            palette[i] = {colour.r, colour.g, colour.b};
            if (colour.a >= kOpaqueFrom) continue;
            if (*transparent < 0) *transparent = i;
            folded[i] = static_cast<std::uint8_t>(*transparent);
            palette[i] = {0, 0, 0};
        }
        for (std::size_t i = 0; i < pixels; ++i) output->image[i] = folded[indices[i]];
    } else {
        Stop(PictureOutcome::kNoMemory, report);
    }
    if (result != nullptr) liq.liq_result_destroy(result);
    if (image != nullptr) liq.liq_image_destroy(image);
    if (attributes != nullptr) liq.liq_attr_destroy(attributes);
    std::free(indices);
    std::free(copy);
    return done;
}

bool EncodeFault(int error, GifOutput* output, PictureReport* report) {
    if (!output->written) {
        report->systemError = LastSystemError();
        return Stop(PictureOutcome::kOutputNotWritten, report);
    }
    if (error == E_GIF_ERR_NOT_ENOUGH_MEM) return Stop(PictureOutcome::kNoMemory, report);
    const char* text = Gif().GifErrorString(error);
    return Stop(PictureOutcome::kOutputRefused, report, text != nullptr ? text : "giflib could not code it");
}

bool Encode(GifOutput* output, GifFileType* gif, ColorMapObject* map, int transparent) {
    Gif().EGifSetGifVersion(gif, true);
    const int width = static_cast<int>(output->width);
    const int height = static_cast<int>(output->height);
    if (Gif().EGifPutScreenDesc(gif, width, height, 8, 0, map) == GIF_ERROR) return false;
    if (transparent >= 0) {
        GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, transparent};
        GifByteType extension[4];
        const std::size_t length = Gif().EGifGCBToExtension(&control, extension);
        if (Gif().EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension) == GIF_ERROR)
            return false;
    }
    if (Gif().EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr) == GIF_ERROR) return false;
    for (int y = 0; y < height; ++y)
        if (Gif().EGifPutLine(gif, output->image + static_cast<std::size_t>(y) * output->width, width) == GIF_ERROR)
            return false;
    return true;
}

}  // namespace

GifInput* OpenGifInput(ByteSource* source, PictureShape* shape, PictureReport* report) {
    if (!LoadGif(report->reason, sizeof report->reason)) {
        report->outcome = PictureOutcome::kInputCodecMissing;
        return nullptr;
    }
    auto* input = static_cast<GifInput*>(std::calloc(1, sizeof(GifInput)));
    if (input == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return nullptr;
    }
    input->source = source;
    bool done = ReadFile(input, report);
    if (done) {
        int error = 0;
        GifFileType* gif = Gif().DGifOpen(input, ReadBytes, &error);
        done = gif != nullptr ? Decode(input, gif, shape, report) : DecodeFault(error, input, report);
        if (gif != nullptr) Gif().DGifCloseFile(gif, &error);
    }
    // The file is not needed once the frame is out of it.
    std::free(input->file);
    input->file = nullptr;
    if (done) return input;
    CloseGifInput(input);
    return nullptr;
}

bool ReadGifRows(GifInput* input, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes, PictureReport*) {
    for (std::uint32_t i = 0; i < count; ++i, ++input->nextRow)
        std::memcpy(rows + i * rowBytes, input->image + static_cast<std::size_t>(input->nextRow) * input->rowLength,
                    input->rowLength);
    if (input->nextRow == input->height) {
        std::free(input->image);
        input->image = nullptr;
    }
    return true;
}

void CloseGifInput(GifInput* input) {
    if (input == nullptr) return;
    std::free(input->image);
    std::free(input->file);
    std::free(input);
}

GifOutput* OpenGifOutput(OutputFile* file, const PictureShape& shape, PictureReport* report) {
    if (!LoadGif(report->reason, sizeof report->reason)) {
        report->outcome = PictureOutcome::kOutputCodecMissing;
        return nullptr;
    }
    // A frame of no pixels is coded, but giflib's own reader refuses it.
    if (shape.width == 0 || shape.height == 0 || shape.width > 65535 || shape.height > 65535) {
        report->outcome = PictureOutcome::kOutputRefused;
        SetReason(report, "GIF holds 1 to 65535 pixels a side");
        return nullptr;
    }
    auto* output = static_cast<GifOutput*>(std::calloc(1, sizeof(GifOutput)));
    if (output == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        return nullptr;
    }
    *output = {file,
               shape.width,
               shape.height,
               shape.layout.hasAlpha,
               static_cast<std::size_t>(shape.width) * static_cast<std::size_t>(shape.layout.channels),
               nullptr,
               0,
               true};
    output->image = static_cast<std::uint8_t*>(std::malloc(output->rowLength * shape.height + 1));
    if (output->image == nullptr) {
        report->outcome = PictureOutcome::kNoMemory;
        CloseGifOutput(output);
        return nullptr;
    }
    return output;
}

bool WriteGifRows(GifOutput* output, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes,
                  PictureReport*) {
    for (std::uint32_t i = 0; i < count; ++i, ++output->nextRow)
        std::memcpy(output->image + static_cast<std::size_t>(output->nextRow) * output->rowLength, rows + i * rowBytes,
                    output->rowLength);
    return true;
}

bool FinishGifOutput(GifOutput* output, PictureReport* report) {
    GifColorType palette[kMostColours] = {};
    int count = 0;
    int transparent = -1;
    if (!ExactPalette(output, palette, &count, &transparent) &&
        !QuantizedPalette(output, palette, &count, &transparent, report))
        return false;
    // giflib takes a table of a power of two colours, two at least.
    int size = 2;
    while (size < count) size *= 2;
    ColorMapObject* map = Gif().GifMakeMapObject(size, palette);
    if (map == nullptr) return Stop(PictureOutcome::kNoMemory, report);
    int error = 0;
    GifFileType* gif = Gif().EGifOpen(output, WriteBytes, &error);
    bool done = gif != nullptr && Encode(output, gif, map, transparent);
    if (gif != nullptr) {
        error = gif->Error;
        int closeError = 0;
        if (Gif().EGifCloseFile(gif, &closeError) == GIF_ERROR && done) {
            done = false;
            error = closeError;
        }
    }
    Gif().GifFreeMapObject(map);
    return done || EncodeFault(error, output, report);
}

void CloseGifOutput(GifOutput* output) {
    if (output == nullptr) return;
    std::free(output->image);
    std::free(output);
}
