// SPDX-License-Identifier: MIT
#include "crystallize_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "block_means.h"
#include "bmp_fixture.h"
#include "column_sums.h"

namespace {

struct FilterCase {
    int width;
    int height;
    int stride;
    int blockSize;
};

Bytes RandomBytes(std::size_t count, std::uint32_t seed) {
    Bytes bytes(count);
    std::mt19937 random(seed);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// Every form of the filter this build and processor can run; each must give the model's bytes.
std::vector<VectorUnit> AvailableUnits() {
    std::vector<VectorUnit> units;
    for (const VectorUnit unit : kEveryVectorUnit)
        if (VectorUnitAvailable(unit)) units.push_back(unit);
    return units;
}

class FilterMatchesModel : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterMatchesModel, OnRandomPixels) {
    const FilterCase c = GetParam();
    // A guard byte past the last row catches a write beyond the pixel array.
    const std::size_t size = static_cast<std::size_t>(c.stride) * (c.height > 0 ? c.height : 0);
    Bytes pixels = RandomBytes(size + 1, static_cast<std::uint32_t>(c.width * 7919 + c.height));
    Bytes expected = pixels;
    ModelCrystallize(expected.data(), c.width, c.height, c.stride, c.blockSize);
    for (const VectorUnit unit : AvailableUnits()) {
        Bytes filtered = pixels;
        CrystallizeBlocksUsing(unit, filtered.data(), c.width, c.height, c.stride, c.blockSize);
        EXPECT_EQ(filtered, expected) << VectorUnitName(unit);
    }
    CrystallizeBlocks(pixels.data(), c.width, c.height, c.stride, c.blockSize);
    EXPECT_EQ(pixels, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FilterMatchesModel,
    testing::Values(FilterCase{1, 1, 4, 10}, FilterCase{7, 23, 24, 10}, FilterCase{8, 5, 24, 10},
                    FilterCase{11, 11, 36, 10}, FilterCase{25, 13, 76, 10}, FilterCase{0, 5, 0, 10},
                    FilterCase{5, 0, 16, 10},
                    // Several column chunks, the last one partial, and rows wider than they need be.
                    FilterCase{2500, 12, 7600, 10}, FilterCase{1031, 3, 3100, 10},
                    // Block sizes on both sides of the widest column sums.
                    FilterCase{37, 29, 112, 1}, FilterCase{37, 29, 112, 3}, FilterCase{130, 70, 392, 64},
                    FilterCase{130, 70, 392, 65}, FilterCase{300, 260, 900, 257}, FilterCase{9, 9, 27, 1000}),
    [](const testing::TestParamInfo<FilterCase>& info) {
        const FilterCase& c = info.param;
        return std::to_string(c.width) + "x" + std::to_string(c.height) + "_stride" + std::to_string(c.stride) +
               "_block" + std::to_string(c.blockSize);
    });

TEST(Filter, MatchesTheModelOnRandomImagesOfRandomSizes) {
    std::mt19937 random(2026);
    const int blockSizes[] = {10, 10, 10, 1, 2, 3, 7, 16, 17, 64};
    for (int i = 0; i < 300; ++i) {
        const int width = 1 + static_cast<int>(random() % 700);
        const int height = 1 + static_cast<int>(random() % 45);
        const int stride = 3 * width + static_cast<int>(random() % 9);
        const int blockSize = blockSizes[random() % std::size(blockSizes)];
        const Bytes pixels = RandomBytes(static_cast<std::size_t>(stride) * height + 1, static_cast<std::uint32_t>(i));
        Bytes expected = pixels;
        ModelCrystallize(expected.data(), width, height, stride, blockSize);
        for (const VectorUnit unit : AvailableUnits()) {
            Bytes filtered = pixels;
            CrystallizeBlocksUsing(unit, filtered.data(), width, height, stride, blockSize);
            ASSERT_EQ(filtered, expected) << VectorUnitName(unit) << " " << width << "x" << height << " stride "
                                          << stride << " block " << blockSize;
        }
    }
}

TEST(ColumnSums, EveryUnitAddsUpToItsRowLimit) {
    // The largest sums there can be (every byte 255, kMostSummedRows rows), random bytes, and
    // widths that leave every possible tail after the last whole vector.
    for (const bool saturated : {true, false}) {
        for (const std::int64_t rowCount : {std::int64_t{1}, std::int64_t{10}, std::int64_t{64}, kMostSummedRows}) {
            const std::int64_t stride = 200;
            Bytes rows = RandomBytes(static_cast<std::size_t>(stride * rowCount), static_cast<std::uint32_t>(rowCount));
            if (saturated) std::fill(rows.begin(), rows.end(), 255);
            for (std::int64_t byteCount = 0; byteCount <= 100; ++byteCount) {
                std::vector<std::uint16_t> expected(static_cast<std::size_t>(byteCount));
                for (std::int64_t i = 0; i < byteCount; ++i)
                    for (std::int64_t r = 0; r < rowCount; ++r) expected[i] += rows[r * stride + i];
                for (const VectorUnit unit : AvailableUnits()) {
                    std::vector<std::uint16_t> sums(static_cast<std::size_t>(byteCount) + 1, 0xABCD);
                    SumColumns(unit, rows.data(), stride, rowCount, byteCount, sums.data());
                    EXPECT_EQ(sums.back(), 0xABCD) << VectorUnitName(unit) << " wrote past the last sum";
                    sums.pop_back();
                    ASSERT_EQ(sums, expected) << VectorUnitName(unit) << " rows " << rowCount << " bytes " << byteCount;
                }
            }
        }
    }
}

TEST(Filter, SaturatedBlocksOfEverySizeKeepTheirColour) {
    // Every byte 255 gives the largest totals a block of its size can have; a sum too narrow for
    // them wraps and the mean comes out below 255. The sizes straddle each limit: 16-bit window
    // totals (257 pixels), the column path (64 x 64), 32-bit totals (4096 x 4096).
    const struct {
        int width;
        int height;
        int blockWidth;
        int blockHeight;
    } cases[] = {
        {48, 32, 16, 16}, {48, 34, 16, 17}, {40, 20, 257, 1},   {40, 20, 1, 258},     {70, 70, 64, 64},
        {70, 70, 65, 64}, {70, 70, 64, 65}, {1030, 12, 10, 10}, {300, 300, 300, 300}, {4096, 4096, 4096, 4096},
    };
    for (const auto& c : cases) {
        const int stride = 3 * c.width;
        const Bytes saturated(static_cast<std::size_t>(stride) * c.height, 255);
        for (const VectorUnit unit : AvailableUnits()) {
            Bytes filtered = saturated;
            CrystallizeBlockGrid(unit, filtered.data(), c.width, c.height, stride, c.blockWidth, c.blockHeight,
                                 c.blockHeight);
            ASSERT_TRUE(filtered == saturated) << VectorUnitName(unit) << " " << c.width << "x" << c.height << " block "
                                               << c.blockWidth << "x" << c.blockHeight;
        }
    }
}

TEST(Filter, RectangularBlocksAndAShortFirstBlockRowMatchTheModel) {
    // The grid anchored at the last row instead of the first is the grid of the same picture
    // turned upside down: the model filters the turned rows, anchored at the first.
    std::mt19937 random(11);
    const int sides[] = {1, 2, 3, 7, 10, 16, 31, 64, 65, 100};
    for (int i = 0; i < 200; ++i) {
        const int width = 1 + static_cast<int>(random() % 400);
        const int height = 1 + static_cast<int>(random() % 90);
        // A BMP's stride, as the model works on a BMP file.
        const int stride = (3 * width + 3) / 4 * 4;
        const int blockWidth = sides[random() % std::size(sides)];
        const int blockHeight = sides[random() % std::size(sides)];
        const int firstRows = height % blockHeight == 0 ? blockHeight : height % blockHeight;
        const Bytes pixels = RandomBytes(static_cast<std::size_t>(stride) * height, static_cast<std::uint32_t>(i));
        // A BMP of these rows, bottom-up: without a region its grid starts at the first stored row,
        // with a region over all of it at the top, which is the last stored row.
        Bytes file = MakeBmp({width, height, 0, 0, static_cast<std::uint32_t>(i)});
        std::copy(pixels.begin(), pixels.end(), file.begin() + 54);
        const PictureRegion whole = {0, 0, width, height};
        const Bytes fromFirst = ExpectedMosaic(file, blockWidth, blockHeight, nullptr);
        const Bytes fromLast = ExpectedMosaic(file, blockWidth, blockHeight, &whole);
        for (const VectorUnit unit : AvailableUnits()) {
            for (const bool anchoredAtLast : {false, true}) {
                Bytes filtered = pixels;
                CrystallizeBlockGrid(unit, filtered.data(), width, height, stride, blockWidth, blockHeight,
                                     anchoredAtLast ? firstRows : blockHeight);
                const Bytes& expected = anchoredAtLast ? fromLast : fromFirst;
                ASSERT_TRUE(std::equal(filtered.begin(), filtered.end(), expected.begin() + 54))
                    << VectorUnitName(unit) << " " << width << "x" << height << " block " << blockWidth << "x"
                    << blockHeight << (anchoredAtLast ? " from the last row" : "");
            }
        }
    }
}

TEST(Filter, MeanTruncates) {
    Bytes pixels(10 * 30, 0);
    pixels[0] = 99;  // first byte: sum 99 over 100 pixels
    for (int i = 1; i < 300; i += 3) pixels[i] = 1;
    pixels[1] = 100;  // second byte: sum 99 + 100 = 199, mean 1.99
    CrystallizeBlocks(pixels.data(), 10, 10, 30, 10);
    for (int i = 0; i < 300; i += 3) {
        ASSERT_EQ(pixels[i], 0) << "pixel " << i / 3;
        ASSERT_EQ(pixels[i + 1], 1) << "pixel " << i / 3;
        ASSERT_EQ(pixels[i + 2], 0) << "pixel " << i / 3;
    }
}

TEST(MeanDivisor, IsExactJustWhereItGivesEveryQuotient) {
    // Every total every block of up to 300 pixels can have, against the division it stands for: a
    // divisor called exact must give all of them, one called inexact must get one wrong or be
    // outside 16 bits. The usual 10 x 10 block must be served.
    for (std::int64_t pixelCount = 1; pixelCount <= 300; ++pixelCount) {
        const MeanDivisor divisor = DivisorOf(pixelCount);
        bool allRight = pixelCount >= 2 && 255 * pixelCount <= 0xFFFF && divisor.multiplier != 0;
        for (std::uint32_t total = 0; allRight && total <= 255 * pixelCount; ++total)
            allRight = (total * divisor.multiplier) >> (16 + divisor.shift) == total / pixelCount;
        EXPECT_EQ(divisor.exact, allRight) << pixelCount << " pixels";
    }
    EXPECT_TRUE(DivisorOf(100).exact);
}

TEST(Filter, LeavesPaddingAndLoneCornerAlone) {
    // 7 pixels of 3 bytes leave 3 bytes of padding in each 24-byte row.
    Bytes pixels = RandomBytes(24 * 23, 5);
    const Bytes before = pixels;
    CrystallizeBlocks(pixels.data(), 7, 23, 24, 10);
    for (int y = 0; y < 23; ++y)
        for (int i = 21; i < 24; ++i) EXPECT_EQ(pixels[y * 24 + i], before[y * 24 + i]) << "row " << y;

    Bytes square = RandomBytes(36 * 11, 6);
    const Bytes squareBefore = square;
    CrystallizeBlocks(square.data(), 11, 11, 36, 10);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(square[10 * 36 + 30 + c], squareBefore[10 * 36 + 30 + c]);
}

TEST(Filter, LeavesPixelsAloneForArgumentsItCannotServe) {
    const FilterCase refused[] = {{10, 10, 30, 0},  {10, 10, 30, -3}, {-4, 10, 30, 10},
                                  {10, -4, 30, 10}, {10, 10, 29, 10}, {10, 10, -30, 10}};
    for (const FilterCase& c : refused) {
        Bytes pixels = RandomBytes(300, 7);
        const Bytes before = pixels;
        CrystallizeBlocks(pixels.data(), c.width, c.height, c.stride, c.blockSize);
        EXPECT_EQ(pixels, before) << c.width << "x" << c.height << " stride " << c.stride << " block " << c.blockSize;
    }
}

}  // namespace
