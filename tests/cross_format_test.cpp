// SPDX-License-Identifier: MIT
// The pass between formats: every format the command reads into every format it writes, against
// a model built here from the input as the codecs decode it (the mosaic on the input's own
// samples, its grid where the input's first stored pixel is, then the output's samples); the
// metadata that crosses between PNG and JPEG; pipes; and outputs whose format cannot hold the
// picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_format.h"
#include "codec_libraries.h"
#include "command_fixture.h"
#include "crystallize_picture.h"
#include "emulator.h"
#include "exif_orientation.h"
#include "picture_fixture.h"
#include "process_fixture.h"
#include "sample_model.h"

namespace {

// Decoded samples, top row first, rows packed.
struct Rows {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    int sampleBytes = 1;
    Bytes samples;
    bool operator==(const Rows&) const = default;
};

std::size_t RowLength(const Rows& rows) {
    return static_cast<std::size_t>(rows.width) * rows.channels * rows.sampleBytes;
}

// A 24-bit BMP read by hand: either row order, padding dropped, blue-green-red made RGB.
Rows RowsOfBmp(const Bytes& bmp) {
    Rows rows;
    const auto width = static_cast<std::int32_t>(GetU32(bmp, 18));
    const auto height = static_cast<std::int32_t>(GetU32(bmp, 22));
    rows.width = static_cast<std::uint32_t>(std::abs(width));
    rows.height = static_cast<std::uint32_t>(std::abs(height));
    rows.channels = 3;
    const std::size_t stride = (3 * rows.width + 3) / 4 * 4;
    const std::size_t offset = GetU32(bmp, 10);
    EXPECT_GE(bmp.size(), offset + stride * rows.height);
    if (bmp.size() < offset + stride * rows.height) return rows;
    for (std::uint32_t y = 0; y < rows.height; ++y) {
        const std::uint32_t stored = height < 0 ? y : rows.height - 1 - y;
        const std::uint8_t* pixel = bmp.data() + offset + stored * stride;
        for (std::uint32_t x = 0; x < rows.width; ++x, pixel += 3)
            rows.samples.insert(rows.samples.end(), {pixel[2], pixel[1], pixel[0]});
    }
    return rows;
}

Rows RowsOfPng(const Bytes& png) {
    const PngDecoded decoded = DecodePng(png, SPNG_FMT_PNG);
    const int channels[] = {1, 0, 3, 0, 2, 0, 4};
    return {decoded.header.width, decoded.header.height, channels[decoded.header.color_type],
            decoded.header.bit_depth == 16 ? 2 : 1, decoded.pixels};
}

Rows RowsOfJpeg(const Bytes& jpeg) {
    const JpegDecoded decoded = DecodeJpeg(jpeg);
    return {static_cast<std::uint32_t>(decoded.width), static_cast<std::uint32_t>(decoded.height), decoded.components,
            1, decoded.samples};
}

Rows RowsOf(const Bytes& file, PictureFormat format) {
    switch (format) {
        case PictureFormat::kBmp:
            return RowsOfBmp(file);
        case PictureFormat::kPng:
            return RowsOfPng(file);
        case PictureFormat::kJpeg:
            return RowsOfJpeg(file);
        default:
            return {};
    }
}

// The samples as an 8-bit output holds them: 16 bits to the nearest of 256 levels, grey kept (one
// channel) or spread over three colours, and alpha gone: each colour put over the background by
// its pixel's alpha first, at the samples' own precision (a grey output over the background's
// grey, by Rec. 601's weights).
Rows EightBit(const Rows& rows, int channels, const PictureColour& background = kWhite) {
    Rows out{rows.width, rows.height, channels, 1, {}};
    const bool colour = rows.channels >= 3;
    const bool alpha = rows.channels == 2 || rows.channels == 4;
    const double most = rows.sampleBytes == 1 ? 255.0 : 65535.0;
    const auto sample = [&](std::size_t pixel, int channel) {
        const std::uint8_t* at = rows.samples.data() + (pixel * rows.channels + channel) * rows.sampleBytes;
        if (rows.sampleBytes == 1) return static_cast<double>(*at);
        std::uint16_t wide;
        std::memcpy(&wide, at, sizeof wide);
        return static_cast<double>(wide);
    };
    const double grey =
        std::lround((299.0 * background.red + 587.0 * background.green + 114.0 * background.blue) / 1000);
    const double behind[] = {static_cast<double>(background.red), static_cast<double>(background.green),
                             static_cast<double>(background.blue)};
    for (std::size_t pixel = 0; pixel < static_cast<std::size_t>(rows.width) * rows.height; ++pixel) {
        for (int c = 0; c < channels; ++c) {
            double value = sample(pixel, colour ? c : 0);
            if (alpha) {
                const double opacity = sample(pixel, rows.channels - 1) / most;
                const double under = (channels == 1 ? grey : behind[c]) * (most / 255.0);
                value = static_cast<double>(std::lround(value * opacity + under * (1.0 - opacity)));
            }
            out.samples.push_back(
                static_cast<std::uint8_t>(rows.sampleBytes == 1 ? value : std::lround(value / 257.0)));
        }
    }
    return out;
}

struct InputCase {
    const char* name;
    PictureFormat format;
    Bytes file;
    bool gridFromBottom;  // a bottom-up BMP's grid starts at its bottom row
};

Bytes PngOf(std::uint32_t width, std::uint32_t height, int colourType, int depth) {
    return EncodePng(MakePngPicture(width, height, colourType, depth));
}

// Smooth shading rather than noise, so that a JPEG of its mosaic stays close to it.
Bytes ShadedPng(std::uint32_t width, std::uint32_t height, int colourType, int depth) {
    PngPicture picture = MakePngPicture(width, height, colourType, depth);
    const int channels[] = {1, 0, 3, 0, 2, 0, 4};
    const Bytes shading =
        Shading(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), channels[colourType]);
    picture.pixels.clear();
    for (const std::uint8_t sample : shading) {
        if (depth == 8) {
            picture.pixels.push_back(sample);
            continue;
        }
        const auto wide = static_cast<std::uint16_t>(sample * 257 + sample % 7);
        std::uint8_t bytes[2];
        std::memcpy(bytes, &wide, sizeof bytes);
        picture.pixels.insert(picture.pixels.end(), bytes, bytes + 2);
    }
    return EncodePng(picture);
}

