// SPDX-License-Identifier: MIT
// Animated PNGs at format level: files built here chunk by chunk from frames libspng encodes, read
// frame by frame against a model canvas composed in floating point; animations written and then
// checked chunk by chunk, each frame decoded on its own by libspng, and read back.
#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "picture_fixture.h"
#include "png_format.h"
#include "process_fixture.h"
#include "sample_model.h"

namespace {

// One chunk without its length and CRC, which Serialize works out from the payload when the file
// is written. A test can therefore change, resize or reorder chunks and still get a file whose
// CRCs match.
struct RawChunk {
    std::string type;
    Bytes payload;
};

// PNG stores its integers with the most significant byte first: 0x01020304 becomes 1, 2, 3, 4 on
// any host.
Bytes U32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// The inverse of U32. The caller must make sure that four bytes are there. Each byte is widened
// before its shift, so a first byte of 0x80 or more does not shift into an int's sign bit.
std::uint32_t ReadU32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// A chunk's CRC covers its type and payload but not its length field. Exactly four characters of
// the type are read, so a RawChunk's type must hold at least that many.
std::uint32_t Crc(const std::string& type, const Bytes& payload) {
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    // An empty vector's data() may be null, and zlib's crc32 answers a null buffer with its start
    // value, which would throw away the type's share. IEND, which has no payload, takes this path.
    if (!payload.empty()) crc = crc32(crc, payload.data(), static_cast<uInt>(payload.size()));
    return static_cast<std::uint32_t>(crc);
}

const Bytes kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Puts the signature first, then each chunk as length, type, payload and CRC, in the order given.
// Nothing is checked here: the refusal tests rely on being able to write chunk lists that make no
// sense.
Bytes Serialize(const std::vector<RawChunk>& chunks) {
    Bytes file = kSignature;
    for (const RawChunk& chunk : chunks) {
        const Bytes length = U32(static_cast<std::uint32_t>(chunk.payload.size()));
        file.insert(file.end(), length.begin(), length.end());
        file.insert(file.end(), chunk.type.begin(), chunk.type.end());
        file.insert(file.end(), chunk.payload.begin(), chunk.payload.end());
        const Bytes crc = U32(Crc(chunk.type, chunk.payload));
        file.insert(file.end(), crc.begin(), crc.end());
    }
    return file;
}

// The chunks of a PNG, each CRC checked.
std::vector<RawChunk> Chunks(const Bytes& png) {
    std::vector<RawChunk> chunks;
    // The checks here record a failure and go on, because gtest's ASSERT macros cannot be used in
    // a function that returns a value.
    EXPECT_TRUE(png.size() >= 8 && std::equal(kSignature.begin(), kSignature.end(), png.begin()));
    // Twelve bytes is the smallest chunk: four each for length, type and CRC, with no payload. The
    // condition also keeps the subtraction in the next check from wrapping below zero.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = ReadU32(&png[at]);
        // Without this check a wrong length would build the payload from iterators past the end of
        // the file. A length equal to what is left is fine: the chunk then ends exactly at the
        // file's end.
        if (length > png.size() - at - 12) {
            ADD_FAILURE() << "a chunk runs past the end";
            break;
        }
        RawChunk chunk{std::string(png.begin() + at + 4, png.begin() + at + 8),
                       Bytes(png.begin() + at + 8, png.begin() + at + 8 + length)};
        // The stored CRC sits right after the payload. The chunk's type is printed on a mismatch,
        // and the walk goes on, so one run reports each wrong CRC it meets.
        EXPECT_EQ(ReadU32(&png[at + 8 + length]), Crc(chunk.type, chunk.payload)) << chunk.type;
        at += 12 + length;
        chunks.push_back(chunk);
    }
    return chunks;
}

// The fields of an fcTL chunk after its sequence number, in file order, so the tests' brace lists
// read {width, height, x, y, delayNum, delayDen, dispose, blend}. Disposal 0 leaves the canvas, 1
// clears the frame's rectangle and 2 restores it; blend 0 replaces pixels and 1 lays them over the
// canvas.
struct FrameControl {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t x;
    std::uint32_t y;
    // The delay is a fraction of a second. A denominator of 0 counts as 100, so 3/0 is 30 ms.
    std::uint16_t delayNum;
    std::uint16_t delayDen;
    std::uint8_t dispose;
    std::uint8_t blend;
};

// Builds the 26 bytes of an fcTL payload. The tests below change it by offset: sequence at 0,
// width at 4, height at 8, x at 12, y at 16, the delay's two halves at 20 and 22, disposal at 24,
// blend at 25. Small values sit in the last byte of their word, so payload[7] is the width and
// payload[15] the x offset.
Bytes Fctl(std::uint32_t sequence, const FrameControl& frame) {
    Bytes payload;
    for (std::uint32_t value : {sequence, frame.width, frame.height, frame.x, frame.y}) {
        const Bytes word = U32(value);
        payload.insert(payload.end(), word.begin(), word.end());
    }
    payload.push_back(static_cast<std::uint8_t>(frame.delayNum >> 8));
    payload.push_back(static_cast<std::uint8_t>(frame.delayNum));
    payload.push_back(static_cast<std::uint8_t>(frame.delayDen >> 8));
    payload.push_back(static_cast<std::uint8_t>(frame.delayDen));
    payload.push_back(frame.dispose);
    payload.push_back(frame.blend);
    return payload;
}

// A frame's pixels, in the file's type, its own for each seed.
PngPicture FramePicture(std::uint32_t width, std::uint32_t height, int colourType, int depth, std::uint32_t seed,
                        bool interlaced) {
    PngPicture picture = MakePngPicture(width, height, colourType, depth, interlaced);
    // Multiplying the seed spreads neighbouring seeds far apart, so that frames 1 and 2 do not
    // start with similar pixels. The sequence depends on the seed alone, which makes each run
    // build the same file.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : picture.pixels) {
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the lowest bits of such a generator, which wraps at a power
        // of two, repeat after very few steps.
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    if (colourType == SPNG_COLOR_TYPE_INDEXED) {
        // Every other entry half transparent, a few wholly.
        picture.hasTrns = true;
        picture.trns.n_type3_entries = picture.palette.n_entries;
        for (std::uint32_t i = 0; i < picture.palette.n_entries; ++i)
            picture.trns.type3_alpha[i] = static_cast<std::uint8_t>(i % 5 == 0 ? 0 : i % 2 == 0 ? 128 : 255);
    }
    return picture;
}

// The file's chunks together with the pictures they were made from, so that ModelCanvases can
// compose the expected result without parsing the file under test. A picture that is no frame of
// the animation is not among the pictures.
struct Animation {
    std::vector<RawChunk> chunks;
    std::vector<PngPicture> pictures;  // of the frames, in order
};

