// SPDX-License-Identifier: MIT
// The command's WebP pass: still pictures, lossy and lossless, with and without alpha, made here
// with libwebp, run through the command and read back with libwebp against the sample filter's
// model; into and out of every other format; their metadata; animations, damaged and hostile
// files refused.
#include "webp_format.h"

#include <gtest/gtest.h>
#include <spng.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "codec_libraries.h"
#include "command_fixture.h"
#include "crystallize_picture.h"
#include "emulator.h"
#include "exif_orientation.h"
#include "picture_fixture.h"
#include "process_fixture.h"
#include "sample_model.h"

namespace {

// Gives each test a scratch folder of its own, made before the body and removed after it, so names
// such as in.webp can be used again in the next test. A typical test builds a picture with the
// Make functions, codes it with libwebp, writes it under Path, runs the command and decodes the
// result with libwebp for comparison. Later tests call the WebP input and output functions
// directly, through OpenedWebp and WriteWebpAnimation, to see reports and frames that the command
// does not show.
class WebpPass : public ::testing::Test {
protected:
    void SetUp() override { folder = MakeScratchFolder(); }
    void TearDown() override { RemoveTree(folder); }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    std::string folder;
};

// A packed picture: a row takes width * 3 bytes, or width * 4 with alpha, with no padding.
// EncodeWebp works out its stride from that, so pixels must hold exactly height such rows.
struct WebpPicture {
    int width;
    int height;
    bool alpha;
    std::vector<std::uint8_t> pixels;  // RGB or RGBA, packed
};

// Samples that differ from pixel to pixel; alpha, where there is one, runs from clear to opaque.
WebpPicture MakeWebpPicture(int width, int height, bool alpha) {
    WebpPicture picture{width, height, alpha, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            picture.pixels.push_back(static_cast<std::uint8_t>(x * 11 + y * 3));
            picture.pixels.push_back(static_cast<std::uint8_t>(y * 13 + x));
            picture.pixels.push_back(static_cast<std::uint8_t>((x * y * 7) ^ 0x55));
            // The remainder is at most 215, so alpha runs from 40 to 255 and no pixel here is
            // wholly clear. A lossless round trip therefore has to bring back the colours as well
            // as the alpha.
            if (alpha) picture.pixels.push_back(static_cast<std::uint8_t>(40 + (x * 29 + y * 17) % 216));
        }
    }
    return picture;
}

// Codes a picture with libwebp's one-call encoders, chosen by coding and by alpha. The quality is
// used only by the lossy ones. These calls return 0 on failure, which gives an empty file here, so
// a failed encode shows up in the checks that follow.
Bytes EncodeWebp(const WebpPicture& picture, bool lossless, int quality = 90) {
    const int stride = picture.width * (picture.alpha ? 4 : 3);
    std::uint8_t* out = nullptr;
    const std::uint8_t* pixels = picture.pixels.data();
    const std::size_t size =
        lossless ? (picture.alpha ? WebPEncodeLosslessRGBA : WebPEncodeLosslessRGB)(pixels, picture.width,
                                                                                    picture.height, stride, &out)
                 : (picture.alpha ? WebPEncodeRGBA : WebPEncodeRGB)(pixels, picture.width, picture.height, stride,
                                                                    static_cast<float>(quality), &out);
    Bytes bytes(out, out + size);
    // The buffer was allocated by libwebp and goes back through its own function, after its bytes
    // have been copied out.
    WebPFree(out);
    return bytes;
}

// What libwebp finds in a file. In features, format is 1 for a lossy bitstream and 2 for a
// lossless one, which the tests compare as bare numbers.
struct WebpDecoded {
    WebPBitstreamFeatures features{};
    std::vector<std::uint8_t> pixels;  // RGB or RGBA as the file has alpha
};

// Reads the header first, as has_alpha picks the decoder and so the bytes per pixel. If decoding
// fails the check is recorded and pixels stays empty, so a caller that goes on to compare sizes
// fails there instead of reading from a null pointer.
WebpDecoded DecodeWebp(const Bytes& file) {
    WebpDecoded decoded;
    EXPECT_EQ(WebPGetFeatures(file.data(), file.size(), &decoded.features), VP8_STATUS_OK);
    int width = 0;
    int height = 0;
    std::uint8_t* pixels = decoded.features.has_alpha ? WebPDecodeRGBA(file.data(), file.size(), &width, &height)
                                                      : WebPDecodeRGB(file.data(), file.size(), &width, &height);
    EXPECT_NE(pixels, nullptr);
    if (pixels == nullptr) return decoded;
    decoded.pixels.assign(pixels,
                          pixels + static_cast<std::size_t>(width) * height * (decoded.features.has_alpha ? 4 : 3));
    WebPFree(pixels);
    return decoded;
}

// The pixels mosaicked by the model in blocks of blockWidth x blockHeight.
std::vector<std::uint8_t> Mosaicked(std::vector<std::uint8_t> pixels, int width, int height, int channels,
                                    int blockWidth, int blockHeight) {
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(width) * channels;
    // Works strip by strip, one row of blocks at a time, on its own copy of the pixels. The last
    // strip may be shorter: with height 29 and blocks 3 high it starts at row 27 and has min(3, 29
    // - 27) = 2 rows, and the model must be told 2 so as not to run past the buffer.
    for (int y = 0; y < height; y += blockHeight) {
        const int rows = std::min(blockHeight, height - y);
        ModelCrystallizeSamples(pixels.data() + y * stride, width, rows, stride, channels, 1, channels == 4, blockWidth,
                                blockHeight, rows);
    }
    return pixels;
}

// Every sample the same, but for the colour under a pixel that is wholly clear, which libwebp's
// encoder may change.
void ExpectPixels(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& expected, int channels) {
    // A fatal check in a helper leaves the helper alone, not the test that called it. It is fatal
    // because the loop below indexes both vectors by the size of the first.
    ASSERT_EQ(got.size(), expected.size());
    int worst = 0;
    // The largest difference is gathered and checked once, so a wrong picture gives one failure
    // that shows how far off it is, not one for each sample.
    for (std::size_t i = 0; i < got.size(); i += channels) {
        // The channel test comes first, so RGB pixels never look for a fourth sample. For a clear
        // pixel the inner loop starts at c = 3 and compares the alpha alone.
        const bool clear = channels == 4 && expected[i + 3] == 0;
        for (int c = clear ? 3 : 0; c < channels; ++c) worst = std::max(worst, std::abs(got[i + c] - expected[i + c]));
    }
    EXPECT_EQ(worst, 0);
}

