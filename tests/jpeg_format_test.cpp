// SPDX-License-Identifier: MIT
// The JPEG pass against JPEGs made here with libjpeg: the rows it hands the encoder against a
// model of the mosaic over the decoded input, the output against those rows within the codec's
// error, markers carried over, and every refusal leaving no output behind. Then the command, as a
// user starts it, choosing the pass and saying what it refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crystallize_picture.h"

// jpeglib.h uses FILE and size_t without including their headers.
#include <jerror.h>
#include <jpeglib.h>

#include "bmp_fixture.h"
#include "command_fixture.h"
#include "picture_fixture.h"
#include "process_fixture.h"

namespace {

// The mosaic as the settings describe it, block by block over the whole picture.
Bytes Mosaic(const JpegDecoded& picture, const CrystallizeSettings& settings) {
    Bytes out = picture.samples;
    std::int64_t left = 0, top = 0, right = picture.width, bottom = picture.height;
    if (settings.hasRegion) {
        left = std::max<std::int64_t>(settings.regionX, 0);
        top = std::max<std::int64_t>(settings.regionY, 0);
        right = std::min<std::int64_t>(picture.width, settings.regionX + settings.regionWidth);
        bottom = std::min<std::int64_t>(picture.height, settings.regionY + settings.regionHeight);
    }
    const int channels = picture.components;
    for (std::int64_t by = top; by < bottom; by += settings.blockHeight)
        for (std::int64_t bx = left; bx < right; bx += settings.blockWidth) {
            const std::int64_t ey = std::min(by + settings.blockHeight, bottom);
            const std::int64_t ex = std::min(bx + settings.blockWidth, right);
            for (int c = 0; c < channels; ++c) {
                std::uint64_t sum = 0;
                for (std::int64_t y = by; y < ey; ++y)
                    for (std::int64_t x = bx; x < ex; ++x)
                        sum += picture.samples[(y * picture.width + x) * channels + c];
                const auto mean = static_cast<std::uint8_t>(sum / static_cast<std::uint64_t>((ey - by) * (ex - bx)));
                for (std::int64_t y = by; y < ey; ++y)
                    for (std::int64_t x = bx; x < ex; ++x) out[(y * picture.width + x) * channels + c] = mean;
            }
        }
    return out;
}

class JpegPass : public testing::Test {
protected:
    void SetUp() override { folder = MakeScratchFolder(); }
    void TearDown() override { RemoveTree(folder); }

    std::string Path(const std::string& name) const { return folder + "/" + name; }
    void Store(const std::string& name, const Bytes& bytes) const { WriteBytes(Path(name), bytes); }
    Bytes Load(const std::string& name) const { return ReadBytes(Path(name)); }

    // The folder's entries in order, so that a stray temporary file shows.
    std::vector<std::string> Names() const {
        std::vector<std::string> names = FolderEntries(folder);
        std::sort(names.begin(), names.end());
        return names;
    }

    PictureReport Run(const std::string& input, const std::string& output, const CrystallizeSettings& settings,
                      int quality = kDefaultJpegQuality, const RowWatch* watch = nullptr,
                      MetadataKept kept = MetadataKept::kSafe) const {
        PictureRequest request;
        request.crystallize = settings;
        request.output = PictureFormat::kJpeg;
        request.quality = quality;
        // As -Q asks: the picture is decoded and encoded anew, never mosaicked in its blocks.
        request.qualityGiven = true;
        request.metadata = kept;
        return CrystallizePicture(Path(input).c_str(), Path(output).c_str(), request, watch);
    }