// A BMP of the same shading: its rows are stored bottom-up unless height is negative.
Bytes ShadedBmp(std::int32_t width, std::int32_t height) {
    Bytes bmp = MakeBmp({width, height});
    const std::uint32_t rows = static_cast<std::uint32_t>(std::abs(height));
    const Bytes shading = Shading(width, static_cast<std::int32_t>(rows), 3);
    const std::size_t stride = (3 * static_cast<std::size_t>(width) + 3) / 4 * 4;
    for (std::uint32_t y = 0; y < rows; ++y) {
        const std::uint32_t stored = height < 0 ? y : rows - 1 - y;
        for (std::int32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) bmp[54 + stored * stride + 3 * x + c] = shading[(y * width + x) * 3 + (2 - c)];
    }
    return bmp;
}

std::vector<InputCase> Inputs() {
    return {
        {"bottom-up BMP", PictureFormat::kBmp, ShadedBmp(23, 17), true},
        {"top-down BMP", PictureFormat::kBmp, ShadedBmp(23, -17), false},
        {"RGB PNG", PictureFormat::kPng, ShadedPng(23, 17, SPNG_COLOR_TYPE_TRUECOLOR, 8), false},
        {"16-bit grey PNG", PictureFormat::kPng, ShadedPng(19, 13, SPNG_COLOR_TYPE_GRAYSCALE, 16), false},
        {"grey and alpha PNG", PictureFormat::kPng, ShadedPng(21, 11, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8), false},
        {"16-bit RGBA PNG", PictureFormat::kPng, ShadedPng(17, 9, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16), false},
        {"colour JPEG", PictureFormat::kJpeg, EncodeJpeg(JpegPicture(33, 21, 3)), false},
        {"grey JPEG", PictureFormat::kJpeg, EncodeJpeg(JpegPicture(18, 25, 1)), false},
    };
}

// What the output's format holds of the mosaic of the input.
Rows Expected(const InputCase& input, PictureFormat output, int blockWidth, int blockHeight) {
    Rows rows = RowsOf(input.file, input.format);
    const bool alpha = rows.channels == 2 || rows.channels == 4;
    const int firstRows = input.gridFromBottom ? static_cast<int>((rows.height - 1) % blockHeight) + 1 : blockHeight;
    ModelCrystallizeSamples(rows.samples.data(), static_cast<int>(rows.width), static_cast<int>(rows.height),
                            static_cast<std::ptrdiff_t>(RowLength(rows)), rows.channels, rows.sampleBytes, alpha,
                            blockWidth, blockHeight, firstRows);
    if (output == PictureFormat::kPng) return rows;
    return EightBit(rows, output == PictureFormat::kJpeg && rows.channels <= 2 ? 1 : 3);
}

