// SPDX-License-Identifier: MIT
// Many regions, rectangles and ellipses, given with -r, -e and --regions: the command's PNG and
// BMP outputs against a model of their own, a picture's EXIF orientation placing them, and the
// paints that hide what is under them (--fill and --secure) depending on nothing under them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "picture_fixture.h"
#include "process_fixture.h"
#include "region_model.h"
#include "region_mosaic.h"

namespace {

// Runs the command on pictures it writes into a scratch folder, then decodes the output and checks
// it against a separate computation. Where a test compares with the model, one list of ModelRegion
// feeds both sides: RegionOptions turns it into command words, and the model paints the decoded
// input with it. PictureOfPng and PictureOfBmp bring both formats into ModelPicture, so whole
// pictures compare with ==. The Regions fixture gives each test a folder of its own, where
// counting the entries also shows that refused runs left no output. The last test needs no command
// and calls InEllipse directly.
ModelPicture PictureOfPng(const Bytes& png) {
    const PngDecoded decoded = DecodePng(png, SPNG_FMT_PNG);
    // Indexed by the PNG colour type: 0 is grey, 2 RGB, 4 grey with alpha and 6 RGBA. The zeros
    // stand at types that are not handled here, palettes (3) among them.
    const int channels[] = {1, 0, 3, 0, 2, 0, 4};
    const int count = channels[decoded.header.color_type];
    return {decoded.header.width,     decoded.header.height, count, decoded.header.bit_depth == 16 ? 2 : 1,
            count == 2 || count == 4, decoded.pixels};
}

// A 24-bit BMP read by hand: either row order, padding dropped, blue-green-red made RGB.
ModelPicture PictureOfBmp(const Bytes& bmp) {
    // The height is signed: a negative one means that the top row is stored first.
    const auto height = static_cast<std::int32_t>(GetU32(bmp, 22));
    ModelPicture picture{GetU32(bmp, 18), static_cast<std::uint32_t>(std::abs(height)), 3, 1, false, {}};
    // BMP rows are padded to a multiple of four bytes: 26 pixels take 78 bytes and are stored in
    // 80.
    const std::size_t stride = (3 * picture.width + 3) / 4 * 4;
    const std::size_t offset = GetU32(bmp, 10);
    EXPECT_GE(bmp.size(), offset + stride * picture.height);
    // EXPECT_GE records the failure but does not stop, so a short file has to leave here before
    // the loop reads past its end. The picture goes back without samples.
    if (bmp.size() < offset + stride * picture.height) return picture;
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        // In a bottom-up file of 17 rows, shown row 0 is stored row 16.
        const std::uint32_t stored = height < 0 ? y : picture.height - 1 - y;
        const std::uint8_t* pixel = bmp.data() + offset + stored * stride;
        for (std::uint32_t x = 0; x < picture.width; ++x, pixel += 3)
            picture.samples.insert(picture.samples.end(), {pixel[2], pixel[1], pixel[0]});
    }
    return picture;
}

std::string Given(const ModelRegion& region) {
    return std::to_string(region.x) + "," + std::to_string(region.y) + "," + std::to_string(region.width) + "," +
           std::to_string(region.height);
}

// Keeps the order of the list, because the first region over a pixel is the one that paints it.
std::vector<std::string> RegionOptions(const std::vector<ModelRegion>& regions) {
    std::vector<std::string> words;
    for (const ModelRegion& region : regions) {
        words.push_back(region.ellipse ? "-e" : "-r");
        words.push_back(Given(region));
    }
    return words;
}

// Takes the first list by value and appends to that copy, so a list a test uses again is left as
// it was.
std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The EXIF text is declared outside the callback, so the bytes the chunk points at stay valid
// until EncodePng returns. The cast is there because the chunk's pointer is not const; the string
// itself is.
Bytes PngWithOrientation(const PngPicture& picture, int orientation) {
    const std::string exif = ExifWithOrientation(orientation);
    return EncodePng(picture, [&](spng_ctx* encoder) {
        spng_exif chunk{exif.size(), const_cast<char*>(exif.data())};
        spng_set_exif(encoder, &chunk);
    });
}