// Runs the four pairings of coding and alpha through the command with no quality or format given,
// so the output's coding can follow only from the input and the output's name.
TEST_F(WebpPass, KeepsLosslessOrLossyAndAlphaAsTheInputHasThem) {
    struct CodingCase {
        const char* name;
        bool lossless;
        bool alpha;
    };
    const CodingCase cases[] = {
        {"lossless RGB", true, false},
        {"lossless RGBA", true, true},
        {"lossy RGB", false, false},
        {"lossy RGBA", false, true},
    };
    for (const CodingCase& test : cases) {
        SCOPED_TRACE(test.name);
        const WebpPicture picture = MakeWebpPicture(37, 29, test.alpha);
        WriteBytes(Path("in.webp"), EncodeWebp(picture, test.lossless));
        // The sides 37 and 29 are multiples of neither 4 nor 3, so the right and bottom edges hold
        // partial blocks: 37 = 9 * 4 + 1 and 29 = 9 * 3 + 2.
        const CommandRun run = RunCommand({"-b", "4x3", Path("in.webp"), Path("out.webp")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The model starts from the decoded input, not from the picture that was made, because
        // lossy coding has already changed the samples by the time the command reads them.
        const WebpDecoded input = DecodeWebp(ReadBytes(Path("in.webp")));
        const WebpDecoded output = DecodeWebp(ReadBytes(Path("out.webp")));
        EXPECT_EQ(output.features.width, 37);
        EXPECT_EQ(output.features.height, 29);
        EXPECT_EQ(output.features.has_alpha != 0, test.alpha);
        EXPECT_EQ(output.features.format, test.lossless ? 2 : 1);
        const int channels = test.alpha ? 4 : 3;
        // Lossy, the output is the model's mosaic as libwebp codes it at the default quality, to the
        // last sample.
        WebpPicture model{37, 29, test.alpha, Mosaicked(input.pixels, 37, 29, channels, 4, 3)};
        // The model's mosaic goes through the same encoder and decoder, so the coding loss is
        // equal on both sides and the samples can be compared exactly. The 90 has to stay equal to
        // the command's default quality, or this comparison fails.
        if (!test.lossless) model.pixels = DecodeWebp(EncodeWebp(model, false, 90)).pixels;
        ExpectPixels(output.pixels, model.pixels, channels);
    }
}

// Takes an RGBA WebP out to PNG, BMP and JPEG, then takes each of those formats into WebP,
// checking the coding chosen and, where it is exact, the samples.
TEST_F(WebpPass, GoesIntoAndComesFromEveryOtherFormat) {
    const WebpPicture picture = MakeWebpPicture(30, 20, true);
    WriteBytes(Path("rgba.webp"), EncodeWebp(picture, true));
    WriteBytes(Path("in.bmp"), MakeBmp({30, 20}));
    WriteBytes(Path("in.jpg"), EncodeJpeg(JpegPicture(30, 20, 3)));
    WriteBytes(Path("grey16.png"), EncodePng(MakePngPicture(30, 20, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16)));
    // One model serves the outputs below that are compared by sample, because the WebP is lossless
    // and the runs use the same block of 5.
    const std::vector<std::uint8_t> model = Mosaicked(picture.pixels, 30, 20, 4, 5, 5);

    // Into PNG the alpha stays; into BMP and JPEG each pixel is put over the background.
    ASSERT_EQ(RunCommand({"-b", "5", Path("rgba.webp"), Path("out.png")}).exitCode, 0);
    // The comparison is exact, alpha included, since neither the lossless WebP nor the PNG loses
    // anything between the mosaic and this check.
    EXPECT_EQ(DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_RGBA8).pixels, model);
    ASSERT_EQ(RunCommand({"-b", "5", "-B", "black", Path("rgba.webp"), Path("out.bmp")}).exitCode, 0);
    const Bytes bmp = ReadBytes(Path("out.bmp"));
    // The BMP's first stored row is the picture's last unless its height is negative; blue first.
    std::int32_t height;
    // The height is a signed 32-bit field at byte 22 of the file. It is copied out instead of read
    // through a cast pointer, as that offset is not aligned for a 32-bit read.
    std::memcpy(&height, bmp.data() + 22, sizeof height);
    // An index into the model, not into the BMP: the first sample of row 0 for a top-down file, or
    // of row 19 for a bottom-up one, which is 19 * 30 * 4 = 2280.
    const std::size_t first = height < 0 ? 0 : static_cast<std::size_t>(19) * 30 * 4;
    for (int c = 0; c < 3; ++c) {
        // Over black the background adds nothing, so each colour is just scaled by alpha and
        // rounded: a sample of 200 under alpha 128 gives (25600 + 127) / 255 = 100.
        const int over = (model[first + c] * model[first + 3] + 127) / 255;
        // The stored pixels start at byte 54, after 14 bytes of file header and 40 of picture
        // header. Blue is stored first, so red, c = 0, is at 56 and blue, c = 2, at 54. A
        // difference of 1 is allowed for another way of rounding.
        EXPECT_NEAR(bmp[54 + 2 - c], over, 1) << c;
    }
    ASSERT_EQ(RunCommand({"-b", "5", Path("rgba.webp"), Path("out.jpg")}).exitCode, 0);
    EXPECT_EQ(DecodeJpeg(ReadBytes(Path("out.jpg"))).components, 3);

    // PNG and BMP go lossless, to the model's last sample; JPEG lossy.
    struct IntoCase {
        const char* input;
        int format;
        bool alpha;
    };
    // The numbers are libwebp's format codes, 2 for lossless and 1 for lossy. The grey PNG is
    // there because it is the one input of the three with alpha, which must reach the output.
    const IntoCase into[] = {{"in.bmp", 2, false}, {"grey16.png", 2, true}, {"in.jpg", 1, false}};
    for (const IntoCase& test : into) {
        SCOPED_TRACE(test.input);
        const CommandRun run = RunCommand({"-b", "3", Path(test.input), Path("out.webp")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const WebpDecoded output = DecodeWebp(ReadBytes(Path("out.webp")));
        EXPECT_EQ(output.features.format, test.format);
        EXPECT_EQ(output.features.has_alpha != 0, test.alpha);
    }
    // A grey 16-bit PNG with alpha is mosaicked in its 16 bits, then each sample rounded to 8 and
    // the grey spread over the three colours.
    ASSERT_EQ(RunCommand({"-b", "3", Path("grey16.png"), Path("grey.png")}).exitCode, 0);
    const std::vector<std::uint8_t> wide = DecodePng(ReadBytes(Path("grey.png")), SPNG_FMT_PNG).pixels;
    std::vector<std::uint8_t> grey;
    // A pixel is 4 bytes here: a 16-bit grey sample, then a 16-bit alpha. SPNG_FMT_PNG gives
    // 16-bit samples in the machine's byte order, so they can be copied straight into integers.
    for (std::size_t i = 0; i < wide.size(); i += 4) {
        std::uint16_t samples[2];
        std::memcpy(samples, wide.data() + i, sizeof samples);
        // 65535 is 255 * 257, so dividing by 257 maps the full range, and the 128 rounds to
        // nearest: 25828 gives 25956 / 257 = 100, while 25829 gives 25957 / 257 = 101. The largest
        // sample gives 65663 / 257 = 255, so the cast cannot overflow.
        const auto level = static_cast<std::uint8_t>((samples[0] + 128u) / 257u);
        grey.insert(grey.end(), {level, level, level, static_cast<std::uint8_t>((samples[1] + 128u) / 257u)});
    }
    ASSERT_EQ(RunCommand({"-b", "3", Path("grey16.png"), Path("grey.webp")}).exitCode, 0);
    ExpectPixels(DecodeWebp(ReadBytes(Path("grey.webp"))).pixels, grey, 4);
}

// A JPEG leads to lossy output, where quality 10 must make a smaller file than 100. A BMP leads to
// lossless output, where -Q must be accepted and must not turn the coding lossy.
TEST_F(WebpPass, TakesTheQualityAskedForLossyOutputOnly) {
    WriteBytes(Path("in.jpg"), EncodeJpeg(JpegPicture(64, 48, 3)));
    WriteBytes(Path("in.bmp"), MakeBmp({64, 48}));
    ASSERT_EQ(RunCommand({"-b", "2", "-Q", "10", Path("in.jpg"), Path("low.webp")}).exitCode, 0);
    ASSERT_EQ(RunCommand({"-b", "2", "-Q", "100", Path("in.jpg"), Path("high.webp")}).exitCode, 0);
    EXPECT_LT(ReadBytes(Path("low.webp")).size(), ReadBytes(Path("high.webp")).size());
    ASSERT_EQ(RunCommand({"-b", "2", "-Q", "10", Path("in.bmp"), Path("lossless.webp")}).exitCode, 0);
    EXPECT_EQ(DecodeWebp(ReadBytes(Path("lossless.webp"))).features.format, 2);
}

// A WebP with chunks of the given fourccs added through libwebpmux.
Bytes WithChunks(const Bytes& frame, const std::vector<std::pair<const char*, Bytes>>& chunks) {
    const WebPData data{frame.data(), frame.size()};
    WebPMux* mux = WebPMuxCreate(&data, 1);
    for (const auto& [fourcc, bytes] : chunks) {
        const WebPData chunk{bytes.data(), bytes.size()};
        EXPECT_EQ(WebPMuxSetChunk(mux, fourcc, &chunk, 1), WEBP_MUX_OK);
    }
    WebPData out{};
    EXPECT_EQ(WebPMuxAssemble(mux, &out), WEBP_MUX_OK);
    Bytes file(out.bytes, out.bytes + out.size);
    // The assembled file is a buffer of its own, apart from the mux, and each has to be released
    // separately once the bytes have been copied.
    WebPDataClear(&out);
    WebPMuxDelete(mux);
    return file;
}

// Gives the payload of a chunk without its 8-byte header. The result is empty both for a file the
// mux cannot parse and for one that lacks the chunk.
Bytes ChunkOf(const Bytes& file, const char* fourcc) {
    const WebPData data{file.data(), file.size()};
    // With 0 the mux refers to the file's bytes instead of copying them, so the file must stay
    // alive and unchanged until the mux is deleted, and the chunk's payload is copied out before
    // that.
    WebPMux* mux = WebPMuxCreate(&data, 0);
    if (mux == nullptr) return {};
    WebPData chunk{};
    Bytes bytes;
    if (WebPMuxGetChunk(mux, fourcc, &chunk) == WEBP_MUX_OK) bytes.assign(chunk.bytes, chunk.bytes + chunk.size);
    WebPMuxDelete(mux);
    return bytes;
}

// A little-endian TIFF of IFD0 with the orientation and the software's name, which kSafe drops.
Bytes Exif(std::uint16_t orientation) {
    Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0};
    const std::uint8_t orientationEntry[] = {0x12, 0x01, 3, 0, 1, 0, 0, 0};
    tiff.insert(tiff.end(), orientationEntry, orientationEntry + 8);
    // Only the low byte of the orientation is kept. The first of the three zeros after it serves
    // as the high byte, which is enough for the values 1 to 8 that Exif defines.
    tiff.push_back(static_cast<std::uint8_t>(orientation));
    tiff.insert(tiff.end(), {0, 0, 0});
    const std::uint8_t softwareEntry[] = {0x31, 0x01, 2, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0};
    tiff.insert(tiff.end(), softwareEntry, softwareEntry + 12);
    tiff.insert(tiff.end(), {0, 0, 0, 0});
    return tiff;
}

// Runs one file that holds a profile, Exif and XMP under the default rule, --keep-metadata and
// --strip, and compares what is left in each output. It then follows the profile through PNG and
// JPEG and back into WebP.
TEST_F(WebpPass, CarriesTheProfileAndExifAsTheRuleKeepsThem) {
    // The bytes are no real colour profile, so the comparisons below hold only if the profile is
    // passed on byte for byte.
    const Bytes profile(600, 0x3c);
    const Bytes frame = EncodeWebp(MakeWebpPicture(20, 12, false), true);
    const std::string packet =
        "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
        "xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:xmp='http://ns.adobe.com/xap/1.0/' "
        "xmlns:xmpGImg='http://ns.adobe.com/xap/1.0/g/img/'><dc:creator><rdf:Seq><rdf:li>Ada Lovelace</rdf:li>"
        "</rdf:Seq></dc:creator><xmp:Thumbnails><rdf:Alt><rdf:li rdf:parseType='Resource'><xmpGImg:image>"
        "/9j/4AAQSkZJRgABAQ</xmpGImg:image></rdf:li></rdf:Alt></xmp:Thumbnails></rdf:Description></rdf:RDF>"
        "</x:xmpmeta><?xpacket end='w'?>";
    WriteBytes(
        Path("in.webp"),
        WithChunks(frame, {{"ICCP", profile}, {"EXIF", Exif(6)}, {"XMP ", Bytes(packet.begin(), packet.end())}}));
    // As some writers store it, after JPEG's "Exif\0\0".
    Bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
    const Bytes exif = Exif(3);
    prefixed.insert(prefixed.end(), exif.begin(), exif.end());
    WriteBytes(Path("prefixed.webp"), WithChunks(frame, {{"EXIF", prefixed}}));

    // With no option the profile stays whole, the orientation stays readable, and the software's
    // name and the XMP go. The orientation has to survive because viewers turn the picture by it.
    ASSERT_EQ(RunCommand({Path("in.webp"), Path("safe.webp")}).exitCode, 0);
    const Bytes safe = ReadBytes(Path("safe.webp"));
    EXPECT_EQ(ChunkOf(safe, "ICCP"), profile);
    const Bytes safeExif = ChunkOf(safe, "EXIF");
    EXPECT_EQ(ExifOrientation(safeExif.data(), safeExif.size()), 6);
    EXPECT_EQ(std::search(safeExif.begin(), safeExif.end(), "abc", "abc" + 3), safeExif.end());
    EXPECT_TRUE(ChunkOf(safe, "XMP ").empty());
    ASSERT_EQ(RunCommand({"--keep-metadata", Path("in.webp"), Path("all.webp")}).exitCode, 0);
    // Under --keep-metadata the XMP goes on, without the thumbnail it held.
    const Bytes xmp = ChunkOf(ReadBytes(Path("all.webp")), "XMP ");
    const std::string kept(xmp.begin(), xmp.end());
    EXPECT_NE(kept.find("Ada Lovelace"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("xmp:Thumbnails"), std::string::npos) << kept;
    const Bytes all = ChunkOf(ReadBytes(Path("all.webp")), "EXIF");
    EXPECT_NE(std::search(all.begin(), all.end(), "abc", "abc" + 3), all.end());
    // --strip must take out the profile too, which the default rule keeps.
    ASSERT_EQ(RunCommand({"--strip", Path("in.webp"), Path("none.webp")}).exitCode, 0);
    EXPECT_TRUE(ChunkOf(ReadBytes(Path("none.webp")), "ICCP").empty());
    EXPECT_TRUE(ChunkOf(ReadBytes(Path("none.webp")), "EXIF").empty());

    ASSERT_EQ(RunCommand({Path("prefixed.webp"), Path("prefixed-out.webp")}).exitCode, 0);
    const Bytes prefixedOut = ChunkOf(ReadBytes(Path("prefixed-out.webp")), "EXIF");
    // The orientation read back is 3, not the 6 of the other file, so the value can only have come
    // from behind the six-byte prefix.
    EXPECT_EQ(ExifOrientation(prefixedOut.data(), prefixedOut.size()), 3);

    // Into PNG the profile becomes iCCP; a JPEG's profile comes back as ICCP.
    spng_ctx* decoder = nullptr;
    ASSERT_EQ(RunCommand({Path("in.webp"), Path("out.png")}).exitCode, 0);
    // Passing a pointer for the decoder leaves it open after the pixels are read, so that its
    // profile can be asked for. It then belongs to this test.
    DecodePng(ReadBytes(Path("out.png")), SPNG_FMT_PNG, &decoder);
    spng_iccp iccp;
    ASSERT_EQ(spng_get_iccp(decoder, &iccp), 0);
    EXPECT_EQ(Bytes(iccp.profile, iccp.profile + iccp.profile_len), profile);
    // The profile's bytes belong to the decoder, so it is freed only after they have been copied
    // and compared.
    spng_ctx_free(decoder);
    ASSERT_EQ(RunCommand({Path("in.webp"), Path("out.jpg")}).exitCode, 0);
    ASSERT_EQ(RunCommand({Path("out.jpg"), Path("back.webp")}).exitCode, 0);
    EXPECT_EQ(ChunkOf(ReadBytes(Path("back.webp")), "ICCP"), profile);
}

TEST_F(WebpPass, ARegionIsPlacedAsThePictureIsShownAfterItsOrientation) {
    const WebpPicture picture = MakeWebpPicture(20, 12, false);
    // The stored picture is 20 x 12. Orientation 6 shows it as 12 x 20, with the stored pixel (x,
    // y) at (11 - y, x).
    WriteBytes(Path("in.webp"), WithChunks(EncodeWebp(picture, true), {{"EXIF", Exif(6)}}));
    // Shown turned a quarter right, the stored top-left 4 x 6 corner is the shown top-right one.
    const CommandRun run = RunCommand({"-b", "2", "-r", "8,0,4,4", Path("in.webp"), Path("out.webp")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const WebpDecoded output = DecodeWebp(ReadBytes(Path("out.webp")));
    // The region's edges fall on the grid of 2 x 2 blocks, so its blocks equal those of the whole
    // picture's mosaic, and one model of the whole serves for the inside.
    const std::vector<std::uint8_t> whole = Mosaicked(picture.pixels, 20, 12, 3, 2, 2);
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 20; ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * 20 + x) * 3;
            // The region in shown pixels is x 8 to 11 and y 0 to 3. Through (11 - y, x) that
            // becomes the stored y 0 to 3 and x 0 to 3.
            const bool inside = x < 4 && y < 4;
            const auto& expected = inside ? whole : picture.pixels;
            EXPECT_TRUE(std::equal(expected.begin() + at, expected.begin() + at + 3, output.pixels.begin() + at))
                << x << "," << y;
        }
    }
}

// Writes over four bytes already in the buffer, lowest first whatever the machine's own order, and
// does not grow it: at + 4 must not be past the end. The tests use it to change length fields in
// RIFF files.
void PutLittle32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A lossless frame's header claiming width x height, then count bytes of zeros: an odd count
// makes the chunk even, as RIFF has it.
Bytes LosslessHeader(std::uint32_t width, std::uint32_t height, std::size_t count) {
    Bytes file = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 0, 0, 0, 0, 0x2f};
    // Each side is stored less one in 14 bits, the width lowest, so sides must be from 1 to 16384.
    // For 16383 x 16383 both fields hold 16382, and the bits above the two fields stay zero.
    const std::uint32_t bits = (width - 1) | (height - 1) << 14;
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    file.resize(file.size() + count, 0);
    // The frame chunk's length counts what follows byte 20, and the RIFF's what follows byte 8.
    // With count 63 the file is 25 + 63 = 88 bytes, so the two are 68 and 80: the lengths agree
    // with the file, and only the claimed size is out of proportion.
    PutLittle32(file, 16, static_cast<std::uint32_t>(file.size() - 20));
    PutLittle32(file, 4, static_cast<std::uint32_t>(file.size() - 8));
    return file;
}

// Each case must end with exit code 1, the exact message and no output file, from a named file and
// through a pipe alike. Most of the damaged files come from one small sound picture, so that a
// single thing is wrong in each.
TEST_F(WebpPass, RefusesDamagedCutAndHostileFilesWithNothingWritten) {
    const Bytes sound = EncodeWebp(MakeWebpPicture(40, 30, false), false);
    Bytes cut(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(sound.size() / 2));
    Bytes longClaim = sound;
    // Byte 4 holds the RIFF's own length, so the file now claims almost 4 GiB while its real size
    // is unchanged.
    PutLittle32(longClaim, 4, 0xfffffff0u);
    Bytes damaged = sound;
    // The first 30 bytes are left alone: 12 of RIFF header, 8 of chunk header and 10 of the lossy
    // frame's own header. The size can therefore still be read, and the failure comes from the
    // coded data. The exclusive or with a value that is not zero changes each byte it touches.
    for (std::size_t i = 30; i < damaged.size(); i += 3) damaged[i] ^= 0xa5;
    Bytes frameCut = sound;
    // The RIFF says the file ends where it does; the frame's chunk claims more.
    PutLittle32(frameCut, 16, static_cast<std::uint32_t>(sound.size()));
    // A frame cut short, its chunk's and the RIFF's lengths made to fit what is left: lossy, libwebp
    // finds the frame ends early; lossless, that its bitstream is damaged.
    const auto shortened = [](Bytes file) {
        // The division is done before the mask, so the size is halved and then rounded down to
        // even: 303 gives 151, then 150. RIFF chunks are padded to even lengths, and an even cut
        // needs no padding byte.
        file.resize(file.size() / 2 & ~std::size_t{1});
        PutLittle32(file, 16, static_cast<std::uint32_t>(file.size() - 20));
        PutLittle32(file, 4, static_cast<std::uint32_t>(file.size() - 8));
        return file;
    };
    struct DamageCase {
        const char* name;
        Bytes file;
        Message message;
        std::vector<std::string> arguments;
    };
    const std::vector<DamageCase> cases = {
        {"cut after the RIFF header", Bytes(sound.begin(), sound.begin() + 16), Message::kInputCutShort, {}},
        {"cut half way", cut, Message::kInputCutShort, {}},
        {"claims 4 GiB", longClaim, Message::kInputCutShort, {}},
        {"frame chunk longer than the file",
         frameCut,
         Message::kInputWebpUnreadable,
         {"its RIFF chunks are not sound"}},
        {"bitstream damaged", damaged, Message::kInputWebpUnreadable, {"its frame's bitstream is damaged"}},
        {"16383 x 16383 in a few bytes",
         LosslessHeader(16383, 16383, 63),
         Message::kInputWebpUnreadable,
         {"its header claims more pixels than the file can hold"}},
        {"lossy frame cut", shortened(sound), Message::kInputWebpUnreadable, {"its frame ends before its pixels do"}},
        {"lossless frame cut",
         shortened(EncodeWebp(MakeWebpPicture(40, 30, false), true)),
         Message::kInputWebpUnreadable,
         {"its frame's bitstream is damaged"}},
    };
    for (const DamageCase& test : cases) {
        SCOPED_TRACE(test.name);
        WriteBytes(Path("in.webp"), test.file);
        const CommandRun run = RunCommand({Path("in.webp"), Path("out.png")});
        EXPECT_EQ(run.exitCode, 1);
        // The whole of the error output is compared, so a second message or a different reason
        // fails the case.
        EXPECT_EQ(run.err, Line(test.message, Path("in.webp"), test.arguments));
        EXPECT_FALSE(FileExists(Path("out.png")));
        // Through a pipe, whose length is not known, the same.
        const std::string bytes(test.file.begin(), test.file.end());
        Launch launch;
        // Launch holds a pointer and not a copy, so the string must outlive the run.
        launch.input = &bytes;
        const CommandRun piped = RunCommand({"-", Path("out.png")}, launch);
        EXPECT_EQ(piped.exitCode, 1);
        // Piped input has no path, so the message calls it standard input. The outcome must not
        // depend on knowing the length beforehand.
        EXPECT_EQ(piped.err, Line(test.message, "standard input", test.arguments));
    }
}

// Preloads a library that makes the WebP library's name fail to resolve, then runs three commands.
// The two that need WebP must fail with the loader's own words, naming the input or the output as
// the case may be, and the BMP one must work as usual.
TEST_F(WebpPass, WithoutLibwebpTheOtherFormatsWorkAndWebpSaysWhatIsMissing) {
    // Through an emulator, the preloaded library is the emulated program's alone.
    const char* variable = kEmulator.empty() ? "LD_PRELOAD" : "QEMU_SET_ENV";
    const std::string value = kEmulator.empty() ? QUORVEL_CODEC_HIDER : "LD_PRELOAD=" QUORVEL_CODEC_HIDER;
    WriteBytes(Path("in.webp"), EncodeWebp(MakeWebpPicture(16, 16, false), true));
    WriteBytes(Path("in.bmp"), MakeBmp({16, 16}));
    const std::string missing =
        std::string("missing-") + kWebpLibraryName + ": cannot open shared object file: No such file or directory";
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    // The text is copied at once, as a later setenv may invalidate the pointer getenv returned.
    // After this the pointer is only compared with null, to tell an unset variable from an empty
    // one.
    const std::string keptOptions = sanitizerOptions != nullptr ? sanitizerOptions : "";
    ASSERT_EQ(setenv(variable, value.c_str(), 1), 0);
    // A sanitized program stops at its start if another library is loaded ahead of the sanitizer's
    // runtime, as a preloaded one is. The option turns that check off and is added after a colon,
    // so the options already set stay in force.
    ASSERT_EQ(setenv("ASAN_OPTIONS", (keptOptions + ":verify_asan_link_order=0").c_str(), 1), 0);
    const CommandRun fromWebp = RunCommand({Path("in.webp"), Path("out.bmp")});
    const CommandRun toWebp = RunCommand({Path("in.bmp"), Path("out.webp")});
    const CommandRun plain = RunCommand({Path("in.bmp"), Path("plain.bmp")});
    // The environment is put back before the results are checked, since it is shared by the whole
    // test process and would change the commands that later tests start.
    unsetenv(variable);
    if (sanitizerOptions != nullptr)
        setenv("ASAN_OPTIONS", keptOptions.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    EXPECT_EQ(fromWebp.exitCode, 1);
    EXPECT_EQ(fromWebp.err, Line(Message::kCodecMissing, Path("in.webp"), {"WebP", missing}));
    EXPECT_EQ(toWebp.exitCode, 1);
    EXPECT_EQ(toWebp.err, Line(Message::kCodecMissing, Path("out.webp"), {"WebP", missing}));
    EXPECT_FALSE(FileExists(Path("out.bmp")));
    EXPECT_FALSE(FileExists(Path("out.webp")));
    EXPECT_EQ(plain.exitCode, 0) << plain.err;
}

// WebP's limit applies to each side by itself: one input is 16384 wide, a single pixel too many,
// and the others have no rows. Each must give the same refusal, which names the output and not the
// input.
TEST_F(WebpPass, RefusesAPictureItsSidesCannotHoldAndWritesNothing) {
    WriteBytes(Path("wide.png"), EncodePng(MakePngPicture(16384, 1, SPNG_COLOR_TYPE_GRAYSCALE, 1)));
    Bytes noRows = MakeBmp({1, 1});
    // Bytes 18 and 22 of a BMP hold its width and height. Changing them alone turns a 1 x 1
    // picture into one of 10 x 0 without touching the rest of the file.
    PutU32(noRows, 18, 10);
    PutU32(noRows, 22, 0);
    WriteBytes(Path("rows.bmp"), noRows);
    Bytes vast = noRows;
    // Copied from the file without rows, so the height is still 0 and the very large width comes
    // on top of it. It must get the same refusal as the small width did.
    PutU32(vast, 18, 0x39000000);
    WriteBytes(Path("vast.bmp"), vast);
    for (const char* input : {"wide.png", "rows.bmp", "vast.bmp"}) {
        SCOPED_TRACE(input);
        const CommandRun run = RunCommand({Path(input), Path("out.webp")});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err,
                  Line(Message::kOutputRefused, Path("out.webp"), {"WebP", "WebP holds 1 to 16383 pixels a side"}));
        EXPECT_FALSE(FileExists(Path("out.webp")));
    }
}

TEST_F(WebpPass, APipeCarriesAWebpOfManyTimesItsFirstBuffer) {
    // Noise codes to about its own size, so the file is some 400 KiB against a first 64 KiB.
    WebpPicture picture = MakeWebpPicture(400, 300, true);
    std::uint32_t state = 1;
    for (std::uint8_t& sample : picture.pixels) {
        // The unsigned product wraps at 32 bits by design. The top byte is taken because the low
        // bits of such a generator repeat after short periods. From the fixed start of 1 the first
        // state is 1103527590 and the first sample 65, so each run codes the same picture.
        state = state * 1103515245u + 12345u;
        sample = static_cast<std::uint8_t>(state >> 24);
    }
    const Bytes file = EncodeWebp(picture, true);
    // A check on the test itself: if the file came out small it would no longer make the reader's
    // buffer grow several times, and the rest would prove nothing.
    ASSERT_GT(file.size(), std::size_t{256} << 10);
    WriteBytes(Path("in.webp"), file);
    const std::string bytes(file.begin(), file.end());
    Launch launch;
    launch.input = &bytes;
    const CommandRun piped = RunCommand({"-", Path("piped.webp")}, launch);
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    ASSERT_EQ(RunCommand({Path("in.webp"), Path("named.webp")}).exitCode, 0);
    // The two outputs must be equal byte for byte, so reading in pieces of unknown total length
    // may not change anything.
    EXPECT_EQ(ReadBytes(Path("piped.webp")), ReadBytes(Path("named.webp")));
    // The model starts from the decoded file because the noise reaches alpha too, and the encoder
    // may change the colour under a wholly clear pixel. No -b was given, so the model's 10 x 10
    // must match the command's default block.
    ExpectPixels(DecodeWebp(ReadBytes(Path("piped.webp"))).pixels,
                 Mosaicked(DecodeWebp(file).pixels, 400, 300, 4, 10, 10), 4);
}

// Shows what decides the output's format: with no extension the input's format is kept, an
// extension picks its own, and -f outranks an extension that says otherwise. The second half asks
// the same of CrystallizePicture, where the request states the format.
TEST_F(WebpPass, FormatsFollowTheOutputOrTheInput) {
    WriteBytes(Path("in.webp"), EncodeWebp(MakeWebpPicture(16, 16, false), true));
    WriteBytes(Path("in.bmp"), MakeBmp({16, 16}));
    ASSERT_EQ(RunCommand({Path("in.webp"), Path("out")}).exitCode, 0);
    EXPECT_EQ(DecodeWebp(ReadBytes(Path("out"))).features.format, 2);
    ASSERT_EQ(RunCommand({"-f", "webp", Path("in.bmp"), Path("named.png")}).exitCode, 0);
    EXPECT_EQ(DecodeWebp(ReadBytes(Path("named.png"))).features.width, 16);
    ASSERT_EQ(RunCommand({Path("in.bmp"), Path("by-name.webp")}).exitCode, 0);
    EXPECT_EQ(DecodeWebp(ReadBytes(Path("by-name.webp"))).features.height, 16);

    PictureRequest request;
    // The request is used again for the runs below with only its output format changed, so its
    // other settings stay at their defaults throughout.
    request.output = PictureFormat::kWebp;
    const PictureReport report = CrystallizePicture(Path("in.bmp").c_str(), Path("direct.webp").c_str(), request);
    EXPECT_EQ(report.outcome, PictureOutcome::kApplied);
    EXPECT_EQ(DecodeWebp(ReadBytes(Path("direct.webp"))).features.format, 2);
    // From WebP into every format through the one door, each told by its first bytes.
    const struct {
        PictureFormat format;
        const char* signature;
    } outputs[] = {{PictureFormat::kBmp, "BM"},
                   {PictureFormat::kPng, "\x89PNG"},
                   {PictureFormat::kJpeg, "\xff\xd8"},
                   {PictureFormat::kWebp, "RIFF"}};
    for (const auto& output : outputs) {
        SCOPED_TRACE(FormatTitle(output.format));
        // The same output path is written in each round, so each run also has to replace what the
        // one before it left there.
        request.output = output.format;
        const PictureReport made = CrystallizePicture(Path("in.webp").c_str(), Path("made").c_str(), request);
        EXPECT_EQ(made.outcome, PictureOutcome::kApplied);
        EXPECT_EQ(made.width, 16);
        const Bytes bytes = ReadBytes(Path("made"));
        // None of the signatures holds a zero byte, so building a string from the pointer keeps
        // its full length.
        const std::string signature = output.signature;
        // Fatal, because the next check builds a string from that many leading bytes and would
        // read past a shorter file.
        ASSERT_GE(bytes.size(), signature.size());
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(signature.size())), signature);
    }
}