class CrossFormat : public testing::Test {
protected:
    void SetUp() override { folder = MakeScratchFolder(); }
    void TearDown() override { RemoveTree(folder); }
    std::string Path(const std::string& name) const { return folder + "/" + name; }

    PictureReport Run(const std::string& input, const std::string& output, PictureFormat format, int blockWidth,
                      int blockHeight, const RowWatch* watch = nullptr) const {
        PictureRequest request;
        request.crystallize.blockWidth = blockWidth;
        request.crystallize.blockHeight = blockHeight;
        request.output = format;
        return CrystallizePicture(Path(input).c_str(), Path(output).c_str(), request, watch);
    }

    std::string folder;
};

constexpr PictureFormat kEveryFormat[] = {PictureFormat::kBmp, PictureFormat::kPng, PictureFormat::kJpeg};

TEST_F(CrossFormat, EveryFormatGoesIntoEveryOtherAsTheModelSays) {
    // Seventeen rows are not a whole number of blocks, so a grid from the wrong end shows.
    constexpr int kBlockWidth = 10;
    constexpr int kBlockHeight = 10;
    for (const InputCase& input : Inputs()) {
        WriteBytes(Path("in"), input.file);
        for (const PictureFormat output : kEveryFormat) {
            SCOPED_TRACE(std::string(input.name) + " to " + FormatTitle(output));
            Watched watched;
            const RowWatch watch{SeeRows, &watched};
            const PictureReport report = Run("in", "out", output, kBlockWidth, kBlockHeight, &watch);
            ASSERT_EQ(report.outcome, PictureOutcome::kApplied) << report.reason;
            EXPECT_EQ(report.input, input.format);
            const Rows expected = Expected(input, output, kBlockWidth, kBlockHeight);
            const Rows written = RowsOf(ReadBytes(Path("out")), output);
            if (output == PictureFormat::kJpeg) {
                // The encoder is handed the model exactly; what it makes of it is lossy.
                EXPECT_TRUE(watched.rows == expected.samples);
                EXPECT_EQ(written.channels, expected.channels);
                ASSERT_EQ(written.samples.size(), expected.samples.size());
                EXPECT_GE(Psnr(expected.samples, written.samples), 40.0);
            } else {
                EXPECT_TRUE(written == expected);
            }
            EXPECT_EQ(FolderEntries(folder).size(), 2u);
        }
    }
}

// An RGBA PNG whose right half was erased to alpha 0 over colours of its own (secret picks them),
// with a column of half-transparent pixels between.
Bytes ErasedPng(std::uint32_t width, std::uint32_t height, int colourType, std::uint8_t secret) {
    PngPicture picture = MakePngPicture(width, height, colourType, 8);
    const int channels = colourType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4 : 2;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* pixel = picture.pixels.data() + (static_cast<std::size_t>(y) * width + x) * channels;
            if (x < width / 2) {
                pixel[channels - 1] = 255;
            } else if (x == width / 2) {
                pixel[channels - 1] = 128;
            } else {
                for (int c = 0; c < channels - 1; ++c)
                    pixel[c] = static_cast<std::uint8_t>(secret + 37 * x + 11 * y + c);
                pixel[channels - 1] = 0;
            }
        }
    }
    return EncodePng(picture);
}

