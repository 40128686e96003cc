// SPDX-License-Identifier: MIT
// The command's GIF pass: still pictures made here with giflib, plain, transparent, interlaced and
// smaller than their screen, run through the command and read back with giflib against the sample
// filter's model; into and out of every other format; the palette written; animations, damaged
// and hostile files refused.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "codec_libraries.h"
#include "command_fixture.h"
#include "crystallize_picture.h"
#include "emulator.h"
#include "picture_fixture.h"
#include "process_fixture.h"
#include "region_model.h"
#include "sample_model.h"

namespace {

// Gives a test its own scratch folder, made in SetUp and removed with its contents in TearDown, so
// tests can reuse names such as in.gif and out.gif. Within one test the cases of a loop overwrite
// the same files, which is why a failed run has to stop the test before its output is read: the
// previous case's file would still be there.
class GifPass : public ::testing::Test {
protected:
    void SetUp() override { folder = MakeScratchFolder(); }
    void TearDown() override { RemoveTree(folder); }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    std::string folder;
};

// One frame of indices into its palette, placed at left, top on its screen; with a graphic
// control block of its own where controlled.
struct GifFrame {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    // Row by row from the top, width * height entries, also in an interlaced picture: EncodeGif
    // does the reordering.
    std::vector<std::uint8_t> indices;
    // When set, this frame's transparent replaces the picture's, and EncodeGif writes a control
    // block even if nothing is transparent, which is how a disposal or a delay gets into the file.
    bool controlled = false;
    int disposal = DISPOSAL_UNSPECIFIED;
    int delay = 0;  // centiseconds
    int transparent = NO_TRANSPARENT_COLOR;
    // Empty means the picture's palette. As there, the count has to be a power of two.
    std::vector<GifColorType> palette;  // its own table, where it has one
};

// Leaves indices empty and the other fields at their defaults; the caller has to add width *
// height indices before the frame is encoded or composed.
GifFrame Placed(int left, int top, int width, int height) {
    GifFrame frame;
    frame.left = left;
    frame.top = top;
    frame.width = width;
    frame.height = height;
    return frame;
}

// Both the input of EncodeGif and the model that Composed and ComposedFrames work from, so what a
// test expects is computed from the same description as the file it feeds to the command.
struct GifPicture {
    int screenWidth = 0;
    int screenHeight = 0;
    // giflib's GifMakeMapObject returns null for a count that is not a power of two.
    std::vector<GifColorType> palette;  // a power of two colours
    // Applies to frames that are not controlled; a controlled frame goes by its own index, even
    // when that is none.
    int transparent = NO_TRANSPARENT_COLOR;
    bool interlaced = false;
    bool localPalette = false;  // the frame's own table rather than the screen's
    // Composed and MakeGifPicture's callers take frames[0] without a check, so there has to be at
    // least one frame by then.
    std::vector<GifFrame> frames;
    int loops = -1;  // the NETSCAPE2.0 block's count; none where negative
};

// Indices that differ from pixel to pixel, in a palette of 64 colours of its own.
GifPicture MakeGifPicture(int width, int height) {
    // Initialised by position, as in DecodeAnimation, so a field added or moved in GifPicture has
    // to be followed in both places.
    GifPicture picture{width, height, {}, NO_TRANSPARENT_COLOR, false, false, {}, -1};
    // Red is 4 * i, at most 252, so no two of the 64 colours are equal and a wrong index shows as
    // a wrong colour. Blue wraps: i = 7 gives 259, stored as 3.
    for (int i = 0; i < 64; ++i)
        picture.palette.push_back({static_cast<GifByteType>(i * 4), static_cast<GifByteType>(255 - i * 3),
                                   static_cast<GifByteType>((i * 37) & 0xff)});
    GifFrame frame = Placed(0, 0, width, height);
    // Neighbours differ by 7 across and 5 down, modulo 64, so a shifted column or swapped rows can
    // be told apart. The pixel at x = 1, y = 2 gets index 17.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) frame.indices.push_back(static_cast<std::uint8_t>((x * 7 + y * 5) % 64));
    picture.frames.push_back(frame);
    return picture;
}

// giflib's output callback. UserData is the pointer given to EGifOpen and has to be a Bytes;
// giflib takes a return value other than count as a failed write.
int WriteToBytes(GifFileType* gif, const GifByteType* bytes, int count) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), bytes, bytes + count);
    return count;
}

// Calls giflib in the order the file is laid out: version, screen descriptor, loop block, then for
// each frame its control block, descriptor and rows. Failures are recorded with EXPECT, since
// gtest's ASSERT macros cannot be used in a function that returns a value.
Bytes EncodeGif(const GifPicture& picture) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, WriteToBytes, &error);
    EXPECT_NE(gif, nullptr);
    // Has to come before the screen descriptor, because giflib writes the signature with that
    // call.
    EGifSetGifVersion(gif, true);
    // Shared by the screen or, with localPalette, by the frames that have no table of their own,
    // so it is freed after the last frame.
    ColorMapObject* map = GifMakeMapObject(static_cast<int>(picture.palette.size()), picture.palette.data());
    EXPECT_EQ(
        EGifPutScreenDesc(gif, picture.screenWidth, picture.screenHeight, 8, 0, picture.localPalette ? nullptr : map),
        GIF_OK);
    // Zero is a count to be written too, the one for endless looping; a negative value leaves the
    // block out.
    if (picture.loops >= 0) {
        // The sub-block's id, 1, and then the count in two bytes, low byte first: 3 becomes 1, 3,
        // 0 and 65535 becomes 1, 255, 255.
        const GifByteType count[] = {1, static_cast<GifByteType>(picture.loops),
                                     static_cast<GifByteType>(picture.loops >> 8)};
        // The name and the count are two sub-blocks of a single extension, so it is written in
        // pieces, with one leader and one trailer around both.
        EXPECT_EQ(EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE), GIF_OK);
        EXPECT_EQ(EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0"), GIF_OK);
        EXPECT_EQ(EGifPutExtensionBlock(gif, 3, count), GIF_OK);
        EXPECT_EQ(EGifPutExtensionTrailer(gif), GIF_OK);
    }
    for (const GifFrame& frame : picture.frames) {
        // A picture's transparent index needs a control block in front of the frame as well, so
        // either reason is enough. The frame's disposal and delay are written in both cases.
        if (picture.transparent != NO_TRANSPARENT_COLOR || frame.controlled) {
            // The transparent index is chosen by the same rule as in ComposedFrames; the two have
            // to agree or the expected canvases would no longer describe the file.
            GraphicsControlBlock control{frame.disposal, false, frame.delay,
                                         frame.controlled ? frame.transparent : picture.transparent};
            GifByteType extension[4];
            EGifGCBToExtension(&control, extension);
            EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension), GIF_OK);
        }
        ColorMapObject* own = frame.palette.empty()
                                  ? nullptr
                                  : GifMakeMapObject(static_cast<int>(frame.palette.size()), frame.palette.data());
        // The frame's own table comes first, then the picture's as a local one, then none, in
        // which case a reader falls back to the screen's table.
        EXPECT_EQ(EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, picture.interlaced,
                                   own != nullptr         ? own
                                   : picture.localPalette ? map
                                                          : nullptr),
                  GIF_OK);
        // giflib has copied the table by now, and GifFreeMapObject accepts null, so frames without
        // their own table need no test here.
        GifFreeMapObject(own);
        // giflib takes an interlaced frame's rows in the order they are stored.
        std::vector<int> order;
        if (picture.interlaced) {
            // GIF's four interlacing passes as first row and step. For a frame of 11 rows the
            // order is 0, 8, then 4, then 2, 6, 10, then 1, 3, 5, 7, 9; starts beyond a short
            // frame's height simply add nothing.
            for (const auto& [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
                for (int y = start; y < frame.height; y += step) order.push_back(y);
        } else {
            for (int y = 0; y < frame.height; ++y) order.push_back(y);
        }
        for (int y : order) {
            // A copy of the row, because EGifPutLine takes a pointer to writable pixels and the
            // picture is const.
            std::vector<GifPixelType> line(frame.indices.begin() + y * frame.width,
                                           frame.indices.begin() + (y + 1) * frame.width);
            EXPECT_EQ(EGifPutLine(gif, line.data(), frame.width), GIF_OK);
        }
    }
    // Closing writes the trailer and frees the handle, so out is a complete file only after this
    // call.
    EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
    GifFreeMapObject(map);
    return out;
}