TEST_F(WebpPass, AFillMakesItsPixelsOpaqueAndKeepsTheRestsAlpha) {
    const WebpPicture picture = MakeWebpPicture(12, 8, true);
    WriteBytes(Path("in.webp"), EncodeWebp(picture, true));
    // The region covers x 0 to 5 over the full height of 8, the left half of the picture. The rest
    // must come through unchanged.
    ASSERT_EQ(RunCommand({"--fill", "black", "-r", "0,0,6,8", Path("in.webp"), Path("out.webp")}).exitCode, 0);
    const WebpDecoded output = DecodeWebp(ReadBytes(Path("out.webp")));
    ASSERT_EQ(output.pixels.size(), picture.pixels.size());
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 12; ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * 12 + x) * 4;
            // The four samples are compared directly, without ExpectPixels and its allowance for
            // clear pixels: MakeWebpPicture gives no alpha below 40, so the encoder has no reason
            // to change a colour.
            const std::vector<std::uint8_t> got(output.pixels.begin() + at, output.pixels.begin() + at + 4);
            const std::vector<std::uint8_t> was(picture.pixels.begin() + at, picture.pixels.begin() + at + 4);
            const std::vector<std::uint8_t> filled = {0, 0, 0, 255};
            EXPECT_EQ(got, x < 6 ? filled : was) << x << "," << y;
        }
    }
}