// Written where alpha cannot go, a picture is put over the background: what lay under its
// transparent pixels never shows, mosaicked or not.
TEST_F(CrossFormat, ErasedPixelsStayErasedWhereTheOutputHoldsNoAlpha) {
    constexpr std::uint32_t kWidth = 24;
    constexpr std::uint32_t kHeight = 16;
    const struct {
        std::vector<std::string> option;
        PictureColour background;
    } backgrounds[] = {{{}, kWhite},
                       {{"-B", "#102030"}, {0x10, 0x20, 0x30}},
                       {{"--background=black"}, {0, 0, 0}},
                       {{"-B", "GREY"}, {128, 128, 128}}};
    for (const int colourType : {SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA}) {
        WriteBytes(Path("a.png"), ErasedPng(kWidth, kHeight, colourType, 0));
        WriteBytes(Path("b.png"), ErasedPng(kWidth, kHeight, colourType, 101));
        for (const auto& background : backgrounds) {
            for (const bool region : {false, true}) {
                SCOPED_TRACE(std::to_string(colourType) +
                             (background.option.empty() ? "" : " " + background.option[0]) +
                             (region ? ", the left half mosaicked" : ", all mosaicked"));
                std::vector<std::string> words = background.option;
                words.insert(words.end(), {"-b", "4"});
                if (region) words.insert(words.end(), {"-r", "0,0,12,16"});
                for (const char* output : {"bmp", "jpg"}) {
                    std::vector<std::string> a = words;
                    a.insert(a.end(), {Path("a.png"), Path(std::string("a.") + output)});
                    std::vector<std::string> b = words;
                    b.insert(b.end(), {Path("b.png"), Path(std::string("b.") + output)});
                    ASSERT_EQ(RunCommand(a).exitCode, 0);
                    ASSERT_EQ(RunCommand(b).exitCode, 0);
                    // The hidden colours differ and the outputs do not.
                    EXPECT_EQ(ReadBytes(Path(std::string("a.") + output)), ReadBytes(Path(std::string("b.") + output)))
                        << output;
                }
                Rows mosaic = RowsOfPng(ReadBytes(Path("a.png")));
                const int columns = region ? 12 : static_cast<int>(kWidth);
                ModelCrystallizeSamples(mosaic.samples.data(), columns, static_cast<int>(kHeight),
                                        static_cast<std::ptrdiff_t>(RowLength(mosaic)), mosaic.channels, 1, true, 4, 4,
                                        4);
                EXPECT_TRUE(RowsOfBmp(ReadBytes(Path("a.bmp"))) == EightBit(mosaic, 3, background.background));
                const Rows jpeg = RowsOfJpeg(ReadBytes(Path("a.jpg")));
                const Rows model = EightBit(mosaic, mosaic.channels == 2 ? 1 : 3, background.background);
                ASSERT_EQ(jpeg.samples.size(), model.samples.size());
                // Within what the codec loses of the picture's noise at its default quality.
                EXPECT_GE(Psnr(model.samples, jpeg.samples), 30.0);
            }
        }
    }
    const CommandRun wrong = RunCommand({"-B", "#12345", Path("a.png"), Path("c.bmp")});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_EQ(wrong.err, Line(Message::kBadColour, "", {"-B", "#12345"}) + kUsageHint);
}

// Where stored pixel (x, y) of a width x height picture is shown under an EXIF orientation.
void ShownAt(int orientation, std::uint32_t width, std::uint32_t height, std::uint32_t x, std::uint32_t y,
             std::uint32_t* shownX, std::uint32_t* shownY) {
    const std::uint32_t r = width - 1 - x;
    const std::uint32_t b = height - 1 - y;
    const std::uint32_t xs[] = {x, r, r, x, y, b, b, y};
    const std::uint32_t ys[] = {y, y, b, b, x, x, r, r};
    *shownX = xs[orientation - 1];
    *shownY = ys[orientation - 1];
}

// The model: the picture turned as it is shown, its shown region mosaicked with the grid at the
// region's shown top-left corner, and turned back into the stored rows.
Rows ShownMosaic(const Rows& stored, int orientation, const PictureRegion& region, int blockWidth, int blockHeight) {
    const bool transposed = orientation >= 5;
    Rows shown = stored;
    shown.width = transposed ? stored.height : stored.width;
    shown.height = transposed ? stored.width : stored.height;
    const std::size_t pixel = static_cast<std::size_t>(stored.channels) * stored.sampleBytes;
    const auto at = [&](const Rows& rows, std::uint32_t x, std::uint32_t y) {
        return (static_cast<std::size_t>(y) * rows.width + x) * pixel;
    };
    // Copies each pixel between its stored place and its shown one, either way.
    const auto turn = [&](const Rows& from, Rows* to, bool toShown) {
        for (std::uint32_t y = 0; y < stored.height; ++y) {
            for (std::uint32_t x = 0; x < stored.width; ++x) {
                std::uint32_t sx = 0;
                std::uint32_t sy = 0;
                ShownAt(orientation, stored.width, stored.height, x, y, &sx, &sy);
                const std::size_t storedAt = at(stored, x, y);
                const std::size_t shownAt = at(shown, sx, sy);
                std::memcpy(to->samples.data() + (toShown ? shownAt : storedAt),
                            from.samples.data() + (toShown ? storedAt : shownAt), pixel);
            }
        }
    };
    turn(stored, &shown, true);
    const std::int64_t left = std::max<std::int64_t>(region.x, 0);
    const std::int64_t top = std::max<std::int64_t>(region.y, 0);
    const std::int64_t right = std::min<std::int64_t>(region.x + region.width, shown.width);
    const std::int64_t bottom = std::min<std::int64_t>(region.y + region.height, shown.height);
    ModelCrystallizeSamples(
        shown.samples.data() + at(shown, static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top)),
        static_cast<int>(right - left), static_cast<int>(bottom - top), static_cast<std::ptrdiff_t>(RowLength(shown)),
        shown.channels, shown.sampleBytes, false, blockWidth, blockHeight, blockHeight);
    Rows back = stored;
    turn(shown, &back, false);
    return back;
}

