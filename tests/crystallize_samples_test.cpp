// SPDX-License-Identifier: MIT
#include "crystallize_samples.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bmp_fixture.h"
#include "sample_model.h"

namespace {

// Checks the block filter on rows of 8-bit and 16-bit samples, grey or colour, with and without
// alpha. The table of named layouts drives most tests. The broad ones make random rows, run the
// model once on a copy, then run each available vector unit on a fresh copy and compare whole
// buffers. The others build small pictures sample by sample, call the filter without naming a
// unit, and check values worked out by hand, padding, or arguments that must change nothing.
struct NamedLayout {
    const char* name;
    SampleLayout layout;
};

// Each layout gives channels per pixel, bytes per sample and whether the last channel is alpha,
// which is included in the channel count. Some tests pick entries by index, so a new layout
// belongs at the end: moving entries would change what those cases test.
constexpr NamedLayout kLayouts[] = {
    {"grey8", {1, 1, false}},  {"greyA8", {2, 1, true}},  {"rgb8", {3, 1, false}},  {"rgba8", {4, 1, true}},
    {"grey16", {1, 2, false}}, {"greyA16", {2, 2, true}}, {"rgb16", {3, 2, false}}, {"rgba16", {4, 2, true}},
};

// Every form of the filter this build and processor can run; each must give the model's bytes.
std::vector<VectorUnit> AvailableUnits() {
    std::vector<VectorUnit> units;
    for (const VectorUnit unit : kEveryVectorUnit)
        if (VectorUnitAvailable(unit)) units.push_back(unit);
    return units;
}

// Widened before multiplying, so that products with widths and row counts built on it are 64-bit
// too. For rgba16 it gives 4 * 2 = 8.
std::int64_t PixelBytes(const SampleLayout& layout) { return std::int64_t{layout.channels} * layout.sampleBytes; }

// Also the value of a fully opaque alpha.
std::uint32_t LargestSample(const SampleLayout& layout) { return layout.sampleBytes == 1 ? 0xFF : 0xFFFF; }

// The offset counts bytes, not samples, and the caller keeps it in range. Values wider than the
// sample lose their high bits.
void PutSample(Bytes& bytes, std::size_t offset, const SampleLayout& layout, std::uint32_t value) {
    if (layout.sampleBytes == 1) {
        bytes[offset] = static_cast<std::uint8_t>(value);
    } else {
        const auto sample = static_cast<std::uint16_t>(value);
        // Copied rather than stored through a 16-bit pointer, because odd strides put samples at
        // odd addresses. The bytes end up in host order.
        std::memcpy(bytes.data() + offset, &sample, 2);
    }
}

// Mirrors PutSample, with the same byte offsets and host order.
std::uint32_t GetSample(const Bytes& bytes, std::size_t offset, const SampleLayout& layout) {
    if (layout.sampleBytes == 1) return bytes[offset];
    std::uint16_t sample;
    std::memcpy(&sample, bytes.data() + offset, 2);
    return sample;
}

// Random bytes everywhere, padding included; alpha is often wholly transparent or opaque, so that
// blocks of every kind turn up.
Bytes RandomPicture(const SampleLayout& layout, int width, int rowCount, std::int64_t stride, std::mt19937& random) {
    Bytes rows(static_cast<std::size_t>(stride * rowCount));
    for (auto& byte : rows) byte = static_cast<std::uint8_t>(random());
    if (!layout.hasAlpha) return rows;
    // Alpha drawn pixel by pixel is zero about one time in four, so a 10 x 10 block would
    // practically never be wholly transparent. Clearing the left half of some pictures makes such
    // blocks turn up.
    const bool transparentRegion = random() % 4 == 0;
    for (int y = 0; y < rowCount; ++y) {
        for (int x = 0; x < width; ++x) {
            // The alpha is the last sample of pixel x, found by stepping back one sample from the
            // start of pixel x + 1. For rgba16 and x = 0 that is 8 - 2 = 6.
            const auto offset =
                static_cast<std::size_t>(y * stride + (x + 1) * PixelBytes(layout) - layout.sampleBytes);
            // 0 makes the pixel transparent and 1 opaque; 2 and 3 keep the random alpha already
            // there, so partial weights are tested as well.
            const std::uint32_t kind = random() % 4;
            if ((transparentRegion && x < width / 2) || kind == 0)
                PutSample(rows, offset, layout, 0);
            else if (kind == 1)
                PutSample(rows, offset, layout, LargestSample(layout));
        }
    }
    return rows;
}

// The generator is passed by reference so that successive calls get different pictures. A failed
// assertion returns from this helper only, so the calling test goes on to its next case.
void ExpectMatchesModel(const NamedLayout& named, int width, int rowCount, std::int64_t stride, int blockWidth,
                        int blockHeight, int firstRows, std::mt19937& random) {
    const SampleLayout& layout = named.layout;
    const Bytes rows = RandomPicture(layout, width, rowCount, stride, random);
    Bytes expected = rows;
    ModelCrystallizeSamples(expected.data(), width, rowCount, stride, layout.channels, layout.sampleBytes,
                            layout.hasAlpha, blockWidth, blockHeight, firstRows);
    for (const VectorUnit unit : AvailableUnits()) {
        // The filter works in place, so each unit needs its own copy of the unfiltered rows.
        Bytes filtered = rows;
        CrystallizeSamplesUsing(unit, filtered.data(), width, rowCount, stride, layout, blockWidth, blockHeight,
                                firstRows);
        // Compares the whole buffer, so a changed padding byte fails as well.
        ASSERT_TRUE(filtered == expected)
            << VectorUnitName(unit) << " " << named.name << " " << width << "x" << rowCount << " stride " << stride
            << " block " << blockWidth << "x" << blockHeight << " first rows " << firstRows;
    }
}

// The fixed seed gives the same sequence of pictures on each run. With at most 70 rows, the blocks
// 300 high also cover pictures that end inside their first block row.
TEST(Samples, MatchTheModelOnRandomPicturesOfEveryLayout) {
    const struct {
        int width;
        int height;
    } blockSizes[] = {{1, 1}, {3, 3}, {10, 10}, {17, 5}, {64, 64}, {300, 300}};
    std::mt19937 random(4242);
    for (const NamedLayout& named : kLayouts) {
        for (const auto& block : blockSizes) {
            for (int i = 0; i < 12; ++i) {
                const int width = 1 + static_cast<int>(random() % 400);
                const int rowCount = 1 + static_cast<int>(random() % 70);
                // Odd padding too, so that 16-bit samples sit at odd addresses.
                const std::int64_t stride = width * PixelBytes(named.layout) + random() % 7;
                // Even rounds start with a full block row; odd rounds start with one of 1 to
                // block.height rows, so the grid need not begin at a block's edge.
                const int firstRows = i % 2 == 0 ? block.height : 1 + static_cast<int>(random() % block.height);
                ExpectMatchesModel(named, width, rowCount, stride, block.width, block.height, firstRows, random);
            }
        }
    }
}

// A width of 4097 goes one column past 4096, and 9000 splits into blocks of 4096, 4096 and 808.
// Blocks 530 high can sum to 530 * 255 = 135150 per byte column, beyond the 65535 that 16 bits
// hold. The stride's one extra byte puts 16-bit samples of every second row at odd offsets.
TEST(Samples, BlocksAcrossColumnChunksMatchTheModel) {
    // Rows far wider than the columns summed at once, and blocks wider than them, ending in and
    // past the chunks' edges; and blocks taller than the rows whose byte sums fit 16 bits.
    const struct {
        int width;
        int rowCount;
        int blockWidth;
        int blockHeight;
    } cases[] = {{2500, 12, 10, 10},    {5000, 3, 300, 2}, {5000, 4, 4096, 4},
                 {9000, 2, 4096, 4096}, {4097, 5, 1, 3},   {77, 600, 7, 530}};
    std::mt19937 random(77);
    for (const NamedLayout& named : kLayouts)
        for (const auto& c : cases)
            ExpectMatchesModel(named, c.width, c.rowCount, c.width * PixelBytes(named.layout) + 1, c.blockWidth,
                               c.blockHeight, c.blockHeight, random);
}

// A 4096 x 4096 block of 8-bit samples totals 2^24 * 255 = 4278190080, which just fits 32 unsigned
// bits. The same block of 16-bit samples needs more, and so do 8-bit colours weighted by alpha:
// 2^23 * 255 * 255 for the rgba8 case.
TEST(Samples, SaturatedBlocksUpToTheLargestKeepTheirValue) {
    // Every sample at its largest gives the largest totals a block can have; a sum too narrow for
    // them wraps and the mean comes out lower.
    const struct {
        NamedLayout named;
        int width;
        int rowCount;
        // Used for both block sides. Where it exceeds the width, one block spans the whole row;
        // the narrower pictures keep each buffer to 32 MiB or less.
        int block;
    } cases[] = {
        {kLayouts[0], 4096, 4096, 4096}, {kLayouts[3], 2048, 4096, 4096}, {kLayouts[4], 4096, 4096, 4096},
        {kLayouts[5], 2048, 4096, 4096}, {kLayouts[7], 1024, 4096, 4096}, {kLayouts[6], 300, 300, 300},
        {kLayouts[1], 100, 100, 64},
    };
    for (const auto& c : cases) {
        const SampleLayout& layout = c.named.layout;
        // Bytes of 0xFF make every sample the largest at either size, alpha included. Weighting by
        // a constant alpha cancels out, so colours must come back unchanged.
        const Bytes saturated(static_cast<std::size_t>(c.width * PixelBytes(layout) * c.rowCount), 0xFF);
        for (const VectorUnit unit : AvailableUnits()) {
            Bytes filtered = saturated;
            CrystallizeSamplesUsing(unit, filtered.data(), c.width, c.rowCount, c.width * PixelBytes(layout), layout,
                                    c.block, c.block, c.block);
            ASSERT_TRUE(filtered == saturated) << VectorUnitName(unit) << " " << c.named.name << " " << c.width << "x"
                                               << c.rowCount << " block " << c.block;
        }
    }
}

TEST(Samples, TransparentPixelsDoNotColourTheirBlock) {
    // A 4 x 4 block whose left half is transparent and bright and whose right half is opaque and
    // dark: the colour is the dark one alone, the alpha half the largest.
    for (const NamedLayout& named : kLayouts) {
        const SampleLayout& layout = named.layout;
        if (!layout.hasAlpha) continue;
        const std::int64_t stride = 4 * PixelBytes(layout);
        const std::uint32_t largest = LargestSample(layout);
        // 36 for 8-bit samples and 9362 for 16-bit ones. Adding c gives each colour channel its
        // own value, so mixed-up channels show. An unweighted 8-bit mean would be (8 * 255 + 8 *
        // 36) / 16 = 145 instead of 36.
        const std::uint32_t dark = largest / 7;
        Bytes rows(static_cast<std::size_t>(4 * stride));
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                const bool transparent = x < 2;
                for (int c = 0; c < layout.channels - 1; ++c)
                    PutSample(rows, y * stride + (x * layout.channels + c) * layout.sampleBytes, layout,
                              transparent ? largest : dark + c);
                PutSample(rows, y * stride + (x * layout.channels + layout.channels - 1) * layout.sampleBytes, layout,
                          transparent ? 0 : largest);
            }
        }
        CrystallizeSamples(rows.data(), 4, 4, stride, layout, 4, 4, 4);
        // The rows have no padding, so one index runs through all 16 pixels. They form a single
        // block and must all be alike.
        for (int p = 0; p < 16; ++p) {
            for (int c = 0; c < layout.channels - 1; ++c)
                EXPECT_EQ(GetSample(rows, (p * layout.channels + c) * layout.sampleBytes, layout), dark + c)
                    << named.name << " pixel " << p << " channel " << c;
            // Alpha is a plain mean over all pixels: 8 * 255 / 16 = 127.5 truncates to 127, which
            // is 255 / 2 in whole numbers.
            EXPECT_EQ(GetSample(rows, (p * layout.channels + layout.channels - 1) * layout.sampleBytes, layout),
                      largest / 2)
                << named.name << " pixel " << p;
        }
    }
}