// An APNG of the frames on a width x height canvas; with hidden, its own picture comes before the
// first frame control chunk, no frame of the animation.
Animation MakeApng(std::uint32_t width, std::uint32_t height, int colourType, int depth,
                   const std::vector<FrameControl>& frames, std::uint32_t plays, bool hidden, bool interlaced = false) {
    // For two frames with one IDAT each the result is IHDR, acTL, fcTL 0, IDAT, fcTL 1, fdAT 2,
    // IEND. With hidden set it is IHDR, acTL, IDAT, fcTL 0, fdAT 1, fcTL 2, fdAT 3, IEND. There
    // must be at least one frame.
    Animation animation;
    std::uint32_t seed = 1;
    for (const FrameControl& frame : frames)
        animation.pictures.push_back(FramePicture(frame.width, frame.height, colourType, depth, seed++, interlaced));
    // Without hidden the first frame is also the still picture, so its size becomes the size in
    // the header and frames[0] has to be as large as the canvas. The seed 99 gives a hidden
    // picture pixels of its own, so showing it by mistake is noticed.
    const PngPicture own =
        hidden ? FramePicture(width, height, colourType, depth, 99, interlaced) : animation.pictures[0];
    // The canvas's header and the chunks before the pixels come from its own picture's file.
    const std::vector<RawChunk> still = Chunks(EncodePng(own));
    // One count runs through fcTL and fdAT chunks together, in file order. IDAT carries no number.
    std::uint32_t sequence = 0;
    // The encoder may split the pixels over several IDATs; the flag puts acTL and the first fcTL
    // before the first of them only.
    bool controlled = false;
    for (const RawChunk& chunk : still) {
        if (chunk.type == "IDAT" && !controlled) {
            // The count is that of the frames alone; a hidden picture is not included. The number
            // of plays follows it in the payload, and 0 plays means without end.
            Bytes control = U32(static_cast<std::uint32_t>(frames.size()));
            const Bytes times = U32(plays);
            control.insert(control.end(), times.begin(), times.end());
            animation.chunks.push_back({"acTL", control});
            if (!hidden) animation.chunks.push_back({"fcTL", Fctl(sequence++, frames[0])});
            controlled = true;
        }
        if (chunk.type == "IEND") {
            // Frame 0 is already in the IDATs unless a hidden picture took them, so the loop
            // starts at 1 in the one case and at 0 in the other.
            for (std::size_t k = hidden ? 0 : 1; k < frames.size(); ++k) {
                animation.chunks.push_back({"fcTL", Fctl(sequence++, frames[k])});
                for (const RawChunk& data : Chunks(EncodePng(animation.pictures[k]))) {
                    // Of each frame's own file only the compressed pixels are kept. Colour type,
                    // depth, interlacing and palette come from the canvas's chunks, which is why
                    // all the frames are made with the same ones.
                    if (data.type != "IDAT") continue;
                    // An fdAT is an IDAT's payload behind a four-byte sequence number. Each gets
                    // the next number, even when several belong to one frame.
                    Bytes payload = U32(sequence++);
                    payload.insert(payload.end(), data.payload.begin(), data.payload.end());
                    animation.chunks.push_back({"fdAT", payload});
                }
            }
        }
        animation.chunks.push_back(chunk);
    }
    return animation;
}

// What a viewer shows, frame by frame, composed in floating point.
std::vector<std::vector<double>> ModelCanvases(std::uint32_t width, std::uint32_t height, int depth,
                                               const Animation& animation, const std::vector<FrameControl>& frames) {
    // The canvas is kept as RGBA samples at the depth the reader gives: 0 to 65535 for 16-bit
    // files and 0 to 255 for the rest, whatever the file's colour type. Colours are not multiplied
    // by alpha.
    const int format = depth == 16 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    const double most = depth == 16 ? 65535 : 255;
    // An animation starts on a canvas of transparent black, so all the samples, alpha included,
    // are 0.
    std::vector<double> canvas(std::size_t{width} * height * 4, 0.0);
    std::vector<std::vector<double>> shown;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const FrameControl& frame = frames[k];
        const PngDecoded pixels = DecodePng(EncodePng(animation.pictures[k]), format);
        // The copy is taken before the frame is drawn, since disposal 2 has to bring back what lay
        // under it.
        const std::vector<double> before = canvas;
        for (std::uint32_t y = 0; y < frame.height; ++y) {
            for (std::uint32_t x = 0; x < frame.width; ++x) {
                double source[4];
                for (int c = 0; c < 4; ++c) {
                    const std::size_t i = (std::size_t{y} * frame.width + x) * 4 + c;
                    if (depth == 16) {
                        std::uint16_t sample = 0;
                        // Copied rather than read through a pointer of another type: the buffer
                        // holds bytes, and a 16-bit sample takes two of them in the host's order.
                        std::memcpy(&sample, &pixels.pixels[2 * i], 2);
                        source[c] = sample;
                    } else {
                        source[c] = pixels.pixels[i];
                    }
                }
                // Moves from the frame's coordinates to the canvas's. On a canvas 13 wide, pixel
                // (1, 2) of a frame at (2, 3) is at ((3 + 2) * 13 + 2 + 1) * 4 = 272.
                double* target = &canvas[((std::size_t{frame.y} + y) * width + frame.x + x) * 4];
                if (frame.blend == 0) {
                    std::copy(source, source + 4, target);
                    continue;
                }
                const double a = source[3] / most;
                // A pixel wholly transparent leaves the canvas as it was, colours under alpha 0 too.
                if (a == 0) continue;
                const double b = target[3] / most;
                // Alpha of the source laid over the target. It cannot be 0 here, because a is
                // above 0, so the division below is sound. With a and b both 0.5, out is 0.75, and
                // a source of 200 over 100 gives (200 * 0.5 + 100 * 0.5 * 0.5) / 0.75, about
                // 166.7.
                const double out = a + b * (1 - a);
                for (int c = 0; c < 3; ++c) target[c] = (source[c] * a + target[c] * b * (1 - a)) / out;
                target[3] = out * most;
            }
        }
        // Kept before the disposal, which prepares the canvas for the next frame and is not part
        // of what this one shows.
        shown.push_back(canvas);
        // The first frame has nothing before it to restore, so the format treats disposal 2 there
        // as 1. Both clear the rectangle, since the canvas before frame 0 is all zeros.
        const int dispose = k == 0 && frame.dispose == 2 ? 1 : frame.dispose;
        for (std::uint32_t y = 0; y < frame.height; ++y) {
            // Counts samples, not pixels, hence the four per pixel here and in the offset below.
            // Only the frame's own rectangle is touched; the canvas around it stays as it is under
            // each disposal.
            for (std::uint32_t x = 0; x < frame.width * 4; ++x) {
                const std::size_t i = (std::size_t{frame.y} + y) * width * 4 + std::size_t{frame.x} * 4 + x;
                if (dispose == 1) canvas[i] = 0;
                if (dispose == 2) canvas[i] = before[i];
            }
        }
    }
    return shown;
}

// Gives each test a scratch folder of its own. An Opened in a test's body is destroyed before
// TearDown runs, so its file is closed by the time the folder is removed.
class Apng : public ::testing::Test {
protected:
    void SetUp() override { folder = MakeScratchFolder(); }
    void TearDown() override { RemoveTree(folder); }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    std::string folder;
};

// An open input on a file, closed with the test.
struct Opened {
    ByteSource source{};
    PngInput* input = nullptr;
    PictureShape shape{};
    PictureReport report{};
    // The PNG input goes first, as it was opened on the source whose file is closed after it. The
    // destructor also runs after a refused open, when input is still null.
    ~Opened() {
        ClosePngInput(input);
        CloseInputFile(&source.file);
    }
};