// The orientation is read from either byte order, and a structure that is not sound counts as
// none, so a damaged tag never moves a region.
TEST(ExifOrientationTag, ReadsEitherByteOrderAndTakesNothingUnsound) {
    const std::string big = ExifWithOrientation(6);
    const std::string little(
        "II*\0\x08\0\0\0\x02\0\x0f\x01\x02\0\x01\0\0\0\0\0\0\0"
        "\x12\x01\x03\0\x01\0\0\0\x03\0\0\0\0\0\0\0",
        38);
    const auto with = [](std::string tiff, std::size_t offset, char byte) {
        tiff[offset] = byte;
        return tiff;
    };
    const struct {
        const char* name;
        std::string tiff;
        int orientation;
    } cases[] = {
        {"big-endian", big, 6},
        {"little-endian, after another tag", little, 3},
        {"cut inside the entry", big.substr(0, 20), 1},
        {"cut before the entry count", big.substr(0, 9), 1},
        {"no byte order", with(big, 0, 'X'), 1},
        {"not 42", with(big, 3, '+'), 1},
        {"IFD past the end", with(big, 7, '\x7f'), 1},
        {"a long, not a short", with(big, 13, '\x04'), 1},
        {"two values", with(big, 17, '\x02'), 1},
        {"orientation 0", with(big, 19, '\0'), 1},
        {"orientation 9", with(big, 19, '\x09'), 1},
        {"empty", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ExifOrientation(reinterpret_cast<const std::uint8_t*>(c.tiff.data()), c.tiff.size()), c.orientation);
    }
}

// A PNG of a picture made here, whose eXIf holds the orientation alone.
Bytes PngWithOrientation(std::uint32_t width, std::uint32_t height, int orientation) {
    const std::string exif = ExifWithOrientation(orientation);
    return EncodePng(MakePngPicture(width, height, SPNG_COLOR_TYPE_TRUECOLOR, 8), [&](spng_ctx* encoder) {
        spng_exif chunk{exif.size(), const_cast<char*>(exif.data())};
        spng_set_exif(encoder, &chunk);
    });
}