    std::string folder;
};

CrystallizeSettings Blocks(std::int32_t width, std::int32_t height) {
    CrystallizeSettings settings;
    settings.blockWidth = width;
    settings.blockHeight = height;
    return settings;
}

CrystallizeSettings Region(std::int32_t width, std::int32_t height, std::int64_t x, std::int64_t y, std::int64_t w,
                           std::int64_t h) {
    CrystallizeSettings settings = Blocks(width, height);
    settings.hasRegion = true;
    settings.regionX = x;
    settings.regionY = y;
    settings.regionWidth = w;
    settings.regionHeight = h;
    return settings;
}

struct MosaicCase {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    int components;
    bool subsampled;
    bool progressive;
    CrystallizeSettings settings;
};

const MosaicCase kMosaicCases[] = {
    {"grey, 10 x 10", 37, 23, 1, false, false, Blocks(10, 10)},
    {"colour 4:2:0, 10 x 10", 37, 23, 3, true, false, Blocks(10, 10)},
    {"colour 4:4:4, blocks on the DCT grid", 64, 48, 3, false, false, Blocks(8, 8)},
    {"colour, progressive, 5 x 3", 99, 51, 3, true, true, Blocks(5, 3)},
    {"grey, progressive, 4 x 7", 30, 29, 1, false, true, Blocks(4, 7)},
    {"grey, 1 x 1 leaves the pixels", 19, 11, 1, false, false, Blocks(1, 1)},
    {"colour, one block larger than the picture", 20, 15, 3, true, false, Blocks(100, 100)},
    {"colour, one row and one column of blocks", 1, 40, 3, false, false, Blocks(3, 6)},
    {"colour region", 50, 40, 3, true, false, Region(6, 4, 7, 5, 20, 13)},
    {"grey region over the top-left corner", 30, 30, 1, false, false, Region(4, 4, -3, -2, 10, 10)},
    {"colour region past the bottom-right corner", 30, 30, 3, false, false, Region(5, 5, 22, 21, 100, 100)},
    {"colour, several bands", 1000, 700, 3, true, false, Blocks(10, 10)},
    {"grey region across several bands", 2000, 1200, 1, false, false, Region(16, 9, 3, 5, 1990, 1190)},
};

TEST_F(JpegPass, HandsTheEncoderTheMosaicOfTheDecodedInputAndWritesItWithinTheCodecsError) {
    for (const MosaicCase& test : kMosaicCases) {
        SCOPED_TRACE(test.name);
        JpegFixture fixture = JpegPicture(test.width, test.height, test.components);
        fixture.subsampled = test.subsampled;
        fixture.progressive = test.progressive;
        Store("in.jpg", EncodeJpeg(fixture));
        const JpegDecoded input = DecodeJpeg(Load("in.jpg"));

        Watched watched;
        const RowWatch watch{SeeRows, &watched};
        const PictureReport report = Run("in.jpg", "out.jpg", test.settings, kDefaultJpegQuality, &watch);
        ASSERT_EQ(report.outcome, PictureOutcome::kApplied) << report.reason;
        EXPECT_EQ(report.width, test.width);
        EXPECT_EQ(report.height, test.height);
        EXPECT_EQ(report.warnings, 0) << report.warning;
        EXPECT_EQ(watched.rowBytes, static_cast<std::size_t>(test.width) * test.components);
        ASSERT_TRUE(watched.rows == Mosaic(input, test.settings));

        const JpegDecoded output = DecodeJpeg(Load("out.jpg"));
        EXPECT_EQ(output.width, test.width);
        EXPECT_EQ(output.height, test.height);
        EXPECT_EQ(output.jpegSpace, test.components == 1 ? JCS_GRAYSCALE : JCS_YCbCr);
        EXPECT_TRUE(output.fullResolution);
        ASSERT_EQ(output.samples.size(), watched.rows.size());
        EXPECT_GE(Psnr(watched.rows, output.samples), 40.0);
        EXPECT_EQ(Names(), (std::vector<std::string>{"in.jpg", "out.jpg"}));
    }
}

// The quantization tables libjpeg writes for colour at quality.
std::vector<std::vector<std::uint16_t>> QuantTablesAt(int quality) {
    jpeg_compress_struct reference{};
    jpeg_error_mgr errors;
    reference.err = jpeg_std_error(&errors);
    jpeg_create_compress(&reference);
    reference.in_color_space = JCS_RGB;
    reference.input_components = 3;
    jpeg_set_defaults(&reference);
    jpeg_set_quality(&reference, quality, TRUE);
    std::vector<std::vector<std::uint16_t>> tables;
    for (int i = 0; i < 2; ++i)
        tables.emplace_back(reference.quant_tbl_ptrs[i]->quantval, reference.quant_tbl_ptrs[i]->quantval + DCTSIZE2);
    jpeg_destroy_compress(&reference);
    return tables;
}

TEST_F(JpegPass, WritesAtTheQualityAsked) {
    const int qualities[] = {1, 50, 90, 100};
    Store("in.jpg", EncodeJpeg(JpegPicture(24, 16, 3)));
    for (const int quality : qualities) {
        SCOPED_TRACE(quality);
        ASSERT_EQ(Run("in.jpg", "out.jpg", Blocks(10, 10), quality).outcome, PictureOutcome::kApplied);
        EXPECT_EQ(DecodeJpeg(Load("out.jpg")).quantTables, QuantTablesAt(quality));
    }
    // And from the command line, where 90 is the default.
    ASSERT_EQ(RunCommand({"-Q", "35", Path("in.jpg"), Path("out.jpg")}).exitCode, 0);
    EXPECT_EQ(DecodeJpeg(Load("out.jpg")).quantTables, QuantTablesAt(35));
    ASSERT_EQ(RunCommand({Path("in.jpg"), Path("out.jpg")}).exitCode, 0);
    EXPECT_EQ(DecodeJpeg(Load("out.jpg")).quantTables, QuantTablesAt(90));
}

Bytes Tagged(const char* tag, std::size_t tagBytes, int length, std::uint8_t seed) {
    Bytes data(tag, tag + tagBytes);
    for (int i = 0; i < length; ++i) data.push_back(static_cast<std::uint8_t>(seed + i * 7));
    return data;
}

std::vector<JpegMarker> WithoutJfif(const std::vector<JpegMarker>& markers) {
    std::vector<JpegMarker> kept;
    for (const JpegMarker& marker : markers)
        if (!(marker.code == JPEG_APP0 && marker.data.size() >= 5 && std::memcmp(marker.data.data(), "JFIF", 5) == 0))
            kept.push_back(marker);
    return kept;
}

TEST_F(JpegPass, KeepsExifIccXmpAndCommentsInTheirOrder) {
    // Each as the pass writes it anew: EXIF of IFD0 with the orientation, one Photoshop resource
    // of 16 bytes.
    const std::vector<JpegMarker> markers = {
        {JPEG_APP0 + 1, Tagged("Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x03\0\0\0\0\0\0", 32, 0, 0)},
        {JPEG_APP0 + 2, Tagged("ICC_PROFILE\0\1\2", 14, 65519, 2)},
        {JPEG_APP0 + 2, Tagged("ICC_PROFILE\0\2\2", 14, 1000, 3)},
        {JPEG_APP0 + 1, Tagged("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41, 0, 0)},
        {JPEG_COM, Tagged("made in the test", 16, 0, 0)},
        {JPEG_APP0 + 13, Tagged("Photoshop 3.0\0008BIM\x03\xed\0\0\0\0\0\x10", 26, 16, 4)},
    };
    const int componentCounts[] = {1, 3};
    for (const int components : componentCounts) {
        SCOPED_TRACE(components);
        JpegFixture fixture = JpegPicture(21, 13, components);
        fixture.markers = markers;
        Store("in.jpg", EncodeJpeg(fixture));
        // By default the EXIF and the profile alone.
        ASSERT_EQ(Run("in.jpg", "safe.jpg", Blocks(4, 4)).outcome, PictureOutcome::kApplied);
        EXPECT_EQ(WithoutJfif(DecodeJpeg(Load("safe.jpg")).markers),
                  std::vector<JpegMarker>(markers.begin(), markers.begin() + 3));
        ASSERT_EQ(Run("in.jpg", "out.jpg", Blocks(4, 4), kDefaultJpegQuality, nullptr, MetadataKept::kAll).outcome,
                  PictureOutcome::kApplied);
        const JpegDecoded output = DecodeJpeg(Load("out.jpg"));
        EXPECT_EQ(WithoutJfif(output.markers), markers);
        EXPECT_TRUE(output.sawJfif);
        EXPECT_EQ(output.densityUnit, 1);
        EXPECT_EQ(output.xDensity, 300);
        EXPECT_EQ(output.yDensity, 200);
    }
}

// The version and density unit the JFIF marker of a file gives, as its bytes hold them.
std::vector<int> JfifFields(const Bytes& file) {
    const Bytes tag = {'J', 'F', 'I', 'F', 0};
    const auto at = std::search(file.begin(), file.end(), tag.begin(), tag.end());
    if (file.end() - at < 8) return {};
    return {at[5], at[6], at[7]};
}

TEST_F(JpegPass, WritesTheInputsJfifVersionAndDensityOnlyWhereTheyAreValid) {
    struct JfifCase {
        const char* name;
        std::vector<int> input;     // major, minor, density unit
        std::vector<int> expected;  // as written
    };
    const JfifCase cases[] = {
        {"version 1.02, dots per centimetre", {1, 2, 2}, {1, 2, 2}},
        {"version 1.00, no unit", {1, 0, 0}, {1, 0, 0}},
        {"a version no reader knows, and no such unit", {255, 255, 7}, {1, 1, 0}},
        {"version 2.0", {2, 0, 1}, {1, 1, 1}},
    };
    for (const JfifCase& test : cases) {
        SCOPED_TRACE(test.name);
        Bytes file = EncodeJpeg(JpegPicture(16, 8, 3));
        const Bytes tag = {'J', 'F', 'I', 'F', 0};
        const auto at = std::search(file.begin(), file.end(), tag.begin(), tag.end());
        ASSERT_NE(at, file.end());
        for (int i = 0; i < 3; ++i) at[5 + i] = static_cast<std::uint8_t>(test.input[i]);
        Store("in.jpg", file);
        const PictureReport report = Run("in.jpg", "out.jpg", Blocks(4, 4));
        ASSERT_EQ(report.outcome, PictureOutcome::kApplied) << report.reason;
        const Bytes output = Load("out.jpg");
        EXPECT_EQ(JfifFields(output), test.expected);
        // What the pass wrote reads back without a warning, whatever the input's marker said.
        WriteBytes(Path("again.jpg"), output);
        const PictureReport again = Run("again.jpg", "out2.jpg", Blocks(4, 4));
        EXPECT_EQ(again.warnings, 0) << again.warning;
    }
}

TEST_F(JpegPass, LeavesOutTheInputsAdobeMarker) {
    JpegFixture fixture = JpegPicture(16, 16, 3);
    fixture.adobe = true;
    Store("in.jpg", EncodeJpeg(fixture));
    const auto isAdobe = [](const JpegMarker& marker) { return marker.code == JPEG_APP0 + 14; };
    const JpegDecoded input = DecodeJpeg(Load("in.jpg"));
    ASSERT_TRUE(std::any_of(input.markers.begin(), input.markers.end(), isAdobe));
    ASSERT_EQ(Run("in.jpg", "out.jpg", Blocks(4, 4)).outcome, PictureOutcome::kApplied);
    const JpegDecoded output = DecodeJpeg(Load("out.jpg"));
    EXPECT_TRUE(std::none_of(output.markers.begin(), output.markers.end(), isAdobe));
    EXPECT_EQ(output.jpegSpace, JCS_YCbCr);
}

struct SpaceCase {
    int components;
    J_COLOR_SPACE inSpace;
    J_COLOR_SPACE jpegSpace;
    const char* name;
};

TEST_F(JpegPass, RefusesColourSpacesOtherThanGreyAndYCbCrAndWritesNothing) {
    const SpaceCase cases[] = {
        {4, JCS_CMYK, JCS_CMYK, "CMYK"},
        {4, JCS_CMYK, JCS_YCCK, "YCCK"},
        {3, JCS_RGB, JCS_RGB, "RGB"},
    };
    for (const SpaceCase& test : cases) {
        SCOPED_TRACE(test.name);
        JpegFixture fixture = JpegPicture(16, 8, test.components);
        fixture.inSpace = test.inSpace;
        fixture.jpegSpace = test.jpegSpace;
        Store("in.jpg", EncodeJpeg(fixture));
        const PictureReport report = Run("in.jpg", "out.jpg", Blocks(10, 10));
        EXPECT_EQ(report.outcome, PictureOutcome::kColourSpace);
        EXPECT_STREQ(report.colourSpace, test.name);
        EXPECT_EQ(Names(), std::vector<std::string>{"in.jpg"});
    }
}

struct CutCase {
    const char* name;
    bool progressive;
    std::size_t (*keep)(std::size_t length);
    bool endMarker = false;  // the end-of-image marker follows what is kept
};

TEST_F(JpegPass, RefusesATruncatedFileAndLeavesTheOutputAsItWas) {
    const CutCase cases[] = {
        {"empty", false, [](std::size_t) -> std::size_t { return 0; }},
        {"the start marker alone", false, [](std::size_t) -> std::size_t { return 2; }},
        {"inside the headers", false, [](std::size_t) -> std::size_t { return 100; }},
        {"half the scan", false, [](std::size_t length) { return length / 2; }},
        {"without the end marker", false, [](std::size_t length) { return length - 2; }},
        {"half of a progressive file", true, [](std::size_t length) { return length / 2; }},
        // The data stops at a marker: the codec would make up the rest of the picture.
        {"half the scan, then the end marker", false, [](std::size_t length) { return length / 2; }, true},
        {"a progressive file without the end marker", true, [](std::size_t length) { return length - 2; }},
    };
    const Bytes previous = {'o', 'l', 'd'};
    for (const CutCase& test : cases) {
        SCOPED_TRACE(test.name);
        JpegFixture fixture = JpegPicture(40, 30, 3);
        fixture.progressive = test.progressive;
        Bytes file = EncodeJpeg(fixture);
        file.resize(test.keep(file.size()));
        if (test.endMarker) file.insert(file.end(), {0xff, 0xd9});
        Store("in.jpg", file);
        Store("out.jpg", previous);
        const PictureReport report = Run("in.jpg", "out.jpg", Blocks(10, 10));
        EXPECT_EQ(report.outcome, PictureOutcome::kInputCutShort) << report.reason;
        EXPECT_EQ(report.bytesRead, file.size());
        if (!file.empty()) {
            EXPECT_STRNE(report.reason, "");
        }
        EXPECT_EQ(Load("out.jpg"), previous);
        EXPECT_EQ(Names(), (std::vector<std::string>{"in.jpg", "out.jpg"}));
    }
}

TEST_F(JpegPass, RefusesADamagedJpegWithTheCodecsReason) {
    Bytes file = EncodeJpeg(JpegPicture(16, 8, 3));
    // The first marker after the start of the image becomes one that no JPEG has.
    file[3] = 0x4f;
    Store("in.jpg", file);
    const PictureReport report = Run("in.jpg", "out.jpg", Blocks(10, 10));
    EXPECT_EQ(report.outcome, PictureOutcome::kInputCorrupt);
    EXPECT_NE(std::strstr(report.reason, "Unsupported marker type 0x4f"), nullptr) << report.reason;
    EXPECT_EQ(Names(), std::vector<std::string>{"in.jpg"});
}

// The marker that starts a progressive frame header.
const Bytes kProgressiveFrame = {0xff, 0xc2};

TEST_F(JpegPass, RefusesAProgressiveJpegTooLargeToHoldBeforeTakingTheMemory) {
    JpegFixture fixture = JpegPicture(16, 16, 1);
    fixture.progressive = true;
    Bytes file = EncodeJpeg(fixture);
    // Its frame header claims 60000 x 60000 pixels: 7.2 GB of coefficients to hold whole.
    const auto frame = std::search(file.begin(), file.end(), kProgressiveFrame.begin(), kProgressiveFrame.end());
    ASSERT_NE(frame, file.end());
    for (const int at : {5, 7}) {
        frame[at] = 60000 >> 8;
        frame[at + 1] = 60000 & 0xff;
    }
    // A megabyte after its end lets the header's claim past the check against the file's length.
    file.resize(file.size() + (1 << 20));
    Store("in.jpg", file);
    const PictureReport report = Run("in.jpg", "out.jpg", Blocks(10, 10));
    EXPECT_EQ(report.outcome, PictureOutcome::kInputCorrupt);
    EXPECT_NE(std::strstr(report.reason, "a progressive JPEG this large needs more than"), nullptr) << report.reason;
    EXPECT_EQ(Names(), std::vector<std::string>{"in.jpg"});
}

TEST_F(JpegPass, RefusesAHeaderThatClaimsMorePixelsThanItsFileCanHold) {
    // 16 x 16 pixels coded, 60000 x 60000 claimed: the codec would make up 3.6 billion pixels.
    for (const std::uint8_t frameMarker : {0xc0, 0xc2}) {
        SCOPED_TRACE(frameMarker);
        JpegFixture fixture = JpegPicture(16, 16, 3);
        fixture.progressive = frameMarker == 0xc2;
        Bytes file = EncodeJpeg(fixture);
        const Bytes marker = {0xff, frameMarker};
        const auto frame = std::search(file.begin(), file.end(), marker.begin(), marker.end());
        ASSERT_NE(frame, file.end());
        for (const int at : {5, 7}) {
            frame[at] = 60000 >> 8;
            frame[at + 1] = 60000 & 0xff;
        }
        Store("in.jpg", file);
        const PictureReport report = Run("in.jpg", "out.jpg", Blocks(10, 10));
        EXPECT_EQ(report.outcome, PictureOutcome::kInputCorrupt);
        EXPECT_STREQ(report.reason, "its header claims more pixels than the file can hold");
        EXPECT_EQ(Names(), std::vector<std::string>{"in.jpg"});
    }
}

// A 16 x 16 JPEG in arithmetic coding, which reads past the end of its scans as zeros without a
// word, whose frame header claims side x side pixels; comments of padding bytes, as many as asked,
// come before its frame.
Bytes ClaimingJpeg(bool progressive, int components, int side, std::size_t paddingBytes) {
    JpegFixture fixture = JpegPicture(16, 16, components);
    fixture.progressive = progressive;
    fixture.arithmetic = true;
    Bytes file = EncodeJpeg(fixture);
    const Bytes frame = {0xff, static_cast<std::uint8_t>(progressive ? 0xca : 0xc9)};
    const auto at = std::search(file.begin(), file.end(), frame.begin(), frame.end());
    EXPECT_NE(at, file.end());
    if (at == file.end()) return file;
    for (const int offset : {5, 7}) {
        at[offset] = static_cast<std::uint8_t>(side >> 8);
        at[offset + 1] = static_cast<std::uint8_t>(side & 0xff);
    }
    Bytes comments;
    for (std::size_t left = paddingBytes; left > 0;) {
        const std::size_t length = std::min<std::size_t>(left, 65533);
        comments.insert(comments.end(), {0xff, 0xfe, static_cast<std::uint8_t>((length + 2) >> 8),
                                         static_cast<std::uint8_t>((length + 2) & 0xff)});
        comments.insert(comments.end(), length, 'x');
        left -= length;
    }
    file.insert(file.begin() + 2, comments.begin(), comments.end());
    return file;
}

// The refusal and what the command says: nothing on standard output. A refused picture streamed to
// standard output may have begun there, so the cases write files, which a refusal leaves unmade.
void ExpectRefused(const CommandRun& run, const std::string& name, const std::string& reason) {
    EXPECT_EQ(run.err, Line(Message::kInputJpegUnreadable, name, {reason}));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.empty()) << run.out.size() << " bytes on standard output";
}

TEST_F(JpegPass, RefusesScansThatCannotHoldThePixelsTheHeaderClaimsFromAFileOrAPipe) {
    struct ClaimCase {
        const char* name;
        bool progressive;
        int components;
        int side;
        std::size_t paddingBytes;  // enough for the whole file to pass for the claim
    };
    const ClaimCase cases[] = {
        {"grey, progressive", true, 1, 16000, 0},
        {"colour, sequential", false, 3, 32000, 0},
        {"grey, progressive, padded with comments", true, 1, 16000, 100000},
        {"colour, sequential, padded with comments", false, 3, 20000, 100000},
    };
    const std::string reason = "its header claims more pixels than the file can hold";
    for (const ClaimCase& test : cases) {
        SCOPED_TRACE(test.name);
        const Bytes file = ClaimingJpeg(test.progressive, test.components, test.side, test.paddingBytes);
        Store("in.jpg", file);
        ExpectRefused(RunCommand({Path("in.jpg"), Path("out.png")}), Path("in.jpg"), reason);
        EXPECT_EQ(Names(), std::vector<std::string>{"in.jpg"});
        const std::string piped(file.begin(), file.end());
        Launch launch;
        launch.input = &piped;
        const CommandRun run = RunCommand({"-", Path("out.png")}, launch);
        ExpectRefused(run, "standard input", reason);
        EXPECT_EQ(Names(), std::vector<std::string>{"in.jpg"});
        // The codec sets aside the whole coefficient image of a progressive picture, two bytes a
        // sample, but touches it only as the scans reach it: 488 MiB here had they been let run,
        // within what the codec may hold on a 32-bit processor too.
        if (PeakMemoryIsTheCommands()) {
            EXPECT_LT(run.peakKiB, 200 << 10);
        }
    }
}

TEST_F(JpegPass, TheLimitsLeaveCameraAndEncoderFilesAlone) {
    // 64 KB of EXIF and a 200 KB profile over four APP2 markers, as a camera writes them.
    std::vector<JpegMarker> metadata = {{JPEG_APP0 + 1, Tagged("Exif\0\0MM\0*", 10, 65523, 1)}};
    for (std::uint8_t part = 1; part <= 4; ++part) {
        const char tag[] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, static_cast<char>(part), 4};
        metadata.push_back({JPEG_APP0 + 2, Tagged(tag, sizeof tag, 50000, part)});
    }
    enum class Content { kNoise, kSmooth, kFlat };
    struct RealCase {
        const char* name;
        bool progressive;
        Content content;
        bool withMetadata;
    };
    const RealCase cases[] = {
        {"baseline, noise", false, Content::kNoise, false},
        {"baseline, smooth, with EXIF and a profile", false, Content::kSmooth, true},
        {"progressive, noise", true, Content::kNoise, false},
        {"progressive, smooth, with EXIF and a profile", true, Content::kSmooth, true},
        {"progressive, one flat colour", true, Content::kFlat, false},
    };
    for (const RealCase& test : cases) {
        SCOPED_TRACE(test.name);
        JpegFixture fixture = JpegPicture(4000, 3000, 3);
        fixture.subsampled = true;
        fixture.progressive = test.progressive;
        fixture.optimize = true;
        fixture.quality = 90;
        if (test.content == Content::kNoise) {
            std::uint32_t state = 1;
            for (auto& sample : fixture.samples)
                sample = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
        } else if (test.content == Content::kFlat) {
            std::fill(fixture.samples.begin(), fixture.samples.end(), 200);
        }
        if (test.withMetadata) fixture.markers = metadata;
        const Bytes file = EncodeJpeg(fixture);
        Store("in.jpg", file);
        CommandRun run = RunCommand({Path("in.jpg"), Path("out.bmp")});
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exitCode, 0);
        const std::string piped(file.begin(), file.end());
        Launch launch;
        launch.input = &piped;
        run = RunCommand({"-", Path("out.bmp")}, launch);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exitCode, 0);
        std::remove(Path("out.bmp").c_str());
    }
}

