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
#include "region_model.h"

namespace {

struct Rect {
    std::int64_t left, top, right, bottom;
};

// Steep ramps, a different one in each channel, so that neighbouring blocks' means lie apart.
Bytes Ramps(std::int32_t width, std::int32_t height, int components) {
    Bytes samples(static_cast<std::size_t>(width) * height * components);
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c) {
                const int along[3] = {x * 255 / (width - 1), 255 - x * 255 / (width - 1), y * 255 / (height - 1)};
                samples[(static_cast<std::size_t>(y) * width + x) * components + c] =
                    static_cast<std::uint8_t>(along[c]);
            }
    return samples;
}

// How a test JPEG is coded.
struct Coding {
    bool progressive = false;
    int restartRows = 0;
    bool arithmetic = false;
    bool optimized = false;  // Huffman tables fit to the picture, without the codes it does not use
    int orientation = 1;
    int quality = 85;
    const Bytes* samples = nullptr;  // Shading when none
};

// A JPEG with the luma sampled h x v against chroma's 1 x 1.
Bytes Encode(std::int32_t width, std::int32_t height, int components, int h, int v, const Coding& coding = {}) {
    const Bytes samples = coding.samples != nullptr ? *coding.samples : Shading(width, height, components);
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
    jpeg_set_quality(&encoder, coding.quality, TRUE);
    encoder.comp_info[0].h_samp_factor = h;
    encoder.comp_info[0].v_samp_factor = v;
    if (coding.progressive) jpeg_simple_progression(&encoder);
    encoder.restart_in_rows = coding.restartRows;
    encoder.arith_code = coding.arithmetic ? TRUE : FALSE;
    encoder.optimize_coding = coding.optimized ? TRUE : FALSE;
    jpeg_start_compress(&encoder, TRUE);
    if (coding.orientation != 1) {
        const std::string exif = std::string("Exif\0\0", 6) + ExifWithOrientation(coding.orientation);
        jpeg_write_marker(&encoder, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()),
                          static_cast<unsigned>(exif.size()));
    }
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
    std::vector<std::uint8_t> huffman;  // the DC and AC tables' lengths and symbols, for Huffman coding
    std::vector<JCOEF> blocks;          // row by row, DCTSIZE2 each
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
                            {},
                            {}};
        component.table.assign(info.quant_table->quantval, info.quant_table->quantval + DCTSIZE2);
        for (const JHUFF_TBL* huffman :
             {decoder.dc_huff_tbl_ptrs[info.dc_tbl_no], decoder.ac_huff_tbl_ptrs[info.ac_tbl_no]}) {
            if (decoder.arith_code || huffman == nullptr) continue;
            component.huffman.insert(component.huffman.end(), huffman->bits, huffman->bits + 17);
            component.huffman.insert(component.huffman.end(), huffman->huffval, huffman->huffval + 256);
        }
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

// Decoded without fancy upsampling or block smoothing, so that a pixel depends on its own blocks
// only; in space, the file's own components, or else as the codec turns them.
Bytes DecodePlain(const Bytes& file, J_COLOR_SPACE space = JCS_UNKNOWN) {
    jpeg_decompress_struct decoder{};
    jpeg_error_mgr errors;
    decoder.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&decoder, TRUE);
    decoder.do_fancy_upsampling = FALSE;
    decoder.do_block_smoothing = FALSE;
    decoder.dct_method = JDCT_ISLOW;
    if (space != JCS_UNKNOWN) decoder.out_color_space = space;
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
    bool optimized = false;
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
    {"Huffman tables fit to the picture, 4:2:0", 90, 50, 3, 2, 2, false, 0, 10, 10, {{33, 17, 70, 49}}, false, true},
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
        const Bytes in = Encode(test.width, test.height, test.components, test.h, test.v,
                                {.progressive = test.progressive,
                                 .restartRows = test.restartRows,
                                 .arithmetic = test.arithmetic,
                                 .optimized = test.optimized});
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
            // Tables that code every symbol, as libjpeg's standard ones do, are the file's own again.
            if (!test.optimized && !test.progressive && !test.arithmetic) {
                EXPECT_EQ(is.huffman, was.huffman);
            }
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
        // About the input's size: the mosaic's edges cost a picture this small a tenth or so.
        EXPECT_LT(out.size(), in.size() + in.size() / 5);
    }
}