// An animation's frames as given to libwebpmux's encoder: each the whole canvas in RGBA.
struct WebpAnimation {
    int width;
    int height;
    int loops;
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<int> delays;  // ms
};

// Frames that change in part, so that the encoder stores sub-rectangles at offsets and chooses
// its own blending and disposal: a patch on a clear canvas, moved (the last frame disposed to the
// background does it best), a gradient with clear and half-clear pixels, a patch blended over it.
WebpAnimation MakeWebpAnimation(int width, int height, int loops, std::vector<int> delays) {
    WebpAnimation animation{width, height, loops, {}, std::move(delays)};
    std::vector<std::uint8_t> canvas(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t k = 0; k < animation.delays.size(); ++k) {
        // The pattern repeats every four frames. Phases 0 and 1 start from a clear canvas, 2
        // paints it all over, and 3 keeps what 2 left and draws only the patch, so the order of
        // frames matters.
        const std::size_t phase = k % 4;
        if (phase < 2) std::fill(canvas.begin(), canvas.end(), 0);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                std::uint8_t* pixel = canvas.data() + (static_cast<std::size_t>(y) * width + x) * 4;
                // The patch moves 3 pixels a frame and wraps before it would leave the canvas: at
                // width 26 frame 5 has it at 15 % 19 = 15 and frame 7 at 21 % 19 = 2. The width
                // must be over 7, or the remainder is taken by zero or less.
                const int left = static_cast<int>(k) * 3 % (width - 7);
                const bool patch = x >= left && x < left + 7 && y >= 4 && y < 11;
                if (phase == 2) {
                    pixel[0] = static_cast<std::uint8_t>(x * 9 + y * 2 + k * 50);
                    pixel[1] = static_cast<std::uint8_t>(y * 11 + x);
                    pixel[2] = static_cast<std::uint8_t>((x * y * 5) ^ (k * 0x33));
                    // The column is tested first, so the top-left corner is clear, not half clear.
                    // The result is three clear columns, three half-clear rows beside them, and
                    // the rest opaque.
                    pixel[3] = x < 3 ? 0 : (y < 3 ? 128 : 255);
                } else if (patch) {
                    pixel[0] = 250;
                    pixel[1] = static_cast<std::uint8_t>(20 * k);
                    pixel[2] = static_cast<std::uint8_t>(x * 16);
                    pixel[3] = phase == 3 ? 255 : 200;
                }
            }
        }
        // A copy is stored, as the canvas goes on to be the start of the next frame.
        animation.frames.push_back(canvas);
    }
    return animation;
}

