// SPDX-License-Identifier: MIT
// A JPEG's regions mosaicked in its compressed blocks, against JPEGs made here with libjpeg and a
// model of the grown regions: every coefficient outside them the input's and every pixel outside
// them decoded the same, every block inside flat within what its quantization allows, and the
// file's tables, sampling, progression and restart interval kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// jpeglib.h uses FILE and size_t without including their headers.
#include <jpeglib.h>

#include "bmp_fixture.h"
#include "command_fixture.h"
#include "crystallize_picture.h"
#include "picture_fixture.h"
#include "process_fixture.h"

namespace {

struct Rect {
    std::int64_t left, top, right, bottom;
};

// A JPEG of Shading with the luma sampled h x v against chroma's 1 x 1.
Bytes Encode(std::int32_t width, std::int32_t height, int components, int h, int v, bool progressive, int restartRows,
             bool arithmetic = false) {
    const Bytes samples = Shading(width, height, components);
    jpeg_compress_struct encoder{};
    jpeg_error_mgr errors;
    encoder.err = jpeg_std_error(&errors);
    jpeg_create_compress(&encoder);
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&encoder, &bytes, &size);
    encoder.image_width = static_cast<JDIMENSION>(width);
    encoder.image_height = static_cast<JDIMENSION>(height);
    encoder.input_components = components;
    encoder.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&encoder);
    jpeg_set_quality(&encoder, 85, TRUE);
    encoder.comp_info[0].h_samp_factor = h;
    encoder.comp_info[0].v_samp_factor = v;
    if (progressive) jpeg_simple_progression(&encoder);
    encoder.restart_in_rows = restartRows;
    encoder.arith_code = arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&encoder, TRUE);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(components);
    while (encoder.next_scanline < encoder.image_height) {
        auto* row = const_cast<JSAMPLE*>(samples.data() + encoder.next_scanline * rowBytes);
        jpeg_write_scanlines(&encoder, &row, 1);
    }
    jpeg_finish_compress(&encoder);
    jpeg_destroy_compress(&encoder);
    Bytes file(bytes, bytes + size);
    std::free(bytes);
    return file;
}

struct Component {
    int h, v;
    int widthInBlocks, heightInBlocks;
    std::vector<std::uint16_t> table;
    std::vector<JCOEF> blocks;  // row by row, DCTSIZE2 each
};

struct Coefficients {
    int width, height;
    int hMost, vMost;
    bool progressive;
    unsigned restartInterval;
    std::vector<Component> components;
};

Coefficients ReadCoefficients(const Bytes& file) {
    jpeg_decompress_struct decoder{};
    jpeg_error_mgr errors;
    decoder.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&decoder, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&decoder);
    Coefficients read{static_cast<int>(decoder.image_width),
                      static_cast<int>(decoder.image_height),
                      decoder.max_h_samp_factor,
                      decoder.max_v_samp_factor,
                      decoder.progressive_mode != 0,
                      decoder.restart_interval,
                      {}};
    for (int c = 0; c < decoder.num_components; ++c) {
        const jpeg_component_info& info = decoder.comp_info[c];
        Component component{info.h_samp_factor,
                            info.v_samp_factor,
                            static_cast<int>(info.width_in_blocks),
                            static_cast<int>(info.height_in_blocks),
                            {},
                            {}};
        component.table.assign(info.quant_table->quantval, info.quant_table->quantval + DCTSIZE2);
        for (JDIMENSION row = 0; row < info.height_in_blocks; ++row) {
            JBLOCKARRAY line =
                decoder.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&decoder), arrays[c], row, 1, FALSE);
            for (JDIMENSION column = 0; column < info.width_in_blocks; ++column)
                component.blocks.insert(component.blocks.end(), line[0][column], line[0][column] + DCTSIZE2);
        }
        read.components.push_back(component);
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    return read;
}

// Decoded without fancy upsampling or block smoothing, so that a pixel depends on its own blocks only.
Bytes DecodePlain(const Bytes& file) {
    jpeg_decompress_struct decoder{};
    jpeg_error_mgr errors;
    decoder.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&decoder, TRUE);
    decoder.do_fancy_upsampling = FALSE;
    decoder.do_block_smoothing = FALSE;
    decoder.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&decoder);
    const std::size_t rowBytes = decoder.output_width * static_cast<std::size_t>(decoder.output_components);
    Bytes samples(rowBytes * decoder.output_height);
    while (decoder.output_scanline < decoder.output_height) {
        JSAMPROW row = samples.data() + decoder.output_scanline * rowBytes;
        jpeg_read_scanlines(&decoder, &row, 1);
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    return samples;
}