// A progressive grey JPEG whose first scan, of the DC coefficients, comes again until the file has
// scans of them.
Bytes WithScans(int scans) {
    JpegFixture fixture = JpegPicture(16, 16, 1);
    fixture.progressive = true;
    Bytes file = EncodeJpeg(fixture);
    const Bytes startOfScan = {0xff, 0xda};
    std::vector<std::size_t> starts;
    for (auto at = file.begin();
         (at = std::search(at, file.end(), startOfScan.begin(), startOfScan.end())) != file.end(); ++at)
        starts.push_back(static_cast<std::size_t>(at - file.begin()));
    const Bytes first(file.begin() + static_cast<std::ptrdiff_t>(starts[0]),
                      file.begin() + static_cast<std::ptrdiff_t>(starts[1]));
    for (int i = static_cast<int>(starts.size()); i < scans; ++i)
        file.insert(file.begin() + static_cast<std::ptrdiff_t>(starts[1]), first.begin(), first.end());
    return file;
}

TEST_F(JpegPass, RefusesAProgressiveJpegOfMoreThanAThousandScans) {
    // libjpeg's own progression for grey, and the most scans a file may have.
    for (const int scans : {6, 1000}) {
        SCOPED_TRACE(scans);
        Store("in.jpg", WithScans(scans));
        const CommandRun run = RunCommand({Path("in.jpg"), Path("out.jpg")});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(DecodeJpeg(Load("out.jpg")).width, 16);
        std::remove(Path("out.jpg").c_str());
    }
    const Bytes file = WithScans(1001);
    Store("in.jpg", file);
    ExpectRefused(RunCommand({Path("in.jpg"), Path("out.jpg")}), Path("in.jpg"), "it has more than 1000 scans");
    EXPECT_EQ(Names(), std::vector<std::string>{"in.jpg"});
    const std::string piped(file.begin(), file.end());
    Launch launch;
    launch.input = &piped;
    ExpectRefused(RunCommand({"-", Path("out.jpg")}, launch), "standard input", "it has more than 1000 scans");
    EXPECT_EQ(Names(), std::vector<std::string>{"in.jpg"});
}