// The first frame composed onto its screen as RGBA, clear where it is transparent or absent.
std::vector<std::uint8_t> Composed(const GifPicture& picture) {
    // Starting from zeros makes clear pixels black with alpha 0, the form in which DecodeGif and
    // AsGifHoldsIt give them too, so whole buffers can be compared.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(picture.screenWidth) * picture.screenHeight * 4, 0);
    // Goes by the picture's palette and transparent index, not the frame's own; for controlled
    // frames or frames with their own palette ComposedFrames is the one to use.
    const GifFrame& frame = picture.frames[0];
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            const int index = frame.indices[y * frame.width + x];
            const int column = frame.left + x;
            const int row = frame.top + y;
            // Cuts the frame at the right and bottom edges. Left and top are taken to be zero or
            // more. A 20-wide frame at left 30 on a 37-wide screen shows its first 7 columns.
            if (index == picture.transparent || column >= picture.screenWidth || row >= picture.screenHeight) continue;
            std::uint8_t* pixel = pixels.data() + (static_cast<std::size_t>(row) * picture.screenWidth + column) * 4;
            const GifColorType& colour = picture.palette[index];
            pixel[0] = colour.Red;
            pixel[1] = colour.Green;
            pixel[2] = colour.Blue;
            pixel[3] = 255;
        }
    }
    return pixels;
}

// What DecodeGif finds in a file the command wrote. The colours, the transparent index and the
// pixels are those of the first frame; frames counts them all.
struct GifDecoded {
    int width = 0;
    int height = 0;
    int frames = 0;
    int colours = 0;  // in the table the frame uses
    int transparent = NO_TRANSPARENT_COLOR;
    std::vector<std::uint8_t> pixels;  // RGBA, clear where transparent
};

// giflib's input callback. UserData is a pair of the file and the position read so far. Near the
// end it gives fewer bytes than asked for, which giflib sees as the end of the data; the position
// cannot pass the file's size.
int ReadFromBytes(GifFileType* gif, GifByteType* bytes, int count) {
    auto* in = static_cast<std::pair<const Bytes*, std::size_t>*>(gif->UserData);
    const std::size_t given = std::min(static_cast<std::size_t>(count), in->first->size() - in->second);
    std::memcpy(bytes, in->first->data() + in->second, given);
    in->second += given;
    return static_cast<int>(given);
}

// Meant for output whose first frame fills the screen, as the two size checks state, so pixels has
// the screen's layout. On a file giflib cannot open it records a failure and returns an empty
// result, so the caller's comparisons fail instead of crashing.
GifDecoded DecodeGif(const Bytes& file) {
    GifDecoded decoded;
    std::pair<const Bytes*, std::size_t> in{&file, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&in, ReadFromBytes, &error);
    EXPECT_NE(gif, nullptr);
    if (gif == nullptr) return decoded;
    EXPECT_EQ(DGifSlurp(gif), GIF_OK);
    decoded.width = gif->SWidth;
    decoded.height = gif->SHeight;
    decoded.frames = gif->ImageCount;
    if (gif->ImageCount > 0) {
        const SavedImage& frame = gif->SavedImages[0];
        // A frame's own table takes precedence over the screen's, as the format prescribes.
        const ColorMapObject* map = frame.ImageDesc.ColorMap != nullptr ? frame.ImageDesc.ColorMap : gif->SColorMap;
        decoded.colours = map->ColorCount;
        GraphicsControlBlock control{};
        // Without a control block the call does not return GIF_OK and transparent stays
        // NO_TRANSPARENT_COLOR, which equals no index.
        if (DGifSavedExtensionToGCB(gif, 0, &control) == GIF_OK) decoded.transparent = control.TransparentColor;
        EXPECT_EQ(frame.ImageDesc.Width, gif->SWidth);
        EXPECT_EQ(frame.ImageDesc.Height, gif->SHeight);
        for (int i = 0; i < frame.ImageDesc.Width * frame.ImageDesc.Height; ++i) {
            const int index = frame.RasterBits[i];
            const GifColorType colour = map->Colors[index];
            // A transparent pixel comes out as four zeros whatever colour its palette entry holds,
            // so tests need not know which colour the writer put there.
            const bool clear = index == decoded.transparent;
            decoded.pixels.insert(decoded.pixels.end(),
                                  {clear ? GifByteType{0} : colour.Red, clear ? GifByteType{0} : colour.Green,
                                   clear ? GifByteType{0} : colour.Blue, static_cast<std::uint8_t>(clear ? 0 : 255)});
        }
    }
    DGifCloseFile(gif, &error);
    return decoded;
}

// The pixels mosaicked by the model in blocks of blockWidth x blockHeight.
std::vector<std::uint8_t> Mosaicked(std::vector<std::uint8_t> pixels, int width, int height, int channels,
                                    int blockWidth, int blockHeight) {
    // Bytes from one row to the next, with one byte a sample and no padding.
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(width) * channels;
    // Hands the model one band of blocks at a time; the last band may be shorter. With 29 rows and
    // blocks 3 high there are nine bands of 3 rows and one of 2. The pixels were taken by value,
    // so they are changed in place and returned.
    for (int y = 0; y < height; y += blockHeight) {
        const int rows = std::min(blockHeight, height - y);
        ModelCrystallizeSamples(pixels.data() + y * stride, width, rows, stride, channels, 1, channels == 4, blockWidth,
                                blockHeight, rows);
    }
    return pixels;
}

// Drops the alpha without blending, so it gives the picture's true colours only where the pixels
// are opaque.
std::vector<std::uint8_t> WithoutAlpha(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), rgba.begin() + i, rgba.begin() + i + 3);
    return rgb;
}

// RGBA as a GIF holds it: alpha below 128 clear and black, the rest opaque.
std::vector<std::uint8_t> AsGifHoldsIt(std::vector<std::uint8_t> rgba) {
    // With alpha 127 the pixel 200, 10, 10 becomes four zeros; with alpha 128 it keeps its colour
    // and becomes opaque.
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        if (rgba[i + 3] < 128)
            std::fill(rgba.begin() + static_cast<std::ptrdiff_t>(i), rgba.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                      0);
        else
            rgba[i + 3] = 255;
    }
    return rgba;
}