// Says whether some region paints the pixel, not which one, and so suits the checks in which the
// order of regions makes no difference.
bool CoveredByAny(const std::vector<ModelRegion>& regions, std::int64_t x, std::int64_t y) {
    for (const ModelRegion& region : regions)
        if (ModelCovers(region, x, y)) return true;
    return false;
}

// GoogleTest builds a new object for each test, so no test sees another's files, and TearDown
// removes the folder after a failed assertion too.
class Regions : public testing::Test {
protected:
    void SetUp() override { folder = MakeScratchFolder(); }
    void TearDown() override { RemoveTree(folder); }
    std::string Path(const std::string& name) const { return folder + "/" + name; }

    std::string folder;
};

// Overlapping, at the edges, partly and wholly outside, and ellipses down to a pixel, over samples
// of every kind a PNG holds: each pixel as the first region over it paints it, the rest as it was.
TEST_F(Regions, ManyRegionsOfAPngAreAsTheModelSays) {
    struct PictureCase {
        const char* name;
        int colourType;
        int depth;
    };
    const PictureCase pictures[] = {
        {"RGB", SPNG_COLOR_TYPE_TRUECOLOR, 8},
        {"16-bit RGBA", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16},
        {"grey and alpha", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8},
        {"16-bit grey", SPNG_COLOR_TYPE_GRAYSCALE, 16},
    };
    // The last field is how many regions touch the 31 x 26 picture, which the command is expected
    // to report beside the number given.
    struct RegionCase {
        const char* name;
        std::vector<ModelRegion> regions;
        int placed;
    };
    // In the third case two regions miss: one starts at 100, past both sides, and the other ends
    // at -40 + 38 = -2, before the first pixel. That leaves 1 placed of 3.
    const RegionCase cases[] = {
        {"overlapping", {{false, 3, 4, 15, 12}, {true, 8, 6, 20, 17}, {false, 10, 10, 6, 6}}, 3},
        {"at the edges and partly outside",
         {{true, -5, -4, 14, 12}, {false, 25, -3, 20, 9}, {true, 12, 15, 40, 30}, {false, -2, 18, 9, 50}},
         4},
        {"one wholly outside", {{false, 100, 100, 5, 5}, {true, 2, 2, 9, 5}, {true, -40, -40, 38, 38}}, 1},
        {"small ellipses", {{true, 4, 4, 1, 1}, {true, 10, 3, 2, 7}, {true, 0, 0, 3, 2}, {true, 20, 5, 8, 1}}, 4},
        {"the same region twice", {{true, 5, 5, 17, 13}, {true, 5, 5, 17, 13}}, 2},
    };
    // Counts on across the pictures. With five region cases, an odd number, a case that had one
    // block shape meets the other with the next picture: the overlapping one is run 1 with 4x3 for
    // RGB and run 6 with 5 for 16-bit RGBA.
    int run = 0;
    for (const PictureCase& picture : pictures) {
        const Bytes png = EncodePng(MakePngPicture(31, 26, picture.colourType, picture.depth));
        WriteBytes(Path("in.png"), png);
        const ModelPicture input = PictureOfPng(png);
        for (const RegionCase& c : cases) {
            SCOPED_TRACE(std::string(picture.name) + ", " + c.name);
            // Blocks that divide neither side, and a second shape, so that a grid from a wrong
            // corner or with its sides swapped shows.
            const bool square = ++run % 2 == 0;
            const CommandRun command =
                RunCommand(Joined(Joined({"-v", "-b", square ? "5" : "4x3"}, RegionOptions(c.regions)),
                                  {Path("in.png"), Path("out.png")}));
            ASSERT_EQ(command.exitCode, 0) << command.err;
            // The whole of standard error is compared, so any further line from the command fails
            // the test too.
            EXPECT_EQ(command.err,
                      Line(Message::kWrittenRegions, Path("out.png"),
                           {"31 x 26", std::to_string(c.placed) + " of " + std::to_string(c.regions.size())}));
            // The comparison takes in size, channels, sample size and alpha as well as the
            // samples, so an output in another pixel format fails even if it looks the same.
            EXPECT_TRUE(PictureOfPng(ReadBytes(Path("out.png"))) ==
                        ModelRegionMosaic(input, c.regions, square ? 5 : 4, square ? 5 : 3));
        }
    }
}