TEST_F(JpegPass, KeepsTheCodecsWarningsForTheCallerAndPrintsNone) {
    Bytes file = EncodeJpeg(JpegPicture(16, 16, 3));
    const Bytes stray = {1, 2, 3};
    file.insert(file.begin() + 2, stray.begin(), stray.end());
    Store("in.jpg", file);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const PictureReport report = Run("in.jpg", "out.jpg", Blocks(10, 10));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(report.outcome, PictureOutcome::kApplied);
    EXPECT_EQ(report.warnings, 1);
    EXPECT_NE(std::strstr(report.warning, "3 extraneous bytes"), nullptr) << report.warning;
}

TEST_F(JpegPass, RefusesARegionOutsideThePicture) {
    Store("in.jpg", EncodeJpeg(JpegPicture(16, 8, 1)));
    const PictureReport report = Run("in.jpg", "out.jpg", Region(4, 4, 16, 0, 5, 5));
    EXPECT_EQ(report.outcome, PictureOutcome::kRegionOutside);
    EXPECT_EQ(report.width, 16);
    EXPECT_EQ(report.height, 8);
    EXPECT_EQ(Names(), std::vector<std::string>{"in.jpg"});
}

TEST_F(JpegPass, ReportsFilesThatCannotBeOpened) {
    Store("in.jpg", EncodeJpeg(JpegPicture(16, 8, 1)));
    PictureReport report = Run("missing.jpg", "out.jpg", Blocks(4, 4));
    EXPECT_EQ(report.outcome, PictureOutcome::kInputNotOpened);
    EXPECT_EQ(report.systemError, ENOENT);
    report = Run("in.jpg", "no-folder/out.jpg", Blocks(4, 4));
    EXPECT_EQ(report.outcome, PictureOutcome::kOutputNotOpened);
    EXPECT_EQ(report.systemError, ENOENT);
    EXPECT_EQ(Names(), std::vector<std::string>{"in.jpg"});
}