// Every frame composed as a viewer shows it, RGBA: the screen starts clear; a frame draws its
// pixels but those of its transparent index; then its disposal 2 clears what it covered and 3 puts
// back what was there before it, 0 and 1 keep it.
std::vector<std::vector<std::uint8_t>> ComposedFrames(const GifPicture& picture) {
    const std::size_t stride = static_cast<std::size_t>(picture.screenWidth) * 4;
    std::vector<std::uint8_t> screen(stride * picture.screenHeight, 0);
    std::vector<std::vector<std::uint8_t>> frames;
    for (const GifFrame& frame : picture.frames) {
        // Taken before the frame is drawn, because disposal 3 has to bring back this state.
        const std::vector<std::uint8_t> before = screen;
        const int transparent = frame.controlled ? frame.transparent : picture.transparent;
        // The frame's palette replaces the picture's as a whole; there is no fallback for single
        // entries.
        const std::vector<GifColorType>& palette = frame.palette.empty() ? picture.palette : frame.palette;
        // Finds the screen's pixel under a pixel of the frame, or null where the frame runs past
        // the right or bottom edge. With left 19 on a screen 23 wide, x = 3 is the last column
        // that gives a pixel. The screen is not resized meanwhile, so the pointers stay valid.
        const auto covered = [&](int x, int y) {
            const int column = frame.left + x;
            const int row = frame.top + y;
            return column < picture.screenWidth && row < picture.screenHeight
                       ? screen.data() + row * stride + static_cast<std::size_t>(column) * 4
                       : nullptr;
        };
        for (int y = 0; y < frame.height; ++y) {
            for (int x = 0; x < frame.width; ++x) {
                const int index = frame.indices[y * frame.width + x];
                std::uint8_t* pixel = covered(x, y);
                // A transparent pixel leaves what earlier frames drew there, rather than making
                // the screen clear.
                if (index == transparent || pixel == nullptr) continue;
                const GifColorType& colour = palette[index];
                pixel[0] = colour.Red;
                pixel[1] = colour.Green;
                pixel[2] = colour.Blue;
                pixel[3] = 255;
            }
        }
        // Has to come before the disposal: a viewer shows the frame as drawn, and its disposal
        // affects just what the next frame is drawn on.
        frames.push_back(screen);
        // Disposal goes over the whole rectangle of the frame, including the pixels its
        // transparent index left undrawn.
        for (int y = 0; y < frame.height; ++y) {
            for (int x = 0; x < frame.width; ++x) {
                std::uint8_t* pixel = covered(x, y);
                if (pixel == nullptr) continue;
                if (frame.disposal == DISPOSE_BACKGROUND) std::fill(pixel, pixel + 4, 0);
                // The offset of the pixel within screen is also its offset within before, as both
                // have the same layout.
                if (frame.disposal == DISPOSE_PREVIOUS) std::copy_n(before.begin() + (pixel - screen.data()), 4, pixel);
            }
        }
    }
    return frames;
}

// An animation as giflib reads it back: each frame's canvas, delay and the loop count.
struct GifAnimation {
    int width = 0;
    int height = 0;
    int loops = -1;  // none where there is no NETSCAPE2.0 block
    // In centiseconds, one for each frame, 0 where the frame has no control block.
    std::vector<int> delays;
    // Whole screens as shown, not the stored frames, so a writer is free to crop frames or pick
    // disposals as long as the result looks the same.
    std::vector<std::vector<std::uint8_t>> canvases;
};

// Turns the file back into a GifPicture and lets ComposedFrames compose it, so input and output
// are judged by the same rules.
GifAnimation DecodeAnimation(const Bytes& file) {
    GifAnimation decoded;
    std::pair<const Bytes*, std::size_t> in{&file, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&in, ReadFromBytes, &error);
    EXPECT_NE(gif, nullptr);
    if (gif == nullptr) return decoded;
    EXPECT_EQ(DGifSlurp(gif), GIF_OK);
    // The picture's palette stays empty, since the loop gives the frames the tables they use.
    GifPicture picture{gif->SWidth, gif->SHeight, {}, NO_TRANSPARENT_COLOR, false, false, {}, -1};
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& saved = gif->SavedImages[i];
        const GifImageDesc& desc = saved.ImageDesc;
        const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
        GifFrame frame = Placed(desc.Left, desc.Top, desc.Width, desc.Height);
        frame.indices.assign(saved.RasterBits, saved.RasterBits + desc.Width * desc.Height);
        // Copies the table the frame uses, its own or the screen's, so ComposedFrames does not
        // reach for the empty palette of the picture.
        frame.palette.assign(map->Colors, map->Colors + map->ColorCount);
        // Zeroed, so that a frame without a control block reports a delay of 0 below.
        GraphicsControlBlock control{};
        if (DGifSavedExtensionToGCB(gif, i, &control) == GIF_OK) {
            frame.controlled = true;
            frame.disposal = control.DisposalMode;
            frame.transparent = control.TransparentColor;
        }
        decoded.delays.push_back(control.DelayTime);
        // giflib stores an extension's sub-blocks as separate entries in a row, so the count is
        // looked for in the entry after the name. The bound e + 1 keeps next inside the array,
        // also when there are no entries.
        for (int e = 0; e + 1 < saved.ExtensionBlockCount; ++e) {
            const ExtensionBlock& block = saved.ExtensionBlocks[e];
            const ExtensionBlock& next = saved.ExtensionBlocks[e + 1];
            // The count follows the id byte, low byte first: 1, 3, 0 gives 3. At least three bytes
            // are required before they are read, and a file without such a pair leaves loops at
            // -1.
            if (block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
                std::memcmp(block.Bytes, "NETSCAPE2.0", 11) == 0 && next.ByteCount >= 3)
                decoded.loops = next.Bytes[1] | next.Bytes[2] << 8;
        }
        picture.frames.push_back(frame);
    }
    decoded.width = gif->SWidth;
    decoded.height = gif->SHeight;
    decoded.canvases = ComposedFrames(picture);
    DGifCloseFile(gif, &error);
    return decoded;
}