// The region grown outward to whole MCUs, as far as the MCUs the picture has.
Rect Grown(const Rect& region, const Coefficients& file) {
    const std::int64_t mcuWidth = 8 * file.hMost;
    const std::int64_t mcuHeight = 8 * file.vMost;
    auto up = [](std::int64_t value, std::int64_t step) { return (value + step - 1) / step * step; };
    const Rect clipped{std::max<std::int64_t>(region.left, 0), std::max<std::int64_t>(region.top, 0),
                       std::min<std::int64_t>(region.right, file.width),
                       std::min<std::int64_t>(region.bottom, file.height)};
    return {clipped.left / mcuWidth * mcuWidth, clipped.top / mcuHeight * mcuHeight,
            std::min(up(clipped.right, mcuWidth), up(file.width, mcuWidth)),
            std::min(up(clipped.bottom, mcuHeight), up(file.height, mcuHeight))};
}

bool Inside(const std::vector<Rect>& grown, std::int64_t x, std::int64_t y) {
    return std::any_of(grown.begin(), grown.end(),
                       [&](const Rect& r) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; });
}

// The most a sample of a block may stray from the block's flat value once each coefficient is
// rounded to its step: half a step through each basis function at its largest.
double QuantizationReach(const std::vector<std::uint16_t>& table) {
    double reach = 0;
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
            reach += table[v * 8 + u] / 2.0 * (u == 0 ? std::sqrt(0.125) : 0.5) * (v == 0 ? std::sqrt(0.125) : 0.5);
    return reach;
}

struct BlocksCase {
    const char* name;
    std::int32_t width, height;
    int components, h, v;
    bool progressive;
    int restartRows;
    std::int32_t blockWidth, blockHeight;
    std::vector<Rect> regions;
    bool arithmetic = false;
};

const BlocksCase kBlocksCases[] = {
    {"4:4:4 on the MCU grid", 64, 48, 3, 1, 1, false, 0, 8, 8, {{8, 8, 40, 32}}},
    {"4:2:0 off the grid", 77, 53, 3, 2, 2, false, 0, 16, 16, {{5, 9, 40, 30}}},
    {"4:2:2 at the edges", 70, 41, 3, 2, 1, false, 0, 16, 8, {{-4, -4, 20, 12}, {60, 30, 90, 60}}},
    {"grey, odd size, 10 x 10 blocks", 45, 37, 1, 1, 1, false, 0, 10, 10, {{3, 3, 30, 22}}},
    {"progressive 4:2:0, overlapping", 96, 80, 3, 2, 2, true, 0, 16, 16, {{10, 10, 50, 40}, {30, 30, 70, 70}}},
    {"restart markers, grey progressive", 60, 60, 1, 1, 1, true, 1, 8, 8, {{17, 1, 33, 59}}},
    {"restart markers, 4:2:0", 90, 50, 3, 2, 2, false, 1, 16, 16, {{33, 17, 70, 49}}},
    {"arithmetic coding, 4:2:0", 50, 40, 3, 2, 2, false, 0, 16, 16, {{3, 3, 20, 20}}, true},
};

class JpegBlocks : public ::testing::Test {
protected:
    void SetUp() override { folder = MakeScratchFolder(); }
    void TearDown() override { RemoveTree(folder); }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    std::string folder;
};