// Returns nothing so that ASSERT_TRUE may be used. A failed assertion ends only this helper, not
// the test, and leaves input null. A null input after OpenPngInput is not a failure here, because
// some tests want the file refused; the others check it themselves.
void Open(const std::string& path, Opened* opened) {
    ASSERT_TRUE(OpenInputFile(path.c_str(), &opened->source.file));
    opened->input = OpenPngInput(&opened->source, &opened->shape, &opened->report);
}

Bytes ReadFrame(Opened* opened) {
    // Rows are packed without gaps, and the whole frame is asked for in one call. The buffer's
    // size follows the shape found at opening, so the caller must have checked that input is not
    // null.
    Bytes rows(opened->shape.rowBytes * opened->shape.height);
    EXPECT_TRUE(ReadPngRows(opened->input, rows.data(), opened->shape.height, opened->shape.rowBytes, &opened->report));
    return rows;
}

// How far, at most, a frame read is from the model's, in sample steps.
double Distance(const Bytes& rows, const std::vector<double>& model, int depth) {
    // Walks the model's samples, so rows must hold as many: one byte each at 8 bits, two at 16.
    // The largest single difference is returned rather than a mean, which would hide one wrong
    // pixel in a large frame.
    double most = 0;
    for (std::size_t i = 0; i < model.size(); ++i) {
        double sample = rows[i];
        if (depth == 16) {
            std::uint16_t wide = 0;
            std::memcpy(&wide, &rows[2 * i], 2);
            sample = wide;
        }
        most = std::max(most, std::fabs(sample - model[i]));
    }
    return most;
}

TEST_F(Apng, FramesAreComposedAsAViewerShowsThem) {
    // Every disposal after every blend, at offsets, over a full first frame.
    const std::vector<FrameControl> ops = {
        {13, 11, 0, 0, 1, 10, 0, 0}, {6, 5, 2, 3, 40, 1000, 1, 1}, {7, 4, 5, 6, 0, 0, 2, 1},
        {5, 5, 8, 1, 3, 0, 2, 0},    {9, 7, 1, 2, 7, 100, 0, 1},   {13, 11, 0, 0, 65535, 1, 1, 1},
        {1, 1, 12, 10, 1, 3, 0, 1},
    };
    // A first frame disposed to what was before it leaves the empty canvas.
    const std::vector<FrameControl> previousFirst = {{13, 11, 0, 0, 5, 100, 2, 0}, {4, 4, 3, 3, 5, 100, 0, 1}};
    // Covers the ways pixels and transparency reach the canvas: alpha samples, a tRNS palette,
    // samples packed four to a byte, grey to be widened, no alpha at all, and the interlaced pass
    // order. Most cases share the same operations, so a failure in one of them points to its pixel
    // format.
    const struct {
        const char* name;
        int colourType;
        int depth;
        bool hidden;
        bool interlaced;
        const std::vector<FrameControl>* frames;
    } cases[] = {
        {"RGBA 8-bit", 6, 8, false, false, &ops},
        {"RGBA 16-bit", 6, 16, false, false, &ops},
        {"palette with tRNS", 3, 8, false, false, &ops},
        {"palette 2-bit", 3, 2, false, false, &ops},
        {"grey 16-bit", 0, 16, false, false, &ops},
        {"grey+alpha 8-bit", 4, 8, false, false, &ops},
        {"RGB 8-bit, interlaced", 2, 8, false, true, &ops},
        {"a picture of its own before the frames", 6, 8, true, false, &ops},
        {"16-bit, a picture of its own before the frames", 6, 16, true, false, &ops},
        {"first frame disposed to the one before", 6, 8, false, false, &previousFirst},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const Animation animation =
            MakeApng(13, 11, test.colourType, test.depth, *test.frames, 3, test.hidden, test.interlaced);
        WriteBytes(Path("in.png"), Serialize(animation.chunks));
        Opened opened;
        Open(Path("in.png"), &opened);
        ASSERT_NE(opened.input, nullptr) << opened.report.reason;
        // Only 16-bit files give two-byte samples; the 2-bit palette is read as 8-bit colour. The
        // layout is RGBA for each case, opaque colour types included, because a disposal can leave
        // transparent holes in the canvas.
        const int sampleBytes = test.depth == 16 ? 2 : 1;
        EXPECT_EQ(opened.shape.layout.channels, 4);
        EXPECT_EQ(opened.shape.layout.sampleBytes, sampleBytes);
        EXPECT_TRUE(opened.shape.layout.hasAlpha);
        EXPECT_EQ(PngFrameCount(opened.input), static_cast<std::int32_t>(test.frames->size()));
        EXPECT_EQ(PngLoops(opened.input), 3);
        const auto model = ModelCanvases(13, 11, test.depth, animation, *test.frames);
        for (std::size_t k = 0; k < test.frames->size(); ++k) {
            SCOPED_TRACE(k);
            if (k > 0) {
                // The first frame is ready after opening, so the move to the next comes only from
                // k = 1 on. An assertion is used because no later comparison would mean anything
                // once a step has failed.
                ASSERT_TRUE(NextPngFrame(opened.input, &opened.report)) << opened.report.reason;
            }
            // Blending divides once in the samples' precision: within one step of the exact value.
            EXPECT_LE(Distance(ReadFrame(&opened), model[k], test.depth), 1.0);
            const FrameControl& frame = (*test.frames)[k];
            // Works out the expected milliseconds, rounded to the nearest: 40/1000 is 40, 3/0 is
            // 30, 1/3 is 333, and 65535/1 is 65535000, which still fits 32 bits.
            const double den = frame.delayDen == 0 ? 100 : frame.delayDen;
            EXPECT_EQ(PngFrameDelay(opened.input), static_cast<std::int32_t>(std::lround(frame.delayNum * 1000 / den)));
        }
        EXPECT_TRUE(FinishPngInput(opened.input, &opened.report));
    }
}

TEST_F(Apng, SourceBlendsAndOpaqueOverBlendsAreExact) {
    // Opaque pixels over anything, and frames that replace: no rounding at all.
    const std::vector<FrameControl> frames = {
        {8, 6, 0, 0, 1, 10, 0, 0}, {3, 3, 2, 1, 1, 10, 1, 0}, {4, 2, 4, 4, 1, 10, 2, 0}, {8, 6, 0, 0, 1, 10, 0, 0}};
    // Each of these frames has blend 0, so the model only copies samples and clears or restores
    // rectangles. A double holds 16-bit integers exactly, which lets the test ask for a distance
    // of 0 instead of allowing a step.
    for (int depth : {8, 16}) {
        SCOPED_TRACE(depth);
        const Animation animation = MakeApng(8, 6, 2, depth, frames, 0, false);
        WriteBytes(Path("in.png"), Serialize(animation.chunks));
        Opened opened;
        Open(Path("in.png"), &opened);
        ASSERT_NE(opened.input, nullptr) << opened.report.reason;
        // Zero plays, looping without end, must come through as 0 and not be turned into one play.
        EXPECT_EQ(PngLoops(opened.input), 0);
        const auto model = ModelCanvases(8, 6, depth, animation, frames);
        for (std::size_t k = 0; k < frames.size(); ++k) {
            if (k > 0) {
                ASSERT_TRUE(NextPngFrame(opened.input, &opened.report)) << opened.report.reason;
            }
            EXPECT_EQ(Distance(ReadFrame(&opened), model[k], depth), 0.0) << k;
        }
    }
}

