// SPDX-License-Identifier: MIT
// Regions as described, for their tests: the picture turned as it is shown, every pixel taken by
// the first region over it, each region's blocks anchored at its top-left corner once clipped and
// averaged over their pixels in that region alone, one pixel at a time.
#ifndef QUORVEL_TESTS_REGION_MODEL_H
#define QUORVEL_TESTS_REGION_MODEL_H

#include <cstdint>
#include <vector>

struct ModelRegion {
    bool ellipse;
    std::int64_t x, y, width, height;
};

// Decoded samples, top row first, rows packed, 16-bit ones in host order.
struct ModelPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    int sampleBytes = 1;
    bool hasAlpha = false;
    std::vector<std::uint8_t> samples;
    bool operator==(const ModelPicture&) const = default;
};

// Whether the centre of pixel (x, y) is in the ellipse inscribed in region's rectangle.
bool ModelInEllipse(const ModelRegion& region, std::int64_t x, std::int64_t y);

// Whether region covers shown pixel (x, y).
bool ModelCovers(const ModelRegion& region, std::int64_t x, std::int64_t y);

// The stored picture turned as an EXIF orientation (1 to 8) shows it, and back.
ModelPicture ModelShown(const ModelPicture& stored, int orientation);
ModelPicture ModelStored(const ModelPicture& shown, const ModelPicture& stored, int orientation);

// The mosaic of regions in the picture as shown, blocks of blockWidth x blockHeight as shown.
ModelPicture ModelRegionMosaic(const ModelPicture& shown, const std::vector<ModelRegion>& regions, int blockWidth,
                               int blockHeight);

#endif