TEST_F(JpegBlocks, MosaicOnlyTheGrownRegionsAndKeepEveryOtherCoefficient) {
    for (const BlocksCase& test : kBlocksCases) {
        SCOPED_TRACE(test.name);
        const Bytes in = Encode(test.width, test.height, test.components, test.h, test.v, test.progressive,
                                test.restartRows, test.arithmetic);
        WriteBytes(Path("in.jpg"), in);
        std::vector<MosaicRegion> regions;
        for (const Rect& r : test.regions)
            regions.push_back({RegionShape::kRectangle, r.left, r.top, r.right - r.left, r.bottom - r.top});
        PictureRequest request;
        request.crystallize.blockWidth = test.blockWidth;
        request.crystallize.blockHeight = test.blockHeight;
        request.output = PictureFormat::kJpeg;
        request.regions = regions.data();
        request.regionCount = static_cast<std::int32_t>(regions.size());
        const PictureReport report = CrystallizePicture(Path("in.jpg").c_str(), Path("out.jpg").c_str(), request);
        ASSERT_EQ(report.outcome, PictureOutcome::kApplied) << report.reason;
        const Bytes out = ReadBytes(Path("out.jpg"));

        const Coefficients before = ReadCoefficients(in);
        const Coefficients after = ReadCoefficients(out);
        EXPECT_EQ(after.progressive, before.progressive);
        EXPECT_EQ(after.restartInterval, before.restartInterval);
        ASSERT_EQ(after.components.size(), before.components.size());
        std::vector<Rect> grown;
        for (const Rect& r : test.regions) grown.push_back(Grown(r, before));
        for (std::size_t c = 0; c < before.components.size(); ++c) {
            const Component& was = before.components[c];
            const Component& is = after.components[c];
            ASSERT_EQ(is.h, was.h);
            ASSERT_EQ(is.v, was.v);
            EXPECT_EQ(is.table, was.table);
            ASSERT_EQ(is.blocks.size(), was.blocks.size());
            // A block's top-left pixel in the picture's full resolution.
            const int across = 8 * before.hMost / was.h;
            const int down = 8 * before.vMost / was.v;
            const bool aligned = test.blockWidth % across == 0 && test.blockHeight % down == 0;
            for (int by = 0; by < was.heightInBlocks; ++by)
                for (int bx = 0; bx < was.widthInBlocks; ++bx) {
                    const std::size_t at = (static_cast<std::size_t>(by) * was.widthInBlocks + bx) * DCTSIZE2;
                    const bool inside =
                        Inside(grown, static_cast<std::int64_t>(bx) * across, static_cast<std::int64_t>(by) * down);
                    if (!inside) {
                        ASSERT_TRUE(std::equal(is.blocks.begin() + at, is.blocks.begin() + at + DCTSIZE2,
                                               was.blocks.begin() + at))
                            << "component " << c << " block " << bx << ", " << by;
                    } else if (aligned) {
                        // A mosaic block of whole DCT blocks is flat: nothing but its DC term.
                        ASSERT_TRUE(std::all_of(is.blocks.begin() + at + 1, is.blocks.begin() + at + DCTSIZE2,
                                                [](JCOEF k) { return k == 0; }))
                            << "component " << c << " block " << bx << ", " << by;
                    }
                }
        }

        // Outside, every pixel decodes as the input's; inside, each mosaic block of a grey picture
        // is flat within what the quantization lets through.
        const Bytes plainIn = DecodePlain(in);
        const Bytes plainOut = DecodePlain(out);
        ASSERT_EQ(plainOut.size(), plainIn.size());
        const double reach = QuantizationReach(before.components[0].table);
        for (std::int64_t y = 0; y < test.height; ++y)
            for (std::int64_t x = 0; x < test.width; ++x) {
                const std::size_t at = static_cast<std::size_t>((y * test.width + x) * test.components);
                if (!Inside(grown, x, y)) {
                    ASSERT_TRUE(std::equal(plainOut.begin() + at, plainOut.begin() + at + test.components,
                                           plainIn.begin() + at))
                        << x << ", " << y;
                    continue;
                }
                if (test.components != 1) continue;
                const Rect* region = &*std::find_if(grown.begin(), grown.end(), [&](const Rect& r) {
                    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
                });
                const std::int64_t left = region->left + (x - region->left) / test.blockWidth * test.blockWidth;
                const std::int64_t top = region->top + (y - region->top) / test.blockHeight * test.blockHeight;
                const std::size_t corner = static_cast<std::size_t>(top * test.width + left);
                ASSERT_LE(std::abs(plainOut[at] - plainOut[corner]), 2 * reach + 1) << x << ", " << y;
            }
        EXPECT_LT(out.size(), in.size() + in.size() / 10);
    }
}