TEST_F(Regions, RegionsAreTakenWhereThePictureIsShownAfterItsOrientation) {
    const std::vector<ModelRegion> regions = {{true, 2, 3, 11, 9}, {false, 6, -2, 9, 12}, {true, 9, 12, 30, 20}};
    // 3 is a half turn, which keeps the sides; 6 and 8 are quarter turns, which swap them.
    for (const int orientation : {3, 6, 8}) {
        SCOPED_TRACE(testing::Message() << "orientation " << orientation);
        const Bytes png = PngWithOrientation(MakePngPicture(23, 17, SPNG_COLOR_TYPE_TRUECOLOR, 8), orientation);
        WriteBytes(Path("in.png"), png);
        const CommandRun run =
            RunCommand(Joined(Joined({"-v", "-b", "4x3"}, RegionOptions(regions)), {Path("in.png"), Path("out.png")}));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The size reported is the stored one, 23 x 17, even when the picture is shown 17 x 23.
        EXPECT_EQ(run.err, Line(Message::kWrittenRegionsTurned, Path("out.png"),
                                {"23 x 17", "3 of 3", std::to_string(orientation)}));
        const ModelPicture stored = PictureOfPng(png);
        // Regions are given in shown coordinates while the file keeps its stored layout, so the
        // model turns the picture, paints it and turns it back.
        const ModelPicture expected =
            ModelStored(ModelRegionMosaic(ModelShown(stored, orientation), regions, 4, 3), stored, orientation);
        EXPECT_TRUE(PictureOfPng(ReadBytes(Path("out.png"))) == expected);
    }
    // Turned a quarter, the picture is shown 17 wide: regions past that miss it, and say so.
    WriteBytes(Path("in.png"), PngWithOrientation(MakePngPicture(23, 17, SPNG_COLOR_TYPE_TRUECOLOR, 8), 6));
    // Column 18 would exist in the 23 stored columns but not in the 17 shown, so the first region
    // misses only if the orientation is applied. Row 24 is past the 23 shown rows.
    const CommandRun outside = RunCommand({"-r", "18,0,4,4", "-e", "0,24,3,3", Path("in.png"), Path("missed.png")});
    EXPECT_EQ(outside.exitCode, 1);
    EXPECT_EQ(outside.err, Line(Message::kRegionsOutside, Path("in.png"), {"2", "17 x 23"}));
    // A single region is named in the message by its own numbers, where several are given as a
    // count.
    const CommandRun one = RunCommand({"-e", "18,0,4,4", Path("in.png"), Path("missed.png")});
    EXPECT_EQ(one.err, Line(Message::kRegionOutside, Path("in.png"), {"18,0,4,4", "17 x 23"}));
    EXPECT_EQ(FolderEntries(folder).size(), 2u);  // in.png and out.png, no missed.png
}

