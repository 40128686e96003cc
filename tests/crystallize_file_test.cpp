// SPDX-License-Identifier: MIT
// The file pass with the settings the command gives it: block sizes, regions in top-left
// coordinates on pictures stored either way up, and what it reports when it cannot go on.
#include "crystallize_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "bmp_fixture.h"
#include "process_fixture.h"

namespace {

// Runs the file pass on pictures written to a scratch folder, compares each output file byte for
// byte with what the model expects of the same input, and checks the reports given when a run is
// refused. Every test works in a folder of its own, made before its body and removed after it.
// Files are named relative to that folder, and settings come from two small builders or from the
// library's defaults. Within one test the files stay from run to run, so later runs read the same
// input and write over the last output.
class CrystallizeFileTest : public testing::Test {
protected:
    void SetUp() override { folder = MakeScratchFolder(); }
    void TearDown() override { RemoveTree(folder); }

    std::string Path(const std::string& name) const { return folder + "/" + name; }

    // The strings made by Path are temporaries that live until the end of the full expression, so
    // the pointers handed to CrystallizeFile stay valid for the whole call but must not be kept
    // after it.
    FileReport Run(const std::string& input, const std::string& output, const CrystallizeSettings& settings) {
        return CrystallizeFile(Path(input).c_str(), Path(output).c_str(), settings);
    }