// A block's samples before a decoder rounds and clamps them: those past the picture's edge too.
std::vector<double> Inverse(const JCOEF* block, const std::vector<std::uint16_t>& table) {
    std::vector<double> samples(DCTSIZE2);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            double sum = 128;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u)
                    sum += (u == 0 ? std::sqrt(0.125) : 0.5) * (v == 0 ? std::sqrt(0.125) : 0.5) *
                           std::cos((2 * x + 1) * u * M_PI / 16) * std::cos((2 * y + 1) * v * M_PI / 16) *
                           block[v * 8 + u] * table[v * 8 + u];
            samples[y * 8 + x] = sum;
        }
    return samples;
}

std::int64_t Below(std::int64_t value, std::int64_t step) {
    return value >= 0 ? value / step : -((-value + step - 1) / step);
}

struct ShapeCase {
    const char* name;
    std::int32_t width, height;
    int components, h, v;
    std::int32_t blockWidth, blockHeight;
    ModelRegion region;  // as shown
    bool fill;
    int orientation;  // 1, or 3: turned half round
};

const ShapeCase kShapeCases[] = {
    {"ellipse, grey", 64, 48, 1, 1, 1, 8, 8, {true, 5, 6, 40, 30}, false, 1},
    {"ellipse, 4:2:0, 7 x 5 blocks", 80, 64, 3, 2, 2, 7, 5, {true, 9, 3, 50, 41}, false, 1},
    {"rectangle, 4:2:0, 7 x 5 blocks", 80, 64, 3, 2, 2, 7, 5, {false, 9, 3, 50, 41}, false, 1},
    {"filled ellipse, 4:2:0", 77, 53, 3, 2, 2, 10, 10, {true, 20, 10, 40, 30}, true, 1},
    {"filled ellipse over the edges, grey, odd size", 45, 37, 1, 1, 1, 10, 10, {true, 20, 15, 40, 40}, true, 1},
    {"filled rectangle over the edges, 4:2:2", 45, 37, 3, 2, 1, 10, 10, {false, 30, 25, 40, 40}, true, 1},
    {"filled rectangle off the grid, 4:2:0", 77, 53, 3, 2, 2, 10, 10, {false, 21, 13, 30, 20}, true, 1},
    {"turned half round, grey", 64, 48, 1, 1, 1, 10, 10, {false, 0, 0, 20, 20}, false, 3},
    {"turned half round, ellipse, 4:2:0", 77, 53, 3, 2, 2, 10, 10, {true, 3, 4, 30, 25}, false, 3},
};