// Such a block has a total weight of zero, so its colour cannot come from dividing by it; the
// required result is zero in every sample.
TEST(Samples, WhollyTransparentBlockBecomesTransparentBlack) {
    for (const NamedLayout& named : kLayouts) {
        const SampleLayout& layout = named.layout;
        if (!layout.hasAlpha) continue;
        // Two blocks of 3 x 2: the first wholly transparent over random colours, the second not.
        const std::int64_t stride = 6 * PixelBytes(layout);
        std::mt19937 random(9);
        Bytes rows(static_cast<std::size_t>(2 * stride));
        // Setting the lowest bit leaves no byte zero. Zeros found later in the colours must
        // therefore come from the filter, and the second block's alpha cannot be zero by chance.
        for (auto& byte : rows) byte = static_cast<std::uint8_t>(random() | 1);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                PutSample(rows, y * stride + (x * layout.channels + layout.channels - 1) * layout.sampleBytes, layout,
                          0);
        // Copied after the alpha is cleared, so that the model and the filter start from the same
        // rows.
        Bytes expected = rows;
        ModelCrystallizeSamples(expected.data(), 6, 2, stride, layout.channels, layout.sampleBytes, true, 3, 2, 2);
        CrystallizeSamples(rows.data(), 6, 2, stride, layout, 3, 2, 2);
        // Checks the first block for zeros directly, without relying on the model; the comparison
        // after it covers the second block too.
        for (int y = 0; y < 2; ++y)
            for (std::int64_t i = 0; i < 3 * PixelBytes(layout); ++i)
                ASSERT_EQ(rows[y * stride + i], 0) << named.name << " row " << y << " byte " << i;
        EXPECT_EQ(rows, expected) << named.name;
    }
}