// The coefficients are held whole, baseline or progressive, within the progressive decode's bound.
TEST_F(JpegBlocks, RefusesAPictureWhoseCoefficientsExceedTheBound) {
    for (const std::uint8_t frameMarker : {0xc0, 0xc2}) {
        SCOPED_TRACE(frameMarker);
        JpegFixture fixture = JpegPicture(16, 16, 1);
        fixture.progressive = frameMarker == 0xc2;
        Bytes file = EncodeJpeg(fixture);
        // 60000 x 60000 pixels claimed: 7.2 GB of coefficients.
        const Bytes marker = {0xff, frameMarker};
        const auto frame = std::search(file.begin(), file.end(), marker.begin(), marker.end());
        ASSERT_NE(frame, file.end());
        for (const int at : {5, 7}) {
            frame[at] = 60000 >> 8;
            frame[at + 1] = 60000 & 0xff;
        }
        // A megabyte after its end lets the claim past the check against the file's length.
        file.resize(file.size() + (1 << 20));
        WriteBytes(Path("in.jpg"), file);
        PictureRequest request;
        request.crystallize.hasRegion = true;
        request.crystallize.regionWidth = 100;
        request.crystallize.regionHeight = 100;
        request.output = PictureFormat::kJpeg;
        const PictureReport report = CrystallizePicture(Path("in.jpg").c_str(), Path("out.jpg").c_str(), request);
        EXPECT_EQ(report.outcome, PictureOutcome::kInputCorrupt);
        EXPECT_NE(std::strstr(report.reason, "a JPEG this large needs more than"), nullptr) << report.reason;
        EXPECT_FALSE(std::filesystem::exists(Path("out.jpg")));
    }
}

// The command takes the blocks' pass for -r at the input's quality and says how far it grew the
// region; -Q asks for the picture encoded anew at that quality.
TEST_F(JpegBlocks, TheCommandMosaicsTheBlocksUnlessAQualityIsAsked) {
    const Bytes in = Encode(77, 53, 3, 2, 2, false, 0);
    WriteBytes(Path("in.jpg"), in);
    const CommandRun blocks = RunCommand({"-v", "-r", "5,7,30,20", Path("in.jpg"), Path("out.jpg")});
    ASSERT_EQ(blocks.exitCode, 0) << blocks.err;
    EXPECT_EQ(blocks.err,
              Line(Message::kWrittenInBlocks, Path("out.jpg"),
                   {"77 x 53", "1 of 1", "of 16 x 16 pixels, by at most 5 left, 7 up, 13 right and 5 down"}));
    const Coefficients before = ReadCoefficients(in);
    EXPECT_EQ(ReadCoefficients(ReadBytes(Path("out.jpg"))).components[0].table, before.components[0].table);

    const CommandRun anew = RunCommand({"-v", "-Q", "40", "-r", "5,7,30,20", Path("in.jpg"), Path("out.jpg")});
    ASSERT_EQ(anew.exitCode, 0) << anew.err;
    EXPECT_EQ(anew.err, Line(Message::kWritten, Path("out.jpg"), {"77 x 53"}));
    const Coefficients encoded = ReadCoefficients(ReadBytes(Path("out.jpg")));
    EXPECT_NE(encoded.components[0].table, before.components[0].table);
    EXPECT_EQ(encoded.components[0].h, 1);
}