TEST_F(JpegPass, ReplacesItsOwnInput) {
    JpegFixture fixture = JpegPicture(30, 20, 3);
    Store("in.jpg", EncodeJpeg(fixture));
    const JpegDecoded input = DecodeJpeg(Load("in.jpg"));
    Watched watched;
    const RowWatch watch{SeeRows, &watched};
    ASSERT_EQ(Run("in.jpg", "in.jpg", Blocks(10, 10), kDefaultJpegQuality, &watch).outcome, PictureOutcome::kApplied);
    EXPECT_TRUE(watched.rows == Mosaic(input, Blocks(10, 10)));
    EXPECT_GE(Psnr(watched.rows, DecodeJpeg(Load("in.jpg")).samples), 40.0);
    EXPECT_EQ(Names(), std::vector<std::string>{"in.jpg"});
}

struct CommandCase {
    const char* name;
    std::vector<std::string> arguments;  // the input, the one before last, is fed through a pipe when "-"
    const Bytes* input;
    std::string err;     // all the command says; empty when it writes the picture
    std::string output;  // the file it writes, or "-" for standard output
};

TEST_F(JpegPass, TheCommandWritesJpegWhereTheOutputOrTheInputSaysSo) {
    const Bytes photo = EncodeJpeg(JpegPicture(37, 23, 3));
    const Bytes grey = EncodeJpeg(JpegPicture(21, 9, 1));
    const Bytes cmyk = EncodeJpeg(JpegPicture(16, 8, 4));
    Store("photo.jpg", photo);
    Store("grey.jpg", grey);
    Store("cmyk.jpg", cmyk);
    const CommandCase cases[] = {
        {"file to file", {Path("photo.jpg"), Path("out.jpg")}, &photo, "", Path("out.jpg")},
        {"the longer extension, in capitals",
         {"-b", "3", Path("grey.jpg"), Path("out.JPEG")},
         &grey,
         "",
         Path("out.JPEG")},
        {"through pipes", {"-f", "jpeg", "-", "-"}, &photo, "", "-"},
        {"CMYK",
         {Path("cmyk.jpg"), Path("out.jpg")},
         &cmyk,
         Line(Message::kInputJpegColourSpace, Path("cmyk.jpg"), {"CMYK"}),
         Path("out.jpg")},
        {"a pipe that names no format", {"-", "-"}, &photo, "", "-"},
        {"a file that names no format", {Path("photo.jpg"), Path("out")}, &photo, "", Path("out")},
    };
    const std::vector<std::string> inputs = Names();
    for (const CommandCase& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string piped(test.input->begin(), test.input->end());
        Launch launch;
        if (test.arguments[test.arguments.size() - 2] == "-") launch.input = &piped;
        const CommandRun run = RunCommand(test.arguments, launch);
        EXPECT_EQ(run.err, test.err);
        EXPECT_EQ(run.exitCode, test.err.empty() ? 0 : 1);
        if (!test.err.empty()) {
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(Names(), inputs);
            continue;
        }
        const bool toStandardOutput = test.output == "-";
        const Bytes written = toStandardOutput ? Bytes(run.out.begin(), run.out.end()) : ReadBytes(test.output);
        JpegDecoded in{};
        JpegDecoded out{};
        ASSERT_TRUE(DecodeJpegInto(*test.input, &in));
        ASSERT_TRUE(DecodeJpegInto(written, &out));
        EXPECT_EQ(out.width, in.width);
        EXPECT_EQ(out.height, in.height);
        EXPECT_EQ(out.components, in.components);
        if (!toStandardOutput) std::remove(test.output.c_str());
    }
}

}  // namespace