TEST(Samples, MeansTruncateAndWeighByAlpha) {
    // Two pixels in one block, each case worked by hand: plain means truncate, 16-bit samples are
    // whole host-order numbers, and colours are weighted by alpha before they are divided.
    const struct {
        NamedLayout named;
        // One entry per channel; for layouts with alpha the second is the alpha. Grey cases leave
        // it zero and the loops never read it.
        std::uint32_t first[2];
        std::uint32_t second[2];
        // 10 and 13 give 23 / 2 = 11. 0x0100 and 0x00FF give 511 / 2 = 255, where averaging byte
        // by byte would give 0x007F. With alpha, 200 at 100 and 50 at 50 give 22500 / 150 = 150.
        // 255 at 1 and 0 at 2 give 255 / 3 = 85; dividing by twice the truncated alpha mean of 1
        // would give 127.
        std::uint32_t mean[2];
    } cases[] = {
        {kLayouts[0], {10}, {13}, {11}},          {kLayouts[4], {0x0100}, {0x00FF}, {0x00FF}},
        {kLayouts[4], {65535}, {65534}, {65534}}, {kLayouts[1], {200, 100}, {50, 50}, {150, 75}},
        {kLayouts[1], {255, 1}, {0, 2}, {85, 1}}, {kLayouts[5], {60000, 40000}, {1000, 20000}, {40333, 30000}},
    };
    for (const auto& c : cases) {
        const SampleLayout& layout = c.named.layout;
        Bytes rows(static_cast<std::size_t>(2 * PixelBytes(layout)));
        for (int ch = 0; ch < layout.channels; ++ch) {
            PutSample(rows, ch * layout.sampleBytes, layout, c.first[ch]);
            PutSample(rows, (layout.channels + ch) * layout.sampleBytes, layout, c.second[ch]);
        }
        CrystallizeSamples(rows.data(), 2, 1, 2 * PixelBytes(layout), layout, 2, 1, 1);
        for (int p = 0; p < 2; ++p)
            for (int ch = 0; ch < layout.channels; ++ch)
                EXPECT_EQ(GetSample(rows, (p * layout.channels + ch) * layout.sampleBytes, layout), c.mean[ch])
                    << c.named.name << " " << c.first[0] << " and " << c.second[0] << " channel " << ch;
    }
}