// Gives one list of regions three ways, as options, from a file and through standard input, and
// expects the same PNG bytes. The second half is the refusals, each with exit code 2 and the usage
// hint.
TEST_F(Regions, AFileOfRegionsReadsAsTheOptionsItsLinesName) {
    const Bytes png = EncodePng(MakePngPicture(29, 21, SPNG_COLOR_TYPE_TRUECOLOR, 8));
    WriteBytes(Path("in.png"), png);
    // Holds three regions among what a reader has to skip or accept: comments on their own and
    // after a region, empty and blank lines, leading spaces and tabs, a carriage return, and
    // spaces around the commas.
    const std::string lines =
        "# faces\n\n  ellipse 3,2,12,9   # the first\r\n\t-4,10,12,8\n   \n#\nellipse\t14, 6 ,20,20\n";
    WriteBytes(Path("regions.txt"), Bytes(lines.begin(), lines.end()));
    // In place of --regions, in the order given.
    ASSERT_EQ(RunCommand({"-r", "1,1,6,6", "-e", "3,2,12,9", "-r", "-4,10,12,8", "-e", "14,6,20,20", "-e", "0,15,9,9",
                          Path("in.png"), Path("options.png")})
                  .exitCode,
              0);
    // The file stands between two options, so its regions must take their place in the middle of
    // the order, not before or after all the others.
    const CommandRun fromFile = RunCommand(
        {"-r", "1,1,6,6", "--regions", Path("regions.txt"), "-e", "0,15,9,9", Path("in.png"), Path("file.png")});
    ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
    EXPECT_EQ(ReadBytes(Path("file.png")), ReadBytes(Path("options.png")));
    Launch piped;
    // Launch is given a pointer, so the text has to outlive the run.
    piped.input = &lines;
    const CommandRun fromStdin =
        RunCommand({"-r", "1,1,6,6", "--regions=-", "-e", "0,15,9,9", Path("in.png"), Path("stdin.png")}, piped);
    ASSERT_EQ(fromStdin.exitCode, 0) << fromStdin.err;
    EXPECT_EQ(ReadBytes(Path("stdin.png")), ReadBytes(Path("options.png")));

    struct BadCase {
        std::string text;
        std::string line;
    };
    // Each text is paired with the line that must be blamed, counted from 1 with comments and
    // empty lines included, hence 3 for the second. The faults are a missing number, a missing
    // rectangle, a zero width, an unknown word, a fifth number, a word run into its number on a
    // last line without a newline, a number one past the signed 32-bit range, and wrong
    // separators.
    const BadCase bad[] = {
        {"1,2,3,4\n1,2,3\n", "2"},    {"# x\n\nellipse\n", "3"}, {"1,2,0,4\n", "1"},
        {"rectangle 1,2,3,4\n", "1"}, {"1,2,3,4 5\n", "1"},      {"1,2,3,4\nellipse1,2,3,4", "2"},
        {"2147483648,0,1,1\n", "1"},  {"1;2;3;4\n", "1"},
    };
    for (const BadCase& c : bad) {
        SCOPED_TRACE(c.text);
        WriteBytes(Path("bad.txt"), Bytes(c.text.begin(), c.text.end()));
        const CommandRun run = RunCommand({"--regions", Path("bad.txt"), Path("in.png"), Path("out.png")});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, Line(Message::kBadRegionsLine, "", {Path("bad.txt"), c.line}) + kUsageHint);
    }
    // A file that names no region is an error, not a request without regions.
    const std::string comments = "# nothing yet\n\n";
    WriteBytes(Path("empty.txt"), Bytes(comments.begin(), comments.end()));
    const CommandRun empty = RunCommand({"--regions", Path("empty.txt"), Path("in.png"), Path("out.png")});
    EXPECT_EQ(empty.exitCode, 2);
    EXPECT_EQ(empty.err, Line(Message::kRegionsEmpty, "", {Path("empty.txt")}) + kUsageHint);
    const CommandRun missing = RunCommand({"--regions", Path("none.txt"), Path("in.png"), Path("out.png")});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_EQ(missing.err,
              Line(Message::kRegionsNotRead, "", {Path("none.txt"), "No such file or directory"}) + kUsageHint);
    // Standard input holds one or the other.
    const std::string picture(png.begin(), png.end());
    Launch pictureIn;
    pictureIn.input = &picture;
    // The first - asks for the regions from standard input and the second for the picture.
    const CommandRun both = RunCommand({"--regions", "-", "-", Path("out.png")}, pictureIn);
    EXPECT_EQ(both.exitCode, 2);
    EXPECT_EQ(both.err, Line(Message::kRegionsAndPictureFromStdin, "") + kUsageHint);
    // The seven are in.png, regions.txt, bad.txt, empty.txt and the three outputs options.png,
    // file.png and stdin.png; out.png would be an eighth, left by a refused run.
    EXPECT_EQ(FolderEntries(folder).size(), 7u);
}

