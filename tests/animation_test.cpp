// SPDX-License-Identifier: MIT
// An animation through every format that holds one, in a chain: each output is the next input,
// and every frame of every output is the model's mosaic of the first input's frame, with the
// same delays and loop count. The formats' own tests check each reader against its codec; here
// the formats meet.
#include <gtest/gtest.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "gif_format.h"
#include "picture_fixture.h"
#include "png_format.h"
#include "process_fixture.h"
#include "sample_model.h"
#include "webp_format.h"

namespace {

// Each test gets a scratch folder of its own, made before its body and removed with everything in
// it afterwards, so files of one test can't be taken for the output of another.
class Animations : public ::testing::Test {
protected:
    void SetUp() override { folder = MakeScratchFolder(); }
    void TearDown() override { RemoveTree(folder); }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    std::string folder;
};

// What is written and what is read back share this form, so the two compare field by field. Frame
// k is shown for delays[k], so both vectors must have the same length, and a canvas holds width *
// 4 bytes a row with no padding.
struct Animation {
    int width;
    int height;
    int loops;
    std::vector<std::vector<std::uint8_t>> frames;  // RGBA canvases
    std::vector<int> delays;                        // milliseconds
};

// Opaque frames of few colours, so that a GIF holds them exactly, that change from frame to frame
// in part: a bar that moves over stripes.
Animation MakeAnimation(int width, int height, int loops, std::vector<int> delays) {
    // The delays decide how many frames there are. The parameter has been moved from after this
    // line, so the loop has to ask animation.delays for the count.
    Animation animation{width, height, loops, {}, std::move(delays)};
    for (std::size_t k = 0; k < animation.delays.size(); ++k) {
        std::vector<std::uint8_t> canvas;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // The bar is 9 columns wide and moves 5 a frame: columns 0 to 8 in frame 0, 20 to
                // 28 in frame 4. Neighbouring frames thus share 4 bar columns and differ only near
                // the bar.
                const bool bar = x >= static_cast<int>(k) * 5 && x < static_cast<int>(k) * 5 + 9;
                // The cast wraps: at x = 42 the value 280 becomes 24. A 43 x 27 frame has at most
                // 15 reds, 7 greens and 2 blues in its stripes, 210 colours, and the bar adds two
                // at most, which stays within the 256 of a GIF palette.
                canvas.push_back(bar ? 240 : static_cast<std::uint8_t>(x / 3 * 20));
                canvas.push_back(bar ? static_cast<std::uint8_t>(30 * k) : static_cast<std::uint8_t>(y / 4 * 30));
                canvas.push_back(static_cast<std::uint8_t>((x + y) % 2 * 100 + 50));
                canvas.push_back(255);
            }
        }
        animation.frames.push_back(std::move(canvas));
    }
    return animation;
}

Bytes EncodeLosslessWebp(const Animation& animation) {
    WebPAnimEncoderOptions options;
    EXPECT_TRUE(WebPAnimEncoderOptionsInit(&options));
    options.anim_params.loop_count = animation.loops;
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(animation.width, animation.height, &options);
    WebPConfig config;
    EXPECT_TRUE(WebPConfigInit(&config));
    config.lossless = 1;
    int timestamp = 0;
    for (std::size_t k = 0; k < animation.frames.size(); ++k) {
        WebPPicture picture;
        EXPECT_TRUE(WebPPictureInit(&picture));
        picture.width = animation.width;
        picture.height = animation.height;
        // Keeps the picture in ARGB. In YUV the colours would be rounded before the lossless coder
        // saw them, and the exact comparison would fail.
        picture.use_argb = 1;
        EXPECT_TRUE(WebPPictureImportRGBA(&picture, animation.frames[k].data(), animation.width * 4));
        // The encoder takes the time a frame starts, not how long it lasts. Delays of 100, 40, 70,
        // 250 and 30 give starts at 0, 100, 140, 210 and 460.
        EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &picture, timestamp, &config));
        WebPPictureFree(&picture);
        timestamp += animation.delays[k];
    }
    // The call without a picture marks the end, here at 490, and so gives the last frame its 30
    // ms. Without it the encoder would have to guess that delay.
    EXPECT_TRUE(WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr));
    WebPData data{};
    EXPECT_TRUE(WebPAnimEncoderAssemble(encoder, &data));
    // The bytes belong to data, so they are copied out before it is cleared.
    Bytes file(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
    return file;
}

// Reads every frame of an animation with the command's own reader of format, as RGBA.
template <typename Input, typename Open, typename Read, typename Count, typename Loops, typename Delay, typename Next,
          typename Close>