    std::string folder;
};

// Leaves every other setting at its default. The model comparison relies on that default being no
// region, since it then passes the model a null region.
CrystallizeSettings Blocks(int width, int height) {
    CrystallizeSettings settings;
    settings.blockWidth = width;
    settings.blockHeight = height;
    return settings;
}

// Copies the region unclipped and unchecked, so negative corners, empty sizes and sizes far beyond
// the picture reach the file pass as written.
CrystallizeSettings Region(int blockWidth, int blockHeight, const PictureRegion& region) {
    CrystallizeSettings settings = Blocks(blockWidth, blockHeight);
    settings.hasRegion = true;
    settings.regionX = region.x;
    settings.regionY = region.y;
    settings.regionWidth = region.width;
    settings.regionHeight = region.height;
    return settings;
}

TEST_F(CrystallizeFileTest, BlockSizesAndRegionsMatchTheModel) {
    const struct {
        const char* name;
        BmpShape shape;
        bool paddedAlike;  // every row's padding zero, as most files have it
    } pictures[] = {
        {"bottom-up with padding and a trailer", {37, 29, 6, 11}, false},
        {"top-down", {41, -23}, false},
        // Rows of 4096 bytes or more go out as gathered writes from painted rows kept until their
        // bytes are written, whatever the block height, the padding and the writes' boundaries.
        {"wide, bottom-up", {1500, 27}, false},
        {"wide, top-down", {1500, -21}, false},
        {"wide, each row padded its own way, past several write boundaries", {1367, 201, 0, 3}, false},
        {"wide, every row padded alike", {1367, -77}, true},
    };
    const struct {
        const char* name;
        int blockWidth;
        int blockHeight;
        bool hasRegion;
        // Read only when hasRegion is set. A whole-picture region is not the same as none for a
        // bottom-up picture: without a region the grid starts at the first stored row, with one at
        // the top. At 29 rows and blocks 10 high, the short block row of 9 is at the top in the
        // first case and at the bottom in the second.
        PictureRegion region;
    } settings[] = {
        {"10 x 10", 10, 10, false, {}},
        {"1 x 1", 1, 1, false, {}},
        {"3 x 7", 3, 7, false, {}},
        {"64 x 64", 64, 64, false, {}},
        {"65 x 2, one block at a time", 65, 2, false, {}},
        {"larger than the picture", 4096, 4096, false, {}},
        {"a region inside", 4, 5, true, {3, 2, 17, 13}},
        {"the whole picture as a region", 10, 10, true, {0, 0, 100000, 100000}},
        {"a region off the right and bottom", 6, 4, true, {30, 20, 50, 50}},
        {"a region off the left and top", 5, 5, true, {-7, -3, 20, 14}},
        {"one pixel", 10, 10, true, {1, 1, 1, 1}},
        {"a full-width band", 8, 3, true, {0, 5, 100000, 11}},
    };
    for (const auto& picture : pictures) {
        Bytes input = MakeBmp(picture.shape);
        if (picture.paddedAlike) {
            // The pixels start at byte 54. At width 1367 a row uses 4101 bytes and its stride
            // rounds up to 4104, so 3 bytes per row are zeroed. The loop stops before the trailer,
            // whose bytes must stay as they were made.
            const std::size_t rowBytes = 3 * static_cast<std::size_t>(picture.shape.width);
            const std::size_t stride = (rowBytes + 3) / 4 * 4;
            for (std::size_t row = 54; row < input.size() - picture.shape.trailerBytes; row += stride)
                std::fill(input.begin() + static_cast<std::ptrdiff_t>(row + rowBytes),
                          input.begin() + static_cast<std::ptrdiff_t>(row + stride), 0);
        }
        WriteBytes(Path("in.bmp"), input);
        for (const auto& s : settings) {
            SCOPED_TRACE(std::string(picture.name) + ", " + s.name);
            const CrystallizeSettings given =
                s.hasRegion ? Region(s.blockWidth, s.blockHeight, s.region) : Blocks(s.blockWidth, s.blockHeight);
            const FileReport report = Run("in.bmp", "out.bmp", given);
            // An assertion that ends the test, because after a failed run out.bmp could still hold
            // the result of the previous settings.
            ASSERT_EQ(report.outcome, FileOutcome::kApplied);
            EXPECT_TRUE(ReadBytes(Path("out.bmp")) ==
                        ExpectedMosaic(input, s.blockWidth, s.blockHeight, s.hasRegion ? &s.region : nullptr));
        }
    }
    // With the library's own settings the result is the library's.
    const Bytes input = MakeBmp({23, 17, 0, 5});
    WriteBytes(Path("in.bmp"), input);
    ASSERT_EQ(Run("in.bmp", "out.bmp", CrystallizeSettings{}).outcome, FileOutcome::kApplied);
    EXPECT_TRUE(ReadBytes(Path("out.bmp")) == ExpectedOutput(input));
}

TEST_F(CrystallizeFileTest, ARegionThatMissesThePictureIsRefusedBeforeAnythingIsWritten) {
    WriteBytes(Path("in.bmp"), MakeBmp({20, 10}));
    // The picture has columns 0 to 19 and rows 0 to 9. The first two regions start just past its
    // edge, the third ends just before column 0 (-5 + 5 = 0), and the last two start inside but
    // have no width or a negative height.
    const PictureRegion misses[] = {{20, 0, 5, 5}, {0, 10, 5, 5}, {-5, 0, 5, 5}, {3, 3, 0, 4}, {3, 3, 4, -1}};
    for (const PictureRegion& region : misses) {
        SCOPED_TRACE(std::to_string(region.x) + "," + std::to_string(region.y));
        EXPECT_EQ(Run("in.bmp", "out.bmp", Region(10, 10, region)).outcome, FileOutcome::kRegionOutside);
        EXPECT_FALSE(FileExists(Path("out.bmp")));
    }
}

TEST_F(CrystallizeFileTest, ReportsWhatItReadAndWhyTheSystemRefused) {
    // Twelve bytes, fewer than the 54 that come before the pixels in these BMPs. The outcome is
    // therefore a failed read, yet the verdict must still say that the start is not a BMP's.
    const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
    WriteBytes(Path("picture.png"), png);
    WriteBytes(Path("in.bmp"), MakeBmp({9, 9}));
    mkdir(Path("folder").c_str(), 0700);

    const FileReport refused = Run("picture.png", "out.bmp", CrystallizeSettings{});
    EXPECT_EQ(refused.outcome, FileOutcome::kInputNotRead);
    EXPECT_EQ(refused.verdict, BmpVerdict::kNotBmp);

    // Sixty bytes are more than those 54, so this time the outcome itself is kNotBmp. No system
    // call failed, hence the system error of 0.
    const Bytes notBmp(60, 'x');
    WriteBytes(Path("text.bmp"), notBmp);
    const FileReport text = Run("text.bmp", "out.bmp", CrystallizeSettings{});
    EXPECT_EQ(text.outcome, FileOutcome::kNotBmp);
    EXPECT_EQ(text.verdict, BmpVerdict::kNotBmp);
    EXPECT_EQ(text.systemError, 0);

    // Relies on in.bmp being a plain file and folder a directory, both made above. A path that
    // goes through a plain file gives ENOTDIR, opening a directory for writing gives EISDIR, and a
    // missing name or parent gives ENOENT.
    const struct {
        const char* name;
        std::string input;
        std::string output;
        FileOutcome outcome;
        int error;
    } cases[] = {
        {"missing input", "missing.bmp", "out.bmp", FileOutcome::kInputNotOpened, ENOENT},
        {"output a folder", "in.bmp", "folder", FileOutcome::kOutputNotOpened, EISDIR},
        {"output in a missing folder", "in.bmp", "missing/out.bmp", FileOutcome::kOutputNotOpened, ENOENT},
        {"output under a file", "in.bmp", "in.bmp/out.bmp", FileOutcome::kOutputNotOpened, ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FileReport report = Run(c.input, c.output, CrystallizeSettings{});
        EXPECT_EQ(report.outcome, c.outcome);
        EXPECT_EQ(report.systemError, c.error);
    }
    // The refused runs must have left in.bmp intact, as it is read again here and its size
    // reported.
    const FileReport written = Run("in.bmp", "out.bmp", CrystallizeSettings{});
    EXPECT_EQ(written.outcome, FileOutcome::kApplied);
    EXPECT_EQ(written.width, 9);
    EXPECT_EQ(written.height, 9);
}

}  // namespace