// jpegtran -wipe greys out the blocks under a region and copies the rest: every block it changes
// must be one this pass mosaicked, and every other block is the input's in both.
TEST_F(JpegBlocks, ChangesNoBlockOutsideThoseJpegtranWipeChanges) {
    if (std::system("jpegtran -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no jpegtran";
    for (const BlocksCase& test : kBlocksCases) {
        SCOPED_TRACE(test.name);
        const Bytes in = Encode(test.width, test.height, test.components, test.h, test.v, test.progressive,
                                test.restartRows, test.arithmetic);
        WriteBytes(Path("in.jpg"), in);
        const Rect& region = test.regions[0];
        const Rect clipped{std::max<std::int64_t>(region.left, 0), std::max<std::int64_t>(region.top, 0),
                           std::min<std::int64_t>(region.right, test.width),
                           std::min<std::int64_t>(region.bottom, test.height)};
        const std::string wipe = "jpegtran -wipe " + std::to_string(clipped.right - clipped.left) + "x" +
                                 std::to_string(clipped.bottom - clipped.top) + "+" + std::to_string(clipped.left) +
                                 "+" + std::to_string(clipped.top) + " -outfile '" + Path("wiped.jpg") + "' '" +
                                 Path("in.jpg") + "'";
        ASSERT_EQ(std::system(wipe.c_str()), 0) << wipe;
        const MosaicRegion asked{RegionShape::kRectangle, region.left, region.top, region.right - region.left,
                                 region.bottom - region.top};
        PictureRequest request;
        request.crystallize.blockWidth = test.blockWidth;
        request.crystallize.blockHeight = test.blockHeight;
        request.output = PictureFormat::kJpeg;
        request.regions = &asked;
        request.regionCount = 1;
        const PictureReport report = CrystallizePicture(Path("in.jpg").c_str(), Path("out.jpg").c_str(), request);
        ASSERT_EQ(report.outcome, PictureOutcome::kApplied) << report.reason;

        const Coefficients before = ReadCoefficients(in);
        const Coefficients wiped = ReadCoefficients(ReadBytes(Path("wiped.jpg")));
        const Coefficients after = ReadCoefficients(ReadBytes(Path("out.jpg")));
        const Rect grown = Grown(region, before);
        int changedByWipe = 0;
        for (std::size_t c = 0; c < before.components.size(); ++c) {
            const Component& was = before.components[c];
            const int across = 8 * before.hMost / was.h;
            const int down = 8 * before.vMost / was.v;
            for (int by = 0; by < was.heightInBlocks; ++by)
                for (int bx = 0; bx < was.widthInBlocks; ++bx) {
                    const std::size_t at = (static_cast<std::size_t>(by) * was.widthInBlocks + bx) * DCTSIZE2;
                    const auto block = [&](const Coefficients& file) {
                        return std::vector<JCOEF>(file.components[c].blocks.begin() + at,
                                                  file.components[c].blocks.begin() + at + DCTSIZE2);
                    };
                    const bool changed = block(wiped) != block(before);
                    changedByWipe += changed ? 1 : 0;
                    const bool inside =
                        Inside({grown}, static_cast<std::int64_t>(bx) * across, static_cast<std::int64_t>(by) * down);
                    EXPECT_TRUE(inside || !changed) << "component " << c << " block " << bx << ", " << by;
                    if (!inside) {
                        ASSERT_EQ(block(after), block(wiped)) << "component " << c << " block " << bx << ", " << by;
                    }
                }
        }
        EXPECT_GT(changedByWipe, 0);
    }
}

// The markers follow the metadata rules of the pass that encodes anew: what each keeps, in order.
TEST_F(JpegBlocks, KeepsTheMarkersTheOtherPassKeeps) {
    JpegFixture fixture = JpegPicture(40, 24, 3);
    const std::string comment = "taken at noon";
    fixture.markers = {{JPEG_COM, Bytes(comment.begin(), comment.end())}, {JPEG_APP0 + 12, Bytes(20, 7)}};
    WriteBytes(Path("in.jpg"), EncodeJpeg(fixture));
    for (const MetadataKept kept : {MetadataKept::kNone, MetadataKept::kSafe, MetadataKept::kAll}) {
        SCOPED_TRACE(static_cast<int>(kept));
        JpegDecoded outputs[2];
        for (const bool qualityGiven : {false, true}) {
            PictureRequest request;
            request.crystallize.hasRegion = true;
            request.crystallize.regionWidth = 9;
            request.crystallize.regionHeight = 9;
            request.output = PictureFormat::kJpeg;
            request.metadata = kept;
            request.qualityGiven = qualityGiven;
            const PictureReport report = CrystallizePicture(Path("in.jpg").c_str(), Path("out.jpg").c_str(), request);
            ASSERT_EQ(report.outcome, PictureOutcome::kApplied) << report.reason;
            EXPECT_EQ(report.mcuWidth, qualityGiven ? 0 : 8);
            outputs[qualityGiven ? 1 : 0] = DecodeJpeg(ReadBytes(Path("out.jpg")));
        }
        EXPECT_EQ(outputs[0].markers, outputs[1].markers);
        EXPECT_EQ(outputs[0].sawJfif, outputs[1].sawJfif);
        EXPECT_EQ(outputs[0].densityUnit, outputs[1].densityUnit);
        EXPECT_EQ(outputs[0].xDensity, outputs[1].xDensity);
        EXPECT_EQ(outputs[0].yDensity, outputs[1].yDensity);
        const auto comments = std::count_if(outputs[0].markers.begin(), outputs[0].markers.end(),
                                            [](const JpegMarker& marker) { return marker.code == JPEG_COM; });
        EXPECT_EQ(comments, kept == MetadataKept::kAll ? 1 : 0);
        EXPECT_TRUE(std::none_of(outputs[0].markers.begin(), outputs[0].markers.end(),
                                 [](const JpegMarker& marker) { return marker.code == JPEG_APP0 + 12; }));
    }
}

}  // namespace
