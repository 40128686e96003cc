// The JPEG pass against JPEGs made here with libjpeg: the rows it hands the encoder against a
// model of the mosaic over the decoded input, the output against those rows within the codec's
// error, markers carried over, and every refusal leaving no output behind. Then the command, as a
// user starts it, choosing the pass and saying what it refused.
#include "picture_pass.h"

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

// jpeglib.h uses FILE and size_t without including their headers.
#include <jerror.h>
#include <jpeglib.h>

#include "bmp_fixture.h"
#include "command_fixture.h"
#include "process_fixture.h"

namespace {

struct Marker {
    int code;
    Bytes data;
    bool operator==(const Marker&) const = default;
};

// A picture to encode: its samples, top row first, and how to code them.
struct Fixture {
    std::int32_t width;
    std::int32_t height;
    int components;  // 1, 3 or 4
    J_COLOR_SPACE inSpace;
    J_COLOR_SPACE jpegSpace;
    bool subsampled;  // 4:2:0 rather than 4:4:4
    bool progressive;
    bool adobe;
    std::vector<Marker> markers;  // written after the header, in order
    Bytes samples;
};

// What a decoder sees in a JPEG.
struct Decoded {
    std::int32_t width;
    std::int32_t height;
    int components;
    J_COLOR_SPACE jpegSpace;
    std::vector<Marker> markers;
    bool sawJfif;
    int densityUnit;
    int xDensity;
    int yDensity;
    bool fullResolution;  // every component sampled 1 x 1
    std::vector<std::vector<std::uint16_t>> quantTables;
    Bytes samples;
};

struct TestErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void JumpOut(j_common_ptr codec) { std::longjmp(reinterpret_cast<TestErrors*>(codec->err)->jump, 1); }

void Quiet(j_common_ptr, int) {}

jpeg_error_mgr* MakeErrors(TestErrors* errors) {
    jpeg_std_error(&errors->manager);
    errors->manager.error_exit = JumpOut;
    errors->manager.emit_message = Quiet;
    return &errors->manager;
}

// Encodes the fixture into *bytes, from malloc; false if libjpeg refuses it.
bool EncodeInto(const Fixture& fixture, unsigned char** bytes, unsigned long* size) {
    jpeg_compress_struct encoder{};
    TestErrors errors;
    encoder.err = MakeErrors(&errors);
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_compress(&encoder);
        return false;
    }
    jpeg_create_compress(&encoder);
    jpeg_mem_dest(&encoder, bytes, size);
    encoder.image_width = static_cast<JDIMENSION>(fixture.width);
    encoder.image_height = static_cast<JDIMENSION>(fixture.height);
    encoder.input_components = fixture.components;
    encoder.in_color_space = fixture.inSpace;
    jpeg_set_defaults(&encoder);
    jpeg_set_colorspace(&encoder, fixture.jpegSpace);
    jpeg_set_quality(&encoder, 95, TRUE);
    if (encoder.num_components == 3) {
        const int factor = fixture.subsampled ? 2 : 1;
        encoder.comp_info[0].h_samp_factor = factor;
        encoder.comp_info[0].v_samp_factor = factor;
        encoder.comp_info[1].h_samp_factor = encoder.comp_info[1].v_samp_factor = 1;
        encoder.comp_info[2].h_samp_factor = encoder.comp_info[2].v_samp_factor = 1;
    }
    if (fixture.adobe) encoder.write_Adobe_marker = TRUE;
    if (fixture.jpegSpace == JCS_YCbCr || fixture.jpegSpace == JCS_GRAYSCALE) {
        encoder.density_unit = 1;
        encoder.X_density = 300;
        encoder.Y_density = 200;
    }
    if (fixture.progressive) jpeg_simple_progression(&encoder);
    jpeg_start_compress(&encoder, TRUE);
    for (const Marker& marker : fixture.markers)
        jpeg_write_marker(&encoder, marker.code, marker.data.data(), static_cast<unsigned>(marker.data.size()));
    const std::size_t rowBytes = static_cast<std::size_t>(fixture.width) * fixture.components;
    while (encoder.next_scanline < encoder.image_height) {
        auto* row = const_cast<JSAMPROW>(fixture.samples.data() + encoder.next_scanline * rowBytes);
        jpeg_write_scanlines(&encoder, &row, 1);
    }
    jpeg_finish_compress(&encoder);
    jpeg_destroy_compress(&encoder);
    return true;
}