Animation ReadWith(const std::string& path, Open open, Read read, Count count, Loops loops, Delay delay, Next next,
                   Close close) {
    Animation animation{};
    ByteSource source{};
    PictureShape shape{};
    PictureReport report{};
    // The checks here are EXPECT ones because the function returns a value, which gtest's ASSERT
    // macros don't allow.
    EXPECT_TRUE(OpenInputFile(path.c_str(), &source.file));
    Input* input = open(&source, &shape, &report);
    EXPECT_NE(input, nullptr) << report.reason;
    if (input != nullptr) {
        animation.width = static_cast<int>(shape.width);
        animation.height = static_cast<int>(shape.height);
        animation.loops = loops(input);
        // The canvases are compared byte for byte with RGBA ones of 8 bits a sample, so a reader
        // that gave another layout would make that comparison meaningless.
        EXPECT_EQ(shape.layout.channels, 4);
        EXPECT_EQ(shape.layout.sampleBytes, 1);
        for (std::int32_t k = 0; k < count(input); ++k) {
            // The first frame is current as soon as the input is open, so the reader is moved on
            // only from the second. If that fails, the frames read so far are returned and the
            // caller sees too few.
            if (k > 0 && !next(input, &report)) {
                ADD_FAILURE() << "frame " << k << ": " << report.reason;
                break;
            }
            std::vector<std::uint8_t> canvas(shape.rowBytes * shape.height);
            EXPECT_TRUE(read(input, canvas.data(), shape.height, shape.rowBytes, &report));
            animation.frames.push_back(std::move(canvas));
            animation.delays.push_back(delay(input));
        }
    }
    // The input goes before the file it was opened on.
    close(input);
    CloseInputFile(&source.file);
    return animation;
}

Animation ReadAnimation(const std::string& path, PictureFormat format) {
    switch (format) {
        case PictureFormat::kGif:
            return ReadWith<GifInput>(path, OpenGifInput, ReadGifRows, GifFrameCount, GifLoops, GifFrameDelay,
                                      NextGifFrame, CloseGifInput);
        case PictureFormat::kPng:
            return ReadWith<PngInput>(path, OpenPngInput, ReadPngRows, PngFrameCount, PngLoops, PngFrameDelay,
                                      NextPngFrame, ClosePngInput);
        default:
            return ReadWith<WebpInput>(path, OpenWebpInput, ReadWebpRows, WebpFrameCount, WebpLoops, WebpFrameDelay,
                                       NextWebpFrame, CloseWebpInput);
    }
}

// The pixels are taken by value, so the caller's frame stays as it was and the copy is changed in
// place.
std::vector<std::uint8_t> Mosaicked(std::vector<std::uint8_t> pixels, int width, int height, int block) {
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(width) * 4;
    for (int y = 0; y < height; y += block) {
        // The model gets one band of blocks at a time. With 27 rows and blocks of 10 the bands
        // have 10, 10 and 7 rows, the last one clipped to the picture.
        const int rows = std::min(block, height - y);
        ModelCrystallizeSamples(pixels.data() + y * stride, width, rows, stride, 4, 1, true, block, block, rows);
    }
    return pixels;
}

TEST_F(Animations, AnAnimationGoesThroughEveryFormatThatHoldsOneFrameByFrame) {
    struct Step {
        const char* name;
        PictureFormat format;
    };
    // Every format follows every other once: WebP, GIF, PNG, WebP, PNG, GIF, WebP.
    const Step chain[] = {{"a.gif", PictureFormat::kGif},   {"b.png", PictureFormat::kPng},
                          {"c.webp", PictureFormat::kWebp}, {"d.png", PictureFormat::kPng},
                          {"e.gif", PictureFormat::kGif},   {"f.webp", PictureFormat::kWebp}};
    // Delays in whole hundredths, as a GIF holds them; three plays.
    const Animation input = MakeAnimation(43, 27, 3, {100, 40, 70, 250, 30});
    WriteBytes(Path("in.webp"), EncodeLosslessWebp(input));
    std::vector<std::vector<std::uint8_t>> expected;
    // One set of expected frames serves the whole chain: a block that already has one colour has
    // that colour as its mean, so a second pass on the same grid changes nothing. The 10 must
    // match the block side the command uses when given none.
    for (const auto& frame : input.frames) expected.push_back(Mosaicked(frame, input.width, input.height, 10));
    std::string from = Path("in.webp");
    for (const Step& step : chain) {
        SCOPED_TRACE(step.name);
        const CommandRun run = RunCommand({"-v", from, Path(step.name)});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // The line must match in full, so the frame count and size in it have to change along with
        // the arguments of MakeAnimation.
        EXPECT_EQ(run.err, Line(Message::kWritten, Path(step.name), {"5 frames of 43 x 27"}));
        const Animation output = ReadAnimation(Path(step.name), step.format);
        EXPECT_EQ(output.width, input.width);
        EXPECT_EQ(output.height, input.height);
        EXPECT_EQ(output.loops, input.loops);
        EXPECT_EQ(output.delays, input.delays);
        // Stops the test on a wrong count, since the loop below indexes the output by the expected
        // frames.
        ASSERT_EQ(output.frames.size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_TRUE(output.frames[k] == expected[k]) << "frame " << k;
        // The output just checked becomes the next input, so a loss in one format would carry on
        // into the steps after it.
        from = Path(step.name);
    }
}

}  // namespace