TEST_F(Regions, FillPaintsTheRegionsOrThePictureFlatAndOpaque) {
    struct FillCase {
        const char* name;
        int colourType;
        int depth;
        std::vector<std::uint64_t> inside;  // the filled pixel's samples
    };
    // 257 spreads a byte over 16 bits, so 0x10 becomes 0x1010 and 255 would become 65535. The grey
    // comes to (4784 + 93920 + 5472 + 500) / 1000 = 104, where the 500 rounds to nearest. Alpha is
    // 255 whatever the pixel had.
    const FillCase cases[] = {
        {"RGBA", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, {0x10, 0xA0, 0x30, 255}},
        {"16-bit RGB", SPNG_COLOR_TYPE_TRUECOLOR, 16, {0x10 * 257, 0xA0 * 257, 0x30 * 257}},
        // Rec. 601's grey of the colour.
        {"grey and alpha",
         SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
         8,
         {(299 * 0x10 + 587 * 0xA0 + 114 * 0x30 + 500) / 1000, 255}},
    };
    const std::vector<ModelRegion> regions = {{true, -3, 4, 15, 11}, {false, 12, 1, 6, 30}};
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes png = EncodePng(MakePngPicture(25, 19, c.colourType, c.depth));
        WriteBytes(Path("in.png"), png);
        const ModelPicture input = PictureOfPng(png);
        for (const bool whole : {false, true}) {
            // Without region options the fill is expected to cover every pixel.
            const std::vector<std::string> options = whole ? std::vector<std::string>{} : RegionOptions(regions);
            const CommandRun run =
                RunCommand(Joined(Joined({"--fill", "#10a030"}, options), {Path("in.png"), Path("out.png")}));
            ASSERT_EQ(run.exitCode, 0) << run.err;
            const ModelPicture out = PictureOfPng(ReadBytes(Path("out.png")));
            // Stops here on a difference in size, because the loop below reads the output at
            // offsets worked out from the input.
            ASSERT_EQ(out.samples.size(), input.samples.size());
            const std::size_t pixelBytes = static_cast<std::size_t>(input.channels) * input.sampleBytes;
            // Counted rather than checked one by one, so a failure is reported once and not for
            // every pixel.
            int wrong = 0;
            for (std::uint32_t y = 0; y < input.height; ++y) {
                for (std::uint32_t x = 0; x < input.width; ++x) {
                    const std::size_t at = (static_cast<std::size_t>(y) * input.width + x) * pixelBytes;
                    // Starts as the input's pixel and is overwritten where the fill applies, so
                    // one comparison checks both the painted pixels and those that must stay.
                    Bytes expected(input.samples.begin() + at, input.samples.begin() + at + pixelBytes);
                    if (whole || CoveredByAny(regions, x, y)) {
                        for (int s = 0; s < input.channels; ++s) {
                            const std::uint64_t value = c.inside[s];
                            std::memcpy(expected.data() + s * input.sampleBytes, &value, input.sampleBytes);
                        }
                    }
                    if (!std::equal(expected.begin(), expected.end(), out.samples.begin() + at)) ++wrong;
                }
            }
            EXPECT_EQ(wrong, 0) << (whole ? "the whole picture" : "the regions");
        }
    }
}