// A frame of w x h indices that differ from frame to frame (seed), at left, top.
GifFrame MakeFrame(int left, int top, int width, int height, int seed, int colours = 64) {
    // The seed moves the whole pattern: its top left index is 17 for seed 1 and 34 for seed 2 in
    // 64 colours. The colours must not outnumber the palette's entries.
    GifFrame frame = Placed(left, top, width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame.indices.push_back(static_cast<std::uint8_t>((x * 3 + y * 11 + seed * 17) % colours));
    // Makes EncodeGif write a control block, so that a delay or disposal set later by the caller
    // reaches the file.
    frame.controlled = true;
    return frame;
}

// Tests reading and writing apart. Blocks of 1 into PNG show what the reader made of the file;
// blocks of 4 x 3 into GIF then go through the writer. Neither 37 nor 29 is a multiple of the
// block's sides, so cut blocks at the right and bottom edges are covered.
TEST_F(GifPass, ReadsAndWritesEveryPixelsColourExactly) {
    // The alpha flag tells whether the command should find alpha in the picture: because of a
    // transparent index, or because the frame leaves part of its screen uncovered.
    struct ReadCase {
        const char* name;
        GifPicture picture;
        bool alpha;
    };
    GifPicture transparent = MakeGifPicture(37, 29);
    transparent.transparent = 5;
    GifPicture interlaced = MakeGifPicture(37, 29);
    interlaced.interlaced = true;
    GifPicture local = MakeGifPicture(37, 29);
    local.localPalette = true;
    // A frame smaller than its screen, and one that runs past its right and bottom edges.
    GifPicture inset = MakeGifPicture(37, 29);
    // Replaces just the frame; the screen stays 37 x 29, and what the 20 x 11 frame does not cover
    // is clear.
    inset.frames[0] = MakeGifPicture(20, 11).frames[0];
    inset.frames[0].left = 9;
    inset.frames[0].top = 6;
    GifPicture overhang = inset;
    // At 30, 25 the frame shows 7 columns and 4 rows; the rest lies outside the screen and has to
    // be dropped without enlarging the picture.
    overhang.frames[0].left = 30;
    overhang.frames[0].top = 25;
    GifPicture interlacedInset = inset;
    interlacedInset.interlaced = true;
    interlacedInset.transparent = 3;
    const std::vector<ReadCase> cases = {
        {"plain", MakeGifPicture(37, 29), false},
        {"transparent index", transparent, true},
        {"interlaced", interlaced, false},
        {"the frame's own palette", local, false},
        {"inset on its screen", inset, true},
        {"past the screen's edges", overhang, true},
        {"interlaced, transparent and inset", interlacedInset, true},
    };
    for (const ReadCase& test : cases) {
        SCOPED_TRACE(test.name);
        WriteBytes(Path("in.gif"), EncodeGif(test.picture));
        const std::vector<std::uint8_t> composed = Composed(test.picture);
        const int channels = test.alpha ? 4 : 3;

        // Read, the frame as composed to the last sample: into PNG, with alpha where it has some.
        const CommandRun read = RunCommand({"-b", "1", Path("in.gif"), Path("out.png")});
        ASSERT_EQ(read.exitCode, 0) << read.err;
        // SPNG_FMT_PNG gives the samples in the file's own layout, three or four a pixel, so an
        // alpha channel that should not be there makes the comparison fail.
        const PngDecoded png = DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_PNG);
        EXPECT_EQ(png.header.width, 37u);
        EXPECT_EQ(png.header.height, 29u);
        EXPECT_EQ(png.header.color_type, test.alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR);
        EXPECT_EQ(png.pixels, test.alpha ? composed : WithoutAlpha(composed));

        // Mosaicked into GIF, the model's mosaic in an exact palette.
        const CommandRun written = RunCommand({"-b", "4x3", Path("in.gif"), Path("out.gif")});
        ASSERT_EQ(written.exitCode, 0) << written.err;
        // The mosaic is modelled with as many channels as the picture should have, and an opaque
        // one is given alpha 255 afterwards, because DecodeGif returns RGBA for both.
        std::vector<std::uint8_t> model = test.alpha ? composed : WithoutAlpha(composed);
        model = Mosaicked(model, 37, 29, channels, 4, 3);
        if (!test.alpha) {
            std::vector<std::uint8_t> opaque;
            for (std::size_t i = 0; i < model.size(); i += 3)
                opaque.insert(opaque.end(), {model[i], model[i + 1], model[i + 2], 255});
            model = opaque;
        }
        // An exact match can be asked for: 37 x 29 in blocks of 4 x 3 is 10 x 10 blocks, so there
        // are at most 100 colours and a palette holds them unchanged.
        const GifDecoded output = DecodeGif(ReadBytes(Path("out.gif")));
        EXPECT_EQ(output.width, 37);
        EXPECT_EQ(output.height, 29);
        EXPECT_EQ(output.frames, 1);
        // A transparent index only where some pixel is clear enough to take it.
        bool clear = false;
        // Goes through the alpha samples. The mosaic averages alpha too, so whether a pixel falls
        // below 128 has to be read from the model and not from the input.
        for (std::size_t i = 3; i < model.size(); i += 4) clear = clear || model[i] < 128;
        EXPECT_EQ(output.transparent != NO_TRANSPARENT_COLOR, clear);
        EXPECT_EQ(output.pixels, AsGifHoldsIt(model));
        const Bytes bytes = ReadBytes(Path("out.gif"));
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "GIF89a");
    }
}

TEST_F(GifPass, APaletteIsAsSmallAsItsColoursAllowAndHoldsTwoHundredAndFiftySix) {
    // 16 x 16 blocks of 4 x 4 pixels, each its own colour: 256 colours, the most a palette holds.
    PngPicture picture = MakePngPicture(64, 64, SPNG_COLOR_TYPE_TRUECOLOR, 8);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            std::uint8_t* pixel = picture.pixels.data() + (y * 64 + x) * 3;
            // The pixel at x = 5, y = 9 lies in block 2 * 16 + 1 = 33 and gets 33, 222, 231. Red
            // is the block's own number, so all 256 colours differ.
            const int block = (y / 4) * 16 + x / 4;
            pixel[0] = static_cast<std::uint8_t>(block);
            pixel[1] = static_cast<std::uint8_t>(255 - block);
            pixel[2] = static_cast<std::uint8_t>(block * 7);
        }
    }
    WriteBytes(Path("256.png"), EncodePng(picture));
    WriteBytes(Path("two.bmp"), MakeBmp({8, 8}));
    struct PaletteCase {
        const char* input;
        const char* blocks;
        int colours;
    };
    // Blocks of 4 keep the 256 colours, and blocks of 8 merge them four by four into 64. A single
    // block of 64 leaves one colour, but the smallest table a GIF can have holds 2.
    const PaletteCase cases[] = {{"256.png", "4", 256}, {"256.png", "8", 64}, {"256.png", "64", 2}};
    for (const PaletteCase& test : cases) {
        SCOPED_TRACE(test.blocks);
        const CommandRun run = RunCommand({"-b", test.blocks, Path(test.input), Path("out.gif")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const GifDecoded output = DecodeGif(ReadBytes(Path("out.gif")));
        EXPECT_EQ(output.colours, test.colours);
        // The cases use square blocks given as one number, so the same side serves as the model's
        // width and height.
        const int side = std::atoi(test.blocks);
        std::vector<std::uint8_t> rgba;
        for (std::size_t i = 0; i < picture.pixels.size(); i += 3)
            rgba.insert(rgba.end(), {picture.pixels[i], picture.pixels[i + 1], picture.pixels[i + 2], 255});
        EXPECT_EQ(output.pixels, Mosaicked(rgba, 64, 64, 4, side, side));
    }
}

TEST_F(GifPass, MoreThan256ColoursAreChosenWithoutDitheringSoEveryBlockStaysFlat) {
    // 1024 blocks of 2 x 3, nearly every one its own colour, whose palette is chosen from the
    // colours and their counts; and 18432 pixels of their own, past what that takes, whose palette
    // libimagequant chooses from the pixels.
    const struct {
        int width;
        int height;
        int blockWidth;
        int blockHeight;
        int colorType;
        long averageError;  // the most a sample may be from the mosaic's on average
    } cases[] = {{64, 48, 2, 3, SPNG_COLOR_TYPE_TRUECOLOR, 8},
                 {64, 48, 2, 3, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8},
                 // Noise in 256 colours: some 6 levels of each sample, 40 apart.
                 {192, 96, 1, 1, SPNG_COLOR_TYPE_TRUECOLOR, 12},
                 {192, 96, 1, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 12}};
    for (const auto& test : cases) {
        // The first two cases give 32 x 16 = 512 blocks and the last two a block for each pixel,
        // in both groups more than the 256 entries of a palette.
        const int width = test.width;
        const int height = test.height;
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + ", " + std::to_string(test.colorType));
        const bool alpha = test.colorType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
        const PngPicture picture = MakePngPicture(width, height, test.colorType, 8);
        WriteBytes(Path("many.png"), EncodePng(picture));
        const std::string blocks = std::to_string(test.blockWidth) + "x" + std::to_string(test.blockHeight);
        const CommandRun run = RunCommand({"-b", blocks, Path("many.png"), Path("out.gif")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const GifDecoded output = DecodeGif(ReadBytes(Path("out.gif")));
        EXPECT_LE(output.colours, 256);
        // Decoded as RGBA8 for either colour type, the opaque one getting alpha 255, so a single
        // comparison serves both.
        std::vector<std::uint8_t> rgba = DecodePng(EncodePng(picture), SPNG_FMT_RGBA8).pixels;
        const std::vector<std::uint8_t> model =
            AsGifHoldsIt(Mosaicked(rgba, width, height, 4, test.blockWidth, test.blockHeight));
        // The loops below index both buffers by the same offsets, so a difference in size has to
        // end the test here.
        ASSERT_EQ(output.pixels.size(), model.size());
        std::set<std::vector<std::uint8_t>> colours;
        // Summed over the red, green and blue of the whole picture and compared with the allowed
        // average times the number of samples: 8 * 64 * 48 * 3 = 73728 for the first case.
        long error = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
                // Integer division rounds down to the block's first pixel: with blocks of 2 x 3, x
                // = 5 and y = 7 lead to 4 and 6. With blocks of 1 x 1 the corner is the pixel
                // itself.
                const std::size_t corner = (static_cast<std::size_t>(y / test.blockHeight * test.blockHeight) * width +
                                            x / test.blockWidth * test.blockWidth) *
                                           4;
                const std::vector<std::uint8_t> pixel(output.pixels.begin() + at, output.pixels.begin() + at + 4);
                colours.insert(pixel);
                // Every pixel of a block is its block's first pixel's colour.
                EXPECT_TRUE(std::equal(pixel.begin(), pixel.end(), output.pixels.begin() + corner)) << x << "," << y;
                // Clear exactly where the mosaic is.
                EXPECT_EQ(pixel[3], model[at + 3]) << x << "," << y;
                // Clear pixels are black on both sides and add nothing, so the sum measures the
                // choice of opaque colours.
                for (int c = 0; c < 3; ++c) error += std::abs(pixel[c] - model[at + c]);
            }
        }
        // Keeps a writer from passing with a needlessly poor palette, which the upper limit of 256
        // would not notice.
        EXPECT_GT(colours.size(), 64u);
        // The pictures with alpha have clear pixels and need an index for them; the opaque ones
        // must not give up an entry to it.
        EXPECT_EQ(output.transparent != NO_TRANSPARENT_COLOR, alpha);
        // The colours chosen lie near the mosaic's.
        EXPECT_LT(error, test.averageError * width * height * 3) << error / (3.0 * width * height);
    }
}