TEST_F(Apng, ManyFramesAreRead) {
    // More chunks than the 1000 libspng keeps of the chunks it knows.
    std::vector<FrameControl> frames(1200, FrameControl{2, 2, 0, 0, 1, 100, 0, 0});
    // The 1200 fcTL chunks alone exceed the limit, and the fdATs add at least 1199 more. The
    // frames are only 2 x 2, to keep the file small and the test quick.
    const Animation animation = MakeApng(2, 2, 6, 8, frames, 1, false);
    WriteBytes(Path("in.png"), Serialize(animation.chunks));
    Opened opened;
    Open(Path("in.png"), &opened);
    ASSERT_NE(opened.input, nullptr) << opened.report.reason;
    ASSERT_EQ(PngFrameCount(opened.input), 1200);
    const auto model = ModelCanvases(2, 2, 8, animation, frames);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        if (k > 0) {
            ASSERT_TRUE(NextPngFrame(opened.input, &opened.report)) << opened.report.reason;
        }
        // Stops at the first wrong frame, where a check that goes on could print over a thousand
        // failures for one cause.
        ASSERT_EQ(Distance(ReadFrame(&opened), model[k], 8), 0.0) << k;
    }
}

// The index of the n-th chunk of type.
std::size_t Find(const std::vector<RawChunk>& chunks, const std::string& type, int n = 0) {
    // The && tests the type first, so n goes down only on a chunk of the wanted type: with n = 1
    // the first match lowers it to 0 and the second is returned.
    for (std::size_t i = 0; i < chunks.size(); ++i)
        if (chunks[i].type == type && n-- == 0) return i;
    ADD_FAILURE() << "no " << type;
    // The failure is already recorded; 0 is returned so that a caller indexing a list that is not
    // empty stays within it.
    return 0;
}

TEST_F(Apng, HostileAnimationsAreRefused) {
    const std::vector<FrameControl> frames = {
        {8, 6, 0, 0, 1, 10, 0, 0}, {4, 3, 2, 2, 1, 10, 1, 1}, {8, 6, 0, 0, 1, 10, 0, 0}};
    // Each case takes a valid animation and breaks one rule. Serialize works out the CRCs after
    // the change, so the refusal has to come from the rule itself. For the right edge, the second
    // frame's x goes from 2 to 5, and 5 + 4 = 9 exceeds the width of 8.
    const struct {
        const char* name;
        bool hidden;
        // A plain function pointer is enough, because none of the lambdas captures anything.
        void (*change)(std::vector<RawChunk>&);
        // The exact text expected in the report, or null where only the outcome is checked.
        const char* reason;
    } cases[] = {
        {"more frames claimed than held", false, [](std::vector<RawChunk>& c) { c[Find(c, "acTL")].payload[3] = 4; },
         "its animation control chunk counts frames it does not hold"},
        {"four billion frames claimed", false,
         [](std::vector<RawChunk>& c) { std::fill_n(c[Find(c, "acTL")].payload.begin(), 4, 0xff); },
         "its animation control chunk counts frames it does not hold"},
        {"no frames claimed", false, [](std::vector<RawChunk>& c) { c[Find(c, "acTL")].payload[3] = 0; },
         "its animation control chunk counts frames it does not hold"},
        {"a frame past the right edge", false, [](std::vector<RawChunk>& c) { c[Find(c, "fcTL", 1)].payload[15] = 5; },
         "a frame of its animation lies outside the picture"},
        {"a frame whose offset wraps around", false,
         [](std::vector<RawChunk>& c) { std::fill_n(c[Find(c, "fcTL", 1)].payload.begin() + 16, 4, 0xff); },
         "a frame of its animation lies outside the picture"},
        {"a frame of no width", false, [](std::vector<RawChunk>& c) { c[Find(c, "fcTL", 1)].payload[7] = 0; },
         "a frame of its animation has no pixels"},
        {"an unknown disposal", false, [](std::vector<RawChunk>& c) { c[Find(c, "fcTL", 1)].payload[24] = 3; },
         "a frame of its animation has an unknown disposal or blend"},
        {"sequence numbers swapped", false,
         [](std::vector<RawChunk>& c) { std::swap(c[Find(c, "fcTL", 1)].payload[3], c[Find(c, "fdAT")].payload[3]); },
         "its animation chunks are out of sequence"},
        {"a sequence number skipped", false, [](std::vector<RawChunk>& c) { c[Find(c, "fcTL", 2)].payload[3] += 1; },
         "its animation chunks are out of sequence"},
        {"frame data before its control chunk", true,
         [](std::vector<RawChunk>& c) {
             // The data that follows the IDAT is nobody's: the first fcTL is moved after it.
             const std::size_t control = Find(c, "fcTL");
             std::swap(c[control], c[control + 1]);
             // After the swap the two numbers are put back in file order, 0 then 1. Otherwise the
             // file would be out of sequence as well, and the refusal would not show that the
             // missing control chunk was noticed.
             c[control].payload[3] = 0;
             c[control + 1].payload[3] = 1;
         },
         "frame data of its animation comes before its frame control chunk"},
        {"a frame without data", false,
         [](std::vector<RawChunk>& c) {
             // Removing an fdAT leaves a gap in the numbering, which the loop below closes. The
             // chunks fcTL 1, fdAT 2, fcTL 3, fdAT 4 become fcTL 1, fcTL 2, fdAT 3, so that the
             // lack of data is the only thing wrong.
             c.erase(c.begin() + static_cast<std::ptrdiff_t>(Find(c, "fdAT")));
             for (std::size_t i = Find(c, "fcTL", 2); i < c.size(); ++i)
                 if (c[i].type == "fcTL" || c[i].type == "fdAT") c[i].payload[3] -= 1;
         },
         "a frame of its animation holds no data"},
        {"a first frame smaller than the picture", false,
         [](std::vector<RawChunk>& c) { c[Find(c, "fcTL")].payload[7] = 7; },
         "the first frame of its animation does not cover the picture"},
        {"two animation control chunks", false,
         [](std::vector<RawChunk>& c) { c.insert(c.begin() + 1, c[Find(c, "acTL")]); },
         "its animation control chunk is malformed"},
        {"a short frame control chunk", false,
         [](std::vector<RawChunk>& c) { c[Find(c, "fcTL", 1)].payload.resize(20); },
         "a frame control chunk of its animation is malformed"},
        {"frame data that does not inflate", false,
         [](std::vector<RawChunk>& c) {
             // The first four bytes are the sequence number and stay as they were, so the chunk
             // passes as a chunk and fails only when its data is decompressed.
             std::fill(c[Find(c, "fdAT")].payload.begin() + 4, c[Find(c, "fdAT")].payload.end(), 0x55);
         },
         nullptr},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Built anew for each case, since the change is made in place and must not carry over into
        // the next.
        Animation animation = MakeApng(8, 6, 6, 8, frames, 0, test.hidden);
        test.change(animation.chunks);
        WriteBytes(Path("in.png"), Serialize(animation.chunks));
        Opened opened;
        Open(Path("in.png"), &opened);
        // Refused when it is opened, or at the latest when the damaged frame comes.
        bool refused = opened.input == nullptr;
        // The test of refused comes first, so PngFrameCount is not called on a null input. The
        // loop begins at 1 because only the move to a later frame is tried.
        for (std::int32_t k = 1; !refused && k < PngFrameCount(opened.input); ++k) {
            // ReadFrame expects success, so the frames before the damaged one must still read in
            // full. The refusal has to come from NextPngFrame, before any row of the bad frame is
            // handed out.
            ReadFrame(&opened);
            refused = !NextPngFrame(opened.input, &opened.report);
        }
        ASSERT_TRUE(refused);
        EXPECT_EQ(opened.report.outcome, PictureOutcome::kInputCorrupt);
        // A null reason must not reach EXPECT_STREQ, which would then demand a null reason in the
        // report.
        if (test.reason != nullptr) {
            EXPECT_STREQ(opened.report.reason, test.reason);
        }
    }
}