// Two pictures that differ only under the regions come out the same, byte for byte, from --fill
// and --secure alike, where the mean mosaic tells them apart; and the secure mosaic is one: a
// colour per block of each region, opaque.
TEST_F(Regions, FillAndSecureShowNothingOfWhatTheyHide) {
    const std::vector<ModelRegion> regions = {{true, 2, 3, 14, 9}, {false, 10, 8, 11, 12}, {true, 18, -5, 20, 12}};
    PngPicture first = MakePngPicture(27, 22, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8);
    PngPicture second = first;
    // The value mixed in runs from 90 to 90 + 26 + 3 = 119 and so is never 0: every sample under a
    // region changes, alpha included, and nothing outside does.
    for (std::uint32_t y = 0; y < 22; ++y)
        for (std::uint32_t x = 0; x < 27; ++x)
            if (CoveredByAny(regions, x, y))
                for (int c = 0; c < 4; ++c)
                    second.pixels[(y * 27 + x) * 4 + c] ^= static_cast<std::uint8_t>(0x5A + x + c);
    WriteBytes(Path("first.png"), EncodePng(first));
    WriteBytes(Path("second.png"), EncodePng(second));
    const ModelPicture input = PictureOfPng(ReadBytes(Path("first.png")));
    // The empty entry is the plain mean mosaic, run as a control: if its two outputs matched as
    // well, the hidden difference would be too weak to prove anything about the other paints.
    for (const std::vector<std::string>& paint :
         {std::vector<std::string>{"--secure"}, {"--fill", "black"}, std::vector<std::string>{}}) {
        const bool mosaic = paint.empty();
        SCOPED_TRACE(mosaic ? "the mean mosaic" : paint[0]);
        const std::vector<std::string> options = Joined(Joined({"-b", "4x3"}, paint), RegionOptions(regions));
        ASSERT_EQ(RunCommand(Joined(options, {Path("first.png"), Path("first-out.png")})).exitCode, 0);
        ASSERT_EQ(RunCommand(Joined(options, {Path("second.png"), Path("second-out.png")})).exitCode, 0);
        const Bytes firstOut = ReadBytes(Path("first-out.png"));
        // Expects equality for the two hiding paints and a difference for the mean mosaic.
        EXPECT_EQ(firstOut == ReadBytes(Path("second-out.png")), !mosaic);
        if (paint.empty() || paint[0] != "--secure") continue;
        // Outside every region as it was; inside, opaque and one colour per block of the first
        // region over the pixel.
        const ModelPicture out = PictureOfPng(firstOut);
        // Serves to tell which pixels share a block, not to predict colours: the secure mosaic is
        // free to choose others.
        const ModelPicture blocks = ModelRegionMosaic(input, regions, 4, 3);
        int wrong = 0;
        for (std::size_t pixel = 0; pixel < std::size_t{27} * 22; ++pixel) {
            const std::uint32_t x = static_cast<std::uint32_t>(pixel % 27);
            const std::uint32_t y = static_cast<std::uint32_t>(pixel / 27);
            const bool inside = CoveredByAny(regions, x, y);
            if (!inside && std::memcmp(&out.samples[pixel * 4], &input.samples[pixel * 4], 4) != 0) ++wrong;
            if (inside && out.samples[pixel * 4 + 3] != 255) ++wrong;
            // Pixels the model paints alike lie in one block of one region.
            for (std::size_t other = 0; inside && other < pixel; ++other) {
                // Equal colours alone could come from two blocks, so the pixels must also be less
                // than a block apart, 4 columns and 3 rows. The other pixel comes earlier in row
                // order, so its row is never greater and the unsigned difference cannot wrap; its
                // column can be greater, hence the abs.
                const bool sameBlock = CoveredByAny(regions, other % 27, other / 27) &&
                                       std::memcmp(&blocks.samples[pixel * 4], &blocks.samples[other * 4], 4) == 0 &&
                                       std::abs(static_cast<int>(other % 27) - static_cast<int>(x)) < 4 &&
                                       y - other / 27 < 3;
                if (sameBlock && std::memcmp(&out.samples[pixel * 4], &out.samples[other * 4], 4) != 0) ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// The secure mosaic takes its colours from around each region, within its noise: a region in a
// red half stays red, one in a blue half blue, whatever is under them.
TEST_F(Regions, SecureTakesItsColoursFromAroundEachRegion) {
    PngPicture picture = MakePngPicture(60, 20, SPNG_COLOR_TYPE_TRUECOLOR, 8);
    const std::uint8_t red[] = {200, 30, 30};
    const std::uint8_t blue[] = {30, 30, 200};
    for (std::uint32_t y = 0; y < 20; ++y)
        for (std::uint32_t x = 0; x < 60; ++x) std::memcpy(&picture.pixels[(y * 60 + x) * 3], x < 30 ? red : blue, 3);
    // What is hidden: white, in both regions.
    for (std::uint32_t y = 5; y < 15; ++y)
        for (const std::uint32_t left : {5u, 40u})
            for (std::uint32_t x = left; x < left + 10; ++x) std::memset(&picture.pixels[(y * 60 + x) * 3], 255, 3);
    WriteBytes(Path("in.png"), EncodePng(picture));
    // The regions cover columns 5 to 14 and 40 to 49. The halves meet at column 30, so the other
    // colour is at least ten columns from either region.
    const CommandRun run =
        RunCommand({"--secure", "-b", "5", "-r", "5,5,10,10", "-r", "40,5,10,10", Path("in.png"), Path("out.png")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const ModelPicture out = PictureOfPng(ReadBytes(Path("out.png")));
    ASSERT_EQ(out.samples.size(), std::size_t{60} * 20 * 3);
    int far = 0;
    for (std::uint32_t y = 5; y < 15; ++y) {
        for (const std::uint32_t left : {5u, 40u}) {
            const std::uint8_t* around = left < 30 ? red : blue;
            // 16 leaves room for the noise yet catches both mistakes: white showing through would
            // be off by 55 or 225, and the wrong half's colour by 170 in red and blue.
            for (std::uint32_t x = left; x < left + 10; ++x)
                for (int c = 0; c < 3; ++c)
                    if (std::abs(static_cast<int>(out.samples[(y * 60 + x) * 3 + c]) - around[c]) > 16) ++far;
        }
    }
    EXPECT_EQ(far, 0);
}

// The library's BMP pass takes one rectangle; two regions, an ellipse or a fill take the pass
// between formats, BMP to BMP too, from either row order.
TEST_F(Regions, ABmpWithSeveralRegionsGoesToABmpAsTheModelSays) {
    const std::vector<ModelRegion> regions = {{false, 3, 2, 12, 9}, {true, 8, 5, 20, 13}};
    // The sign sets the row order of the input: 17 is stored bottom row first, -17 top row first.
    for (const std::int32_t height : {17, -17}) {
        SCOPED_TRACE(std::to_string(height) + " rows");
        const Bytes bmp = MakeBmp({26, height});
        WriteBytes(Path("in.bmp"), bmp);
        const CommandRun run =
            RunCommand(Joined(Joined({"-b", "4x3"}, RegionOptions(regions)), {Path("in.bmp"), Path("out.bmp")}));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // Both sides are read top row first, so this does not fix the row order of the output
        // file.
        EXPECT_TRUE(PictureOfBmp(ReadBytes(Path("out.bmp"))) == ModelRegionMosaic(PictureOfBmp(bmp), regions, 4, 3));
        const CommandRun filled =
            RunCommand({"--fill", "#ffffff", "-e", "3,3,9,9", Path("in.bmp"), Path("filled.bmp")});
        ASSERT_EQ(filled.exitCode, 0) << filled.err;
        const ModelPicture out = PictureOfBmp(ReadBytes(Path("filled.bmp")));
        const ModelPicture in = PictureOfBmp(bmp);
        int wrong = 0;
        for (std::size_t pixel = 0; pixel < std::size_t{26} * 17; ++pixel) {
            // The pixel number gives back its column and row in the 26-wide picture. The ellipse
            // is the one passed to -e above and must be changed along with it.
            const bool inside = ModelCovers({true, 3, 3, 9, 9}, pixel % 26, pixel / 26);
            for (int c = 0; c < 3; ++c)
                if (out.samples[pixel * 3 + c] != (inside ? 255 : in.samples[pixel * 3 + c])) ++wrong;
        }
        EXPECT_EQ(wrong, 0);
    }
}

// Rows leave as soon as every block row over them is complete: many regions, one of them the
// picture's whole height, hold a few bands of a tall picture, not the picture.
TEST_F(Regions, ManyRegionsOfATallPictureHoldAFewBands) {
    constexpr std::uint32_t kWidth = 2000;
    constexpr std::uint32_t kHeight = 12000;
    // Shading that compresses, so that the file is small beside the 24 MB of its rows, which are
    // gone before the command starts: its peak counts what this process held too.
    WriteBytes(Path("in.png"), [] {
        PngPicture picture = MakePngPicture(kWidth, kHeight, SPNG_COLOR_TYPE_GRAYSCALE, 8);
        for (std::uint32_t y = 0; y < kHeight; ++y)
            for (std::uint32_t x = 0; x < kWidth; ++x)
                picture.pixels[static_cast<std::size_t>(y) * kWidth + x] =
                    static_cast<std::uint8_t>((x / 7 + y / 5) % 256);
        return EncodePng(picture);
    }());
    // Starts above the picture and ends far below it, so every row has this region over it.
    std::vector<ModelRegion> regions = {{false, 100, -10, 300, 20000}};
    // Alternates rectangles and ellipses, each 900 rows high and starting 1300 below the one
    // before, so these nine share no rows. The last ends at row 1300 * 8 + 17 + 900 = 11317,
    // inside the picture.
    for (int i = 0; i < 9; ++i) regions.push_back({i % 2 == 1, 150 * i + 40, 1300 * i + 17, 700, 900});
    for (const char* paint : {"--secure", "-v"}) {
        SCOPED_TRACE(paint);
        const CommandRun run =
            RunCommand(Joined(Joined({paint, "-b", "64"}, RegionOptions(regions)), {Path("in.png"), Path("out.png")}));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The peak says something about the command only where this process's own memory is not
        // counted in it.
        if (PeakMemoryIsTheCommands()) {
            // The limit is 10 MiB, less than half of the 24 MB that the picture's rows take, so
            // holding the whole picture fails.
            EXPECT_LT(run.peakKiB, 10 << 10);
        }
    }
}

// The inside test is exact however large the rectangle: against 128-bit arithmetic where the
// compiler has it, at the pixels either side of the edge.
TEST(RegionEllipse, IsExactForTheLargestRectangles) {
#if defined(__SIZEOF_INT128__)
    using Wide = unsigned __int128;
    // The largest signed 32-bit value. The sides' squares then stay below 2^62 and fit the signed
    // 64-bit products, and the sum of the two terms stays below 2^125.
    const std::int64_t largest = 2147483647;
    const struct {
        std::int64_t x, y, width, height;
    } boxes[] = {{0, 0, largest, largest},
                 {-largest, 5, largest, 3},
                 {7, -largest, 2, largest},
                 {0, 0, 1, 1},
                 {-1000, -1000, largest - 17, largest / 3}};
    for (const auto& box : boxes) {
        // Takes the first row, one a seventh of the way down, the middle and the last; in a box
        // one row high these are all row 0.
        for (const std::int64_t row : {std::int64_t{0}, box.height / 7, box.height / 2, box.height - 1}) {
            const std::int64_t y = box.y + row;
            for (std::int64_t column : {std::int64_t{0}, box.width / 5, box.width / 2, box.width - 1}) {
                for (std::int64_t step = -2; step <= 2; ++step) {
                    // Clamped because the steps run from -2 to 2 and would leave the box at its
                    // first and last columns.
                    const std::int64_t x = box.x + std::clamp<std::int64_t>(column + step, 0, box.width - 1);
                    // The corner is subtracted before doubling, so the result depends on the place
                    // within the box and not on where the box lies.
                    const std::int64_t dx = 2 * (x - box.x) + 1 - box.width;
                    const std::int64_t dy = 2 * (y - box.y) + 1 - box.height;
                    const Wide w = static_cast<Wide>(box.width) * static_cast<Wide>(box.width);
                    const Wide h = static_cast<Wide>(box.height) * static_cast<Wide>(box.height);
                    // Both squares are non-negative, so widening them to the unsigned type keeps
                    // their value.
                    const bool inside = static_cast<Wide>(dx * dx) * h + static_cast<Wide>(dy * dy) * w <= w * h;
                    EXPECT_EQ(InEllipse(box.x, box.y, box.width, box.height, x, y), inside) << x << "," << y;
                }
            }
        }
    }
#else
    GTEST_SKIP() << "no 128-bit integers to check against";
#endif
    // Worked by hand for a 4 x 4 box, where the limit is 256: (4, 0) gives 25 * 16 + 9 * 16 = 544,
    // the corner (0, 0) gives 288, and (1, 0) gives 160, which is inside.
    EXPECT_FALSE(InEllipse(0, 0, 4, 4, 4, 0));
    EXPECT_FALSE(InEllipse(0, 0, 4, 4, 0, 0));
    EXPECT_TRUE(InEllipse(0, 0, 4, 4, 1, 0));
}

}  // namespace