TEST_F(GifPass, GoesIntoAndComesFromEveryOtherFormat) {
    GifPicture picture = MakeGifPicture(30, 20);
    picture.transparent = 2;
    WriteBytes(Path("in.gif"), EncodeGif(picture));
    // The mosaic of 30 x 20 in blocks of 5 has 24 blocks, some of them with partly clear pixels,
    // and serves as the expectation for both PNG and BMP.
    const std::vector<std::uint8_t> model = Mosaicked(Composed(picture), 30, 20, 4, 5, 5);

    // Into PNG the alpha stays; into BMP and JPEG each pixel is put over the background.
    ASSERT_EQ(RunCommand({"-b", "5", Path("in.gif"), Path("out.png")}).exitCode, 0);
    EXPECT_EQ(DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_RGBA8).pixels, model);
    ASSERT_EQ(RunCommand({"-b", "5", "-B", "white", Path("in.gif"), Path("out.bmp")}).exitCode, 0);
    const Bytes bmp = ReadBytes(Path("out.bmp"));
    // The height in a BMP header is signed: negative means that the top row is stored first,
    // positive that the bottom row is.
    std::int32_t height;
    std::memcpy(&height, bmp.data() + 22, sizeof height);
    // Offset in the model of the pixel the BMP stores first: the top left one, or the first of row
    // 19, at 19 * 30 * 4 = 2280, when the rows run from the bottom up.
    const std::size_t first = height < 0 ? 0 : static_cast<std::size_t>(19) * 30 * 4;
    for (int c = 0; c < 3; ++c) {
        // Blends over white with rounding. A sample of 100 with alpha 128 gives (12800 + 32385 +
        // 127) / 255 = 177.
        const int over = (model[first + c] * model[first + 3] + 255 * (255 - model[first + 3]) + 127) / 255;
        // Pixel data begins after headers of 14 and 40 bytes, and BMP stores blue, green, red,
        // hence 2 - c. A difference of 1 leaves room for another way of rounding.
        EXPECT_NEAR(bmp[54 + 2 - c], over, 1) << c;
    }
    // The WebP and TIFF files made here are inputs of the second half of the test, so this loop
    // has to come first.
    for (const char* output : {"out.jpg", "out.webp", "out.tif"}) {
        SCOPED_TRACE(output);
        const CommandRun run = RunCommand({"-b", "5", Path("in.gif"), Path(output)});
        EXPECT_EQ(run.exitCode, 0) << run.err;
    }
    EXPECT_EQ(DecodeJpeg(ReadBytes(Path("out.jpg"))).components, 3);

    // Into GIF from the others: a 16-bit grey PNG with alpha, a BMP, a JPEG, a WebP and a TIFF,
    // each mosaic in few enough colours.
    WriteBytes(Path("grey16.png"), EncodePng(MakePngPicture(30, 20, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16)));
    WriteBytes(Path("in.bmp"), MakeBmp({30, 20}));
    WriteBytes(Path("in.jpg"), EncodeJpeg(JpegPicture(30, 20, 3)));
    // Blocks of 3 make 10 x 7 = 70 blocks, so the palette can be exact and the GIF is compared
    // sample by sample with the PNG made from the same input.
    for (const char* input : {"grey16.png", "in.bmp", "in.jpg", "out.webp", "out.tif"}) {
        SCOPED_TRACE(input);
        const CommandRun run = RunCommand({"-b", "3", Path(input), Path("into.gif")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const GifDecoded output = DecodeGif(ReadBytes(Path("into.gif")));
        EXPECT_EQ(output.width, 30);
        // Through PNG the same mosaic, as a GIF holds it; libspng takes 16 bits to 8 its own way.
        ASSERT_EQ(RunCommand({"-b", "3", Path(input), Path("into.png")}).exitCode, 0);
        const std::vector<std::uint8_t> png =
            AsGifHoldsIt(DecodePng(ReadBytes(Path("into.png")), SPNG_FMT_RGBA8).pixels);
        ASSERT_EQ(output.pixels.size(), png.size());
        int worst = 0;
        for (std::size_t i = 0; i < png.size(); ++i) worst = std::max(worst, std::abs(output.pixels[i] - png[i]));
        EXPECT_LE(worst, std::string(input) == "grey16.png" ? 1 : 0);
    }
}

// Covers how the output format is settled: a name without extension takes the input's format, -f
// outweighs the extension of the name, and otherwise the extension decides. The second half makes
// the same choice through CrystallizePicture's request.
TEST_F(GifPass, FormatsFollowTheOutputOrTheInput) {
    WriteBytes(Path("in.gif"), EncodeGif(MakeGifPicture(16, 16)));
    WriteBytes(Path("in.bmp"), MakeBmp({16, 16}));
    ASSERT_EQ(RunCommand({Path("in.gif"), Path("out")}).exitCode, 0);
    EXPECT_EQ(DecodeGif(ReadBytes(Path("out"))).width, 16);
    ASSERT_EQ(RunCommand({"-f", "gif", Path("in.bmp"), Path("named.png")}).exitCode, 0);
    EXPECT_EQ(DecodeGif(ReadBytes(Path("named.png"))).width, 16);
    ASSERT_EQ(RunCommand({Path("in.bmp"), Path("by-name.gif")}).exitCode, 0);
    EXPECT_EQ(DecodeGif(ReadBytes(Path("by-name.gif"))).height, 16);

    PictureRequest request;
    request.output = PictureFormat::kGif;
    const PictureReport report = CrystallizePicture(Path("in.bmp").c_str(), Path("direct.gif").c_str(), request);
    EXPECT_EQ(report.outcome, PictureOutcome::kApplied);
    EXPECT_EQ(DecodeGif(ReadBytes(Path("direct.gif"))).frames, 1);
    const struct {
        PictureFormat format;
        const char* signature;
    } outputs[] = {{PictureFormat::kBmp, "BM"},
                   {PictureFormat::kPng, "\x89PNG"},
                   {PictureFormat::kJpeg, "\xff\xd8"},
                   {PictureFormat::kWebp, "RIFF"},
                   {PictureFormat::kGif, "GIF89a"}};
    for (const auto& output : outputs) {
        SCOPED_TRACE(FormatTitle(output.format));
        request.output = output.format;
        // The output's name has no extension, so the format can come from the request alone, and
        // the file's first bytes show whether it did.
        const PictureReport made = CrystallizePicture(Path("in.gif").c_str(), Path("made").c_str(), request);
        EXPECT_EQ(made.outcome, PictureOutcome::kApplied);
        EXPECT_EQ(made.width, 16);
        const Bytes bytes = ReadBytes(Path("made"));
        const std::string signature = output.signature;
        // Ensures that the range taken from bytes below lies within the file.
        ASSERT_GE(bytes.size(), signature.size());
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(signature.size())), signature);
    }
}

