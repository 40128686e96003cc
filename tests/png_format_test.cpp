// SPDX-License-Identifier: MIT
// The command's PNG pass: pictures of every colour type and depth made here with libspng, run
// through the command, read back with libspng and compared with the sample filter's model.
#include <gtest/gtest.h>
#include <spng.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "picture_fixture.h"
#include "process_fixture.h"
#include "sample_model.h"

namespace {

// Runs the command as a user would, on PNG files put in a scratch folder, and checks its exit
// code, its messages and what it leaves there. A typical test builds a picture, encodes it to
// in.png, runs the command, decodes out.png and compares the pixels with Expected, which decodes
// the same input into the output's layout and applies the model to it. Where libspng's encoder
// cannot make the input needed, helpers edit the bytes directly and recompute the chunk checksum.
// The fixture makes a new folder for each test and removes it afterwards, but cases looped over
// inside one test share it and overwrite each other's files.
class PngPass : public ::testing::Test {
protected:
    void SetUp() override { folder = MakeScratchFolder(); }
    void TearDown() override { RemoveTree(folder); }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    std::string folder;
};

// One input kind and what the command should make of it. The type numbers are PNG's: 0 grey, 2
// RGB, 3 palette, 4 grey with alpha, 6 RGBA. Expected reads just depth and channels, so the other
// fields serve the trace and the header checks, and some callers leave the name empty.
struct DepthCase {
    const char* name;
    int colorType;
    int depth;
    int outputType;
    int channels;  // of the output
};

// The input as the output holds it, mosaicked by the model in the output's own layout.
PngDecoded Expected(const PngPicture& picture, int outputFormat, const DepthCase& test, int blockWidth,
                    int blockHeight) {
    // libspng does the widening here: palette indexes become colours and packed samples become
    // bytes. The format must have test.channels channels, with two bytes a sample at depth 16 and
    // one otherwise, or the stride worked out below will not match the decoded rows.
    PngDecoded expected = DecodePng(EncodePng(picture), outputFormat);
    const int sampleBytes = test.depth == 16 ? 2 : 1;
    // Decoded rows follow one another without padding. A 16-bit RGB row of 23 pixels takes 23 * 3
    // * 2 = 138 bytes.
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(picture.header.width) * test.channels * sampleBytes;
    const bool alpha = test.channels == 2 || test.channels == 4;
    // The model is run on one band of blocks at a time. The last band is cut to the rows that
    // remain: 17 rows in blocks of 3 give five full bands and a sixth, from row 15, of 2 rows.
    for (std::uint32_t y = 0; y < picture.header.height; y += blockHeight) {
        const int rows = static_cast<int>(std::min<std::uint32_t>(blockHeight, picture.header.height - y));
        ModelCrystallizeSamples(expected.pixels.data() + y * stride, static_cast<int>(picture.header.width), rows,
                                stride, test.channels, sampleBytes, alpha, blockWidth, blockHeight, rows);
    }
    return expected;
}

TEST_F(PngPass, EveryColourTypeAndDepth) {
    // These are the 15 pairs of colour type and depth that PNG allows. Depths under 8 come out as
    // 8, and a palette comes out as RGB, so no output here is packed or indexed.
    const DepthCase cases[] = {
        {"grey 1-bit", 0, 1, 0, 1},         {"grey 2-bit", 0, 2, 0, 1},    {"grey 4-bit", 0, 4, 0, 1},
        {"grey 8-bit", 0, 8, 0, 1},         {"grey 16-bit", 0, 16, 0, 1},  {"RGB 8-bit", 2, 8, 2, 3},
        {"RGB 16-bit", 2, 16, 2, 3},        {"palette 1-bit", 3, 1, 2, 3}, {"palette 2-bit", 3, 2, 2, 3},
        {"palette 4-bit", 3, 4, 2, 3},      {"palette 8-bit", 3, 8, 2, 3}, {"grey+alpha 8-bit", 4, 8, 4, 2},
        {"grey+alpha 16-bit", 4, 16, 4, 2}, {"RGBA 8-bit", 6, 8, 6, 4},    {"RGBA 16-bit", 6, 16, 6, 4},
    };
    for (const DepthCase& test : cases) {
        SCOPED_TRACE(test.name);
        // Neither side is a multiple of the 4 x 3 block: 23 = 5 * 4 + 3 and 17 = 5 * 3 + 2, so
        // there are partial blocks at the right edge and at the bottom. At depths 1, 2 and 4 the
        // rows also end partway through a byte.
        const PngPicture picture = MakePngPicture(23, 17, test.colorType, test.depth);
        WriteBytes(Path("in.png"), EncodePng(picture));
        const CommandRun run = RunCommand({"-b", "4x3", Path("in.png"), Path("out.png")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The layout the output should have, asked of the input's decode. A palette must be
        // expanded to RGB, because a mean of indexes is not a mean of colours, and grey under 8
        // bits must be unpacked to whole bytes. The other kinds keep their own layout.
        const int outputFormat = test.colorType == 3                     ? SPNG_FMT_RGB8
                                 : test.colorType == 0 && test.depth < 8 ? SPNG_FMT_G8
                                                                         : SPNG_FMT_PNG;
        // Decoded in the file's own format, not in the expected one, so that a wrong channel count
        // or depth shows up as different pixels and is not converted away.
        const PngDecoded output = DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_PNG);
        EXPECT_EQ(output.header.color_type, test.outputType);
        EXPECT_EQ(output.header.bit_depth, test.depth == 16 ? 16 : 8);
        EXPECT_EQ(output.header.interlace_method, 0);
        EXPECT_TRUE(output.pixels == Expected(picture, outputFormat, test, 4, 3).pixels);
    }
}

// A picture of several pieces of the writer's image data: on four threads the command writes the
// same pixels as on one, and libspng, checking every CRC and the Adler-32, reads both.
TEST_F(PngPass, APictureOfSeveralPiecesIsTheSameOnOneThreadAndOnFour) {
    const DepthCase cases[] = {
        {"grey 8-bit", 0, 8, 0, 1},
        {"RGB 8-bit", 2, 8, 2, 3},
        {"RGBA 16-bit", 6, 16, 6, 4},
    };
    for (const DepthCase& test : cases) {
        SCOPED_TRACE(test.name);
        // The rows come to 233,789 bytes for grey, 701,367 for RGB and 1,870,312 for 16-bit RGBA.
        // Both edges have partial blocks too: with blocks of 10 the last column is 1 pixel wide
        // and the last band 9 rows high.
        const PngPicture picture = MakePngPicture(601, 389, test.colorType, test.depth);
        WriteBytes(Path("in.png"), EncodePng(picture));
        // The command is given no block size below, so the 10 x 10 here also holds it to that
        // default.
        const PngDecoded expected = Expected(picture, SPNG_FMT_PNG, test, 10, 10);
        // Both runs are compared with the same expected pixels, which makes them equal to each
        // other. The compressed bytes are not compared.
        for (const char* jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string("-j ") + jobs);
            const CommandRun run = RunCommand({"-j", jobs, Path("in.png"), Path("out.png")});
            ASSERT_EQ(run.exitCode, 0) << run.err;
            const Bytes file = ReadBytes(Path("out.png"));
            const PngDecoded output = DecodePng(file, SPNG_FMT_PNG);
            EXPECT_EQ(output.header.bit_depth, test.depth);
            EXPECT_TRUE(output.pixels == expected.pixels);
            // The file ends at its one IEND.
            ASSERT_GE(file.size(), 12u);
            // IEND has no data, so it takes 12 bytes: four of length, four of type and four of
            // checksum. Its type therefore lies from 8 to 4 bytes before the end, and anything
            // written after it would move it.
            EXPECT_EQ(std::string(file.end() - 8, file.end() - 4), "IEND");
        }
    }
}

// Colours are averaged with alpha as their weight, and alpha itself is a plain mean, rounded down.
// In the weighted case red is 255 * 255 / (255 + 85) = 191, green is 255 * 85 / 340 = 63 and alpha
// is 340 / 2 = 170. When the weights add up to zero the block becomes zero throughout, not the
// mean of its hidden colours.
TEST_F(PngPass, TransparentPixelsDoNotDarkenTheirBlock) {
    struct AlphaCase {
        const char* name;
        std::vector<std::uint8_t> pixels;  // one 2 x 1 block of RGBA
        std::vector<std::uint8_t> painted;
    };
    const AlphaCase cases[] = {
        {"one opaque, one clear", {200, 100, 50, 255, 0, 0, 0, 0}, {200, 100, 50, 127, 200, 100, 50, 127}},
        {"weighted", {255, 0, 0, 255, 0, 255, 0, 85}, {191, 63, 0, 170, 191, 63, 0, 170}},
        {"all clear", {90, 90, 90, 0, 10, 10, 10, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const AlphaCase& test : cases) {
        SCOPED_TRACE(test.name);
        PngPicture picture = MakePngPicture(2, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8);
        // The replacement must keep the size the header gives: 2 x 1 pixels of 4 bytes, 8 in all.
        // The picture is smaller than the default block, so both pixels fall into one.
        picture.pixels = test.pixels;
        WriteBytes(Path("in.png"), EncodePng(picture));
        ASSERT_EQ(RunCommand({Path("in.png"), Path("out.png")}).exitCode, 0);
        EXPECT_EQ(DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_PNG).pixels, test.painted);
    }
}

TEST_F(PngPass, PaletteWithTransparencyBecomesRgba) {
    PngPicture picture = MakePngPicture(9, 5, SPNG_COLOR_TYPE_INDEXED, 4);
    picture.hasTrns = true;
    picture.trns.n_type3_entries = 16;
    // Sixteen entries are as many as a 4-bit palette can have, and steps of 17 spread their alpha
    // from 0 to 15 * 17 = 255, so clear, partly clear and opaque colours can meet in a block.
    for (int i = 0; i < 16; ++i) picture.trns.type3_alpha[i] = static_cast<std::uint8_t>(i * 17);
    WriteBytes(Path("in.png"), EncodePng(picture));
    ASSERT_EQ(RunCommand({"-b", "3", Path("in.png"), Path("out.png")}).exitCode, 0);
    const PngDecoded output = DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_PNG);
    EXPECT_EQ(output.header.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
    // Of the case written in place, depth 4 gives one-byte samples and 4 channels give the RGBA
    // stride. At 9 x 5 with blocks of 3, the lower band has just 2 rows.
    EXPECT_TRUE(output.pixels == Expected(picture, SPNG_FMT_RGBA8, {"", 3, 4, 6, 4}, 3, 3).pixels);
}

TEST_F(PngPass, AColourKeyBecomesAlphaSoKeyedPixelsWeighNothing) {
    const DepthCase cases[] = {
        {"grey 4-bit", 0, 4, 4, 2}, {"grey 8-bit", 0, 8, 4, 2},  {"grey 16-bit", 0, 16, 4, 2},
        {"RGB 8-bit", 2, 8, 6, 4},  {"RGB 16-bit", 2, 16, 6, 4},
    };
    for (const DepthCase& test : cases) {
        SCOPED_TRACE(test.name);
        PngPicture picture = MakePngPicture(23, 17, test.colorType, test.depth);
        const int samples = test.colorType == 2 ? 3 : 1;
        // Reads one sample of the first pixel, index being its channel. Two-byte samples are
        // copied out in the machine's byte order. At 4 bits the first pixel is the high half of
        // the first byte, so 0xA3 gives 10; that depth occurs here just for grey, with index 0.
        const auto sample = [&](int index) -> std::uint16_t {
            if (test.depth == 16) {
                std::uint16_t wide;
                std::memcpy(&wide, picture.pixels.data() + 2 * index, sizeof wide);
                return wide;
            }
            return test.depth == 8 ? picture.pixels[index] : picture.pixels[0] >> 4;
        };
        // The first pixel's colour is the key, and every third pixel is given it.
        if (test.depth >= 8) {
            // Pixels of 8 bits or more can be copied as bytes: a 16-bit RGB pixel is 3 * 16 / 8 =
            // 6 bytes, so the key is repeated every 18. As 23 is not a multiple of 3, the keyed
            // pixels shift sideways from row to row and blocks hold differing numbers of them.
            // 4-bit grey packs two pixels to a byte and is left as made, its key matching at least
            // the first pixel.
            const std::size_t pixelBytes = static_cast<std::size_t>(samples) * test.depth / 8;
            for (std::size_t at = 3 * pixelBytes; at < picture.pixels.size(); at += 3 * pixelBytes)
                std::memcpy(picture.pixels.data() + at, picture.pixels.data(), pixelBytes);
        }
        picture.hasTrns = true;
        // Grey pictures take their key from this field and RGB ones from the three below. The
        // first pixel was not altered by the copying above, so the key is still its colour.
        picture.trns.gray = sample(0);
        if (samples == 3) {
            picture.trns.red = sample(0);
            picture.trns.green = sample(1);
            picture.trns.blue = sample(2);
        }
        WriteBytes(Path("in.png"), EncodePng(picture));
        const CommandRun run = RunCommand({"-b", "4x3", Path("in.png"), Path("out.png")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const PngDecoded output = DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_PNG);
        EXPECT_EQ(output.header.color_type, test.outputType);
        EXPECT_EQ(output.header.bit_depth, test.depth == 16 ? 16 : 8);
        const bool wide = test.depth == 16;
        // Transparency adds one channel to the input's own: grey becomes grey with alpha and RGB
        // becomes RGBA. The samples are two bytes wide at depth 16 alone, so 4-bit grey is
        // compared as 8-bit.
        const int format =
            samples == 3 ? (wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8) : (wide ? SPNG_FMT_GA16 : SPNG_FMT_GA8);
        EXPECT_TRUE(output.pixels == Expected(picture, format, test, 4, 3).pixels);
    }
}

// The data of the first chunk of this type, or nothing when there is none.
Bytes ChunkData(const Bytes& png, const char* type) {
    // Walks the chunks from just after the 8-byte signature. A chunk takes at least 12 bytes, so
    // the loop needs that many left before it reads a length and type.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        // Lengths are big-endian. IHDR's bytes 0, 0, 0, 13 give 13, and the step of 12 + 13 from
        // offset 8 leads to the next chunk at 33.
        const std::size_t length =
            static_cast<std::size_t>(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        // A chunk that claims more than the file holds ends the search, so the copy below never
        // reads past the end.
        if (at + 12 + length > png.size()) break;
        if (std::memcmp(png.data() + at + 4, type, 4) == 0)
            return Bytes(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                         png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
        at += 12 + length;
    }
    // A chunk with no data gives the same empty result as a missing one, so callers can tell them
    // apart only for chunk types that must hold data, such as sBIT.
    return {};
}

TEST_F(PngPass, AnAlphaMadeFromTransparencyCountsAllItsBitsInSbit) {
    struct SbitCase {
        const char* name;
        int colorType;
        int depth;
        spng_sbit sbit;  // the input's: grey, red, green, blue, alpha
        Bytes written;   // the output's sBIT, the alpha's bits last
    };
    // The colour channels keep the input's counts, even where 4-bit grey is widened to 8, while
    // the new alpha counts the full depth of the output: 8, or 16 for the 16-bit picture. The
    // chunk grows by one byte, from 3 to 4 for a palette or RGB and from 1 to 2 for grey.
    const SbitCase cases[] = {
        {"palette", SPNG_COLOR_TYPE_INDEXED, 4, {0, 5, 6, 5, 0}, {5, 6, 5, 8}},
        {"grey 4-bit keyed", SPNG_COLOR_TYPE_GRAYSCALE, 4, {3, 0, 0, 0, 0}, {3, 8}},
        {"grey 8-bit keyed", SPNG_COLOR_TYPE_GRAYSCALE, 8, {6, 0, 0, 0, 0}, {6, 8}},
        {"RGB 8-bit keyed", SPNG_COLOR_TYPE_TRUECOLOR, 8, {0, 7, 6, 5, 0}, {7, 6, 5, 8}},
        {"RGB 16-bit keyed", SPNG_COLOR_TYPE_TRUECOLOR, 16, {0, 12, 13, 14, 0}, {12, 13, 14, 16}},
    };
    for (const SbitCase& test : cases) {
        SCOPED_TRACE(test.name);
        PngPicture picture = MakePngPicture(11, 7, test.colorType, test.depth);
        picture.hasTrns = true;
        if (test.colorType == SPNG_COLOR_TYPE_INDEXED) {
            picture.trns.n_type3_entries = 16;
            for (int i = 0; i < 16; ++i) picture.trns.type3_alpha[i] = static_cast<std::uint8_t>(i * 17);
        } else {
            // The key is the first pixel's colour, so that the picture has a pixel it makes clear.
            const auto sample = [&](int index) -> std::uint16_t {
                if (test.depth == 4) return picture.pixels[0] >> 4;
                if (test.depth == 8) return picture.pixels[index];
                std::uint16_t wide;
                std::memcpy(&wide, picture.pixels.data() + 2 * index, sizeof wide);
                return wide;
            };
            // The fields are filled whatever the colour type, since grey uses the first and RGB
            // the other three. For grey, samples 1 and 2 are not part of the first pixel, but they
            // do not go into its key.
            picture.trns.gray = sample(0);
            picture.trns.red = sample(0);
            picture.trns.green = sample(1);
            picture.trns.blue = sample(2);
        }
        // A copy, because the case is const and libspng's setter takes a pointer to a struct it
        // could change.
        spng_sbit sbit = test.sbit;
        const Bytes png = EncodePng(picture, [&](spng_ctx* encoder) { EXPECT_EQ(spng_set_sbit(encoder, &sbit), 0); });
        // Makes sure the input really has the chunk, so that a setter without effect is not
        // mistaken for the command losing it. The run below has no metadata option, so sBIT must
        // come through by default.
        ASSERT_FALSE(ChunkData(png, "sBIT").empty());
        WriteBytes(Path("in.png"), png);
        const CommandRun run = RunCommand({Path("in.png"), Path("out.png")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const Bytes written = ReadBytes(Path("out.png"));
        const spng_ihdr header = DecodePng(written, SPNG_FMT_PNG).header;
        EXPECT_EQ(header.color_type, test.colorType == SPNG_COLOR_TYPE_GRAYSCALE ? SPNG_COLOR_TYPE_GRAYSCALE_ALPHA
                                                                                 : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
        EXPECT_EQ(header.bit_depth, test.depth == 16 ? 16 : 8);
        EXPECT_EQ(ChunkData(written, "sBIT"), test.written);
    }
}

TEST_F(PngPass, InterlacedInputIsWrittenPlain) {
    for (const int colorType : {SPNG_COLOR_TYPE_TRUECOLOR, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA}) {
        // The last argument asks for interlacing. Rows then arrive spread over seven passes, so no
        // band of blocks is complete until the later passes are in. At 19 x 13 each of the seven
        // passes has pixels.
        const PngPicture picture = MakePngPicture(19, 13, colorType, 16, true);
        WriteBytes(Path("in.png"), EncodePng(picture));
        ASSERT_EQ(RunCommand({"-b", "5", Path("in.png"), Path("out.png")}).exitCode, 0);
        const PngDecoded output = DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_PNG);
        EXPECT_EQ(output.header.interlace_method, 0);
        const int channels = colorType == SPNG_COLOR_TYPE_TRUECOLOR ? 3 : 2;
        // Expected decodes the interlaced file itself, and libspng returns its rows in plain
        // order, so the same model applies. The colour type appears twice because the output keeps
        // it.
        EXPECT_TRUE(output.pixels ==
                    Expected(picture, SPNG_FMT_PNG, {"", colorType, 16, colorType, channels}, 5, 5).pixels);
    }
}

TEST_F(PngPass, RegionLeavesTheRestAsItWas) {
    const PngPicture picture = MakePngPicture(20, 12, SPNG_COLOR_TYPE_TRUECOLOR, 8);
    WriteBytes(Path("in.png"), EncodePng(picture));
    // The region is x, y, width and height, and it reaches past the right edge: from column 3, a
    // width of 30 is cut to 20 - 3 = 17. Its 5 rows are 2 to 6.
    ASSERT_EQ(RunCommand({"-b", "4", "-r", "3,2,30,5", Path("in.png"), Path("out.png")}).exitCode, 0);
    // Starting from the input's pixels makes the comparison cover the outside of the region as
    // well, where not one byte may change.
    std::vector<std::uint8_t> expected = picture.pixels;
    const std::ptrdiff_t stride = 20 * 3;
    // Blocks are counted from the region's corner, not the picture's. The first band starts at row
    // 2, column 3, three bytes to a pixel, and has 4 rows; the second is row 6 alone. Across, 17
    // pixels make four blocks and one column over.
    ModelCrystallizeSamples(expected.data() + 2 * stride + 3 * 3, 17, 4, stride, 3, 1, false, 4, 4, 4);
    ModelCrystallizeSamples(expected.data() + 6 * stride + 3 * 3, 17, 1, stride, 3, 1, false, 4, 4, 1);
    EXPECT_TRUE(DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_PNG).pixels == expected);
}

TEST_F(PngPass, AncillaryChunksAreKept) {
    char profile[] = "not really a profile, but bytes to carry";
    char comment[] = "made in a test";
    // IFD0 with the orientation alone, as the pass writes it anew.
    char exifBytes[] = "MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0";
    const auto chunks = [&](spng_ctx* encoder) {
        spng_iccp iccp{};
        std::strcpy(iccp.profile_name, "test profile");
        iccp.profile = profile;
        // The size includes the string's closing zero, which is carried as part of the profile;
        // the comparison further down uses the same size.
        iccp.profile_len = sizeof profile;
        spng_set_iccp(encoder, &iccp);
        // libspng's integer form is the gamma times 100,000, so this is 0.45455.
        spng_set_gama_int(encoder, 45455);
        spng_chrm_int chrm{31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
        spng_set_chrm_int(encoder, &chrm);
        spng_phys phys{2835, 2835, 1};
        spng_set_phys(encoder, &phys);
        spng_sbit sbit{0, 5, 6, 5, 0};
        spng_set_sbit(encoder, &sbit);
        spng_text texts[3]{};
        const int types[] = {SPNG_TEXT, SPNG_ZTXT, SPNG_ITXT};
        for (int i = 0; i < 3; ++i) {
            std::snprintf(texts[i].keyword, sizeof texts[i].keyword, "Comment%d", i);
            texts[i].type = types[i];
            texts[i].text = comment;
            texts[i].length = std::strlen(comment);
            // Only an iTXt chunk has a place for a language tag and a translated keyword. They are
            // set to empty strings for the three entries alike.
            texts[i].language_tag = const_cast<char*>("");
            texts[i].translated_keyword = const_cast<char*>("");
        }
        spng_set_text(encoder, texts, 3);
        spng_time time{2024, 5, 6, 7, 8, 9};
        spng_set_time(encoder, &time);
        // The bytes contain zeros, so the length comes from the array's size, less the literal's
        // closing zero, and not from strlen. The comparisons below build strings with explicit
        // lengths for the same reason.
        spng_exif exif{sizeof exifBytes - 1, exifBytes};
        spng_set_exif(encoder, &exif);
    };
    WriteBytes(Path("in.png"), EncodePng(MakePngPicture(8, 8, SPNG_COLOR_TYPE_TRUECOLOR, 8), chunks));
    // By default what shows the picture right is kept, and the text and time are not.
    ASSERT_EQ(RunCommand({Path("in.png"), Path("safe.png")}).exitCode, 0);
    spng_ctx* safe = nullptr;
    // With a third argument DecodePng hands back the decoder, from which the chunks can be asked
    // for. It is then the caller's to free.
    DecodePng(ReadBytes(Path("safe.png")), SPNG_FMT_PNG, &safe);
    spng_iccp safeIccp{};
    EXPECT_EQ(spng_get_iccp(safe, &safeIccp), 0);
    spng_phys safePhys{};
    EXPECT_EQ(spng_get_phys(safe, &safePhys), 0);
    spng_exif safeExif{};
    ASSERT_EQ(spng_get_exif(safe, &safeExif), 0);
    EXPECT_EQ(std::string(safeExif.data, safeExif.length), std::string(exifBytes, sizeof exifBytes - 1));
    std::uint32_t safeTexts = 0;
    // Without an array this call asks just for the number of texts, and libspng answers that there
    // is no such chunk.
    EXPECT_EQ(spng_get_text(safe, nullptr, &safeTexts), SPNG_ECHUNKAVAIL);
    spng_time safeTime{};
    EXPECT_EQ(spng_get_time(safe, &safeTime), SPNG_ECHUNKAVAIL);
    spng_ctx_free(safe);

    // The same input again, now with the option that also carries the text and the time over.
    ASSERT_EQ(RunCommand({"--keep-metadata", Path("in.png"), Path("out.png")}).exitCode, 0);
    spng_ctx* decoder = nullptr;
    const Bytes png = ReadBytes(Path("out.png"));
    DecodePng(png, SPNG_FMT_PNG, &decoder);
    spng_iccp iccp{};
    ASSERT_EQ(spng_get_iccp(decoder, &iccp), 0);
    EXPECT_STREQ(iccp.profile_name, "test profile");
    EXPECT_EQ(std::string(iccp.profile, iccp.profile_len), std::string(profile, sizeof profile));
    std::uint32_t gamma = 0;
    EXPECT_EQ(spng_get_gama_int(decoder, &gamma), 0);
    EXPECT_EQ(gamma, 45455u);
    spng_chrm_int chrm{};
    EXPECT_EQ(spng_get_chrm_int(decoder, &chrm), 0);
    EXPECT_EQ(chrm.blue_y, 6000u);
    spng_phys phys{};
    EXPECT_EQ(spng_get_phys(decoder, &phys), 0);
    EXPECT_EQ(phys.ppu_x, 2835u);
    spng_sbit sbit{};
    EXPECT_EQ(spng_get_sbit(decoder, &sbit), 0);
    EXPECT_EQ(sbit.green_bits, 6);
    std::uint32_t count = 0;
    ASSERT_EQ(spng_get_text(decoder, nullptr, &count), 0);
    ASSERT_EQ(count, 3u);
    spng_text texts[3]{};
    // The count goes in as the room in the array and was set to 3 by the call above. The assertion
    // between them must stay, as the array has exactly three places.
    ASSERT_EQ(spng_get_text(decoder, texts, &count), 0);
    for (const spng_text& text : texts) EXPECT_EQ(std::string(text.text, text.length), comment);
    // The texts come back in the order written, and each compressed or international one must
    // still be of its own kind, not rewritten as plain tEXt.
    EXPECT_EQ(texts[1].type, SPNG_ZTXT);
    EXPECT_EQ(texts[2].type, SPNG_ITXT);
    spng_time time{};
    EXPECT_EQ(spng_get_time(decoder, &time), 0);
    EXPECT_EQ(time.second, 9);
    spng_exif exif{};
    ASSERT_EQ(spng_get_exif(decoder, &exif), 0);
    EXPECT_EQ(std::string(exif.data, exif.length), std::string(exifBytes, sizeof exifBytes - 1));
    spng_ctx_free(decoder);

    // sRGB gets a picture of its own because PNG advises against having it beside an iCCP profile.
    // It is run without options, so it belongs to what is kept by default.
    Bytes srgb = EncodePng(MakePngPicture(4, 4, SPNG_COLOR_TYPE_GRAYSCALE, 8),
                           [](spng_ctx* encoder) { spng_set_srgb(encoder, 2); });
    WriteBytes(Path("srgb.png"), srgb);
    ASSERT_EQ(RunCommand({Path("srgb.png"), Path("out.png")}).exitCode, 0);
    const Bytes written = ReadBytes(Path("out.png"));
    DecodePng(written, SPNG_FMT_PNG, &decoder);
    std::uint8_t intent = 0;
    EXPECT_EQ(spng_get_srgb(decoder, &intent), 0);
    EXPECT_EQ(intent, 2);
    spng_ctx_free(decoder);
}

// The PNG checksum (CRC-32 of ISO 3309), for a header changed by a test.
std::uint32_t ChunkCrc(const std::uint8_t* bytes, std::size_t count) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        // Taking the low bit from zero gives a mask of all ones or all zeros, so the polynomial is
        // applied only when the bit shifted out was set. From 1, the step gives 0 ^ 0xEDB88320.
        // The bits go lowest first, which is why the polynomial is in its reversed form.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// The picture with its header claiming another size (and interlacing), its checksum made right.
Bytes WithClaimedSize(Bytes png, std::uint32_t width, std::uint32_t height, bool interlaced) {
    // After 8 bytes of signature and 8 of length and type, the width is at 16 and the height at
    // 20, big-endian: 60000 is written 00 00 EA 60. The picture is taken by value, so the caller's
    // bytes stay as they were. It must have at least the 33 bytes of signature and IHDR.
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    png[28] = interlaced ? 1 : 0;
    // A chunk's checksum covers its type and data but not its length: 4 + 13 = 17 bytes from
    // offset 12. It must be computed after the fields above are set, or the file would be refused
    // for its checksum and not for its claims.
    const std::uint32_t crc = ChunkCrc(png.data() + 12, 17);
    for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return png;
}

TEST_F(PngPass, DamagedStreamsAreRefusedWithNothingWritten) {
    const Bytes good = EncodePng(MakePngPicture(30, 20, SPNG_COLOR_TYPE_TRUECOLOR, 8),
                                 [](spng_ctx* encoder) { spng_set_gama_int(encoder, 45455); });
    Bytes badCrc = good;
    // gAMA has 4 bytes of data, so 4 of length, 4 of type and those 4 put its checksum 12 bytes
    // into the chunk, at byte 45 of the file.
    badCrc[33 + 12] ^= 1;  // gAMA's checksum: the chunk follows the 33 bytes of signature and IHDR
    Bytes badIdatCrc = good;
    badIdatCrc[good.size() - 12 - 1] ^= 0x40;  // the last IDAT's checksum, before IEND
    struct DamageCase {
        const char* name;
        Bytes bytes;
        bool cut;  // said to end early rather than in the codec's words
    };
    // Half the file ends within the image data, taking 6 bytes off the end leaves IEND's length
    // and two letters of its type, and 20 bytes stop right after the width. As for the claims,
    // 60000 x 60000 in RGB would need 10.8 GB, and a single row of 2^31 - 1 pixels over 6 GB.
    const DamageCase cases[] = {
        {"ancillary chunk CRC", badCrc, false},
        {"IDAT CRC", badIdatCrc, false},
        {"cut in the pixels", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)), true},
        {"cut before IEND", Bytes(good.begin(), good.end() - 6), true},
        {"cut in the header", Bytes(good.begin(), good.begin() + 20), true},
        // Headers whose claims the file cannot hold, refused before memory is taken for them.
        {"an interlaced picture of 60000 x 60000", WithClaimedSize(good, 60000, 60000, true), false},
        {"rows of 2^31 - 1 pixels", WithClaimedSize(good, 0x7FFFFFFF, 20, false), false},
    };
    for (const DamageCase& test : cases) {
        SCOPED_TRACE(test.name);
        WriteBytes(Path("in.png"), test.bytes);
        const CommandRun run = RunCommand({Path("in.png"), Path("out.png")});
        EXPECT_EQ(run.exitCode, 1);
        if (test.cut) {
            EXPECT_EQ(run.err, Line(Message::kInputCutShort, Path("in.png")));
        } else {
            // Only the start of the message is fixed, since what follows is the codec's own
            // wording. Searching backwards from position 0 can match nowhere but at the start.
            EXPECT_EQ(run.err.rfind("quorvel: " + Path("in.png") + ": is a PNG that cannot be read: ", 0), 0u)
                << run.err;
        }
        EXPECT_FALSE(FileExists(Path("out.png")));
        // The folder must hold the input alone, so a partly written file under another name counts
        // as a failure too.
        EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"in.png"});
    }
}

// A chunk of type with data, its checksum made right.
Bytes PngChunk(const char* type, const Bytes& data) {
    Bytes chunk(8 + data.size() + 4);
    std::memcpy(chunk.data() + 4, type, 4);
    std::copy(data.begin(), data.end(), chunk.begin() + 8);
    // The type and data must already be in place, as the checksum is taken over them. The length
    // is left out of it, and so can be filled in afterwards. Empty data gives a valid chunk of 12
    // bytes.
    const std::uint32_t crc = ChunkCrc(chunk.data() + 4, 4 + data.size());
    for (int i = 0; i < 4; ++i) {
        chunk[i] = static_cast<std::uint8_t>(data.size() >> (24 - 8 * i));
        chunk[8 + data.size() + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    }
    return chunk;
}

// The first chunk of type in png, whole: length, type, data and checksum.
Bytes ChunkOf(const Bytes& png, const char* type) {
    // The same walk as in ChunkData, but it returns the chunk with its 12 bytes of framing, ready
    // to be inserted into another file. It expects a whole PNG, such as the encoder makes, whose
    // lengths stay within the file.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length =
            static_cast<std::size_t>(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        if (std::memcmp(png.data() + at + 4, type, 4) == 0)
            return Bytes(png.begin() + static_cast<std::ptrdiff_t>(at),
                         png.begin() + static_cast<std::ptrdiff_t>(at + 12 + length));
        at += 12 + length;
    }
    // Records a failure without stopping, because gtest's ASSERT macros cannot be used in a
    // function that returns a value. The caller goes on with an empty chunk.
    ADD_FAILURE() << "no " << type << " chunk";
    return {};
}

// A chunk as libspng's encoder writes it, compressing what it holds.
Bytes EncodedChunk(const char* type, const std::function<void(spng_ctx*)>& chunks) {
    // The one-pixel picture is just a carrier: libspng writes the chunk into it, and the chunk is
    // then lifted out.
    return ChunkOf(EncodePng(MakePngPicture(1, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8), chunks), type);
}

Bytes CompressedText(int type, std::size_t length) {
    // One letter repeated compresses about a thousandfold, so megabytes of text fit in a few
    // kilobytes.
    std::string text(length, 'x');
    return EncodedChunk(type == SPNG_ZTXT ? "zTXt" : "iTXt", [&](spng_ctx* encoder) {
        spng_text entry{};
        std::strcpy(entry.keyword, "Comment");
        entry.type = type;
        // This matters for iTXt, which may be stored plain or compressed; zTXt has no plain form.
        entry.compression_flag = 1;
        entry.text = text.data();
        entry.length = text.size();
        entry.language_tag = const_cast<char*>("");
        entry.translated_keyword = const_cast<char*>("");
        spng_set_text(encoder, &entry, 1);
    });
}

// A small picture with count copies of chunk after its header.
Bytes WithChunks(const Bytes& chunk, int count) {
    Bytes png = EncodePng(MakePngPicture(8, 8, SPNG_COLOR_TYPE_TRUECOLOR, 8));
    // Offset 33 is just after IHDR, before the image data, where an iCCP chunk must be. Later
    // copies go in ahead of earlier ones, which makes no difference as they are identical.
    for (int i = 0; i < count; ++i) png.insert(png.begin() + 33, chunk.begin(), chunk.end());
    return png;
}

Bytes Joined(const std::string& head, const Bytes& tail) {
    Bytes joined(head.size() + tail.size());
    std::copy(head.begin(), head.end(), joined.begin());
    std::copy(tail.begin(), tail.end(), joined.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return joined;
}

TEST_F(PngPass, TextAndMetadataAreBoundedStoredAndDecompressed) {
    const std::string decompressed = "its text and metadata come to more than 32 MiB decompressed or 1000 chunks";
    const std::string stored = "its text and metadata chunks hold more than 32 MiB";
    const auto profile = [] {
        std::string bytes(64 << 20, '\0');
        return EncodedChunk("iCCP", [&](spng_ctx* encoder) {
            spng_iccp entry{};
            std::strcpy(entry.profile_name, "ICC");
            entry.profile = bytes.data();
            entry.profile_len = bytes.size();
            spng_set_iccp(encoder, &entry);
        });
    };
    const auto text = [](std::size_t length) {
        // The explicit length of 8 keeps the zero that separates a tEXt keyword from its text;
        // without it the string would end at the keyword.
        return PngChunk("tEXt", Joined(std::string("Comment\0", 8), Bytes(length, 'x')));
    };
    struct BombCase {
        const char* name;
        std::function<Bytes()> make;  // made as the case runs, so that the test holds one at a time
        const std::string* reason;
        bool small;  // stored in little, so that the memory the command holds shows what it made
    };
    // Each case goes over one limit. Five texts of 6 MiB make 30 MiB and the sixth passes 32; two
    // stored texts of 17 MiB pass it together though neither does alone; the 2000 short chunks
    // come to about 60 KB and break only the count of 1000, which shares its message with the
    // decompressed size. The private chunk shows that stored bytes count even in a type the
    // command has no use for.
    const BombCase cases[] = {
        {"zTXt, 6 MB each from 6 KB", [] { return WithChunks(CompressedText(SPNG_ZTXT, 6 << 20), 100); }, &decompressed,
         true},
        {"iTXt, 6 MB each from 6 KB", [] { return WithChunks(CompressedText(SPNG_ITXT, 6 << 20), 100); }, &decompressed,
         true},
        {"an iCCP profile of 64 MB from 64 KB", [&] { return WithChunks(profile(), 1); }, &decompressed, true},
        {"tEXt, 34 MB stored", [&] { return WithChunks(text(17 << 20), 2); }, &stored, false},
        {"a private chunk of 34 MB", [] { return WithChunks(PngChunk("prVt", Bytes(34 << 20, 'x')), 1); }, &stored,
         false},
        {"2000 tEXt chunks", [&] { return WithChunks(text(10), 2000); }, &decompressed, true},
    };
    for (const BombCase& test : cases) {
        SCOPED_TRACE(test.name);
        const Bytes png = test.make();
        WriteBytes(Path("in.png"), png);
        CommandRun run = RunCommand({Path("in.png"), Path("out.png")});
        EXPECT_EQ(run.err, Line(Message::kInputPngUnreadable, Path("in.png"), {*test.reason}));
        EXPECT_EQ(run.exitCode, 1);
        const std::string piped(png.begin(), png.end());
        // The same bytes again through standard input, where the message must name that in place
        // of a path. The launch holds a pointer to the string, which therefore has to live until
        // the run is over.
        Launch launch;
        launch.input = &piped;
        run = RunCommand({"-", Path("out.png")}, launch);
        EXPECT_EQ(run.err, Line(Message::kInputPngUnreadable, "standard input", {*test.reason}));
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"in.png"});
        // Let run, the zTXt would decompress to 600 MB and be held, then copied to the output.
        if (test.small && PeakMemoryIsTheCommands()) {
            // The figure is in KiB, so the limit is 120 MiB. It is that of the piped run, which
            // replaced the first result.
            EXPECT_LT(run.peakKiB, 120 << 10);
        }
    }
}

TEST_F(PngPass, TextAndAProfileOfTheUsualSizesAreKept) {
    // A megabyte's profile that hardly compresses, an EXIF of 64 KB, XMP and a few short texts.
    std::string profile(1 << 20, '\0');
    std::uint32_t state = 3;
    // A fixed generator, so the profile is the same on every run. Its arithmetic wraps at 32 bits,
    // and the top byte is taken because the low bits of such a generator repeat after a short
    // while.
    for (char& byte : profile) byte = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    // IFD0 with a description of nearly 64 KB, the most one JPEG marker holds, and the orientation.
    const std::string description(65440, 'd');
    std::string exifBytes(
        "MM\0*\0\0\0\x08\0\x02\x01\x0e\0\x02\0\0\xff\xa0\0\0\0\x26"
        "\x01\x12\0\x03\0\0\0\x01\0\x01\0\0\0\0\0\0",
        38);
    exifBytes += description;
    std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>";
    // Padded with spaces to 8192 bytes in all, the closing tag being the last 12.
    xmp.resize((8 << 10) - 12, ' ');
    xmp += "</x:xmpmeta>";
    std::string comment = "A photograph of a harbour at dusk, taken from the east pier.";
    const auto chunks = [&](spng_ctx* encoder) {
        spng_iccp iccp{};
        std::strcpy(iccp.profile_name, "Display P3");
        iccp.profile = profile.data();
        iccp.profile_len = profile.size();
        spng_set_iccp(encoder, &iccp);
        spng_exif exif{exifBytes.size(), exifBytes.data()};
        spng_set_exif(encoder, &exif);
        spng_text texts[4]{};
        const char* keywords[] = {"XML:com.adobe.xmp", "Description", "Author", "Software"};
        const int types[] = {SPNG_ITXT, SPNG_ZTXT, SPNG_TEXT, SPNG_TEXT};
        for (int i = 0; i < 4; ++i) {
            std::strcpy(texts[i].keyword, keywords[i]);
            texts[i].type = types[i];
            texts[i].text = i == 0 ? xmp.data() : comment.data();
            texts[i].length = i == 0 ? xmp.size() : comment.size();
            texts[i].language_tag = const_cast<char*>("");
            texts[i].translated_keyword = const_cast<char*>("");
        }
        spng_set_text(encoder, texts, 4);
    };
    const Bytes png = EncodePng(MakePngPicture(640, 480, SPNG_COLOR_TYPE_TRUECOLOR, 8), chunks);
    WriteBytes(Path("in.png"), png);
    const std::string piped(png.begin(), png.end());
    Launch launch;
    launch.input = &piped;
    // Both ways of reading must let the same metadata through. The second run overwrites the first
    // one's output.
    for (const bool fromPipe : {false, true}) {
        SCOPED_TRACE(fromPipe ? "from a pipe" : "from a file");
        const CommandRun run = fromPipe ? RunCommand({"--keep-metadata", "-", Path("out.png")}, launch)
                                        : RunCommand({"--keep-metadata", Path("in.png"), Path("out.png")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        spng_ctx* decoder = nullptr;
        const Bytes written = ReadBytes(Path("out.png"));
        DecodePng(written, SPNG_FMT_PNG, &decoder);
        spng_iccp iccp{};
        ASSERT_EQ(spng_get_iccp(decoder, &iccp), 0);
        EXPECT_EQ(std::string(iccp.profile, iccp.profile_len), profile);
        spng_exif exif{};
        ASSERT_EQ(spng_get_exif(decoder, &exif), 0);
        // Only the length is compared here: 38 + 65440 = 65478 bytes.
        EXPECT_EQ(exif.length, exifBytes.size());
        std::uint32_t count = 0;
        EXPECT_EQ(spng_get_text(decoder, nullptr, &count), 0);
        EXPECT_EQ(count, 4u);
        spng_ctx_free(decoder);
    }
}

TEST_F(PngPass, FormatsFollowTheOutputOrTheInput) {
    const Bytes png = EncodePng(MakePngPicture(6, 6, SPNG_COLOR_TYPE_GRAYSCALE, 8));
    WriteBytes(Path("in.png"), png);
    // Through a pipe the output follows the input, so a PNG comes out.
    const std::string piped(png.begin(), png.end());
    Launch launch;
    launch.input = &piped;
    const CommandRun run = RunCommand({"-", "-"}, launch);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // With standard output named as "-" there is no extension to go by. The check covers the 8
    // signature bytes, none of them zero, so a plain literal will do.
    EXPECT_EQ(run.out.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    WriteBytes(Path("in.bmp"), MakeBmp({7, 5}));
    // An extension names its format in any case; each of these differs from its input's format,
    // so one that went unrecognized would show as the input's.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"-f", "png", Path("in.png"), Path("out")}, "\x89PNG"},
        {{Path("in.png"), Path("out")}, "\x89PNG"},
        {{Path("in.png"), Path("out.bmp")}, "BM"},
        {{"-f", "bmp", Path("in.png"), Path("out.png")}, "BM"},
        {{Path("in.png"), Path("out.jpg")}, "\xff\xd8"},
        {{Path("in.bmp"), Path("out.PNG")}, "\x89PNG"},
        {{Path("in.bmp"), Path("out.Png")}, "\x89PNG"},
        {{Path("in.png"), Path("out.Jpg")}, "\xff\xd8"},
        {{Path("in.png"), Path("out.JPEG")}, "\xff\xd8"},
        {{Path("in.bmp"), Path("out.jPeG")}, "\xff\xd8"},
        {{Path("in.png"), Path("out.Bmp")}, "BM"},
    };
    // The output path must be the last argument of a case, as it is both the trace and the file
    // read back. The cases also set the order of precedence: -f wins over the extension, as with
    // BMP written to out.png, the extension wins over the input's format, and a name without one
    // follows the input.
    for (const auto& [arguments, signature] : cases) {
        SCOPED_TRACE(arguments.back());
        const CommandRun written = RunCommand(arguments);
        EXPECT_EQ(written.exitCode, 0) << written.err;
        const Bytes bytes = ReadBytes(arguments.back());
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()).rfind(signature, 0), 0u);
    }
}

}  // namespace