namespace {

// The bytes of a JPEG's entropy-coded scan: after its one SOS header, short of the EOI.
std::size_t ScanBytes(const Bytes& file) {
    std::size_t at = 2;
    while (at + 4 <= file.size() && file[at] == 0xff) {
        const std::size_t length = static_cast<std::size_t>(file[at + 2]) << 8 | file[at + 3];
        if (file[at + 1] == 0xda) return file.size() - 2 - (at + 2 + length);
        at += 2 + length;
    }
    return 0;
}

struct ThreadsCase {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    int components;
    CrystallizeSettings settings;
};

// One band and many; widths and heights off the 8 x 8 grid and off the 64-row bands; blocks that
// leave texture in every DCT block (1 x 1) and flat ones.
const ThreadsCase kThreadsCases[] = {
    {"colour, one band", 37, 23, 3, Blocks(10, 10)},
    {"grey, one band", 45, 64, 1, Blocks(10, 10)},
    {"colour, bands, the last short", 203, 301, 3, Blocks(10, 10)},
    {"grey, bands, the last one row", 130, 129, 1, Blocks(7, 3)},
    {"colour, bands, texture left", 91, 200, 3, Blocks(1, 1)},
    {"colour, one column", 1, 150, 3, Blocks(3, 3)},
    // The last band's scan a few bits, less than the byte it shares with the band before.
    {"grey, one column, the last band one block", 1, 129, 1, Blocks(3, 3)},
    // Rows wide enough that the pass reads them into the bands themselves: all of them, and with
    // 30-row runs that overrun a band, some there and the rest copied.
    {"colour, wide, read into the bands", 2000, 301, 3, Blocks(10, 10)},
    {"colour, wide, read into the bands or copied", 1500, 250, 3, Blocks(30, 30)},
    // Block rows that divide the 64-80 rows of a band, and that do not.
    {"colour, wide, 16-row blocks", 1200, 200, 3, Blocks(16, 16)},
    {"grey, wide, 7-row blocks", 1600, 150, 1, Blocks(9, 7)},
};

}  // namespace