// Animations of 23 x 17 whose frames exercise every disposal, offsets, frames past the
// screen's edges, transparent indices, frames' own palettes and interlacing.
std::vector<std::pair<const char*, GifPicture>> Animations() {
    // The first frame covers the whole screen and is controlled just to carry its delay of 7.
    GifPicture kept = MakeGifPicture(23, 17);
    kept.frames[0].controlled = true;
    kept.frames[0].delay = 7;
    for (int k = 1; k < 4; ++k) {
        // Frames of 9 x 6 step down the diagonal and overlap their neighbours; the last one, at
        // 12, 9, ends at column 21 and row 15, inside the screen.
        GifFrame frame = MakeFrame(k * 4, k * 3, 9, 6, k);
        frame.disposal = DISPOSE_DO_NOT;
        frame.delay = k * 10;
        frame.transparent = k;  // shows the frames under it through
        kept.frames.push_back(frame);
    }
    // After the first, full-size frame the whole screen is cleared, so the later frames stand on a
    // clear background.
    GifPicture cleared = kept;
    for (GifFrame& frame : cleared.frames) frame.disposal = DISPOSE_BACKGROUND;
    // Frames 1 and 2 are undone once shown, so frame 3 is drawn on the first frame alone.
    GifPicture restored = kept;
    restored.frames[1].disposal = DISPOSE_PREVIOUS;
    restored.frames[2].disposal = DISPOSE_PREVIOUS;
    restored.frames[3].disposal = DISPOSE_BACKGROUND;
    // The first frame's disposal too, and frames running past the right and bottom edges.
    GifPicture edges = restored;
    // Undoing the first frame brings back the clear screen there was before it, as nothing had
    // been drawn earlier.
    edges.frames[0].disposal = DISPOSE_PREVIOUS;
    // From column 19 four of the 9 columns fit on the screen; frame 3, moved to row 14, shows
    // three of its 6 rows.
    edges.frames[2].left = 19;
    edges.frames[3].top = 14;
    // A frame after the one with disposal 2, so that what this disposal leaves behind is seen on a
    // canvas.
    edges.frames.push_back(MakeFrame(0, 0, 5, 5, 9));
    GifPicture own = kept;
    own.interlaced = true;
    // The same index means another colour in each frame: index 1 is 3, 1, 200 in frame 0 and 123,
    // 1, 197 in frame 3. A reader that kept the first table would be found out. Red may pass 255
    // and wraps in the cast.
    for (int k = 0; k < 4; ++k) {
        own.frames[k].palette.clear();
        for (int i = 0; i < 64; ++i)
            own.frames[k].palette.push_back({static_cast<GifByteType>(i * 3 + k * 40), static_cast<GifByteType>(i),
                                             static_cast<GifByteType>(200 - i * k)});
    }
    own.frames[2].disposal = DISPOSE_BACKGROUND;
    // No control blocks at all: nothing transparent, every delay 0.
    GifPicture plain = MakeGifPicture(23, 17);
    plain.frames.push_back(MakeFrame(3, 2, 10, 10, 5));
    // MakeFrame marks its frames as controlled; without this EncodeGif would write a control block
    // for this frame.
    plain.frames[1].controlled = false;
    plain.frames.push_back(MakeGifPicture(23, 17).frames[0]);
    // Other tests pick from this list by position, 0 for kept and 2 for restored, so the order has
    // to stay or those tests have to follow.
    return {{"kept", kept},   {"cleared to transparent", cleared}, {"restored", restored},
            {"edges", edges}, {"own palettes, interlaced", own},   {"no control blocks", plain}};
}

TEST_F(GifPass, ComposesEveryFrameAndWritesItBackWithItsDelay) {
    for (const auto& [name, animation] : Animations()) {
        SCOPED_TRACE(name);
        WriteBytes(Path("in.gif"), EncodeGif(animation));
        const std::vector<std::vector<std::uint8_t>> composed = ComposedFrames(animation);
        const std::size_t frames = animation.frames.size();
        ASSERT_EQ(composed.size(), frames);
        // Blocks of 1 leave the canvases as composed and so test reading and writing of frames by
        // themselves; 4x3 adds the mosaic, with cut blocks on a 23 x 17 screen.
        for (const char* blocks : {"1", "4x3"}) {
            SCOPED_TRACE(blocks);
            const CommandRun run = RunCommand({"-v", "-b", blocks, Path("in.gif"), Path("out.gif")});
            ASSERT_EQ(run.exitCode, 0) << run.err;
            // With -v a written animation is reported on standard error by its number of frames
            // and its screen's size.
            EXPECT_EQ(run.err,
                      Line(Message::kWritten, Path("out.gif"), {std::to_string(frames) + " frames of 23 x 17"}));
            const GifAnimation output = DecodeAnimation(ReadBytes(Path("out.gif")));
            EXPECT_EQ(output.width, 23);
            EXPECT_EQ(output.height, 17);
            // One play, as the input has no NETSCAPE2.0 block: none is written.
            EXPECT_EQ(output.loops, -1);
            // The loop indexes canvases and delays by the input's frames, so a missing frame has
            // to stop the test.
            ASSERT_EQ(output.canvases.size(), frames);
            // Just the two strings above are told apart, by their first character: side 1 goes
            // with height 1, side 4 with height 3.
            const int side = blocks[0] == '1' ? 1 : 4;
            for (std::size_t k = 0; k < frames; ++k) {
                SCOPED_TRACE(k);
                const std::vector<std::uint8_t> model =
                    AsGifHoldsIt(Mosaicked(composed[k], 23, 17, 4, side, side == 1 ? 1 : 3));
                EXPECT_EQ(output.canvases[k], model);
                EXPECT_EQ(output.delays[k], animation.frames[k].delay);
            }
        }
    }
}