Bytes Encode(const Fixture& fixture) {
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
    const bool encoded = EncodeInto(fixture, &bytes, &size);
    Bytes file;
    if (encoded) file.assign(bytes, bytes + size);
    std::free(bytes);
    EXPECT_TRUE(encoded);
    return file;
}

// Decodes a JPEG as the pass does (grey as grey, YCbCr as RGB); false if libjpeg refuses it.
bool DecodeInto(const Bytes& file, Decoded* decoded) {
    jpeg_decompress_struct decoder{};
    TestErrors errors;
    decoder.err = MakeErrors(&errors);
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&decoder);
        return false;
    }
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_save_markers(&decoder, JPEG_COM, 0xFFFF);
    for (int i = 0; i < 16; ++i) jpeg_save_markers(&decoder, JPEG_APP0 + i, 0xFFFF);
    jpeg_read_header(&decoder, TRUE);
    decoded->jpegSpace = decoder.jpeg_color_space;
    decoded->sawJfif = decoder.saw_JFIF_marker;
    decoded->densityUnit = decoder.density_unit;
    decoded->xDensity = decoder.X_density;
    decoded->yDensity = decoder.Y_density;
    decoded->fullResolution = true;
    for (int i = 0; i < decoder.num_components; ++i)
        decoded->fullResolution = decoded->fullResolution && decoder.comp_info[i].h_samp_factor == 1 &&
                                  decoder.comp_info[i].v_samp_factor == 1;
    for (const JQUANT_TBL* table : decoder.quant_tbl_ptrs)
        if (table != nullptr) decoded->quantTables.emplace_back(table->quantval, table->quantval + DCTSIZE2);
    for (jpeg_saved_marker_ptr marker = decoder.marker_list; marker != nullptr; marker = marker->next)
        decoded->markers.push_back({marker->marker, Bytes(marker->data, marker->data + marker->data_length)});
    if (decoder.jpeg_color_space == JCS_YCbCr) decoder.out_color_space = JCS_RGB;
    jpeg_start_decompress(&decoder);
    decoded->width = static_cast<std::int32_t>(decoder.output_width);
    decoded->height = static_cast<std::int32_t>(decoder.output_height);
    decoded->components = decoder.output_components;
    const std::size_t rowBytes = static_cast<std::size_t>(decoded->width) * decoded->components;
    decoded->samples.resize(rowBytes * decoded->height);
    while (decoder.output_scanline < decoder.output_height) {
        JSAMPROW row = decoded->samples.data() + decoder.output_scanline * rowBytes;
        jpeg_read_scanlines(&decoder, &row, 1);
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    return true;
}

Decoded Decode(const Bytes& file) {
    Decoded decoded{};
    EXPECT_TRUE(DecodeInto(file, &decoded));
    return decoded;
}

// Smooth shading with a little texture, different in every channel, so that blocks differ and a
// channel mixed up with another shows.
Bytes Shading(std::int32_t width, std::int32_t height, int components) {
    Bytes samples(static_cast<std::size_t>(width) * height * components);
    std::uint32_t noise = 12345;
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c) {
                noise = noise * 1103515245u + 12345u;
                const int value = (x * (3 + c) + y * (5 - c)) * 200 / (width + height) / 2 + 20 * c +
                                  static_cast<int>((noise >> 16) % 9);
                samples[(static_cast<std::size_t>(y) * width + x) * components + c] =
                    static_cast<std::uint8_t>(std::min(value, 255));
            }
    return samples;
}