// Each shape painted in the blocks as the pixel path paints it, its grid at the corner the
// picture shows top-left: every pixel of the shape takes its block's value or the fill in every
// component, a subsampled component's sample the block of the first pixel it covers; a block with
// no sample of the shape is the input's; and the samples past the picture's edge are the edge's,
// not what the region hid.
TEST_F(JpegBlocks, PaintsEachShapeAsTheGridShownTopLeftPaintsIt) {
    const PictureColour fill = {10, 200, 60};
    const int fillYcc[3] = {127, 90, 44};  // JFIF's YCbCr of fill
    for (const ShapeCase& test : kShapeCases) {
        SCOPED_TRACE(test.name);
        // At quality 100 every step is 1, so a flat block decodes flat to within a level or two.
        const Bytes ramps = Ramps(test.width, test.height, test.components);
        const Bytes in = Encode(test.width, test.height, test.components, test.h, test.v,
                                {.orientation = test.orientation, .quality = 100, .samples = &ramps});
        WriteBytes(Path("in.jpg"), in);
        const MosaicRegion asked{test.region.ellipse ? RegionShape::kEllipse : RegionShape::kRectangle, test.region.x,
                                 test.region.y, test.region.width, test.region.height};
        PictureRequest request;
        request.crystallize.blockWidth = test.blockWidth;
        request.crystallize.blockHeight = test.blockHeight;
        request.output = PictureFormat::kJpeg;
        request.regions = &asked;
        request.regionCount = 1;
        request.paint = test.fill ? RegionPaint::kFill : RegionPaint::kMosaic;
        request.fill = fill;
        const PictureReport report = CrystallizePicture(Path("in.jpg").c_str(), Path("out.jpg").c_str(), request);
        ASSERT_EQ(report.outcome, PictureOutcome::kApplied) << report.reason;
        ASSERT_GT(report.mcuWidth, 0);
        const Bytes out = ReadBytes(Path("out.jpg"));

        const bool turned = test.orientation == 3;
        ModelRegion stored = test.region;
        if (turned) {
            stored.x = test.width - test.region.x - test.region.width;
            stored.y = test.height - test.region.y - test.region.height;
        }
        const Coefficients before = ReadCoefficients(in);
        const Coefficients after = ReadCoefficients(out);
        const Rect grown = Grown({stored.x, stored.y, stored.x + stored.width, stored.y + stored.height}, before);
        const std::int64_t anchorX = turned ? std::min<std::int64_t>(grown.right, test.width) : grown.left;
        const std::int64_t anchorY = turned ? std::min<std::int64_t>(grown.bottom, test.height) : grown.top;
        auto inShape = [&](std::int64_t x, std::int64_t y) {
            const bool inGrown = x >= grown.left && x < grown.right && y >= grown.top && y < grown.bottom;
            // A fill paints the rectangle asked for; a mosaic, all it was grown to.
            if (stored.ellipse) return inGrown && ModelInEllipse(stored, x, y);
            return test.fill
                       ? x >= stored.x && x < stored.x + stored.width && y >= stored.y && y < stored.y + stored.height
                       : inGrown;
        };
        const Bytes plain = DecodePlain(out, test.components == 1 ? JCS_GRAYSCALE : JCS_YCbCr);
        for (std::size_t c = 0; c < before.components.size(); ++c) {
            SCOPED_TRACE(c);
            const Component& was = before.components[c];
            const Component& is = after.components[c];
            const double reach = QuantizationReach(was.table);
            const std::int64_t across = before.hMost / was.h;  // pixels a sample covers
            const std::int64_t down = before.vMost / was.v;
            const std::int64_t samplesAcross = (test.width + across - 1) / across;
            const std::int64_t samplesDown = (test.height + down - 1) / down;
            // Whether the sample shows part of the shape; past the edge, as its edge sample.
            auto sampleInShape = [&](std::int64_t sx, std::int64_t sy) {
                sx = std::min(sx, samplesAcross - 1);
                sy = std::min(sy, samplesDown - 1);
                for (std::int64_t y = sy * down; y < std::min<std::int64_t>((sy + 1) * down, test.height); ++y)
                    for (std::int64_t x = sx * across; x < std::min<std::int64_t>((sx + 1) * across, test.width); ++x)
                        if (inShape(x, y)) return true;
                return false;
            };
            for (int by = 0; by < was.heightInBlocks; ++by)
                for (int bx = 0; bx < was.widthInBlocks; ++bx) {
                    const std::size_t at = (static_cast<std::size_t>(by) * was.widthInBlocks + bx) * DCTSIZE2;
                    bool touched = false;
                    for (int y = 0; y < 8; ++y)
                        for (int x = 0; x < 8; ++x) touched = touched || sampleInShape(bx * 8 + x, by * 8 + y);
                    if (!touched) {
                        ASSERT_TRUE(std::equal(is.blocks.begin() + at, is.blocks.begin() + at + DCTSIZE2,
                                               was.blocks.begin() + at))
                            << "block " << bx << ", " << by;
                        continue;
                    }
                    const std::vector<double> samples = Inverse(&is.blocks[at], is.table);
                    for (int y = 0; y < 8; ++y)
                        for (int x = 0; x < 8; ++x) {
                            const std::int64_t sx = bx * 8 + x;
                            const std::int64_t sy = by * 8 + y;
                            if (sx < samplesAcross && sy < samplesDown) continue;
                            const int edge = static_cast<int>(std::min(sy, samplesDown - 1) - by * 8) * 8 +
                                             static_cast<int>(std::min(sx, samplesAcross - 1) - bx * 8);
                            ASSERT_LE(std::abs(samples[y * 8 + x] - samples[edge]), 2 * reach)
                                << "past the edge at " << sx << ", " << sy;
                        }
                }
            // Each block's first value seen, by the block of the first pixel of each sample.
            std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, int>> seen;
            for (std::int64_t y = 0; y < test.height; ++y)
                for (std::int64_t x = 0; x < test.width; ++x) {
                    if (!inShape(x, y)) continue;
                    const int value = plain[static_cast<std::size_t>(y * test.width + x) * test.components + c];
                    if (test.fill) {
                        const int expected = test.components == 1 ? fillYcc[0] : fillYcc[c];
                        ASSERT_LE(std::abs(value - expected), reach + 1) << x << ", " << y;
                        continue;
                    }
                    const std::pair<std::int64_t, std::int64_t> block = {
                        Below(x / across * across - anchorX, test.blockWidth),
                        Below(y / down * down - anchorY, test.blockHeight)};
                    auto first =
                        std::find_if(seen.begin(), seen.end(), [&](const auto& b) { return b.first == block; });
                    if (first == seen.end()) {
                        seen.push_back({block, value});
                        continue;
                    }
                    ASSERT_LE(std::abs(value - first->second), 2 * reach + 2) << x << ", " << y;
                }
        }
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
    const Bytes in = Encode(77, 53, 3, 2, 2);
    WriteBytes(Path("in.jpg"), in);
    const CommandRun blocks = RunCommand({"-v", "-r", "5,7,30,20", Path("in.jpg"), Path("out.jpg")});
    ASSERT_EQ(blocks.exitCode, 0) << blocks.err;
    EXPECT_EQ(blocks.err, Line(Message::kWrittenInBlocks, Path("out.jpg"),
                               {"77 x 53", "1 of 1", "of 16 x 16 pixels, by 5 left, 7 up, 13 right and 5 down"}));
    const Coefficients before = ReadCoefficients(in);
    EXPECT_EQ(ReadCoefficients(ReadBytes(Path("out.jpg"))).components[0].table, before.components[0].table);

    // Under an EXIF orientation the growth is told as the picture is shown: turned a quarter round
    // clockwise, the stored picture's left edge is shown on top.
    WriteBytes(Path("turned.jpg"), Encode(77, 53, 3, 2, 2, {.orientation = 6}));
    const CommandRun turned = RunCommand({"-v", "-r", "5,7,30,20", Path("turned.jpg"), Path("out.jpg")});
    ASSERT_EQ(turned.exitCode, 0) << turned.err;
    EXPECT_EQ(turned.err, Line(Message::kWrittenInBlocks, Path("out.jpg"),
                               {"77 x 53", "1 of 1", "of 16 x 16 pixels, by 0 left, 7 up, 2 right and 5 down"}));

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
    ASSERT_EQ(std::system("jpegtran -version > /dev/null 2>&1"), 0) << "no jpegtran (Debian: libjpeg-turbo-progs)";
    for (const BlocksCase& test : kBlocksCases) {
        SCOPED_TRACE(test.name);
        const Bytes in = Encode(test.width, test.height, test.components, test.h, test.v,
                                {.progressive = test.progressive,
                                 .restartRows = test.restartRows,
                                 .arithmetic = test.arithmetic,
                                 .optimized = test.optimized});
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

// Where a marker's segment starts in file: the byte after its two-byte code.
Bytes::iterator Segment(Bytes& file, std::uint8_t code) {
    const Bytes marker = {0xff, code};
    return std::search(file.begin(), file.end(), marker.begin(), marker.end()) + 2;
}

struct HostileCase {
    const char* name;
    void (*spoil)(Bytes& file);
    const char* reason;
};

// A 4:2:0 frame's components are 1 (0x22), 2 and 3 (0x11), each with its sampling and table after
// its number: from the segment's start, the length, precision, height, width and count take 8 bytes.
const HostileCase kHostileCases[] = {
    {"sampling that is not a whole multiple", [](Bytes& file) { Segment(file, 0xc0)[8 + 3 + 1] = 0x31; },
     "its components' sampling factors are not whole multiples of each other"},
    {"a component no scan reaches, naming a table that is not there",
     [](Bytes& file) {
         Segment(file, 0xc0)[8 + 6 + 2] = 9;
         // The scan leaves out the third component: its count and length lose one pair.
         const auto scan = Segment(file, 0xda);
         scan[1] = 10;
         scan[2] = 2;
         file.erase(scan + 3 + 4, scan + 3 + 6);
     },
     "a component has no quantization table"},
};

// What no decoder could show, or no table could code, is refused as a corrupt input, with no
// output left, as the pass that decodes the picture refuses it.
TEST_F(JpegBlocks, RefusesFramesNoDecoderShows) {
    for (const HostileCase& test : kHostileCases) {
        SCOPED_TRACE(test.name);
        Bytes file = Encode(40, 24, 3, 2, 2);
        test.spoil(file);
        WriteBytes(Path("in.jpg"), file);
        const MosaicRegion region{RegionShape::kRectangle, 3, 2, 20, 15};
        PictureRequest request;
        request.output = PictureFormat::kJpeg;
        request.regions = &region;
        request.regionCount = 1;
        const PictureReport report = CrystallizePicture(Path("in.jpg").c_str(), Path("out.jpg").c_str(), request);
        EXPECT_EQ(report.outcome, PictureOutcome::kInputCorrupt);
        EXPECT_STREQ(report.reason, test.reason);
        EXPECT_FALSE(std::filesystem::exists(Path("out.jpg")));
    }
}

// A file may hold steps of zero, which make its coefficients nothing: the mosaic encodes its blocks
// without dividing by them (the sanitizers' build fails on any such arithmetic).
TEST_F(JpegBlocks, TakesQuantizationStepsOfZero) {
    Bytes file = Encode(40, 24, 3, 2, 2);
    const Bytes marker = {0xff, 0xdb};
    const auto table = std::search(file.begin(), file.end(), marker.begin(), marker.end());
    ASSERT_NE(table, file.end());
    // The first table's 64 one-byte steps follow its length and its precision and number.
    ASSERT_EQ(table[4] >> 4, 0);
    std::fill(table + 5, table + 5 + DCTSIZE2, 0);
    WriteBytes(Path("in.jpg"), file);
    const MosaicRegion region{RegionShape::kRectangle, 3, 2, 20, 15};
    PictureRequest request;
    request.output = PictureFormat::kJpeg;
    request.regions = &region;
    request.regionCount = 1;
    const PictureReport report = CrystallizePicture(Path("in.jpg").c_str(), Path("out.jpg").c_str(), request);
    ASSERT_EQ(report.outcome, PictureOutcome::kApplied) << report.reason;
    const Coefficients after = ReadCoefficients(ReadBytes(Path("out.jpg")));
    EXPECT_TRUE(std::all_of(after.components[0].table.begin(), after.components[0].table.end(),
                            [](std::uint16_t step) { return step == 0; }));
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