// Codes the frames with libwebp's own animation encoder, both to make inputs and as the measure of
// what lossy coding can be expected to reach.
Bytes EncodeWebpAnimation(const WebpAnimation& animation, bool lossless, int quality = 75) {
    WebPAnimEncoderOptions options;
    EXPECT_TRUE(WebPAnimEncoderOptionsInit(&options));
    options.anim_params.loop_count = animation.loops;
    WebPAnimEncoder* encoder = WebPAnimEncoderNew(animation.width, animation.height, &options);
    WebPConfig config;
    EXPECT_TRUE(WebPConfigInit(&config));
    config.lossless = lossless ? 1 : 0;
    config.quality = static_cast<float>(quality);
    // Lossless keeps the colour under clear pixels too, so that every canvas compares whole.
    config.exact = 1;
    int timestamp = 0;
    for (std::size_t k = 0; k < animation.frames.size(); ++k) {
        WebPPicture picture;
        EXPECT_TRUE(WebPPictureInit(&picture));
        picture.width = animation.width;
        picture.height = animation.height;
        // The frame is handed over in ARGB, which lossless coding works from. In YUV the colours
        // would already have lost detail.
        picture.use_argb = 1;
        EXPECT_TRUE(WebPPictureImportRGBA(&picture, animation.frames[k].data(), animation.width * 4));
        // The encoder is told when a frame starts, not how long it lasts: delays of 40 and 100
        // give starts of 0 and 40, and each frame's length follows from the next time.
        EXPECT_TRUE(WebPAnimEncoderAdd(encoder, &picture, timestamp, &config)) << WebPAnimEncoderGetError(encoder);
        WebPPictureFree(&picture);
        timestamp += animation.delays[k];
    }
    // The last call, without a picture, ends the animation at the time given.
    EXPECT_TRUE(WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr));
    WebPData data{};
    EXPECT_TRUE(WebPAnimEncoderAssemble(encoder, &data));
    Bytes file(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    WebPAnimEncoderDelete(encoder);
    return file;
}

// What libwebpdemux's own decoder makes of an animation: its canvases and the time each ends at.
struct WebpDecodedAnimation {
    WebPAnimInfo info{};
    std::vector<std::vector<std::uint8_t>> canvases;
    std::vector<int> timestamps;
};

WebpDecodedAnimation DecodeWebpAnimation(const Bytes& file) {
    WebpDecodedAnimation decoded;
    // The decoder refers to the file's bytes and does not copy them, so the file must outlive it.
    const WebPData data{file.data(), file.size()};
    WebPAnimDecoderOptions options;
    EXPECT_TRUE(WebPAnimDecoderOptionsInit(&options));
    options.color_mode = MODE_RGBA;
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    EXPECT_NE(decoder, nullptr);
    if (decoder == nullptr) return decoded;
    EXPECT_TRUE(WebPAnimDecoderGetInfo(decoder, &decoded.info));
    // The first factor is widened so that the product is worked out in std::size_t and not in 32
    // bits.
    const std::size_t canvasBytes = std::size_t{decoded.info.canvas_width} * decoded.info.canvas_height * 4;
    while (WebPAnimDecoderHasMoreFrames(decoder)) {
        std::uint8_t* canvas = nullptr;
        int timestamp = 0;
        EXPECT_TRUE(WebPAnimDecoderGetNext(decoder, &canvas, &timestamp));
        if (canvas == nullptr) break;
        // The canvas belongs to the decoder, which draws the next frame in the same buffer, so
        // each one must be copied before the loop goes on.
        decoded.canvases.emplace_back(canvas, canvas + canvasBytes);
        decoded.timestamps.push_back(timestamp);
    }
    WebPAnimDecoderDelete(decoder);
    return decoded;
}

// How the file's frames are stored, as the demuxer sees them.
struct WebpStoredFrames {
    bool offset = false;      // some frame smaller than the canvas, at an offset
    bool noBlend = false;     // some frame replaces what is under it
    bool blend = false;       // some later frame is blended over the canvas
    bool background = false;  // some frame is disposed to the background
    bool lossy = false;       // some frame is lossy
    bool lossless = false;    // and some lossless
    std::vector<int> durations;
};

// Reads the stored form of an animation, without composing it, so that the tests can tell whether
// a file really exercises offsets, blending and disposal and how each frame is coded.
WebpStoredFrames StoredFrames(const Bytes& file) {
    WebpStoredFrames stored;
    const WebPData data{file.data(), file.size()};
    WebPDemuxer* demuxer = WebPDemux(&data);
    EXPECT_NE(demuxer, nullptr);
    if (demuxer == nullptr) return stored;
    WebPIterator frame{};
    for (bool more = WebPDemuxGetFrame(demuxer, 1, &frame) != 0; more; more = WebPDemuxNextFrame(&frame) != 0) {
        stored.offset |= frame.x_offset != 0 || frame.y_offset != 0;
        // Frames are numbered from 1. The first is left out of both blending flags because there
        // is nothing under it, so its method has no effect on the picture.
        stored.noBlend |= frame.frame_num > 1 && frame.blend_method == WEBP_MUX_NO_BLEND;
        stored.blend |= frame.frame_num > 1 && frame.blend_method == WEBP_MUX_BLEND;
        stored.background |= frame.dispose_method == WEBP_MUX_DISPOSE_BACKGROUND;
        WebPBitstreamFeatures features{};
        // A frame's fragment is a bitstream in its own right, so its coding is asked frame by
        // frame. A file with both kinds sets both flags, which is how the callers tell that one is
        // pure.
        EXPECT_EQ(WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &features), VP8_STATUS_OK);
        stored.lossy |= features.format == 1;
        stored.lossless |= features.format == 2;
        stored.durations.push_back(frame.duration);
    }
    // The iterator must be released before the demuxer it came from is deleted.
    WebPDemuxReleaseIterator(&frame);
    WebPDemuxDelete(demuxer);
    return stored;
}