TEST_F(Apng, DamagedAndCutFilesAreRefused) {
    const std::vector<FrameControl> frames = {{8, 6, 0, 0, 1, 10, 0, 0}, {8, 6, 0, 0, 1, 10, 0, 0}};
    const Bytes file = Serialize(MakeApng(8, 6, 6, 8, frames, 0, false).chunks);
    // Twelve bytes are the whole IEND chunk. Going back 20 more passes the fdAT's four CRC bytes
    // and 16 bytes of its data, so the file ends in the middle of a payload.
    const std::size_t lastData = file.size() - 12 - 20;  // inside the last fdAT
    Bytes badCrc = file;
    // The byte just before IEND is the last of that CRC, and flipping one bit is sure to make it
    // differ. The data itself stays valid.
    badCrc[file.size() - 12 - 1] ^= 1;  // the last fdAT's CRC
    // The two outcomes are kept apart: a file that ends too early is reported as cut short, one
    // with a wrong CRC as corrupt.
    const struct {
        const char* name;
        Bytes bytes;
        PictureOutcome outcome;
    } cases[] = {
        {"cut in the last frame", Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(lastData)),
         PictureOutcome::kInputCutShort},
        {"a frame's CRC damaged", badCrc, PictureOutcome::kInputCorrupt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        WriteBytes(Path("in.png"), test.bytes);
        Opened opened;
        Open(Path("in.png"), &opened);
        // Both faults lie in the last frame, yet the file must be refused on opening, before a
        // single row is read.
        EXPECT_EQ(opened.input, nullptr);
        EXPECT_EQ(opened.report.outcome, test.outcome) << opened.report.reason;
    }
}

// Writes the canvases as an animation through the PNG writer.
Bytes WriteAnimation(const std::string& path, const PictureShape& shape, const std::vector<Bytes>& canvases,
                     const std::vector<std::int32_t>& delays, std::int32_t loops) {
    OutputFile file{};
    EXPECT_TRUE(OpenOutputFile(path.c_str(), &file));
    PictureReport report{};
    PngOutput* output = OpenPngOutput(&file, shape, nullptr, PictureMetadata{}, MetadataKept::kSafe, &report);
    EXPECT_NE(output, nullptr) << report.reason;
    // Without an output none of the calls below can be made. The empty result makes the caller's
    // check on the number of chunks fail as well.
    if (output == nullptr) return {};
    // Has to come before the first row, since acTL, with the number of frames and plays, stands
    // ahead of the pixels in the file. Exactly canvases.size() frames must follow.
    SetPngAnimation(output, static_cast<std::int32_t>(canvases.size()), loops);
    for (std::size_t k = 0; k < canvases.size(); ++k) {
        // In two bands, as the pass hands them.
        const std::uint32_t top = shape.height / 2;
        // A height of 9 is split into bands of 4 and 5 rows, so the writer has to carry its place
        // in the frame from one call to the next.
        EXPECT_TRUE(WritePngRows(output, canvases[k].data(), top, shape.rowBytes, &report));
        EXPECT_TRUE(WritePngRows(output, canvases[k].data() + top * shape.rowBytes, shape.height - top, shape.rowBytes,
                                 &report));
        // Each frame is closed with its own delay after its last row. delays must hold an entry
        // for each canvas.
        EXPECT_TRUE(EndPngFrame(output, delays[k], &report)) << report.reason;
    }
    // The order at the end matters: finish the PNG, close the writer, commit the file, and only
    // then read the result back from its path.
    EXPECT_TRUE(FinishPngOutput(output, nullptr, &report)) << report.reason;
    ClosePngOutput(output);
    EXPECT_TRUE(CommitOutputFile(&file));
    return ReadBytes(path);
}