Fixture Picture(std::int32_t width, std::int32_t height, int components) {
    Fixture fixture{};
    fixture.width = width;
    fixture.height = height;
    fixture.components = components;
    fixture.inSpace = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
    fixture.jpegSpace = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_YCbCr : JCS_CMYK;
    fixture.samples = Shading(width, height, components);
    return fixture;
}

// The mosaic as the settings describe it, block by block over the whole picture.
Bytes Mosaic(const Decoded& picture, const CrystallizeSettings& settings) {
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

double Psnr(const Bytes& expected, const Bytes& actual) {
    double squares = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const double difference = static_cast<double>(expected[i]) - actual[i];
        squares += difference * difference;
    }
    if (squares == 0) return INFINITY;
    return 10 * std::log10(255.0 * 255.0 * static_cast<double>(expected.size()) / squares);
}

struct Watched {
    Bytes rows;
    std::size_t rowBytes = 0;
    int calls = 0;
};

void SeeRows(void* context, const std::uint8_t* rows, std::int32_t rowCount, std::size_t rowBytes) {
    auto* watched = static_cast<Watched*>(context);
    watched->rows.insert(watched->rows.end(), rows, rows + rowCount * rowBytes);
    watched->rowBytes = rowBytes;
    ++watched->calls;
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
                      int quality = kDefaultJpegQuality, const RowWatch* watch = nullptr) const {
        PictureRequest request;
        request.crystallize = settings;
        request.output = PictureFormat::kJpeg;
        request.quality = quality;
        return CrystallizePicture(Utf16(Path(input)).c_str(), Utf16(Path(output)).c_str(), request, nullptr, 0,
                                  watch);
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
        Fixture fixture = Picture(test.width, test.height, test.components);
        fixture.subsampled = test.subsampled;
        fixture.progressive = test.progressive;
        Store("in.jpg", Encode(fixture));
        const Decoded input = Decode(Load("in.jpg"));

        Watched watched;
        const RowWatch watch{SeeRows, &watched};
        const PictureReport report = Run("in.jpg", "out.jpg", test.settings, kDefaultJpegQuality, &watch);
        ASSERT_EQ(report.outcome, PictureOutcome::kApplied) << report.reason;
        EXPECT_EQ(report.width, test.width);
        EXPECT_EQ(report.height, test.height);
        EXPECT_EQ(report.warnings, 0) << report.warning;
        EXPECT_EQ(watched.rowBytes, static_cast<std::size_t>(test.width) * test.components);
        ASSERT_TRUE(watched.rows == Mosaic(input, test.settings));

        const Decoded output = Decode(Load("out.jpg"));
        EXPECT_EQ(output.width, test.width);
        EXPECT_EQ(output.height, test.height);
        EXPECT_EQ(output.jpegSpace, test.components == 1 ? JCS_GRAYSCALE : JCS_YCbCr);
        EXPECT_TRUE(output.fullResolution);
        ASSERT_EQ(output.samples.size(), watched.rows.size());
        EXPECT_GE(Psnr(watched.rows, output.samples), 40.0);
        EXPECT_EQ(Names(), (std::vector<std::string>{"in.jpg", "out.jpg"}));
    }
}

TEST_F(JpegPass, WritesAtTheQualityAsked) {
    const int qualities[] = {1, 50, 90, 100};
    Store("in.jpg", Encode(Picture(24, 16, 3)));
    for (const int quality : qualities) {
        SCOPED_TRACE(quality);
        ASSERT_EQ(Run("in.jpg", "out.jpg", Blocks(10, 10), quality).outcome, PictureOutcome::kApplied);
        jpeg_compress_struct reference{};
        jpeg_error_mgr errors;
        reference.err = jpeg_std_error(&errors);
        jpeg_create_compress(&reference);
        reference.in_color_space = JCS_RGB;
        reference.input_components = 3;
        jpeg_set_defaults(&reference);
        jpeg_set_quality(&reference, quality, TRUE);
        std::vector<std::vector<std::uint16_t>> expected;
        for (int i = 0; i < 2; ++i)
            expected.emplace_back(reference.quant_tbl_ptrs[i]->quantval,
                                  reference.quant_tbl_ptrs[i]->quantval + DCTSIZE2);
        jpeg_destroy_compress(&reference);
        EXPECT_EQ(Decode(Load("out.jpg")).quantTables, expected);
    }
}