TEST(Samples, PaddingIsNeitherReadNorWritten) {
    std::mt19937 random(31);
    for (const NamedLayout& named : kLayouts) {
        const SampleLayout& layout = named.layout;
        const int width = 13;
        const int rowCount = 11;
        const std::int64_t used = width * PixelBytes(layout);
        // Five bytes of padding make the stride odd, so 16-bit samples are also read at odd
        // offsets.
        const std::int64_t stride = used + 5;
        // Two copies that differ only in their padding must come out the same but for it.
        Bytes rows = RandomPicture(layout, width, rowCount, stride, random);
        Bytes otherPadding = rows;
        // XOR with a non-zero value changes every padding byte, so the two copies differ in each
        // of them.
        for (int y = 0; y < rowCount; ++y)
            for (std::int64_t i = used; i < stride; ++i) otherPadding[y * stride + i] ^= 0xA5;
        const Bytes before = rows;
        const Bytes otherBefore = otherPadding;
        // The 11 rows split into 3 + 4 + 4 and the 13 columns into 4 + 4 + 4 + 1, so a one-pixel
        // block ends at the padding, where reading too far would show.
        CrystallizeSamples(rows.data(), width, rowCount, stride, layout, 4, 4, 3);
        CrystallizeSamples(otherPadding.data(), width, rowCount, stride, layout, 4, 4, 3);
        for (int y = 0; y < rowCount; ++y) {
            for (std::int64_t i = 0; i < stride; ++i) {
                const std::size_t at = static_cast<std::size_t>(y * stride + i);
                if (i < used) {
                    // Equal pixels from different padding show that the padding did not enter the
                    // means.
                    ASSERT_EQ(rows[at], otherPadding[at]) << named.name << " row " << y << " byte " << i;
                } else {
                    // Each copy is held against its own earlier state, as their paddings differ on
                    // purpose.
                    ASSERT_EQ(rows[at], before[at]) << named.name << " row " << y << " byte " << i;
                    ASSERT_EQ(otherPadding[at], otherBefore[at]) << named.name << " row " << y << " byte " << i;
                }
            }
        }
        // A filter that did nothing would pass all the checks above.
        EXPECT_NE(rows, before) << named.name << " was not filtered";
    }
}