TEST_F(Apng, WrittenAnimationsHoldEveryFrame) {
    const struct {
        const char* name;
        SampleLayout layout;
    } cases[] = {{"RGBA 8-bit", {4, 1, true}},
                 {"RGBA 16-bit", {4, 2, true}},
                 {"RGB 8-bit", {3, 1, false}},
                 {"grey 8-bit", {1, 1, false}}};
    // In milliseconds, chosen around the 16-bit limit of the fraction's halves. 70000 is above
    // 65535 and becomes 7000/100; 9000000 would still be 900000 in hundredths, so it becomes
    // 9000/1. Both are exact, so reading them back gives the same delays.
    const std::vector<std::int32_t> delays = {40, 0, 1000, 70000, 9000000};
    // What each delay is written as: milliseconds, or hundredths or seconds past 16 bits.
    const std::uint16_t written[][2] = {{40, 1000}, {0, 1000}, {1000, 1000}, {7000, 100}, {9000, 1}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::uint32_t width = 21;
        const std::uint32_t height = 9;
        const PictureShape shape{width, height, test.layout,
                                 std::size_t{width} * test.layout.channels * test.layout.sampleBytes, false};
        std::vector<Bytes> canvases;
        for (std::size_t k = 0; k < delays.size(); ++k) {
            Bytes canvas(shape.rowBytes * height);
            // Flat runs, as a mosaic's, and a row of noise.
            std::uint32_t state = static_cast<std::uint32_t>(k) + 7;
            for (std::size_t i = 0; i < canvas.size(); ++i) {
                state = state * 1103515245u + 12345u;
                // Canvas k has its noise in row k, and its flat level is k * 40, so no two
                // canvases are alike and a frame written twice or in the wrong place shows. The
                // highest flat value is 4 * 40 + 2 = 162, within a byte.
                canvas[i] = i / shape.rowBytes == k ? static_cast<std::uint8_t>(state >> 16)
                                                    : static_cast<std::uint8_t>(k * 40 + i % 3);
            }
            canvases.push_back(canvas);
        }
        const Bytes file = WriteAnimation(Path("out.png"), shape, canvases, delays, 5);
        const std::vector<RawChunk> chunks = Chunks(file);
        // Guards the uses of chunks[0] and chunks.back() below, which need a list that is not
        // empty.
        ASSERT_GE(chunks.size(), 4u);
        EXPECT_EQ(chunks[0].type, "IHDR");
        // acTL and the first fcTL before the first IDAT; every other frame in fdATs numbered on.
        const std::size_t control = Find(chunks, "acTL");
        EXPECT_LT(control, Find(chunks, "IDAT"));
        EXPECT_EQ(ReadU32(chunks[control].payload.data()), delays.size());
        EXPECT_EQ(ReadU32(chunks[control].payload.data() + 4), 5u);
        std::uint32_t sequence = 0;
        // Starts at -1 because each fcTL opens a frame: the first makes it 0, and the data chunks
        // that follow belong to it until the next fcTL.
        int frame = -1;
        bool idat = false;
        std::vector<Bytes> data(delays.size());
        for (const RawChunk& chunk : chunks) {
            if (chunk.type == "fcTL") {
                ASSERT_EQ(chunk.payload.size(), 26u);
                EXPECT_EQ(ReadU32(chunk.payload.data()), sequence++);
                ++frame;
                // True on both sides for the first fcTL, which must come before the pixels, and
                // false on both for the later ones, which must come after them.
                EXPECT_EQ(frame == 0, !idat);
                // Each frame is written whole, at offset 0, without disposal or blending. It can
                // thus be decoded on its own, without the frames before it.
                EXPECT_EQ(ReadU32(chunk.payload.data() + 4), width);
                EXPECT_EQ(ReadU32(chunk.payload.data() + 8), height);
                EXPECT_EQ(ReadU32(chunk.payload.data() + 12), 0u);
                EXPECT_EQ(ReadU32(chunk.payload.data() + 16), 0u);
                EXPECT_EQ(chunk.payload[20] << 8 | chunk.payload[21], written[frame][0]);
                EXPECT_EQ(chunk.payload[22] << 8 | chunk.payload[23], written[frame][1]);
                EXPECT_EQ(chunk.payload[24], 0);  // dispose none
                EXPECT_EQ(chunk.payload[25], 0);  // blend source
            } else if (chunk.type == "fdAT") {
                // Stops the test if an fdAT comes before the second fcTL. Frame 0 has its data in
                // IDAT, and a frame of -1 would index data out of range.
                ASSERT_GE(frame, 1);
                EXPECT_EQ(ReadU32(chunk.payload.data()), sequence++);
                // Leaves out the sequence number. A frame's chunks are pieces of one compressed
                // stream, so they are joined in file order.
                data[frame].insert(data[frame].end(), chunk.payload.begin() + 4, chunk.payload.end());
            } else if (chunk.type == "IDAT") {
                EXPECT_EQ(frame, 0);
                idat = true;
                data[0].insert(data[0].end(), chunk.payload.begin(), chunk.payload.end());
            }
        }
        EXPECT_EQ(frame + 1, static_cast<int>(delays.size()));
        EXPECT_EQ(chunks.back().type, "IEND");
        // Each frame's data, as the IDAT of a PNG of its own, decodes to its canvas.
        for (std::size_t k = 0; k < delays.size(); ++k) {
            // The file's own IHDR can be used for each frame because the frames are all as large
            // as the canvas. The data is put into a single IDAT, however many chunks it came from.
            const Bytes own = Serialize({chunks[0], {"IDAT", data[k]}, {"IEND", {}}});
            // The pixels are asked for in the PNG's own format, so they compare byte for byte with
            // the canvas handed to the writer, without a conversion.
            EXPECT_TRUE(DecodePng(own, SPNG_FMT_PNG).pixels == canvases[k]) << k;
        }
        // And the reader gives them back, with their delays and the loop count.
        Opened opened;
        Open(Path("out.png"), &opened);
        ASSERT_NE(opened.input, nullptr) << opened.report.reason;
        ASSERT_EQ(PngFrameCount(opened.input), static_cast<std::int32_t>(delays.size()));
        EXPECT_EQ(PngLoops(opened.input), 5);
        for (std::size_t k = 0; k < delays.size(); ++k) {
            if (k > 0) {
                ASSERT_TRUE(NextPngFrame(opened.input, &opened.report));
            }
            const Bytes rows = ReadFrame(&opened);
            // As RGBA at the depth: compare the colour channels the canvas had.
            const int channels = test.layout.channels;
            const int sampleBytes = test.layout.sampleBytes;
            bool same = true;
            for (std::size_t p = 0; p < std::size_t{width} * height; ++p) {
                for (int c = 0; c < 4; ++c) {
                    // Picks the canvas channel that an RGBA sample came from. For RGBA it is c
                    // itself, for RGB 0, 1 and 2, and for grey the single channel 0 for red, green
                    // and blue.
                    const int from = channels >= 3 ? std::min(c, channels - 1) : c < 3 ? 0 : channels - 1;
                    const bool opaque = c == 3 && !test.layout.hasAlpha;
                    for (int b = 0; b < sampleBytes; ++b) {
                        const std::uint8_t got = rows[(p * 4 + c) * sampleBytes + b];
                        // A canvas without alpha must come back opaque. The value picked for from
                        // is not used then, so it only has to be a valid index.
                        const std::uint8_t want = opaque ? 0xff : canvases[k][(p * channels + from) * sampleBytes + b];
                        same = same && got == want;
                    }
                }
            }
            EXPECT_TRUE(same) << k;
            // The delay was stored in different units depending on its length, yet it has to come
            // back as the same milliseconds.
            EXPECT_EQ(PngFrameDelay(opened.input), delays[k]);
        }
    }
}

TEST_F(Apng, AStillPictureFromAnAnimationClaimsNoFrames) {
    const std::vector<FrameControl> frames = {{8, 6, 0, 0, 1, 10, 0, 0}, {4, 3, 2, 2, 1, 10, 1, 1}};
    Animation animation = MakeApng(8, 6, 6, 8, frames, 0, false);
    WriteBytes(Path("in.png"), Serialize(animation.chunks));
    Opened opened;
    Open(Path("in.png"), &opened);
    ASSERT_NE(opened.input, nullptr) << opened.report.reason;
    // Read once, before the loop: both outputs are made from the same first frame, and the input
    // is not moved on to the second.
    const Bytes first = ReadFrame(&opened);
    // Even when all metadata is kept, the animation's chunks must not be copied along. An acTL in
    // a file with one picture would promise frames that are not there.
    for (MetadataKept kept : {MetadataKept::kSafe, MetadataKept::kAll}) {
        OutputFile file{};
        ASSERT_TRUE(OpenOutputFile(Path("out.png").c_str(), &file));
        PictureReport report{};
        // The input is passed as the source of the metadata, but SetPngAnimation is not called,
        // which is what makes this output a still picture.
        PngOutput* output = OpenPngOutput(&file, opened.shape, opened.input, PngMetadata(opened.input), kept, &report);
        ASSERT_NE(output, nullptr);
        EXPECT_TRUE(WritePngRows(output, first.data(), opened.shape.height, opened.shape.rowBytes, &report));
        EXPECT_TRUE(FinishPngOutput(output, opened.input, &report));
        ClosePngOutput(output);
        ASSERT_TRUE(CommitOutputFile(&file));
        for (const RawChunk& chunk : Chunks(ReadBytes(Path("out.png"))))
            EXPECT_TRUE(chunk.type != "acTL" && chunk.type != "fcTL" && chunk.type != "fdAT") << chunk.type;
        // The output has the shape of the composed frame, RGBA at 8 bits, so the comparison is
        // exact.
        EXPECT_TRUE(DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_RGBA8).pixels == first);
    }
}