TEST_F(GifPass, EveryFrameOfAnAnimationHasTheSameRegionsMosaicked) {
    const auto animations = Animations();
    // The restored animation, whose frames sit at offsets and undo one another, so a region
    // applied to stored frames instead of whole canvases would land in the wrong place.
    const GifPicture& animation = animations[2].second;
    WriteBytes(Path("in.gif"), EncodeGif(animation));
    const std::vector<std::vector<std::uint8_t>> composed = ComposedFrames(animation);
    // One rectangle, and a rectangle with an ellipse, which take the pass for many regions.
    const struct {
        const char* name;
        std::vector<std::string> options;
        // Has to describe the same shapes as options: first whether it is an ellipse, then left,
        // top, width and height.
        std::vector<ModelRegion> regions;
    } cases[] = {
        {"one rectangle", {"-r", "2,3,12,9"}, {{false, 2, 3, 12, 9}}},
        {"a rectangle and an ellipse",
         {"-r", "2,3,12,9", "-e", "9,6,14,11"},
         {{false, 2, 3, 12, 9}, {true, 9, 6, 14, 11}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<std::string> arguments = {"-b", "3"};
        arguments.insert(arguments.end(), test.options.begin(), test.options.end());
        arguments.insert(arguments.end(), {Path("in.gif"), Path("out.gif")});
        const CommandRun run = RunCommand(arguments);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const GifAnimation output = DecodeAnimation(ReadBytes(Path("out.gif")));
        ASSERT_EQ(output.canvases.size(), composed.size());
        for (std::size_t k = 0; k < composed.size(); ++k) {
            SCOPED_TRACE(k);
            // The regions are applied to the canvas as shown, so their coordinates count from the
            // screen's corner in all frames, whatever a frame's own offset is.
            ModelPicture shown{23, 17, 4, 1, true, composed[k]};
            EXPECT_EQ(output.canvases[k], AsGifHoldsIt(ModelRegionMosaic(shown, test.regions, 3, 3).samples));
        }
    }
}

TEST_F(GifPass, KeepsTheLoopCountAndEveryDelayAsRead) {
    GifPicture animation = MakeGifPicture(8, 6);
    // Delays of 0 and 10 ms stay as they are, however a viewer shows them.
    for (const int delay : {0, 1, 2, 65535}) {
        // The delay doubles as the seed, so the four frames differ in their pixels and none
        // repeats the one before it.
        GifFrame frame = MakeFrame(0, 0, 8, 6, delay);
        frame.delay = delay;
        animation.frames.push_back(frame);
    }
    // Removes the frame MakeGifPicture came with, so the delays read back are just the four set
    // above.
    animation.frames.erase(animation.frames.begin());
    for (const int loops : {-1, 0, 1, 3, 65535}) {
        SCOPED_TRACE(loops);
        animation.loops = loops;
        WriteBytes(Path("in.gif"), EncodeGif(animation));
        const CommandRun run = RunCommand({Path("in.gif"), Path("out.gif")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const GifAnimation output = DecodeAnimation(ReadBytes(Path("out.gif")));
        // A count of one play is written as no block, which plays once too.
        EXPECT_EQ(output.loops, loops == 1 ? -1 : loops);
        EXPECT_EQ(output.delays, (std::vector<int>{0, 1, 2, 65535}));
    }
}

TEST_F(GifPass, AnAnimationIntoAStillFormatGetsItsFirstFrameAndSaysSo) {
    const auto animations = Animations();
    const GifPicture& animation = animations[0].second;
    WriteBytes(Path("in.gif"), EncodeGif(animation));
    // The first canvas as shown; blocks of 1 leave its colours as they are.
    const std::vector<std::uint8_t> first = Mosaicked(ComposedFrames(animation)[0], 23, 17, 4, 1, 1);
    for (const char* output : {"out.bmp", "out.jpg", "out.tif"}) {
        SCOPED_TRACE(output);
        const std::string format = output == std::string("out.bmp")   ? "BMP"
                                   : output == std::string("out.jpg") ? "JPEG"
                                                                      : "TIFF";
        const CommandRun run = RunCommand({"-b", "1", Path("in.gif"), Path(output)});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // Printed without -v, though the run succeeds: the user is told that three of the four
        // frames were left out.
        EXPECT_EQ(run.err, Line(Message::kWrittenFirstFrame, Path(output), {"23 x 17", "4", format}));
    }
    // The BMP holds the first frame, which is opaque.
    const Bytes bmp = ReadBytes(Path("out.bmp"));
    std::int32_t height;
    std::memcpy(&height, bmp.data() + 22, sizeof height);
    // BMP rows are padded to a multiple of 4 bytes: 23 * 3 = 69 becomes 72.
    const std::size_t stride = (23 * 3 + 3) / 4 * 4;
    for (int y = 0; y < 17; ++y) {
        for (int x = 0; x < 23; ++x) {
            const std::uint8_t* pixel = first.data() + (y * 23 + x) * 4;
            // Row y is stored at place y when the height is negative and at 16 - y when the rows
            // run from the bottom up.
            const std::uint8_t* stored = bmp.data() + 54 + (height < 0 ? y : 16 - y) * stride + x * 3;
            for (int c = 0; c < 3; ++c) ASSERT_EQ(stored[2 - c], pixel[c]) << x << "," << y;
        }
    }
}
// Overwrites two bytes in place, low byte first, as GIF stores its sizes. Both at and at + 1 have
// to lie within bytes.
void PutLittle16(Bytes& bytes, std::size_t at, int value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

TEST_F(GifPass, RefusesDamagedCutAndHostileFilesWithNothingWritten) {
    const Bytes sound = EncodeGif(MakeGifPicture(40, 30));
    // The screen's descriptor follows the signature; a 64-colour table, then the frame's at 13 + 192.
    constexpr std::size_t kFrame = 13 + 64 * 3;
    // Confirms that the descriptor's separator is at byte 205, since the damage below is done by
    // offsets from it.
    ASSERT_EQ(sound[kFrame], ',');
    Bytes vastScreen = sound;
    // The screen's width is at byte 6 and its height at byte 8, right after the signature.
    PutLittle16(vastScreen, 6, 65535);
    PutLittle16(vastScreen, 8, 65535);
    Bytes vastFrame = sound;
    // The separator and the two bytes each of left and top come first, so the width is at 5 and
    // the height at 7 from the descriptor's start.
    PutLittle16(vastFrame, kFrame + 5, 65535);
    PutLittle16(vastFrame, kFrame + 7, 65535);
    Bytes noTable = sound;
    // The top bit of byte 10 says that a table follows the screen descriptor. The 192 bytes of the
    // table are removed with it, or they would be read as records.
    noTable[10] &= 0x7f;
    noTable.erase(noTable.begin() + 13, noTable.begin() + kFrame);
    Bytes unknownRecord = sound;
    // A record begins with a comma, an exclamation mark or a semicolon; this is none of them.
    unknownRecord[kFrame] = 'x';
    struct DamageCase {
        const char* name;
        Bytes file;
        Message message;
        std::vector<std::string> arguments;
    };
    const std::vector<DamageCase> cases = {
        {"signature alone", Bytes(sound.begin(), sound.begin() + 6), Message::kInputCutShort, {}},
        {"cut in its palette", Bytes(sound.begin(), sound.begin() + 40), Message::kInputCutShort, {}},
        {"cut half way",
         Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(sound.size() / 2)),
         Message::kInputCutShort,
         {}},
        {"65535 x 65535 screen",
         vastScreen,
         Message::kInputGifUnreadable,
         {"its screen claims more pixels than the file can hold"}},
        {"65535 x 65535 frame",
         vastFrame,
         Message::kInputGifUnreadable,
         {"its frame claims more pixels than the file can hold"}},
        {"no colour table", noTable, Message::kInputGifUnreadable, {"its frame has no colour table"}},
        {"unknown record", unknownRecord, Message::kInputGifUnreadable, {"Wrong record type detected"}},
    };
    for (const DamageCase& test : cases) {
        SCOPED_TRACE(test.name);
        WriteBytes(Path("in.gif"), test.file);
        const CommandRun run = RunCommand({Path("in.gif"), Path("out.png")});
        // A refusal means exit code 1, exactly one known message and no output file, not even a
        // partial one.
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, Line(test.message, Path("in.gif"), test.arguments));
        EXPECT_FALSE(FileExists(Path("out.png")));
        // The same bytes go in once more through standard input, with the same message under
        // another name. The string has to outlive the run, since launch holds its address.
        const std::string bytes(test.file.begin(), test.file.end());
        Launch launch;
        launch.input = &bytes;
        const CommandRun piped = RunCommand({"-", Path("out.png")}, launch);
        EXPECT_EQ(piped.exitCode, 1);
        EXPECT_EQ(piped.err, Line(test.message, "standard input", test.arguments));
    }
    // A file whose trailer is missing after its one frame is read whole.
    WriteBytes(Path("no-trailer.gif"), Bytes(sound.begin(), sound.end() - 1));
    const CommandRun run = RunCommand({"-b", "1", Path("no-trailer.gif"), Path("out.png")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_RGBA8).pixels, Composed(MakeGifPicture(40, 30)));
}

TEST_F(GifPass, RefusesAnAnimationWithADamagedOrCutFrameOrMoreScreensThanItsBytesWithNothingWritten) {
    GifPicture animation = MakeGifPicture(40, 30);
    for (int k = 1; k < 4; ++k) animation.frames.push_back(MakeFrame(k, k, 30, 20, k));
    const Bytes sound = EncodeGif(animation);
    GifPicture allButLast = animation;
    allButLast.frames.pop_back();
    // The last frame begins where the trailer of the file without it is: its control block, its
    // descriptor, the LZW code size and the first block's length, then the codes.
    const std::size_t last = EncodeGif(allButLast).size() - 1;
    // The last frame's control block takes 8 bytes: introducer, label, length, 4 bytes of content
    // and a terminator. The descriptor has to follow directly.
    ASSERT_EQ(sound[last + 8], ',');
    Bytes damaged = sound;
    // Skips the control block, the 10 bytes of the descriptor, and the code size and block length,
    // one byte each.
    const std::size_t codes = last + 8 + 10 + 2;
    // The first block must hold the 16 bytes that are overwritten, or the damage would reach the
    // next block's length and change what kind of error it is.
    ASSERT_GE(sound[codes - 1], 16);
    // With 64 colours the first codes are 7 bits wide, so these bytes begin with code 127, while
    // the highest code known at the start is 65, the end code.
    std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(codes),
              damaged.begin() + static_cast<std::ptrdiff_t>(codes) + 16, 0xff);
    // 4096 x 4096 pixels, which the bytes could code once, but not 300 times over.
    GifPicture screens = MakeGifPicture(4096, 4096);
    screens.frames.clear();
    // The frames hold one pixel each and cost few bytes, but composing them takes 300 canvases of
    // 16777216 pixels, which is what has to be refused.
    for (int k = 0; k < 300; ++k) screens.frames.push_back(MakeFrame(k, k, 1, 1, k));
    struct DamageCase {
        const char* name;
        Bytes file;
        Message message;
        std::vector<std::string> arguments;
    };
    const std::vector<DamageCase> cases = {
        {"cut in its last frame",
         Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(codes) + 4),
         Message::kInputCutShort,
         {}},
        {"its last frame damaged", damaged, Message::kInputGifUnreadable, {"Image is defective, decoding aborted"}},
        {"300 screens of 4096 x 4096",
         EncodeGif(screens),
         Message::kInputGifUnreadable,
         {"its frames claim more pixels than the file can hold"}},
    };
    for (const DamageCase& test : cases) {
        SCOPED_TRACE(test.name);
        WriteBytes(Path("in.gif"), test.file);
        // Into a GIF every frame is read; into a BMP, which takes the first, the others too.
        for (const char* output : {"out.gif", "out.bmp"}) {
            SCOPED_TRACE(output);
            const CommandRun run = RunCommand({Path("in.gif"), Path(output)});
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.err, Line(test.message, Path("in.gif"), test.arguments));
            EXPECT_FALSE(FileExists(Path(output)));
        }
    }
    // The undamaged animation is accepted, which ties the refusals above to the damage and not to
    // the animation itself.
    WriteBytes(Path("in.gif"), sound);
    EXPECT_EQ(RunCommand({Path("in.gif"), Path("out.gif")}).exitCode, 0);
}