TEST(Samples, LeaveRowsAloneForArgumentsOutOfRange) {
    // Eight pixels take 32 bytes, so a stride of 40 is valid and 31 is one byte short. The 16-bit
    // grey and alpha layout below also has 4 bytes per pixel and meets the same limit.
    const SampleLayout rgba8 = {4, 1, true};
    const struct {
        const char* what;
        SampleLayout layout;
        int width;
        int rowCount;
        std::ptrdiff_t stride;
        int blockWidth;
        int blockHeight;
        // The valid range is 1 to blockHeight, so with blocks 4 high the cases try 0 and 5.
        int firstRows;
    } cases[] = {
        {"no channels", {0, 1, false}, 8, 8, 40, 4, 4, 4},
        {"five channels", {5, 1, false}, 8, 8, 40, 4, 4, 4},
        {"alpha alone", {1, 1, true}, 8, 8, 40, 4, 4, 4},
        {"no sample bytes", {3, 0, false}, 8, 8, 40, 4, 4, 4},
        {"3-byte samples", {1, 3, false}, 8, 8, 40, 4, 4, 4},
        {"no width", rgba8, 0, 8, 40, 4, 4, 4},
        {"negative width", rgba8, -1, 8, 40, 4, 4, 4},
        {"no rows", rgba8, 8, 0, 40, 4, 4, 4},
        {"negative rows", rgba8, 8, -2, 40, 4, 4, 4},
        {"stride a byte short", rgba8, 8, 8, 31, 4, 4, 4},
        {"16-bit stride a byte short", {2, 2, true}, 8, 8, 31, 4, 4, 4},
        {"negative stride", rgba8, 8, 8, -40, 4, 4, 4},
        {"no block width", rgba8, 8, 8, 40, 0, 4, 4},
        {"block too wide", rgba8, 8, 8, 40, 4097, 4, 4},
        {"no block height", rgba8, 8, 8, 40, 4, 0, 1},
        {"block too tall", rgba8, 8, 8, 40, 4, 4097, 4},
        {"no first rows", rgba8, 8, 8, 40, 4, 4, 0},
        {"first rows past the block", rgba8, 8, 8, 40, 4, 4, 5},
    };
    std::mt19937 random(5);
    for (const auto& c : cases) {
        Bytes rows(40 * 8);
        for (auto& byte : rows) byte = static_cast<std::uint8_t>(random());
        const Bytes before = rows;
        CrystallizeSamples(rows.data(), c.width, c.rowCount, c.stride, c.layout, c.blockWidth, c.blockHeight,
                           c.firstRows);
        EXPECT_EQ(rows, before) << c.what;
    }
    // The same rows with arguments in range are changed, so the cases above test the checks alone.
    Bytes rows(40 * 8);
    for (auto& byte : rows) byte = static_cast<std::uint8_t>(random());
    const Bytes before = rows;
    // 4096 is the largest block side accepted, while 4097 is refused above. A block far larger
    // than the 8 x 8 picture is valid and averages all of it.
    CrystallizeSamples(rows.data(), 8, 8, 40, rgba8, 4096, 4096, 4096);
    EXPECT_NE(rows, before);
}

}  // namespace