Bytes Tagged(const char* tag, std::size_t tagBytes, int length, std::uint8_t seed) {
    Bytes data(tag, tag + tagBytes);
    for (int i = 0; i < length; ++i) data.push_back(static_cast<std::uint8_t>(seed + i * 7));
    return data;
}

std::vector<Marker> WithoutJfif(const std::vector<Marker>& markers) {
    std::vector<Marker> kept;
    for (const Marker& marker : markers)
        if (!(marker.code == JPEG_APP0 && marker.data.size() >= 5 && std::memcmp(marker.data.data(), "JFIF", 5) == 0))
            kept.push_back(marker);
    return kept;
}

TEST_F(JpegPass, KeepsExifIccXmpAndCommentsInTheirOrder) {
    const std::vector<Marker> markers = {
        {JPEG_APP0 + 1, Tagged("Exif\0\0MM\0*", 10, 300, 1)},
        {JPEG_APP0 + 2, Tagged("ICC_PROFILE\0\1\2", 14, 65519, 2)},
        {JPEG_APP0 + 2, Tagged("ICC_PROFILE\0\2\2", 14, 1000, 3)},
        {JPEG_APP0 + 1, Tagged("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41, 0, 0)},
        {JPEG_COM, Tagged("made in the test", 16, 0, 0)},
        {JPEG_APP0 + 13, Tagged("Photoshop 3.0\0", 14, 50, 4)},
    };
    const int componentCounts[] = {1, 3};
    for (const int components : componentCounts) {
        SCOPED_TRACE(components);
        Fixture fixture = Picture(21, 13, components);
        fixture.markers = markers;
        Store("in.jpg", Encode(fixture));
        ASSERT_EQ(Run("in.jpg", "out.jpg", Blocks(4, 4)).outcome, PictureOutcome::kApplied);
        const Decoded output = Decode(Load("out.jpg"));
        EXPECT_EQ(WithoutJfif(output.markers), markers);
        EXPECT_TRUE(output.sawJfif);
        EXPECT_EQ(output.densityUnit, 1);
        EXPECT_EQ(output.xDensity, 300);
        EXPECT_EQ(output.yDensity, 200);
    }
}

TEST_F(JpegPass, LeavesOutTheInputsAdobeMarker) {
    Fixture fixture = Picture(16, 16, 3);
    fixture.adobe = true;
    Store("in.jpg", Encode(fixture));
    const auto isAdobe = [](const Marker& marker) { return marker.code == JPEG_APP0 + 14; };
    const Decoded input = Decode(Load("in.jpg"));
    ASSERT_TRUE(std::any_of(input.markers.begin(), input.markers.end(), isAdobe));
    ASSERT_EQ(Run("in.jpg", "out.jpg", Blocks(4, 4)).outcome, PictureOutcome::kApplied);
    const Decoded output = Decode(Load("out.jpg"));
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
        Fixture fixture = Picture(16, 8, test.components);
        fixture.inSpace = test.inSpace;
        fixture.jpegSpace = test.jpegSpace;
        Store("in.jpg", Encode(fixture));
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
};

TEST_F(JpegPass, RefusesATruncatedFileAndLeavesTheOutputAsItWas) {
    const CutCase cases[] = {
        {"empty", false, [](std::size_t) -> std::size_t { return 0; }},
        {"the start marker alone", false, [](std::size_t) -> std::size_t { return 2; }},
        {"inside the headers", false, [](std::size_t) -> std::size_t { return 100; }},
        {"half the scan", false, [](std::size_t length) { return length / 2; }},
        {"without the end marker", false, [](std::size_t length) { return length - 2; }},
        {"half of a progressive file", true, [](std::size_t length) { return length / 2; }},
        {"a progressive file without the end marker", true, [](std::size_t length) { return length - 2; }},
    };
    const Bytes previous = {'o', 'l', 'd'};
    for (const CutCase& test : cases) {
        SCOPED_TRACE(test.name);
        Fixture fixture = Picture(40, 30, 3);
        fixture.progressive = test.progressive;
        Bytes file = Encode(fixture);
        file.resize(test.keep(file.size()));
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
    Bytes file = Encode(Picture(16, 8, 3));
    // The first marker after the start of the image becomes one that no JPEG has.
    file[3] = 0x4f;
    Store("in.jpg", file);
    const PictureReport report = Run("in.jpg", "out.jpg", Blocks(10, 10));
    EXPECT_EQ(report.outcome, PictureOutcome::kInputCorrupt);
    EXPECT_NE(std::strstr(report.reason, "Unsupported marker type 0x4f"), nullptr) << report.reason;
    EXPECT_EQ(Names(), std::vector<std::string>{"in.jpg"});
}

TEST_F(JpegPass, KeepsTheCodecsWarningsForTheCallerAndPrintsNone) {
    Bytes file = Encode(Picture(16, 16, 3));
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
    Store("in.jpg", Encode(Picture(16, 8, 1)));
    const PictureReport report = Run("in.jpg", "out.jpg", Region(4, 4, 16, 0, 5, 5));
    EXPECT_EQ(report.outcome, PictureOutcome::kRegionOutside);
    EXPECT_EQ(report.width, 16);
    EXPECT_EQ(report.height, 8);
    EXPECT_EQ(Names(), std::vector<std::string>{"in.jpg"});
}

TEST_F(JpegPass, ReportsFilesThatCannotBeOpened) {
    Store("in.jpg", Encode(Picture(16, 8, 1)));
    PictureReport report = Run("missing.jpg", "out.jpg", Blocks(4, 4));
    EXPECT_EQ(report.outcome, PictureOutcome::kInputNotOpened);
    EXPECT_EQ(report.systemError, ENOENT);
    report = Run("in.jpg", "no-folder/out.jpg", Blocks(4, 4));
    EXPECT_EQ(report.outcome, PictureOutcome::kOutputNotOpened);
    EXPECT_EQ(report.systemError, ENOENT);
    EXPECT_EQ(Names(), std::vector<std::string>{"in.jpg"});
}

TEST_F(JpegPass, ReplacesItsOwnInput) {
    Fixture fixture = Picture(30, 20, 3);
    Store("in.jpg", Encode(fixture));
    const Decoded input = Decode(Load("in.jpg"));
    Watched watched;
    const RowWatch watch{SeeRows, &watched};
    ASSERT_EQ(Run("in.jpg", "in.jpg", Blocks(10, 10), kDefaultJpegQuality, &watch).outcome, PictureOutcome::kApplied);
    EXPECT_TRUE(watched.rows == Mosaic(input, Blocks(10, 10)));
    EXPECT_GE(Psnr(watched.rows, Decode(Load("in.jpg")).samples), 40.0);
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
    const Bytes photo = Encode(Picture(37, 23, 3));
    const Bytes grey = Encode(Picture(21, 9, 1));
    const Bytes cmyk = Encode(Picture(16, 8, 4));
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
        {"at another quality", {"-Q", "50", Path("photo.jpg"), Path("out.jpg")}, &photo, "", Path("out.jpg")},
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
        Decoded in{};
        Decoded out{};
        ASSERT_TRUE(DecodeInto(*test.input, &in));
        ASSERT_TRUE(DecodeInto(written, &out));
        EXPECT_EQ(out.width, in.width);
        EXPECT_EQ(out.height, in.height);
        EXPECT_EQ(out.components, in.components);
        if (!toStandardOutput) std::remove(test.output.c_str());
    }
}

}  // namespace