// An open input on a file, and its own report.
struct OpenedWebp {
    ByteSource source{};
    PictureShape shape{};
    PictureReport report{};
    WebpInput* input = nullptr;
    // Copying is ruled out because two copies would each close the same reader and file.
    OpenedWebp(const OpenedWebp&) = delete;
    OpenedWebp& operator=(const OpenedWebp&) = delete;
    explicit OpenedWebp(const std::string& path) {
        EXPECT_TRUE(OpenInputFile(path.c_str(), &source.file));
        input = OpenWebpInput(&source, &shape, &report);
    }
    ~OpenedWebp() {
        // The reader goes first, since it was opened on the source and the file under it.
        CloseWebpInput(input);
        CloseInputFile(&source.file);
    }
};

// The rows of the frame on the input's canvas, read a few at a time.
std::vector<std::uint8_t> ReadFrame(WebpInput* input, const PictureShape& shape) {
    std::vector<std::uint8_t> pixels(shape.rowBytes * shape.height);
    PictureReport report{};
    // Asking for three rows at a time tests that the reader keeps its place between calls. At
    // height 17 there are five calls for 3 rows and a last one for 2.
    for (std::uint32_t row = 0; row < shape.height; row += 3) {
        const std::uint32_t count = std::min<std::uint32_t>(3, shape.height - row);
        EXPECT_TRUE(ReadWebpRows(input, pixels.data() + row * shape.rowBytes, count, shape.rowBytes, &report));
    }
    return pixels;
}

// Compares the reader's canvases, delays, loop count and coding with those of libwebp's own
// decoder, after first proving that the file needs blending and disposal to be read correctly.
TEST_F(WebpPass, ReadsEveryFrameOfAnAnimationAsItsDecoderComposesIt) {
    struct ReadCase {
        const char* name;
        int loops;
        bool lossless;
        std::vector<int> delays;
    };
    const ReadCase cases[] = {
        {"lossless, for ever", 0, true, {40, 100, 70, 250, 30, 60}},
        {"lossless, three times", 3, true, {500, 20, 20}},
        {"lossy, once", 1, false, {90, 10, 300, 80}},
    };
    for (const ReadCase& test : cases) {
        SCOPED_TRACE(test.name);
        const WebpAnimation animation = MakeWebpAnimation(26, 17, test.loops, test.delays);
        const Bytes file = EncodeWebpAnimation(animation, test.lossless);
        WriteBytes(Path("anim.webp"), file);
        const WebpStoredFrames stored = StoredFrames(file);
        // The encoder's choices give the reader composition to do.
        EXPECT_TRUE(stored.offset);
        EXPECT_TRUE(stored.noBlend);
        EXPECT_TRUE(stored.background);
        // A patch over the gradient, from the fourth frame on.
        EXPECT_EQ(stored.blend, test.delays.size() >= 4);
        EXPECT_EQ(stored.durations, test.delays);
        const WebpDecodedAnimation expected = DecodeWebpAnimation(file);
        ASSERT_EQ(expected.canvases.size(), test.delays.size());
        // Ties the reference itself to the source: in lossless files libwebp's canvases must equal
        // the frames that were put in. A lossy file can only be compared with the decoder.
        if (test.lossless) {
            for (std::size_t k = 0; k < expected.canvases.size(); ++k)
                ExpectPixels(expected.canvases[k], animation.frames[k], 4);
        }
        OpenedWebp opened(Path("anim.webp"));
        ASSERT_NE(opened.input, nullptr) << opened.report.reason;
        EXPECT_EQ(opened.shape.width, 26u);
        EXPECT_EQ(opened.shape.height, 17u);
        EXPECT_EQ(opened.shape.layout.channels, 4);
        EXPECT_EQ(opened.shape.layout.sampleBytes, 1);
        EXPECT_TRUE(opened.shape.layout.hasAlpha);
        EXPECT_EQ(WebpFrameCount(opened.input), static_cast<std::int32_t>(test.delays.size()));
        EXPECT_EQ(WebpLoops(opened.input), test.loops);
        EXPECT_EQ(WebpIsLossless(opened.input), test.lossless);
        for (std::size_t k = 0; k < test.delays.size(); ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            // Exact for lossy files too, as both sides decode the same bitstream. The delay asked
            // for next is that of the frame just read, so it has to come before NextWebpFrame
            // moves on.
            EXPECT_EQ(ReadFrame(opened.input, opened.shape), expected.canvases[k]);
            EXPECT_EQ(WebpFrameDelay(opened.input), test.delays[k]);
            if (k + 1 < test.delays.size()) {
                ASSERT_TRUE(NextWebpFrame(opened.input, &opened.report)) << opened.report.reason;
            }
        }
    }
}

// Lets a caller treat a still picture like an animation: it counts one frame, plays once and has
// no next frame to move to.
TEST_F(WebpPass, AStillPictureIsOneFrameThatPlaysOnce) {
    WriteBytes(Path("still.webp"), EncodeWebp(MakeWebpPicture(9, 7, true), true));
    OpenedWebp opened(Path("still.webp"));
    ASSERT_NE(opened.input, nullptr) << opened.report.reason;
    EXPECT_EQ(WebpFrameCount(opened.input), 1);
    EXPECT_EQ(WebpLoops(opened.input), 1);
    EXPECT_FALSE(NextWebpFrame(opened.input, &opened.report));
}

TEST_F(WebpPass, AnAnimationsProfileAndExifAreRead) {
    const Bytes profile(300, 0x5a);
    const Bytes exif = Exif(6);
    // The vector starts as zeros, so copying in four letters leaves the two zero bytes that end
    // the prefix. The reader has to give the Exif back without these six bytes, starting at the
    // TIFF header.
    Bytes withJpegHeader(6 + exif.size(), 0);
    std::memcpy(withJpegHeader.data(), "Exif", 4);
    std::copy(exif.begin(), exif.end(), withJpegHeader.begin() + 6);
    const Bytes file = WithChunks(EncodeWebpAnimation(MakeWebpAnimation(12, 12, 0, {50, 50}), true),
                                  {{"ICCP", profile}, {"EXIF", withJpegHeader}});
    WriteBytes(Path("anim.webp"), file);
    OpenedWebp opened(Path("anim.webp"));
    ASSERT_NE(opened.input, nullptr) << opened.report.reason;
    const PictureMetadata metadata = WebpMetadata(opened.input);
    // The metadata points to bytes held elsewhere, with their lengths, so it is copied while the
    // input is still open.
    EXPECT_EQ(Bytes(metadata.icc, metadata.icc + metadata.iccBytes), profile);
    EXPECT_EQ(Bytes(metadata.exif, metadata.exif + metadata.exifBytes), exif);
    EXPECT_EQ(WebpFrameCount(opened.input), 2);
}