TEST_F(GifPass, RefusesAPictureItsSidesCannotHoldAndWritesNothing) {
    // BMPs of no rows or no columns pass as pictures of no pixels, which a GIF cannot hold.
    Bytes noRows = MakeBmp({1, 1});
    // Width is at offset 18 and height at 22 of a BMP header; this makes 10 columns of no rows.
    PutU32(noRows, 18, 10);
    PutU32(noRows, 22, 0);
    Bytes noColumns = MakeBmp({1, 1});
    PutU32(noColumns, 18, 0);
    PutU32(noColumns, 22, 5);
    // With no rows even a width of 956301312 needs no pixel data, so the file stays tiny and the
    // refusal has to come from the sides alone.
    Bytes vast = noRows;
    PutU32(vast, 18, 0x39000000);
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {{"no rows", noRows}, {"no columns", noColumns}, {"no rows, vast width", vast}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        WriteBytes(Path("in.bmp"), test.file);
        const CommandRun run = RunCommand({Path("in.bmp"), Path("out.gif")});
        EXPECT_EQ(run.exitCode, 1);
        // The message names the output, because the input was read and it is the GIF that cannot
        // hold it.
        EXPECT_EQ(run.err,
                  Line(Message::kOutputRefused, Path("out.gif"), {"GIF", "GIF holds 1 to 65535 pixels a side"}));
        EXPECT_FALSE(FileExists(Path("out.gif")));
    }
    // 65536 columns: one more than a GIF's side holds.
    WriteBytes(Path("wide.png"), EncodePng(MakePngPicture(65536, 1, SPNG_COLOR_TYPE_GRAYSCALE, 1)));
    // GIF stores a side in two bytes, so 65535 is the limit. One row of one-bit grey keeps the
    // input small.
    const CommandRun wide = RunCommand({Path("wide.png"), Path("out.gif")});
    EXPECT_EQ(wide.exitCode, 1);
    EXPECT_EQ(wide.err, Line(Message::kOutputRefused, Path("out.gif"), {"GIF", "GIF holds 1 to 65535 pixels a side"}));
}

TEST_F(GifPass, WithoutGiflibTheOtherFormatsWorkAndGifSaysWhatIsMissing) {
    // Under QEMU's user emulation LD_PRELOAD would act on the emulator itself; QEMU_SET_ENV passes
    // the setting on to the program it runs.
    const char* variable = kEmulator.empty() ? "LD_PRELOAD" : "QEMU_SET_ENV";
    const std::string value = kEmulator.empty() ? QUORVEL_CODEC_HIDER : "LD_PRELOAD=" QUORVEL_CODEC_HIDER;
    WriteBytes(Path("in.gif"), EncodeGif(MakeGifPicture(16, 16)));
    WriteBytes(Path("in.bmp"), MakeBmp({16, 16}));
    const std::string missing =
        std::string("missing-") + kGifLibraryName + ": cannot open shared object file: No such file or directory";
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    // Copied into a string, because setenv below may invalidate the pointer getenv returned.
    const std::string keptOptions = sanitizerOptions != nullptr ? sanitizerOptions : "";
    ASSERT_EQ(setenv(variable, value.c_str(), 1), 0);
    // AddressSanitizer refuses to start when another preloaded library comes ahead of its runtime;
    // this option turns that check off. It is added to the options already set, so those stay in
    // force.
    ASSERT_EQ(setenv("ASAN_OPTIONS", (keptOptions + ":verify_asan_link_order=0").c_str(), 1), 0);
    // The three runs inherit the changed environment. Their results are checked after it has been
    // restored, since it belongs to the test process and would carry over to later tests.
    const CommandRun fromGif = RunCommand({Path("in.gif"), Path("out.bmp")});
    const CommandRun toGif = RunCommand({Path("in.bmp"), Path("out.gif")});
    const CommandRun plain = RunCommand({Path("in.bmp"), Path("plain.bmp")});
    unsetenv(variable);
    if (sanitizerOptions != nullptr)
        setenv("ASAN_OPTIONS", keptOptions.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    EXPECT_EQ(fromGif.exitCode, 1);
    // The message names the file that needs the codec: the input when reading a GIF, the output
    // when writing one.
    EXPECT_EQ(fromGif.err, Line(Message::kCodecMissing, Path("in.gif"), {"GIF", missing}));
    EXPECT_EQ(toGif.exitCode, 1);
    EXPECT_EQ(toGif.err, Line(Message::kCodecMissing, Path("out.gif"), {"GIF", missing}));
    EXPECT_FALSE(FileExists(Path("out.bmp")));
    EXPECT_FALSE(FileExists(Path("out.gif")));
    // BMP to BMP works with the codec missing, so giflib is needed just when a GIF is involved.
    EXPECT_EQ(plain.exitCode, 0) << plain.err;
}

}  // namespace