TEST_F(Apng, FrameControlsWithoutAnAnimationControlMakeAStillPicture) {
    // An fcTL with no acTL, or an acTL after the pixels: a still PNG, read as one.
    const std::vector<FrameControl> frames = {{8, 6, 0, 0, 1, 10, 0, 0}, {4, 3, 2, 2, 1, 10, 1, 1}};
    const Animation animation = MakeApng(8, 6, 2, 8, frames, 0, false);
    std::vector<RawChunk> withoutControl = animation.chunks;
    // The fcTL and fdAT chunks stay in the list, so the reader has to pass over them without
    // taking them for an animation.
    withoutControl.erase(withoutControl.begin() + static_cast<std::ptrdiff_t>(Find(withoutControl, "acTL")));
    std::vector<RawChunk> lateControl = withoutControl;
    // Inserted just before IEND, behind all the IDATs. It is taken from the animation's own list,
    // since the copy has already lost its acTL.
    lateControl.insert(lateControl.end() - 1, animation.chunks[Find(animation.chunks, "acTL")]);
    for (const auto& chunks : {withoutControl, lateControl}) {
        WriteBytes(Path("in.png"), Serialize(chunks));
        Opened opened;
        Open(Path("in.png"), &opened);
        ASSERT_NE(opened.input, nullptr) << opened.report.reason;
        EXPECT_EQ(PngFrameCount(opened.input), 1);
        // A still RGB picture keeps its three channels. Four here would mean that it went through
        // the composing of an animation, where the canvas needs alpha.
        EXPECT_EQ(opened.shape.layout.channels, 3);
        EXPECT_TRUE(ReadFrame(&opened) == DecodePng(EncodePng(animation.pictures[0]), SPNG_FMT_RGB8).pixels);
        EXPECT_TRUE(FinishPngInput(opened.input, &opened.report)) << opened.report.reason;
    }
}

// The canvases the reader composes, mosaicked by the model in blocks of blockWidth x blockHeight.
std::vector<Bytes> MosaickedCanvases(const std::string& path, int blockWidth, int blockHeight,
                                     std::vector<std::int32_t>* delays) {
    Opened opened;
    Open(path, &opened);
    EXPECT_NE(opened.input, nullptr) << opened.report.reason;
    std::vector<Bytes> canvases;
    // The check above records the failure; returning early keeps the loop from using a null input.
    // Callers compare the number of canvases, or go through those they got.
    if (opened.input == nullptr) return canvases;
    const PictureShape& shape = opened.shape;
    for (std::int32_t k = 0; k < PngFrameCount(opened.input); ++k) {
        if (k > 0) {
            EXPECT_TRUE(NextPngFrame(opened.input, &opened.report));
        }
        Bytes rows = ReadFrame(&opened);
        // Filled in step with the canvases, so delays[k] belongs to canvases[k]. The caller passes
        // in an empty vector.
        delays->push_back(PngFrameDelay(opened.input));
        const auto stride = static_cast<std::ptrdiff_t>(shape.rowBytes);
        // Works in place, one band of blocks at a time. With 11 rows and blocks 3 high the bands
        // start at 0, 3, 6 and 9.
        for (std::uint32_t y = 0; y < shape.height; y += static_cast<std::uint32_t>(blockHeight)) {
            // The last band holds only the rows left, 11 - 9 = 2 in that example; without the
            // limit the model would run past the buffer's end.
            const int count = static_cast<int>(std::min<std::uint32_t>(blockHeight, shape.height - y));
            ModelCrystallizeSamples(rows.data() + y * stride, static_cast<int>(shape.width), count, stride, 4,
                                    shape.layout.sampleBytes, true, blockWidth, blockHeight, count);
        }
        canvases.push_back(rows);
    }
    return canvases;
}

