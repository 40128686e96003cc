// SPDX-License-Identifier: MIT
#include "gif_format.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec_libraries.h"

// What a frame's graphic control block said, kept from the first walk over the file.
struct GifFrameControl {
    int disposal;
    int delay;  // centiseconds
    int transparent;
};

struct GifInput {
    ByteSource* source;
    std::uint8_t* file;  // the whole file, while frames are left in it
    std::size_t fileBytes;
    std::size_t fileRead;  // how far giflib has read
    GifFileType* gif;      // at the next frame's records
    std::uint8_t* image;   // the screen as the current frame leaves it
    std::uint8_t* saved;   // what the current frame covers, where its disposal restores it
    GifPixelType* line;
    std::uint32_t width;
    std::uint32_t height;
    std::size_t rowLength;
    int channels;
    std::uint32_t nextRow;
    std::int32_t frames;
    std::int32_t current;  // the frame composed, -1 before the first
    std::int32_t loops;
    GifFrameControl* controls;
    // The current frame's rectangle, within the screen.
    std::uint32_t left;
    std::uint32_t top;
    std::uint32_t right;
    std::uint32_t bottom;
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
    bool animated;
    std::int32_t loops;
    GifFileType* gif;  // an animation's encoder, from its first frame on
};

namespace {

// A 12-bit LZW code may stand for a string of up to 4096 pixels once the decoder's table is
// full and not cleared, about 2731 pixels a byte. A header that claims more, for its frame or its
// screen, is refused before either is allocated.
constexpr std::uint64_t kMostPixelsPerByte = 4096;
constexpr std::uint64_t kPixelsAllowedFree = std::uint64_t{1} << 16;
// Every frame is handed on as a whole screen, however few bytes it took: the screens of all the
// frames together may claim as many pixels as the file's bytes could code, and some 900 screens of
// 640 x 480 (a few seconds of work) besides.
constexpr std::uint64_t kScreenPixelsAllowedFree = std::uint64_t{1} << 28;
constexpr int kMostColours = 256;
constexpr std::uint8_t kOpaqueFrom = 128;  // an output's alpha below this is its transparent index
// libimagequant's speed 8 of 10 chose a 640 x 480 mosaic's 256 colours in a third of the time of its
// default 4 (34 against 111 ms), each sample then 1.24 levels from the mosaic's on average, not 0.89.
constexpr int kQuantizerSpeed = 8;
// A frame of up to this many distinct colours has its palette chosen from them and their counts.
constexpr std::uint32_t kMostDistinct = 1 << 14;
constexpr std::uint32_t kEmptySlot = 0xffffffffu;

bool Stop(PictureOutcome outcome, PictureReport* report, const char* reason = nullptr) {
    report->outcome = outcome;
    if (reason != nullptr) SetReason(report, reason);
    return false;
}

// The file whole, growing as it is read: a GIF does not say how long it is.
bool ReadFile(GifInput* input, PictureReport* report) {
    return ReadWholeSource(input->source, std::size_t{1} << 16, &input->file, &input->fileBytes, report);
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

// The application block that says how often an animation plays.
bool IsLoopBlock(const GifByteType* block) {
    return block != nullptr && block[0] == 11 &&
           (std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0 || std::memcmp(block + 1, "ANIMEXTS1.0", 11) == 0);
}

// The extension's blocks read and let go; a graphic control block kept in *control, the first
// loop count in *loops.
bool ReadExtension(GifFileType* gif, GraphicsControlBlock* control, bool* controlled, std::int32_t* loops,
                   bool* looped) {
    int code = 0;
    GifByteType* block = nullptr;
    if (Gif().DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4)
        *controlled = Gif().DGifExtensionToGCB(block[0], block + 1, control) == GIF_OK;
    const bool loopBlock = code == APPLICATION_EXT_FUNC_CODE && IsLoopBlock(block);
    bool first = true;
    while (block != nullptr) {
        if (Gif().DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
        if (loopBlock && first && !*looped && block != nullptr && block[0] >= 3 && block[1] == 1) {
            *loops = block[2] | block[3] << 8;
            *looped = true;
        }
        first = false;
    }
    return true;
}

bool SkipCodes(GifFileType* gif) {
    int codeSize = 0;
    GifByteType* block = nullptr;
    if (Gif().DGifGetCode(gif, &codeSize, &block) == GIF_ERROR) return false;
    while (block != nullptr)
        if (Gif().DGifGetCodeNext(gif, &block) == GIF_ERROR) return false;
    return true;
}

// Where the frame's screen rectangle lies, cut to the screen.
void PlaceFrame(GifInput* input, const GifImageDesc& frame) {
    const auto clip = [](std::uint32_t at, std::uint32_t side, std::uint32_t most) {
        return at + side < most ? at + side : most;
    };
    input->left = std::min(static_cast<std::uint32_t>(frame.Left), input->width);
    input->top = std::min(static_cast<std::uint32_t>(frame.Top), input->height);
    input->right = clip(input->left, static_cast<std::uint32_t>(frame.Width), input->width);
    input->bottom = clip(input->top, static_cast<std::uint32_t>(frame.Height), input->height);
}

// The current frame's rectangle copied from the screen to saved, or back.
void CopyRectangle(GifInput* input, bool restore) {
    const std::size_t bytes = (input->right - input->left) * static_cast<std::size_t>(input->channels);
    std::uint8_t* kept = input->saved;
    for (std::uint32_t y = input->top; y < input->bottom; ++y, kept += bytes) {
        std::uint8_t* on =
            input->image + y * input->rowLength + input->left * static_cast<std::size_t>(input->channels);
        if (restore)
            std::memcpy(on, kept, bytes);
        else
            std::memcpy(kept, on, bytes);
    }
}

// The frame's indices drawn onto the screen in its colours, its transparent index leaving what is
// under it; or, where compose is false, only decoded, so that a damaged frame is found.
bool DecodeFrame(GifInput* input, GifFileType* gif, int transparent, bool compose, PictureReport* report) {
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    const auto frameWidth = static_cast<std::uint32_t>(frame.Width);
    const auto frameHeight = static_cast<std::uint32_t>(frame.Height);
    constexpr std::uint32_t kPassStart[] = {0, 4, 2, 1};
    constexpr std::uint32_t kPassStep[] = {8, 8, 4, 2};
    // giflib would read a frame of no pixels past its codes.
    if (frameWidth == 0 || frameHeight == 0) return SkipCodes(gif) || DecodeFault(gif->Error, input, report);
    const int passes = frame.Interlace ? 4 : 1;
    const std::size_t channels = static_cast<std::size_t>(input->channels);
    for (int pass = 0; pass < passes; ++pass) {
        const std::uint32_t start = frame.Interlace ? kPassStart[pass] : 0;
        const std::uint32_t step = frame.Interlace ? kPassStep[pass] : 1;
        for (std::uint32_t y = start; y < frameHeight; y += step) {
            if (Gif().DGifGetLine(gif, input->line, static_cast<int>(frameWidth)) == GIF_ERROR)
                return DecodeFault(gif->Error, input, report);
            const std::uint32_t row = static_cast<std::uint32_t>(frame.Top) + y;
            if (!compose || row >= input->height) continue;
            std::uint8_t* out = input->image + row * input->rowLength + input->left * channels;
            const std::uint32_t columns = input->right - input->left;
            for (std::uint32_t x = 0; x < columns; ++x, out += channels) {
                const int index = input->line[x];
                if (index == transparent) continue;
                // An index past the table's end is black, as giflib's own tools show it.
                const GifColorType colour = index < map->ColorCount ? map->Colors[index] : GifColorType{0, 0, 0};
                out[0] = colour.Red;
                out[1] = colour.Green;
                out[2] = colour.Blue;
                if (channels == 4) out[3] = 255;
            }
        }
    }
    return true;
}

// The next frame's records read, the last frame's disposal applied and the frame drawn (or, where
// compose is false, only decoded).
bool NextFrameOfFile(GifInput* input, bool compose, PictureReport* report) {
    GifFileType* gif = input->gif;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (Gif().DGifGetRecordType(gif, &record) == GIF_ERROR) return DecodeFault(gif->Error, input, report);
        if (record == IMAGE_DESC_RECORD_TYPE) break;
        GraphicsControlBlock control{};
        bool controlled = false;
        std::int32_t loops = 0;
        bool looped = false;
        if (record != EXTENSION_RECORD_TYPE || !ReadExtension(gif, &control, &controlled, &loops, &looped))
            return DecodeFault(gif->Error, input, report);
    }
    if (Gif().DGifGetImageDesc(gif) == GIF_ERROR) return DecodeFault(gif->Error, input, report);
    if (input->current >= 0 && compose) {
        const int disposal = input->controls[input->current].disposal;
        if (disposal == DISPOSE_BACKGROUND) {
            const std::size_t bytes = (input->right - input->left) * static_cast<std::size_t>(input->channels);
            for (std::uint32_t y = input->top; y < input->bottom; ++y)
                std::memset(
                    input->image + y * input->rowLength + input->left * static_cast<std::size_t>(input->channels), 0,
                    bytes);
        }
        if (disposal == DISPOSE_PREVIOUS) CopyRectangle(input, true);
    }
    ++input->current;
    const GifFrameControl& control = input->controls[input->current];
    PlaceFrame(input, gif->Image);
    if (compose && control.disposal == DISPOSE_PREVIOUS) {
        if (input->saved == nullptr)
            input->saved = static_cast<std::uint8_t*>(std::malloc(input->rowLength * input->height));
        if (input->saved == nullptr) return Stop(PictureOutcome::kNoMemory, report);
        CopyRectangle(input, false);
    }
    return DecodeFrame(input, gif, control.transparent, compose, report);
}

// Walks every record, the frames' codes skipped: how many frames there are, what their control
// blocks say, whether each has colours and whether the file could hold them. Gives the shape.
bool Survey(GifInput* input, GifFileType* gif, PictureShape* shape, std::uint32_t* widest, PictureReport* report) {
    const auto width = static_cast<std::uint32_t>(gif->SWidth);
    const auto height = static_cast<std::uint32_t>(gif->SHeight);
    report->width = gif->SWidth;
    report->height = gif->SHeight;
    if (width == 0 || height == 0) return Stop(PictureOutcome::kInputCorrupt, report, "its screen has no pixels");
    if (!Affordable(std::uint64_t{width} * height, input))
        return Stop(PictureOutcome::kInputCorrupt, report, "its screen claims more pixels than the file can hold");
    GraphicsControlBlock control{};
    bool controlled = false;
    bool looped = false;
    bool covers = false;
    std::uint64_t framePixels = 0;
    std::size_t room = 0;
    input->loops = 1;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (Gif().DGifGetRecordType(gif, &record) == GIF_ERROR) {
            // Many writers leave out the trailer after the last frame.
            if (input->frames > 0 && input->fileRead == input->fileBytes) break;
            return DecodeFault(gif->Error, input, report);
        }
        if (record == TERMINATE_RECORD_TYPE) break;
        if (record == EXTENSION_RECORD_TYPE) {
            if (!ReadExtension(gif, &control, &controlled, &input->loops, &looped))
                return DecodeFault(gif->Error, input, report);
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) return Stop(PictureOutcome::kInputCorrupt, report, "a record is unknown");
        if (Gif().DGifGetImageDesc(gif) == GIF_ERROR) return DecodeFault(gif->Error, input, report);
        const GifImageDesc& frame = gif->Image;
        if (frame.ColorMap == nullptr && gif->SColorMap == nullptr)
            return Stop(PictureOutcome::kInputCorrupt, report, "its frame has no colour table");
        framePixels +=
            std::uint64_t{static_cast<std::uint32_t>(frame.Width)} * static_cast<std::uint32_t>(frame.Height);
        *widest = std::max(*widest, static_cast<std::uint32_t>(frame.Width));
        if (!Affordable(framePixels, input))
            return Stop(PictureOutcome::kInputCorrupt, report, "its frame claims more pixels than the file can hold");
        if (static_cast<std::size_t>(input->frames) == room) {
            room = room == 0 ? 8 : room * 2;
            auto* grown = static_cast<GifFrameControl*>(std::realloc(input->controls, room * sizeof(GifFrameControl)));
            if (grown == nullptr) return Stop(PictureOutcome::kNoMemory, report);
            input->controls = grown;
        }
        input->controls[input->frames] =
            controlled ? GifFrameControl{control.DisposalMode, control.DelayTime, control.TransparentColor}
                       : GifFrameControl{DISPOSAL_UNSPECIFIED, 0, NO_TRANSPARENT_COLOR};
        if (input->frames == 0)
            covers =
                !controlled || control.TransparentColor == NO_TRANSPARENT_COLOR
                    ? frame.Left == 0 && frame.Top == 0 && frame.Width >= gif->SWidth && frame.Height >= gif->SHeight
                    : false;
        controlled = false;
        ++input->frames;
        if (!SkipCodes(gif)) return DecodeFault(gif->Error, input, report);
    }
    if (input->frames == 0) return Stop(PictureOutcome::kInputCorrupt, report, "it holds no frame");
    if (static_cast<std::uint64_t>(input->frames) * width * height >
        kMostPixelsPerByte * input->fileBytes + kScreenPixelsAllowedFree)
        return Stop(PictureOutcome::kInputCorrupt, report, "its frames claim more pixels than the file can hold");
    // A still frame that covers its screen with no transparent index is RGB; the rest RGBA.
    input->channels = input->frames == 1 && covers ? 3 : 4;
    input->width = width;
    input->height = height;
    input->rowLength = static_cast<std::size_t>(width) * static_cast<std::size_t>(input->channels);
    *shape = {width, height, {input->channels, 1, input->channels == 4}, input->rowLength, false};
    return true;
}

int WriteBytes(GifFileType* gif, const GifByteType* bytes, int count) {
    auto* output = static_cast<GifOutput*>(gif->UserData);
    if (output->written && !WriteOutputFile(output->file, bytes, static_cast<std::size_t>(count)))
        output->written = false;
    return output->written ? count : 0;
}

constexpr std::uint32_t kTransparentKey = 0xff000000u;  // no RGB colour's

// A pixel's colour as one number, every clear pixel's the same.
std::uint32_t KeyOf(const std::uint8_t* pixel, bool alpha) {
    if (alpha && pixel[3] < kOpaqueFrom) return kTransparentKey;
    return std::uint32_t{pixel[0]} << 16 | std::uint32_t{pixel[1]} << 8 | pixel[2];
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
    for (int write = 0; write < 2; ++write) {
        // A mosaic's pixels come in runs of one colour.
        std::uint32_t lastColour = kEmptySlot;
        int index = 0;
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint8_t* pixel = output->image + i * channels;
            const std::uint32_t colour = KeyOf(pixel, output->alpha);
            const bool clear = colour == kTransparentKey;
            if (colour != lastColour) index = IndexOf(colour, keys, slots, palette, count);
            lastColour = colour;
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

// Any clear colour of libimagequant's palette but the first folded into it, black: the palette
// given, and where each of its entries goes.
void FoldClear(const liq_palette* chosen, GifColorType* palette, int* count, int* transparent, std::uint8_t* folded) {
    *count = static_cast<int>(chosen->count);
    for (int i = 0; i < *count; ++i) {
        const liq_color colour = chosen->entries[i];
        folded[i] = static_cast<std::uint8_t>(i);
        palette[i] = {colour.r, colour.g, colour.b};
        if (colour.a >= kOpaqueFrom) continue;
        if (*transparent < 0) *transparent = i;
        folded[i] = static_cast<std::uint8_t>(*transparent);
        palette[i] = {0, 0, 0};
    }
}

// libimagequant reads every pixel, chooses 256 colours and maps each pixel to the nearest, without
// dithering, so that a block of one colour stays one colour.
bool QuantizedImagePalette(GifOutput* output, GifColorType* palette, int* count, int* transparent,
                           PictureReport* report) {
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
        std::uint8_t folded[kMostColours];
        FoldClear(liq.liq_get_palette(result), palette, count, transparent, folded);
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

// A table of the frame's distinct colours: each slot's key (kEmptySlot where none), its pixels
// and, once the palette is chosen, its index.
struct ColourTable {
    std::uint32_t keys[2 * kMostDistinct];
    std::uint32_t pixels[2 * kMostDistinct];
    std::uint8_t index[2 * kMostDistinct];
};

std::uint32_t SlotOf(const ColourTable& table, std::uint32_t key) {
    constexpr std::uint32_t kMask = 2 * kMostDistinct - 1;
    std::uint32_t slot = (key * 2654435761u) >> 17 & kMask;
    while (table.keys[slot] != key && table.keys[slot] != kEmptySlot) slot = (slot + 1) & kMask;
    return slot;
}

// Counts each distinct colour's pixels; false where there are more than kMostDistinct.
bool CountColours(const GifOutput* output, ColourTable* table, std::uint32_t* distinct) {
    const std::size_t channels = output->alpha ? 4 : 3;
    const std::size_t pixels = static_cast<std::size_t>(output->width) * output->height;
    std::fill_n(table->keys, 2 * kMostDistinct, kEmptySlot);
    *distinct = 0;
    // A mosaic's pixels come in runs of one colour.
    std::uint32_t lastKey = kEmptySlot;
    std::uint32_t slot = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint32_t key = KeyOf(output->image + i * channels, output->alpha);
        if (key == lastKey) {
            ++table->pixels[slot];
            continue;
        }
        lastKey = key;
        slot = SlotOf(*table, key);
        if (table->keys[slot] == kEmptySlot) {
            if (*distinct == kMostDistinct) return false;
            ++*distinct;
            table->keys[slot] = key;
            table->pixels[slot] = 0;
        }
        ++table->pixels[slot];
    }
    return true;
}

// The opaque entry of the palette nearest to key's colour.
std::uint8_t Nearest(std::uint32_t key, const GifColorType* palette, int count, int transparent) {
    const int red = static_cast<int>(key >> 16 & 0xff);
    const int green = static_cast<int>(key >> 8 & 0xff);
    const int blue = static_cast<int>(key & 0xff);
    int best = transparent == 0 ? 1 : 0;
    int bestDistance = INT32_MAX;
    for (int i = 0; i < count; ++i) {
        if (i == transparent) continue;
        const int r = palette[i].Red - red;
        const int g = palette[i].Green - green;
        const int b = palette[i].Blue - blue;
        const int distance = 2 * r * r + 4 * g * g + 3 * b * b;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return static_cast<std::uint8_t>(best);
}

// libimagequant chooses 256 colours from the frame's distinct colours and their counts, which for a
// mosaic are few (one a block at most) and far quicker to choose from than its pixels; each
// colour then takes the nearest, so that a block of one colour stays one colour. Where the
// colours are too many, libimagequant reads the pixels.
bool QuantizedPalette(GifOutput* output, GifColorType* palette, int* count, int* transparent, PictureReport* report) {
    if (!LoadImagequant(report->reason, sizeof report->reason))
        return Stop(PictureOutcome::kOutputCodecMissing, report);
    *transparent = -1;
    auto* table = static_cast<ColourTable*>(std::malloc(sizeof(ColourTable)));
    auto* entries = static_cast<liq_histogram_entry*>(std::malloc(kMostDistinct * sizeof(liq_histogram_entry)));
    std::uint32_t distinct = 0;
    if (table == nullptr || entries == nullptr || !CountColours(output, table, &distinct)) {
        std::free(table);
        std::free(entries);
        return QuantizedImagePalette(output, palette, count, transparent, report);
    }
    int held = 0;
    bool clear = false;
    for (std::uint32_t slot = 0; slot < 2 * kMostDistinct; ++slot) {
        const std::uint32_t key = table->keys[slot];
        if (key == kEmptySlot) continue;
        if (key == kTransparentKey) {
            clear = true;
            continue;
        }
        entries[held++] = {{static_cast<unsigned char>(key >> 16), static_cast<unsigned char>(key >> 8),
                            static_cast<unsigned char>(key), 255},
                           table->pixels[slot]};
    }
    const ImagequantLibrary& liq = Imagequant();
    liq_attr* attributes = liq.liq_attr_create();
    liq_histogram* histogram = attributes != nullptr ? liq.liq_histogram_create(attributes) : nullptr;
    liq_result* result = nullptr;
    bool done = histogram != nullptr && liq.liq_set_max_colors(attributes, kMostColours) == LIQ_OK &&
                liq.liq_set_speed(attributes, kQuantizerSpeed) == LIQ_OK &&
                liq.liq_histogram_add_colors(histogram, attributes, entries, held, 0) == LIQ_OK &&
                (!clear || liq.liq_histogram_add_fixed_color(histogram, {0, 0, 0, 0}, 0) == LIQ_OK) &&
                liq.liq_histogram_quantize(histogram, attributes, &result) == LIQ_OK;
    if (done) {
        std::uint8_t folded[kMostColours];
        FoldClear(liq.liq_get_palette(result), palette, count, transparent, folded);
        for (std::uint32_t slot = 0; slot < 2 * kMostDistinct; ++slot) {
            const std::uint32_t key = table->keys[slot];
            if (key == kEmptySlot) continue;
            table->index[slot] = key == kTransparentKey ? static_cast<std::uint8_t>(*transparent)
                                                        : Nearest(key, palette, *count, *transparent);
        }
        const std::size_t channels = output->alpha ? 4 : 3;
        const std::size_t pixels = static_cast<std::size_t>(output->width) * output->height;
        // Index i's byte lies at or before pixel i's first, which has been read.
        std::uint32_t lastKey = kEmptySlot;
        std::uint8_t index = 0;
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint32_t key = KeyOf(output->image + i * channels, output->alpha);
            if (key != lastKey) index = table->index[SlotOf(*table, key)];
            lastKey = key;
            output->image[i] = index;
        }
    } else {
        Stop(PictureOutcome::kNoMemory, report);
    }
    if (result != nullptr) liq.liq_result_destroy(result);
    if (histogram != nullptr) liq.liq_histogram_destroy(histogram);
    if (attributes != nullptr) liq.liq_attr_destroy(attributes);
    std::free(entries);
    std::free(table);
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

// The gathered frame's palette, its pixels turned to indices into it. Null on failure, report
// saying why.
ColorMapObject* FramePalette(GifOutput* output, int* transparent, PictureReport* report) {
    GifColorType palette[kMostColours] = {};
    int count = 0;
    *transparent = -1;
    if (!ExactPalette(output, palette, &count, transparent) &&
        !QuantizedPalette(output, palette, &count, transparent, report))
        return nullptr;
    // giflib takes a table of a power of two colours, two at least.
    int size = 2;
    while (size < count) size *= 2;
    ColorMapObject* map = Gif().GifMakeMapObject(size, palette);
    if (map == nullptr) Stop(PictureOutcome::kNoMemory, report);
    return map;
}

bool PutControl(GifFileType* gif, const GraphicsControlBlock& control) {
    GifByteType extension[4];
    const std::size_t length = Gif().EGifGCBToExtension(&control, extension);
    return Gif().EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension) != GIF_ERROR;
}

// The frame's indices over the whole screen, with its own table where it has one.
bool PutFrame(GifOutput* output, GifFileType* gif, ColorMapObject* local) {
    const int width = static_cast<int>(output->width);
    const int height = static_cast<int>(output->height);
    if (Gif().EGifPutImageDesc(gif, 0, 0, width, height, false, local) == GIF_ERROR) return false;
    for (int y = 0; y < height; ++y)
        if (Gif().EGifPutLine(gif, output->image + static_cast<std::size_t>(y) * output->width, width) == GIF_ERROR)
            return false;
    return true;
}

bool Encode(GifOutput* output, GifFileType* gif, ColorMapObject* map, int transparent) {
    Gif().EGifSetGifVersion(gif, true);
    if (Gif().EGifPutScreenDesc(gif, static_cast<int>(output->width), static_cast<int>(output->height), 8, 0, map) ==
        GIF_ERROR)
        return false;
    if (transparent >= 0 && !PutControl(gif, {DISPOSAL_UNSPECIFIED, false, 0, transparent})) return false;
    return PutFrame(output, gif, nullptr);
}

// An animation's screen, without a table of its own (each frame has one), and how often it plays
// where that is not once.
bool StartAnimation(GifOutput* output, GifFileType* gif) {
    Gif().EGifSetGifVersion(gif, true);
    if (Gif().EGifPutScreenDesc(gif, static_cast<int>(output->width), static_cast<int>(output->height), 8, 0,
                                nullptr) == GIF_ERROR)
        return false;
    if (output->loops == 1) return true;
    const auto loops = static_cast<std::uint32_t>(std::clamp(output->loops, 0, 65535));
    const GifByteType count[] = {1, static_cast<GifByteType>(loops), static_cast<GifByteType>(loops >> 8)};
    return Gif().EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_ERROR &&
           Gif().EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") != GIF_ERROR &&
           Gif().EGifPutExtensionBlock(gif, 3, count) != GIF_ERROR && Gif().EGifPutExtensionTrailer(gif) != GIF_ERROR;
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
    input->current = -1;
    bool done = ReadFile(input, report);
    int error = 0;
    std::uint32_t widest = 0;
    if (done) {
        GifFileType* gif = Gif().DGifOpen(input, ReadBytes, &error);
        done = gif != nullptr ? Survey(input, gif, shape, &widest, report) : DecodeFault(error, input, report);
        if (gif != nullptr) Gif().DGifCloseFile(gif, &error);
    }
    // From the start again, now that the frames are known to be there, for the first.
    if (done) {
        input->fileRead = 0;
        input->gif = Gif().DGifOpen(input, ReadBytes, &error);
        input->line = static_cast<GifPixelType*>(std::malloc(widest + 1));
        input->image = static_cast<std::uint8_t*>(std::calloc(input->rowLength, input->height));
        done = input->gif != nullptr && input->line != nullptr && input->image != nullptr
                   ? NextFrameOfFile(input, true, report)
                   : Stop(PictureOutcome::kNoMemory, report);
    }
    // A still picture's file is not needed once its frame is out of it.
    if (done && input->frames == 1) {
        Gif().DGifCloseFile(input->gif, &error);
        input->gif = nullptr;
        std::free(input->file);
        input->file = nullptr;
    }
    if (done) return input;
    CloseGifInput(input);
    return nullptr;
}

bool ReadGifRows(GifInput* input, std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes, PictureReport*) {
    for (std::uint32_t i = 0; i < count; ++i, ++input->nextRow)
        std::memcpy(rows + i * rowBytes, input->image + static_cast<std::size_t>(input->nextRow) * input->rowLength,
                    input->rowLength);
    if (input->nextRow == input->height && input->frames == 1) {
        std::free(input->image);
        input->image = nullptr;
    }
    return true;
}

std::int32_t GifFrameCount(const GifInput* input) { return input->frames; }

std::int32_t GifLoops(const GifInput* input) { return input->loops; }

std::int32_t GifFrameDelay(const GifInput* input) { return input->controls[input->current].delay * 10; }

bool NextGifFrame(GifInput* input, PictureReport* report) {
    input->nextRow = 0;
    return NextFrameOfFile(input, true, report);
}

bool FinishGifInput(GifInput* input, PictureReport* report) {
    while (input->current + 1 < input->frames)
        if (!NextFrameOfFile(input, false, report)) return false;
    return true;
}

void CloseGifInput(GifInput* input) {
    if (input == nullptr) return;
    if (input->gif != nullptr) {
        int error = 0;
        Gif().DGifCloseFile(input->gif, &error);
    }
    std::free(input->controls);
    std::free(input->line);
    std::free(input->saved);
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
               true,
               false,
               1,
               nullptr};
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

void SetGifAnimation(GifOutput* output, std::int32_t, std::int32_t loops) {
    output->animated = true;
    output->loops = loops;
}

bool EndGifFrame(GifOutput* output, std::int32_t delayMs, PictureReport* report) {
    output->nextRow = 0;
    int error = 0;
    if (output->gif == nullptr) {
        output->gif = Gif().EGifOpen(output, WriteBytes, &error);
        if (output->gif == nullptr) return EncodeFault(error, output, report);
        if (!StartAnimation(output, output->gif)) return EncodeFault(output->gif->Error, output, report);
    }
    int transparent = -1;
    ColorMapObject* map = FramePalette(output, &transparent, report);
    if (map == nullptr) return false;
    // Every frame is the whole screen; where some of it may be clear, the screen is cleared after
    // each frame, so that the last does not show through the next one's clear pixels.
    const int delay = std::clamp((delayMs + 5) / 10, 0, 65535);
    const GraphicsControlBlock control{output->alpha ? DISPOSE_BACKGROUND : DISPOSE_DO_NOT, false, delay, transparent};
    const bool done = PutControl(output->gif, control) && PutFrame(output, output->gif, map);
    Gif().GifFreeMapObject(map);
    return done || EncodeFault(output->gif->Error, output, report);
}

bool FinishGifOutput(GifOutput* output, PictureReport* report) {
    int error = 0;
    if (output->animated) {
        GifFileType* gif = output->gif;
        output->gif = nullptr;
        if (gif == nullptr) return Stop(PictureOutcome::kOutputRefused, report, "the animation has no frame");
        return Gif().EGifCloseFile(gif, &error) != GIF_ERROR || EncodeFault(error, output, report);
    }
    int transparent = -1;
    ColorMapObject* map = FramePalette(output, &transparent, report);
    if (map == nullptr) return false;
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
    if (output->gif != nullptr) {
        // What giflib has left to write goes nowhere: the output is given up.
        output->written = false;
        int error = 0;
        Gif().EGifCloseFile(output->gif, &error);
    }
    std::free(output->image);
    std::free(output);
}