// Writes the 24-bit fields of an extended WebP header, lowest byte first, and leaves the byte
// after them alone, which in the canvas size belongs to the next field.
void PutByte24(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 3; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The offset of the first chunk of fourcc in a RIFF file, or 0.
std::size_t ChunkAt(const Bytes& file, const char* fourcc) {
    // Starts after the 12-byte RIFF header and stops when no whole 8-byte chunk header is left. No
    // chunk can start at 0, so 0 is free to mean not found.
    for (std::size_t at = 12; at + 8 <= file.size();) {
        if (std::memcmp(file.data() + at, fourcc, 4) == 0) return at;
        // An ANMF chunk holds the frame's own chunks after its 16 bytes of header.
        if (std::memcmp(file.data() + at, "ANMF", 4) == 0 && std::strcmp(fourcc, "ANMF") != 0) {
            at += 8 + 16;
            continue;
        }
        // Steps over the header and the payload, rounded up to even as RIFF pads it: a length of
        // 33 moves on by 8 + 34 = 42.
        at += 8 + ((GetU32(file, at + 4) + 1) & ~1u);
    }
    return 0;
}

// Separates damage that must be found on opening from damage that shows only when a later frame is
// reached. For each it checks the outcome, the reason and whether the input opened at all.
TEST_F(WebpPass, RefusesDamagedCutAndHostileAnimations) {
    const Bytes sound = EncodeWebpAnimation(MakeWebpAnimation(26, 17, 0, {40, 100, 70, 250}), true);
    // The RIFF and the last frame's chunks made to fit a file cut short, so that only the frame's
    // own bitstream is missing its end.
    const std::size_t lastFrame = [&] {
        std::size_t at = ChunkAt(sound, "ANMF");
        // Walks from chunk to chunk and keeps the start of the last one that lies inside the file.
        // The frames are the last chunks of this file, so that is the fourth frame.
        for (std::size_t next = at; next != 0 && next < sound.size();) {
            at = next;
            next += 8 + ((GetU32(sound, next + 4) + 1) & ~1u);
        }
        return at;
    }();
    Bytes cutRiff(sound.begin(), sound.end() - 40);
    PutLittle32(cutRiff, 4, static_cast<std::uint32_t>(cutRiff.size() - 8));
    Bytes damagedLast = sound;
    // Skips 8 bytes of frame chunk header, 16 of frame fields, 8 of the inner chunk's header and
    // the 5 with which a lossless bitstream gives its size. The frame's structure and sides stay
    // sound, and only its coded pixels are damaged.
    for (std::size_t i = lastFrame + 8 + 16 + 8 + 5; i < damagedLast.size(); i += 2) damagedLast[i] ^= 0x5c;
    // A canvas of 16383 x 16383 for frames of a few bytes each.
    Bytes hugeCanvas = sound;
    const std::size_t vp8x = ChunkAt(sound, "VP8X");
    ASSERT_NE(vp8x, 0u);
    // The canvas sides lie after 8 bytes of chunk header and 4 of flags, 3 bytes each and stored
    // less one, so 16382 stands for 16383.
    PutByte24(hugeCanvas, vp8x + 12, 16382);
    PutByte24(hugeCanvas, vp8x + 15, 16382);
    // A canvas the file could fill once, as a still picture's bound has it, but not four times.
    Bytes wideCanvas = sound;
    const double most = 65536.0 * static_cast<double>(sound.size()) + (1 << 20);
    // The side is chosen so that its square is half the bound. One canvas fits, but four frames
    // come to twice the bound, so the test passes only if the reader counts the frames.
    const auto side = static_cast<std::uint32_t>(std::sqrt(most / 2));
    // Keeps the case honest: a side past WebP's own limit could be refused for that instead of for
    // the number of pixels.
    ASSERT_LT(side, 16384u);
    PutByte24(wideCanvas, vp8x + 12, side - 1);
    PutByte24(wideCanvas, vp8x + 15, side - 1);
    struct DamageCase {
        const char* name;
        Bytes file;
        bool opens;  // the first frame is sound: the damage shows at a later one
        PictureOutcome outcome;
        const char* reason;
    };
    const std::vector<DamageCase> cases = {
        {"cut half way", Bytes(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(sound.size() / 2)), false,
         PictureOutcome::kInputCutShort, ""},
        {"cut, the RIFF told so", cutRiff, false, PictureOutcome::kInputCorrupt, "its RIFF chunks are not sound"},
        {"last frame's bitstream damaged", damagedLast, true, PictureOutcome::kInputCorrupt,
         "its frame 4's bitstream is damaged"},
        {"canvas the frames cannot fill", hugeCanvas, false, PictureOutcome::kInputCorrupt,
         "its header claims more pixels than the file can hold"},
        {"canvas four frames cannot fill", wideCanvas, false, PictureOutcome::kInputCorrupt,
         "its header claims more pixels than the file can hold"},
    };
    for (const DamageCase& test : cases) {
        SCOPED_TRACE(test.name);
        WriteBytes(Path("anim.webp"), test.file);
        OpenedWebp opened(Path("anim.webp"));
        bool read = opened.input != nullptr;
        // Reads and moves on until something fails. If the input did not open, read is already
        // false and the input is not touched. The damaged fourth frame is reached by the third
        // call to NextWebpFrame, and the reason counts frames from 1.
        for (std::int32_t k = 1; read && k < WebpFrameCount(opened.input); ++k) {
            ReadFrame(opened.input, opened.shape);
            read = NextWebpFrame(opened.input, &opened.report);
        }
        EXPECT_FALSE(read);
        EXPECT_EQ(opened.input != nullptr, test.opens);
        EXPECT_EQ(opened.report.outcome, test.outcome);
        EXPECT_STREQ(opened.report.reason, test.reason);
    }
}

// The animation written through the output's functions, as the pass writes it.
Bytes WriteWebpAnimation(const std::string& path, const WebpAnimation& animation, bool lossless, int quality,
                         const PictureMetadata& metadata = {}) {
    OutputFile file{};
    EXPECT_TRUE(OpenOutputFile(path.c_str(), &file));
    const PictureShape shape{static_cast<std::uint32_t>(animation.width),
                             static_cast<std::uint32_t>(animation.height),
                             {4, 1, true},
                             static_cast<std::size_t>(animation.width) * 4,
                             false};
    PictureReport report{};
    WebpOutput* output =
        OpenWebpOutput(&file, shape, lossless, quality, nullptr, metadata, MetadataKept::kSafe, &report);
    EXPECT_NE(output, nullptr) << report.reason;
    if (output == nullptr) {
        DiscardOutputFile(&file);
        return {};
    }
    SetWebpAnimation(output, static_cast<std::int32_t>(animation.frames.size()), animation.loops);
    // Once a step fails the later ones are skipped, so the report still holds the reason for the
    // first failure.
    bool done = true;
    for (std::size_t k = 0; done && k < animation.frames.size(); ++k) {
        // Rows go in four at a time to show that a frame can arrive in pieces. At height 19 the
        // last piece has 3.
        for (std::uint32_t row = 0; done && row < shape.height; row += 4) {
            const std::uint32_t count = std::min<std::uint32_t>(4, shape.height - row);
            done = WriteWebpRows(output, animation.frames[k].data() + row * shape.rowBytes, count, shape.rowBytes,
                                 &report);
        }
        done = done && EndWebpFrame(output, animation.delays[k], &report);
    }
    done = done && FinishWebpOutput(output, &report);
    EXPECT_TRUE(done) << report.reason;
    CloseWebpOutput(output);
    // The output takes its final name only if each step before succeeded. If the commit itself
    // fails, the file is discarded as well.
    if (!done || !CommitOutputFile(&file)) {
        DiscardOutputFile(&file);
        return {};
    }
    return ReadBytes(path);
}

struct LossyError {
    int alphaWrong;
    double mean;  // of the colour samples of pixels not wholly clear
};

// Sums up how far decoded canvases are from the frames meant. It counts alpha samples that differ
// at all and averages the colour differences, so that two encoders can be compared by the same two
// numbers.
LossyError LossyErrorOf(const std::vector<std::vector<std::uint8_t>>& canvases,
                        const std::vector<std::vector<std::uint8_t>>& frames) {
    LossyError error{0, 0};
    std::size_t samples = 0;
    EXPECT_EQ(canvases.size(), frames.size());
    for (std::size_t k = 0; k < canvases.size() && k < frames.size(); ++k) {
        for (std::size_t i = 0; i < canvases[k].size(); ++i) {
            const int difference = std::abs(canvases[k][i] - frames[k][i]);
            // Every fourth sample is alpha. For a colour sample, i - i % 4 + 3 finds its pixel's
            // alpha: sample 6 gives 6 - 2 + 3 = 7. Colours under a clear pixel are not seen and
            // are left out of the mean.
            if (i % 4 == 3) {
                error.alphaWrong += difference != 0;
            } else if (frames[k][i - i % 4 + 3] != 0) {
                error.mean += difference;
                ++samples;
            }
        }
    }
    // With no visible pixel at all the sum is 0 and is divided by 1, which gives 0 and not a
    // division by zero.
    error.mean /= static_cast<double>(samples > 0 ? samples : 1);
    return error;
}

// Checks the output with libwebp's demuxer and decoder, with no help from this program's reader.
// Each case lists the delays given and those the file should hold, which differ where a delay lies
// outside 1 to 16777215 ms.
TEST_F(WebpPass, WritesAnAnimationItsDecoderReadsBackFrameByFrame) {
    struct WriteCase {
        const char* name;
        int loops;
        bool lossless;
        std::vector<int> delays;
        std::vector<int> stored;  // as the file keeps them
    };
    const WriteCase cases[] = {
        {"lossless, for ever", 0, true, {40, 100, 70, 250, 30}, {40, 100, 70, 250, 30}},
        {"lossless, three times", 3, true, {500, 20}, {500, 20}},
        {"lossy, once", 1, false, {90, 10, 300}, {90, 10, 300}},
        // libwebp's encoder takes no frame of no time, nor one of more than 24 bits of ms.
        {"frames of no time", 2, true, {0, 60, 0}, {1, 60, 1}},
        {"a frame of over 4 hours", 0, true, {20000000, 50}, {16777215, 50}},
    };
    for (const WriteCase& test : cases) {
        SCOPED_TRACE(test.name);
        const WebpAnimation animation = MakeWebpAnimation(23, 19, test.loops, test.delays);
        const Bytes file = WriteWebpAnimation(Path("out.webp"), animation, test.lossless, 80);
        ASSERT_FALSE(file.empty());
        const WebpStoredFrames stored = StoredFrames(file);
        EXPECT_EQ(stored.durations, test.stored);
        // Checked together, the two flags say that all frames have the coding asked for, with none
        // of the other kind among them.
        EXPECT_EQ(stored.lossless, test.lossless);
        EXPECT_EQ(stored.lossy, !test.lossless);
        const WebpDecodedAnimation decoded = DecodeWebpAnimation(file);
        EXPECT_EQ(decoded.info.canvas_width, 23u);
        EXPECT_EQ(decoded.info.canvas_height, 19u);
        EXPECT_EQ(static_cast<int>(decoded.info.loop_count), test.loops);
        ASSERT_EQ(decoded.canvases.size(), test.delays.size());
        for (std::size_t k = 0; k < decoded.canvases.size(); ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            if (test.lossless) ExpectPixels(decoded.canvases[k], animation.frames[k], 4);
        }
        if (!test.lossless) {
            // Lossy: alpha exact, which libwebp keeps losslessly, and the colours as near as
            // libwebp's own encoder gets them at the same quality.
            const LossyError ours = LossyErrorOf(decoded.canvases, animation.frames);
            const LossyError theirs =
                LossyErrorOf(DecodeWebpAnimation(EncodeWebpAnimation(animation, false, 80)).canvases, animation.frames);
            EXPECT_EQ(ours.alphaWrong, 0);
            // The allowance is a tenth more than libwebp's own error plus half a level, so that
            // small differences in how the frames are divided do not fail the test.
            EXPECT_LE(ours.mean, theirs.mean * 1.1 + 0.5);
        }
    }
}

TEST_F(WebpPass, RefusesAnAnimationLongerThanLibwebpsTimestampsRun) {
    OutputFile file{};
    ASSERT_TRUE(OpenOutputFile(Path("out.webp").c_str(), &file));
    // Frames as long as WebP keeps one: 128 of them fit in an int of milliseconds, 129 do not.
    constexpr int kFrames = 129;
    // Each delay is 16777215 ms. 128 of them make 2147483520, which is 127 below the largest int,
    // and one more passes it.
    const WebpAnimation animation = MakeWebpAnimation(8, 8, 0, std::vector<int>(kFrames, (1 << 24) - 1));
    const PictureShape shape{8, 8, {4, 1, true}, 32, false};
    PictureReport report{};
    WebpOutput* output = OpenWebpOutput(&file, shape, true, 90, nullptr, {}, MetadataKept::kSafe, &report);
    ASSERT_NE(output, nullptr);
    SetWebpAnimation(output, kFrames, 0);
    bool done = true;
    for (std::size_t k = 0; done && k < kFrames; ++k)
        done = WriteWebpRows(output, animation.frames[k].data(), 8, 32, &report) &&
               EndWebpFrame(output, animation.delays[k], &report);
    // The last frame starts before the last millisecond an int holds, and ends past it.
    EXPECT_TRUE(done) << report.reason;
    // The refusal can come only here: the 129th frame still starts at a time that fits, and its
    // end is first needed when the animation is finished.
    EXPECT_FALSE(FinishWebpOutput(output, &report));
    EXPECT_EQ(report.outcome, PictureOutcome::kOutputRefused);
    EXPECT_STREQ(report.reason, "WebP's animations last at most 24 days");
    CloseWebpOutput(output);
    DiscardOutputFile(&file);
}

// The Exif must come back byte for byte, its software name included, although the output is opened
// with kSafe. The last check shows that adding the chunks leaves the three frames in place.
TEST_F(WebpPass, AnAnimationWrittenCarriesItsProfileAndExif) {
    const Bytes profile(200, 0x11);
    const Bytes exif = Exif(1);
    // Holds pointers into the two vectors, so they have to stay alive and unchanged until the file
    // is written.
    const PictureMetadata metadata{profile.data(), profile.size(), exif.data(), exif.size()};
    const WebpAnimation animation = MakeWebpAnimation(10, 10, 0, {70, 70, 70});
    const Bytes file = WriteWebpAnimation(Path("out.webp"), animation, true, 90, metadata);
    EXPECT_EQ(ChunkOf(file, "ICCP"), profile);
    EXPECT_EQ(ChunkOf(file, "EXIF"), exif);
    EXPECT_EQ(DecodeWebpAnimation(file).canvases.size(), 3u);
}

// The full path through the command: animation in, animation out. The mosaic is compared canvas by
// canvas, and the delays, loop count and coding are read from the output file.
TEST_F(WebpPass, TheCommandMosaicsEveryFrameAndKeepsDelaysLoopsAndCoding) {
    struct FramesCase {
        const char* name;
        bool lossless;
        int loops;
        std::vector<int> delays;
    };
    const FramesCase cases[] = {
        {"lossless, for ever", true, 0, {40, 100, 70, 250, 30}},
        {"lossless, three times", true, 3, {120, 20, 60}},
        {"lossy, once", false, 1, {90, 10, 300, 80}},
    };
    for (const FramesCase& test : cases) {
        SCOPED_TRACE(test.name);
        const WebpAnimation animation = MakeWebpAnimation(26, 17, test.loops, test.delays);
        WriteBytes(Path("in.webp"), EncodeWebpAnimation(animation, test.lossless));
        const CommandRun run = RunCommand({"-v", "-b", "4x3", Path("in.webp"), Path("out.webp")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, Line(Message::kWritten, Path("out.webp"),
                                {std::to_string(test.delays.size()) + " frames of 26 x 17"}));
        // The command works from what the input decodes to, so the model does as well. For the
        // lossy case the original frames would bring in a loss the command did not cause.
        const WebpDecodedAnimation input = DecodeWebpAnimation(ReadBytes(Path("in.webp")));
        const Bytes file = ReadBytes(Path("out.webp"));
        const WebpDecodedAnimation output = DecodeWebpAnimation(file);
        EXPECT_EQ(static_cast<int>(output.info.loop_count), test.loops);
        const WebpStoredFrames stored = StoredFrames(file);
        EXPECT_EQ(stored.durations, test.delays);
        EXPECT_EQ(stored.lossless, test.lossless);
        EXPECT_EQ(stored.lossy, !test.lossless);
        ASSERT_EQ(output.canvases.size(), input.canvases.size());
        for (std::size_t k = 0; k < output.canvases.size(); ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            const std::vector<std::uint8_t> expected = Mosaicked(input.canvases[k], 26, 17, 4, 4, 3);
            if (test.lossless) ExpectPixels(output.canvases[k], expected, 4);
        }
        if (!test.lossless) {
            // As near the model's mosaic as libwebp's own encoder gets it at the command's quality;
            // its encoder takes alpha a little off where the frames are blended.
            WebpAnimation model = animation;
            for (std::size_t k = 0; k < model.frames.size(); ++k)
                model.frames[k] = Mosaicked(input.canvases[k], 26, 17, 4, 4, 3);
            const LossyError ours = LossyErrorOf(output.canvases, model.frames);
            const LossyError theirs =
                LossyErrorOf(DecodeWebpAnimation(EncodeWebpAnimation(model, false, 90)).canvases, model.frames);
            // The command's output may have up to 16 more alpha samples off than libwebp's own
            // encoder leaves at quality 90, a small count against 26 * 17 = 442 pixels in each
            // frame.
            EXPECT_LE(ours.alphaWrong, theirs.alphaWrong + 16);
            EXPECT_LE(ours.mean, theirs.mean * 1.1 + 0.5);
        }
    }
}

TEST_F(WebpPass, ARegionIsMosaickedInEveryFrameAndTheRestKept) {
    const WebpAnimation animation = MakeWebpAnimation(26, 17, 0, {40, 100, 70, 250});
    WriteBytes(Path("in.webp"), EncodeWebpAnimation(animation, true));
    const CommandRun run = RunCommand({"-b", "4", "-r", "0,0,12,8", Path("in.webp"), Path("out.webp")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const WebpDecodedAnimation input = DecodeWebpAnimation(ReadBytes(Path("in.webp")));
    const WebpDecodedAnimation output = DecodeWebpAnimation(ReadBytes(Path("out.webp")));
    ASSERT_EQ(output.canvases.size(), input.canvases.size());
    for (std::size_t k = 0; k < output.canvases.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        // The region starts where the grid does, so its blocks are the whole frame's.
        const std::vector<std::uint8_t> whole = Mosaicked(input.canvases[k], 26, 17, 4, 4, 4);
        std::vector<std::uint8_t> expected = input.canvases[k];
        for (int y = 0; y < 8; ++y) {
            const std::size_t at = static_cast<std::size_t>(y) * 26 * 4;
            // Takes 12 pixels of 4 bytes from each of the first eight rows of the mosaic. The rest
            // of the expected canvas stays as the input decoded.
            std::copy(whole.begin() + at, whole.begin() + at + 12 * 4, expected.begin() + at);
        }
        ExpectPixels(output.canvases[k], expected, 4);
    }
}

// The still file made from the first canvas goes through the same command, so the two outputs can
// be compared byte for byte and no model of BMP or JPEG coding is needed.
TEST_F(WebpPass, AnAnimationIntoAFormatOfOnePictureGivesItsFirstFrameAndSaysSo) {
    const WebpAnimation animation = MakeWebpAnimation(26, 17, 0, {40, 100, 70});
    WriteBytes(Path("anim.webp"), EncodeWebpAnimation(animation, true));
    // The first frame alone, as a still picture, gives what the animation's first frame should.
    const WebpDecodedAnimation decoded = DecodeWebpAnimation(ReadBytes(Path("anim.webp")));
    ASSERT_FALSE(decoded.canvases.empty());
    WriteBytes(Path("first.webp"), EncodeWebp({26, 17, true, decoded.canvases[0]}, true));
    const struct {
        const char* extension;
        const char* title;
    } outputs[] = {{"bmp", "BMP"}, {"jpg", "JPEG"}};
    for (const auto& output : outputs) {
        SCOPED_TRACE(output.title);
        const std::string name = std::string("out.") + output.extension;
        const std::string still = std::string("still.") + output.extension;
        const CommandRun run = RunCommand({"-b", "5", Path("anim.webp"), Path(name)});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The message comes without -v, unlike the ordinary one, since frames were left out. It
        // gives the size, the number of frames in the input and the output's format.
        EXPECT_EQ(run.err, Line(Message::kWrittenFirstFrame, Path(name), {"26 x 17", "3", output.title}));
        ASSERT_EQ(RunCommand({"-b", "5", Path("first.webp"), Path(still)}).exitCode, 0);
        EXPECT_EQ(ReadBytes(Path(name)), ReadBytes(Path(still)));
    }
}

// Damage found after good frames have been handled must still leave no file behind. The BMP case
// shows that the later frames are checked even where only the first is written.
TEST_F(WebpPass, TheCommandLeavesNoOutputForAnAnimationDamagedPastItsFirstFrame) {
    Bytes file = EncodeWebpAnimation(MakeWebpAnimation(26, 17, 0, {40, 100, 70, 250}), true);
    // The bitstream of the last frame, at the file's end, damaged past its header.
    for (std::size_t i = file.size() - 30; i < file.size(); i += 2) file[i] ^= 0x5c;
    WriteBytes(Path("anim.webp"), file);
    // Into a format of one picture too, though the damaged frame is not passed on.
    for (const char* name : {"out.webp", "out.bmp"}) {
        SCOPED_TRACE(name);
        const CommandRun run = RunCommand({Path("anim.webp"), Path(name)});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err,
                  Line(Message::kInputWebpUnreadable, Path("anim.webp"), {"its frame 4's bitstream is damaged"}));
        EXPECT_FALSE(FileExists(Path(name)));
    }
}

}  // namespace