TEST_F(Apng, TheCommandMosaicsEveryFrame) {
    const std::vector<FrameControl> frames = {
        {13, 11, 0, 0, 1, 10, 0, 0}, {6, 5, 2, 3, 40, 1000, 1, 1}, {7, 4, 5, 6, 0, 0, 2, 1}, {5, 5, 8, 1, 3, 0, 0, 0}};
    for (int depth : {8, 16}) {
        SCOPED_TRACE(depth);
        // The input has a hidden picture before its frames, which checks that the command leaves
        // it out of the output as well as out of the count in its message.
        WriteBytes(Path("in.png"), Serialize(MakeApng(13, 11, 6, depth, frames, 4, true).chunks));
        const CommandRun run = RunCommand({"-v", "-b", "4x3", Path("in.png"), Path("out.png")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The message says 4 frames, the number of frame controls, although the file holds five
        // pictures.
        EXPECT_EQ(run.err, Line(Message::kWritten, Path("out.png"), {"4 frames of 13 x 11"}));
        std::vector<std::int32_t> delays;
        const std::vector<Bytes> expected = MosaickedCanvases(Path("in.png"), 4, 3, &delays);
        ASSERT_EQ(expected.size(), frames.size());
        // Each frame of the output, decoded by libspng as a PNG of its own.
        const std::vector<RawChunk> chunks = Chunks(ReadBytes(Path("out.png")));
        std::vector<Bytes> data;
        std::vector<std::int32_t> written;
        for (const RawChunk& chunk : chunks) {
            if (chunk.type == "fcTL") {
                // Each fcTL opens an entry in data, to which the chunks after it are added. This
                // needs an fcTL ahead of the first IDAT, so the output's IDAT has to be frame 0
                // and not a picture outside the animation.
                data.emplace_back();
                // Turns the stored fraction back into whole milliseconds, so it can be compared
                // with the reader's delays however the writer chose its denominator: 40/1000 gives
                // 40.
                written.push_back(1000 * (chunk.payload[20] << 8 | chunk.payload[21]) /
                                  (chunk.payload[22] << 8 | chunk.payload[23]));
            }
            if (chunk.type == "IDAT") data.back().insert(data.back().end(), chunk.payload.begin(), chunk.payload.end());
            if (chunk.type == "fdAT")
                data.back().insert(data.back().end(), chunk.payload.begin() + 4, chunk.payload.end());
            if (chunk.type == "acTL") {
                // The input's four plays must be carried over to the output.
                EXPECT_EQ(ReadU32(chunk.payload.data() + 4), 4u);
            }
        }
        ASSERT_EQ(data.size(), frames.size());
        EXPECT_EQ(written, delays);
        for (std::size_t k = 0; k < frames.size(); ++k) {
            const PngDecoded frame = DecodePng(Serialize({chunks[0], {"IDAT", data[k]}, {"IEND", {}}}), SPNG_FMT_PNG);
            // A 16-bit input has to stay 16-bit. Checked apart from the pixels, so that a change
            // of depth is named as such.
            EXPECT_EQ(frame.header.bit_depth, depth);
            EXPECT_TRUE(frame.pixels == expected[k]) << k;
        }
    }
}

TEST_F(Apng, AnAnimationIntoAStillFormatGetsItsFirstFrameAndANote) {
    const std::vector<FrameControl> frames = {
        {9, 7, 0, 0, 1, 10, 0, 0}, {4, 4, 2, 2, 1, 10, 0, 1}, {9, 7, 0, 0, 1, 10, 0, 0}};
    WriteBytes(Path("in.png"), Serialize(MakeApng(9, 7, 6, 8, frames, 0, false).chunks));
    // The first frame on its own, as a still PNG, makes the same outputs.
    Opened opened;
    Open(Path("in.png"), &opened);
    ASSERT_NE(opened.input, nullptr);
    PngPicture first;
    // Width, height, bit depth and colour type, followed by compression, filter and interlace, all
    // 0. This matches the RGBA rows that the reader gives for an 8-bit animation.
    first.header = {9, 7, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0};
    first.pixels = ReadFrame(&opened);
    WriteBytes(Path("first.png"), EncodePng(first));
    for (const char* output : {"out.bmp", "out.jpg", "out.tif"}) {
        SCOPED_TRACE(output);
        const CommandRun run = RunCommand({"-b", "3", Path("in.png"), Path(output)});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string title = std::string(output) == "out.bmp"   ? "BMP"
                                  : std::string(output) == "out.jpg" ? "JPEG"
                                                                     : "TIFF";
        // The run succeeds, but says that only the first frame was written, and does so without
        // -v.
        EXPECT_EQ(run.err, Line(Message::kWrittenFirstFrame, Path(output), {"9 x 7", "3", title}));
        ASSERT_EQ(RunCommand({"-b", "3", Path("first.png"), Path(std::string("first-") + output)}).exitCode, 0);
        // Compared as whole files and not as pixels, so nothing else from the animation may change
        // the still output either.
        EXPECT_TRUE(ReadBytes(Path(output)) == ReadBytes(Path(std::string("first-") + output)));
    }
}

TEST_F(Apng, AFrameThatCannotBeReadLeavesNoOutput) {
    // The last frame's data damaged, its CRC made again: found only when that frame comes.
    const std::vector<FrameControl> frames = {
        {8, 6, 0, 0, 1, 10, 0, 0}, {8, 6, 0, 0, 1, 10, 0, 0}, {4, 3, 2, 2, 1, 10, 0, 1}};
    Animation animation = MakeApng(8, 6, 6, 8, frames, 0, false);
    // The first frame's data is in IDAT, so the second fdAT, index 1, belongs to the third frame.
    // A reference is taken because the payload is changed in place.
    Bytes& data = animation.chunks[Find(animation.chunks, "fdAT", 1)].payload;
    std::fill(data.begin() + 4, data.end(), 0x55);
    WriteBytes(Path("in.png"), Serialize(animation.chunks));
    // Into a still format too, where only the first frame goes on.
    std::string said = Line(Message::kInputPngUnreadable, Path("in.png"), {""});
    // The expected line is built with an empty reason and its line end is taken off, leaving a
    // prefix. The reason's wording can then vary without breaking the test.
    said.pop_back();
    for (const char* output : {"out.png", "out.bmp"}) {
        SCOPED_TRACE(output);
        const CommandRun run = RunCommand({Path("in.png"), Path(output)});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err.substr(0, said.size()), said);
        // The one extra character is the line end, so anything longer means that a reason was
        // given after the prefix.
        EXPECT_GT(run.err.size(), said.size() + 1);
        // By the time the fault is met, two good frames have been read. Neither a partial
        // animation nor a BMP of the sound first frame may be left behind.
        EXPECT_FALSE(FileExists(Path(output)));
    }
}

// apngdis, Debian's APNG disassembler, composes the frames by its own code (8-bit only): the
// reader's frames agree with its, and it takes the command's animations apart into the mosaics.
TEST_F(Apng, ApngdisShowsTheSameFrames) {
    // A missing tool fails the test instead of skipping it, so a setup without apngdis cannot pass
    // unnoticed.
    ASSERT_EQ(std::system("command -v apngdis > /dev/null 2>&1"), 0) << "no apngdis (Debian: apngdis)";
    const std::vector<FrameControl> ops = {{13, 11, 0, 0, 1, 10, 0, 0}, {6, 5, 2, 3, 4, 100, 1, 1},
                                           {7, 4, 5, 6, 0, 0, 2, 1},    {5, 5, 8, 1, 3, 0, 2, 0},
                                           {9, 7, 1, 2, 7, 100, 0, 1},  {13, 11, 0, 0, 9, 10, 0, 1}};
    const struct {
        const char* name;
        int colourType;
        int depth;
        bool hidden;
    } cases[] = {{"RGBA", 6, 8, false},
                 {"palette with tRNS", 3, 8, false},
                 {"grey+alpha", 4, 8, false},
                 {"a picture of its own before the frames", 6, 8, true}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string in = Path("in.png");
        WriteBytes(in, Serialize(MakeApng(13, 11, test.colourType, test.depth, ops, 0, test.hidden).chunks));
        std::string said;
        // The last argument is the prefix of the files it writes, theirs1.png, theirs2.png and so
        // on, which are read from the scratch folder below.
        ASSERT_TRUE(RunShell("apngdis '" + in + "' theirs", &said)) << said;
        // Frames count from 1; a picture of its own before them is its 0.
        Opened opened;
        Open(in, &opened);
        ASSERT_NE(opened.input, nullptr) << opened.report.reason;
        for (std::size_t k = 0; k < ops.size(); ++k) {
            if (k > 0) {
                ASSERT_TRUE(NextPngFrame(opened.input, &opened.report));
            }
            const Bytes ours = ReadFrame(&opened);
            const Bytes theirs =
                DecodePng(ReadBytes(Path("theirs" + std::to_string(k + 1) + ".png")), SPNG_FMT_RGBA8).pixels;
            // The sizes must match before the loop indexes theirs by positions in ours.
            ASSERT_EQ(theirs.size(), ours.size()) << k;
            int most = 0;
            for (std::size_t i = 0; i < ours.size(); ++i) {
                // Where both are wholly transparent, the colours under them do not show.
                const std::size_t alpha = i / 4 * 4 + 3;
                // The index is that of the alpha in the same pixel: sample 5 is the green of pixel
                // 1, whose alpha is at 5 / 4 * 4 + 3 = 7.
                if (ours[alpha] == 0 && theirs[alpha] == 0) continue;
                most = std::max(most, std::abs(ours[i] - theirs[i]));
            }
            // apngdis divides by truncating where the reader rounds, and the difference grows by a
            // step where frames blend over blended pixels: two at most here.
            EXPECT_LE(most, 2) << k;
        }
    }

    // From here on the other direction is checked: the command's output is given to apngdis. Two
    // plays and a hidden picture make the input differ from the ones above.
    WriteBytes(Path("in.png"), Serialize(MakeApng(13, 11, 6, 8, ops, 2, true).chunks));
    ASSERT_EQ(RunCommand({"-b", "3x4", Path("in.png"), Path("out.png")}).exitCode, 0);
    std::vector<std::int32_t> delays;
    const std::vector<Bytes> expected = MosaickedCanvases(Path("in.png"), 3, 4, &delays);
    std::string said;
    ASSERT_TRUE(RunShell("apngdis '" + Path("out.png") + "' mosaic", &said)) << said;
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const std::string frame = Path("mosaic" + std::to_string(k + 1));
        // Equality is asked for here, not a distance of two steps. The command writes whole frames
        // that replace the canvas, so apngdis has nothing to blend or round.
        EXPECT_TRUE(DecodePng(ReadBytes(frame + ".png"), SPNG_FMT_RGBA8).pixels == expected[k]) << k;
        const Bytes text = ReadBytes(frame + ".txt");
        unsigned numerator = 0;
        unsigned denominator = 0;
        // The text file beside each picture holds the delay as a fraction. Both numbers must have
        // been read before the division below, as the denominator starts at 0.
        ASSERT_EQ(std::sscanf(std::string(text.begin(), text.end()).c_str(), "delay=%u/%u", &numerator, &denominator),
                  2);
        // Compared in milliseconds, because the writer may express a delay in other units than the
        // input did: an input of 7/100 has to come out as 70.
        EXPECT_EQ(static_cast<std::int32_t>(numerator * 1000 / denominator), delays[k]) << k;
    }
}

}  // namespace