TEST_F(JpegPass, WritesTheSameScanAsTheCodecsOwnOptimizedTablesOnEveryNumberOfThreads) {
    for (const ThreadsCase& test : kThreadsCases) {
        SCOPED_TRACE(test.name);
        Store("in.jpg", EncodeJpeg(JpegPicture(test.width, test.height, test.components)));
        Watched watched;
        const RowWatch watch{SeeRows, &watched};
        PictureRequest request;
        request.crystallize = test.settings;
        request.output = PictureFormat::kJpeg;
        request.quality = 85;
        request.qualityGiven = true;
        Bytes first;
        for (const int threads : {1, 2, 5}) {
            SCOPED_TRACE(threads);
            watched = {};
            request.threads = threads;
            const PictureReport report =
                CrystallizePicture(Path("in.jpg").c_str(), Path("out.jpg").c_str(), request, &watch);
            ASSERT_EQ(report.outcome, PictureOutcome::kApplied) << report.reason;
            const Bytes out = Load("out.jpg");
            if (first.empty()) first = out;
            EXPECT_TRUE(out == first);
            EXPECT_EQ(Names(), (std::vector<std::string>{"in.jpg", "out.jpg"}));
            // With nothing watching the rows, the bands' workers mosaic them: the same bytes.
            const PictureReport unwatched =
                CrystallizePicture(Path("in.jpg").c_str(), Path("out.jpg").c_str(), request, nullptr);
            ASSERT_EQ(unwatched.outcome, PictureOutcome::kApplied) << unwatched.reason;
            EXPECT_TRUE(Load("out.jpg") == first);
        }
        // The mosaic coded by libjpeg at 4:4:4, with its standard and its optimized tables: the same
        // coefficients, so the same pixels, and no more bytes than the optimized coding.
        JpegFixture reference{test.width,
                              test.height,
                              test.components,
                              test.components == 1 ? JCS_GRAYSCALE : JCS_RGB,
                              test.components == 1 ? JCS_GRAYSCALE : JCS_YCbCr,
                              false,
                              false,
                              false,
                              false,
                              false,
                              85,
                              {},
                              watched.rows};
        const Bytes standard = EncodeJpeg(reference);
        reference.optimize = true;
        const Bytes optimized = EncodeJpeg(reference);
        const JpegDecoded output = DecodeJpeg(first);
        EXPECT_TRUE(output.fullResolution);
        EXPECT_TRUE(output.samples == DecodeJpeg(standard).samples);
        EXPECT_LE(ScanBytes(first), ScanBytes(optimized));
        EXPECT_LT(ScanBytes(first), ScanBytes(standard));
    }
}

TEST_F(JpegPass, AnOutputThatCannotBeWrittenFailsWithItsThreadsStopped) {
    Store("in.jpg", EncodeJpeg(JpegPicture(300, 700, 3)));
    PictureRequest request;
    request.output = PictureFormat::kJpeg;
    request.qualityGiven = true;
    request.threads = 4;
    const PictureReport report = CrystallizePicture(Path("in.jpg").c_str(), "/dev/full", request);
    EXPECT_EQ(report.outcome, PictureOutcome::kOutputNotWritten);
    EXPECT_EQ(report.systemError, ENOSPC);
    EXPECT_EQ(Names(), (std::vector<std::string>{"in.jpg"}));
}