// A region is where a viewer shows it: after the picture's EXIF orientation, in a PNG's eXIf and a
// JPEG's APP1 alike, with the grid at its shown corner and the blocks' sides as shown.
TEST_F(CrossFormat, ARegionIsTakenWhereThePictureIsShownAfterItsOrientation) {
    constexpr std::uint32_t kWidth = 23;
    constexpr std::uint32_t kHeight = 14;
    // One inside the picture, and one that leaves it on two sides, whichever way it is shown.
    const PictureRegion inside{5, 2, 9, 7};
    const PictureRegion leaving{-3, 9, 12, 20};
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(testing::Message() << "orientation " << orientation);
        WriteBytes(Path("in.png"), PngWithOrientation(kWidth, kHeight, orientation));
        const CommandRun run = RunCommand({"-v", "-b", "4x3", "-r", "5,2,9,7", Path("in.png"), Path("out.png")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, orientation == 1 ? Line(Message::kWritten, Path("out.png"), {"23 x 14"})
                                            : Line(Message::kWrittenTurned, Path("out.png"),
                                                   {"23 x 14", std::to_string(orientation)}));
        const Rows stored = RowsOfPng(ReadBytes(Path("in.png")));
        EXPECT_TRUE(RowsOfPng(ReadBytes(Path("out.png"))) == ShownMosaic(stored, orientation, inside, 4, 3));
        ASSERT_EQ(RunCommand({"-b", "4x3", "-r", "-3,9,12,20", Path("in.png"), Path("out.png")}).exitCode, 0);
        EXPECT_TRUE(RowsOfPng(ReadBytes(Path("out.png"))) == ShownMosaic(stored, orientation, leaving, 4, 3));

        // From a JPEG's APP1, right after its start of image, into a PNG, which holds the decoded
        // input's mosaic exactly.
        Bytes jpeg = EncodeJpeg(JpegPicture(kWidth, kHeight, 3));
        const std::string app1 = "Exif" + std::string(2, '\0') + ExifWithOrientation(orientation);
        const std::size_t length = app1.size() + 2;
        Bytes marker = {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
        marker.insert(marker.end(), app1.begin(), app1.end());
        jpeg.insert(jpeg.begin() + 2, marker.begin(), marker.end());
        WriteBytes(Path("in.jpg"), jpeg);
        ASSERT_EQ(RunCommand({"-b", "4x3", "-r", "5,2,9,7", Path("in.jpg"), Path("out.png")}).exitCode, 0);
        EXPECT_TRUE(RowsOfPng(ReadBytes(Path("out.png"))) == ShownMosaic(RowsOfJpeg(jpeg), orientation, inside, 4, 3));
    }
    // Turned a quarter, the picture is shown 14 wide: a region past that misses it.
    WriteBytes(Path("in.png"), PngWithOrientation(kWidth, kHeight, 6));
    const CommandRun outside = RunCommand({"-r", "15,0,4,4", Path("in.png"), Path("missed.png")});
    EXPECT_EQ(outside.exitCode, 1);
    EXPECT_EQ(outside.err, Line(Message::kRegionOutside, Path("in.png"), {"15,0,4,4", "14 x 23"}));
}

TEST_F(CrossFormat, ARegionOfABmpStartsItsGridAtTheRegionsCornerInEveryFormat) {
    const PictureRegion regions[] = {{3, 2, 14, 11}, {-4, 5, 12, 40}, {10, -3, 30, 9}};
    for (const std::int32_t height : {19, -19}) {
        const Bytes bmp = ShadedBmp(25, height);
        WriteBytes(Path("in.bmp"), bmp);
        for (const PictureRegion& region : regions) {
            SCOPED_TRACE(std::to_string(height) + " rows, region at " + std::to_string(region.x) + "," +
                         std::to_string(region.y));
            const std::string given = std::to_string(region.x) + "," + std::to_string(region.y) + "," +
                                      std::to_string(region.width) + "," + std::to_string(region.height);
            const CommandRun run = RunCommand({"-b", "4x3", "-r", given, Path("in.bmp"), Path("out.png")});
            ASSERT_EQ(run.exitCode, 0) << run.err;
            EXPECT_TRUE(RowsOfPng(ReadBytes(Path("out.png"))) == RowsOfBmp(ExpectedMosaic(bmp, 4, 3, &region)));
        }
    }
}

TEST_F(CrossFormat, APngWrittenAsBmpAndBackKeepsItsPixels) {
    WriteBytes(Path("in.png"), PngOf(37, 23, SPNG_COLOR_TYPE_TRUECOLOR, 8));
    ASSERT_EQ(RunCommand({Path("in.png"), Path("same.png")}).exitCode, 0);
    ASSERT_EQ(RunCommand({Path("in.png"), Path("via.bmp")}).exitCode, 0);
    // The mosaic of a mosaic on the same grid is itself: a BMP written top-down keeps the grid.
    const CommandRun back = RunCommand({"-f", "png", Path("via.bmp"), Path("back")});
    ASSERT_EQ(back.exitCode, 0) << back.err;
    EXPECT_TRUE(RowsOfPng(ReadBytes(Path("back"))) == RowsOfPng(ReadBytes(Path("same.png"))));
}

TEST_F(CrossFormat, PipesCarryEveryFormatWithoutBeingToldIt) {
    const Bytes bottomUp = MakeBmp({31, 26});
    const Bytes photo = EncodeJpeg(JpegPicture(29, 14, 3));
    WriteBytes(Path("in.bmp"), bottomUp);
    WriteBytes(Path("in.jpg"), photo);
    ASSERT_EQ(RunCommand({Path("in.bmp"), Path("from-file.png")}).exitCode, 0);
    ASSERT_EQ(RunCommand({Path("in.jpg"), Path("from-file.jpg")}).exitCode, 0);
    struct PipeCase {
        const char* name;
        const Bytes* input;
        std::vector<std::string> arguments;
        std::string sameAs;  // the file the piped picture must equal
        PictureFormat format;
    };
    const PipeCase cases[] = {
        // A bottom-up picture from a pipe is held whole until its top row has come.
        {"a bottom-up BMP into a PNG", &bottomUp, {"-", Path("piped.png")}, "from-file.png", PictureFormat::kPng},
        {"a bottom-up BMP to PNG on standard output",
         &bottomUp,
         {"-f", "png", "-", "-"},
         "from-file.png",
         PictureFormat::kPng},
        {"a JPEG to standard output", &photo, {"-", "-"}, "from-file.jpg", PictureFormat::kJpeg},
    };
    for (const PipeCase& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string piped(test.input->begin(), test.input->end());
        Launch launch;
        launch.input = &piped;
        const CommandRun run = RunCommand(test.arguments, launch);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const Bytes written =
            test.arguments.back() == "-" ? Bytes(run.out.begin(), run.out.end()) : ReadBytes(test.arguments.back());
        EXPECT_TRUE(RowsOf(written, test.format) == RowsOf(ReadBytes(Path(test.sameAs)), test.format));
    }
}

// An EXIF block as a TIFF structure whose IFD0 holds the orientation alone: what a pass keeps of
// EXIF by default, written anew byte for byte the same.
const Bytes kExif = [] {
    const std::string tiff = ExifWithOrientation(6);
    return Bytes(tiff.begin(), tiff.end());
}();

Bytes Profile() {
    Bytes profile(300);
    for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<std::uint8_t>(i * 13);
    return profile;
}

TEST_F(CrossFormat, AProfileAndExifGoBetweenPngAndJpeg) {
    const Bytes profile = Profile();
    const Bytes png = EncodePng(MakePngPicture(12, 10, SPNG_COLOR_TYPE_TRUECOLOR, 8), [&](spng_ctx* encoder) {
        spng_iccp iccp{};
        std::strcpy(iccp.profile_name, "test profile");
        iccp.profile_len = profile.size();
        iccp.profile = reinterpret_cast<char*>(const_cast<std::uint8_t*>(profile.data()));
        EXPECT_EQ(spng_set_iccp(encoder, &iccp), 0);
        spng_exif exif{kExif.size(), reinterpret_cast<char*>(const_cast<std::uint8_t*>(kExif.data()))};
        EXPECT_EQ(spng_set_exif(encoder, &exif), 0);
    });
    WriteBytes(Path("in.png"), png);
    ASSERT_EQ(Run("in.png", "out.jpg", PictureFormat::kJpeg, 4, 4).outcome, PictureOutcome::kApplied);
    const JpegDecoded jpeg = DecodeJpeg(ReadBytes(Path("out.jpg")));
    Bytes icc;
    Bytes exif;
    for (const JpegMarker& marker : jpeg.markers) {
        // One ICC_PROFILE marker of one: its tag, then the sequence number and count.
        const std::string iccTag("ICC_PROFILE\0\1\1", 14);
        if (marker.code == JPEG_APP0 + 2 && marker.data.size() > iccTag.size() &&
            std::memcmp(marker.data.data(), iccTag.data(), iccTag.size()) == 0)
            icc.assign(marker.data.begin() + static_cast<std::ptrdiff_t>(iccTag.size()), marker.data.end());
        if (marker.code == JPEG_APP0 + 1 && marker.data.size() > 6 &&
            std::memcmp(marker.data.data(), "Exif\0\0", 6) == 0)
            exif.assign(marker.data.begin() + 6, marker.data.end());
    }
    EXPECT_EQ(icc, profile);
    EXPECT_EQ(exif, kExif);

    ASSERT_EQ(Run("out.jpg", "back.png", PictureFormat::kPng, 4, 4).outcome, PictureOutcome::kApplied);
    spng_ctx* decoder = nullptr;
    DecodePng(ReadBytes(Path("back.png")), SPNG_FMT_PNG, &decoder);
    spng_iccp iccp;
    ASSERT_EQ(spng_get_iccp(decoder, &iccp), 0);
    EXPECT_EQ(Bytes(iccp.profile, iccp.profile + iccp.profile_len), profile);
    spng_exif pngExif;
    ASSERT_EQ(spng_get_exif(decoder, &pngExif), 0);
    EXPECT_EQ(Bytes(pngExif.data, pngExif.data + pngExif.length), kExif);
    spng_ctx_free(decoder);
}

TEST_F(CrossFormat, AnOutputFormatThatCannotHoldThePictureRefusesIt) {
    // A BMP's sizes are 32-bit: 40000 x 40000 pixels would need 4.8 GB. Nothing is written.
    const PictureShape huge{40000, 40000, {3, 1, false}, 120000, false};
    OutputFile unused{};
    PictureReport report{};
    EXPECT_FALSE(StartBmpOutput(&unused, huge, &report));
    EXPECT_EQ(report.outcome, PictureOutcome::kOutputRefused);
    EXPECT_STREQ(report.reason, "a BMP holds at most 4 GiB of pixels");

    // JPEG's sides end at 65,500 pixels; PNG goes much further.
    WriteBytes(Path("wide.png"), PngOf(70000, 1, SPNG_COLOR_TYPE_GRAYSCALE, 1));
    WriteBytes(Path("out.jpg"), {'o', 'l', 'd'});
    const CommandRun run = RunCommand({Path("wide.png"), Path("out.jpg")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, Line(Message::kOutputRefused, Path("out.jpg"),
                            {"JPEG", "Maximum supported image dimension is 65500 pixels"}));
    EXPECT_EQ(ReadBytes(Path("out.jpg")), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(FolderEntries(folder).size(), 2u);

    // A BMP of no rows may claim any width: neither PNG nor JPEG holds a picture without rows.
    Bytes noRows = MakeBmp({1, 1});
    PutU32(noRows, 18, 0x39000000);
    PutU32(noRows, 22, 0);
    WriteBytes(Path("rows.bmp"), noRows);
    const struct {
        const char* output;
        const char* format;
        const char* reason;
    } refusals[] = {{"rows.png", "PNG", "invalid image height"},
                    {"rows.jpg", "JPEG", "Empty JPEG image (DNL not supported)"}};
    for (const auto& refusal : refusals) {
        const CommandRun empty = RunCommand({Path("rows.bmp"), Path(refusal.output)});
        EXPECT_EQ(empty.exitCode, 1);
        EXPECT_EQ(empty.err, Line(Message::kOutputRefused, Path(refusal.output), {refusal.format, refusal.reason}));
    }
    EXPECT_EQ(FolderEntries(folder).size(), 3u);
}

TEST_F(CrossFormat, WithoutTheCodecLibrariesBmpStillWorksAndTheOthersSayWhatIsMissing) {
    // As on a machine without libspng and libjpeg: the command loads them only for a picture that
    // needs one, and a picture that does fails with the system's words, leaving nothing behind.
    // Through an emulator, the preloaded library is the emulated program's alone.
    const char* variable = kEmulator.empty() ? "LD_PRELOAD" : "QEMU_SET_ENV";
    const std::string value = kEmulator.empty() ? QUORVEL_CODEC_HIDER : "LD_PRELOAD=" QUORVEL_CODEC_HIDER;
    const Bytes bmp = MakeBmp({30, 20});
    WriteBytes(Path("in.bmp"), bmp);
    WriteBytes(Path("in.png"), PngOf(30, 20, SPNG_COLOR_TYPE_TRUECOLOR, 8));
    WriteBytes(Path("in.jpg"), EncodeJpeg(JpegPicture(30, 20, 3)));
    const Bytes kept = {'o', 'l', 'd'};
    WriteBytes(Path("kept.png"), kept);
    WriteBytes(Path("kept.jpg"), kept);
    const std::string noSpng =
        std::string("missing-") + kSpngLibraryName + ": cannot open shared object file: No such file or directory";
    const std::string noJpeg =
        std::string("missing-") + kJpegLibraryName + ": cannot open shared object file: No such file or directory";
    const std::size_t entries = FolderEntries(folder).size();
    ASSERT_EQ(setenv(variable, value.c_str(), 1), 0);
    // A sanitizer build's command wants its runtime first of all libraries; the hider does no harm
    // before it.
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    const std::string keptOptions = sanitizerOptions != nullptr ? sanitizerOptions : "";
    ASSERT_EQ(setenv("ASAN_OPTIONS", (keptOptions + ":verify_asan_link_order=0").c_str(), 1), 0);
    const CommandRun plain = RunCommand({Path("in.bmp"), Path("out.bmp")});
    const CommandRun toPng = RunCommand({Path("in.bmp"), Path("kept.png")});
    const CommandRun toJpeg = RunCommand({Path("in.bmp"), Path("kept.jpg")});
    const CommandRun fromPng = RunCommand({Path("in.png"), Path("from-png.bmp")});
    const CommandRun fromJpeg = RunCommand({Path("in.jpg"), Path("from-jpeg.bmp")});
    unsetenv(variable);
    if (sanitizerOptions != nullptr)
        setenv("ASAN_OPTIONS", keptOptions.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    EXPECT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_TRUE(ReadBytes(Path("out.bmp")) == ExpectedMosaic(bmp, 10, 10, nullptr));
    EXPECT_EQ(toPng.exitCode, 1);
    EXPECT_EQ(toPng.err, Line(Message::kCodecMissing, Path("kept.png"), {"PNG", noSpng}));
    EXPECT_EQ(toJpeg.exitCode, 1);
    EXPECT_EQ(toJpeg.err, Line(Message::kCodecMissing, Path("kept.jpg"), {"JPEG", noJpeg}));
    EXPECT_EQ(fromPng.exitCode, 1);
    EXPECT_EQ(fromPng.err, Line(Message::kCodecMissing, Path("in.png"), {"PNG", noSpng}));
    EXPECT_EQ(fromJpeg.exitCode, 1);
    EXPECT_EQ(fromJpeg.err, Line(Message::kCodecMissing, Path("in.jpg"), {"JPEG", noJpeg}));
    EXPECT_EQ(ReadBytes(Path("kept.png")), kept);
    EXPECT_EQ(ReadBytes(Path("kept.jpg")), kept);
    EXPECT_EQ(FolderEntries(folder).size(), entries + 1);  // out.bmp
}

}  // namespace
