// SPDX-License-Identifier: MIT
#include "region_model.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

namespace {

// Computes, by plain per-pixel loops, the picture a mosaic of regions should give. ModelShown
// turns the stored picture, ModelRegionMosaic paints it in shown coordinates, and ModelStored
// turns the result back; Turn does both turns over one mapping, so they undo each other. The
// mosaic reads its input alone and writes to a copy, so overlapping regions never average pixels
// already painted. Samples are one byte or two, and the wide ones are copied with memcpy because
// their place in the byte buffer need not be aligned.
std::uint64_t Sample(const ModelPicture& picture, std::size_t pixel, int channel) {
    const std::uint8_t* at = picture.samples.data() + (pixel * picture.channels + channel) * picture.sampleBytes;
    if (picture.sampleBytes == 1) return *at;
    std::uint16_t wide;
    std::memcpy(&wide, at, sizeof wide);
    return wide;
}

void SetSample(ModelPicture* picture, std::size_t pixel, int channel, std::uint64_t value) {
    std::uint8_t* at = picture->samples.data() + (pixel * picture->channels + channel) * picture->sampleBytes;
    if (picture->sampleBytes == 1) {
        *at = static_cast<std::uint8_t>(value);
        return;
    }
    const auto wide = static_cast<std::uint16_t>(value);
    std::memcpy(at, &wide, sizeof wide);
}

// Where stored pixel (x, y) of a width x height picture is shown.
void ShownAt(int orientation, std::uint32_t width, std::uint32_t height, std::uint32_t x, std::uint32_t y,
             std::uint32_t* shownX, std::uint32_t* shownY) {
    const std::uint32_t r = width - 1 - x;
    const std::uint32_t b = height - 1 - y;
    // Indexed by orientation less one, so the orientation must be 1 to 8. For 6 with a 23 x 17
    // picture, stored pixel (0, 0) goes to (b, x) = (16, 0), the top right corner of a picture
    // shown 17 wide.
    const std::uint32_t xs[] = {x, r, r, x, y, b, b, y};
    const std::uint32_t ys[] = {y, y, b, b, x, x, r, r};
    *shownX = xs[orientation - 1];
    *shownY = ys[orientation - 1];
}

// Copies every pixel between its stored place and its shown one.
void Turn(const ModelPicture& from, ModelPicture* to, const ModelPicture& stored, int orientation, bool toShown) {
    const std::size_t pixel = static_cast<std::size_t>(stored.channels) * stored.sampleBytes;
    // Orientations 5 to 8 swap the sides, so a shown row is as long as the stored picture is high.
    const std::uint32_t shownWidth = orientation >= 5 ? stored.height : stored.width;
    for (std::uint32_t y = 0; y < stored.height; ++y) {
        for (std::uint32_t x = 0; x < stored.width; ++x) {
            std::uint32_t sx = 0;
            std::uint32_t sy = 0;
            ShownAt(orientation, stored.width, stored.height, x, y, &sx, &sy);
            const std::size_t storedAt = (static_cast<std::size_t>(y) * stored.width + x) * pixel;
            const std::size_t shownAt = (static_cast<std::size_t>(sy) * shownWidth + sx) * pixel;
            // One loop over stored pixels serves both ways; the flag picks which offset is read
            // and which is written. The target must already hold as many samples as the source.
            std::memcpy(to->samples.data() + (toShown ? shownAt : storedAt),
                        from.samples.data() + (toShown ? storedAt : shownAt), pixel);
        }
    }
}

}  // namespace

bool ModelInEllipse(const ModelRegion& region, std::int64_t x, std::int64_t y) {
    // Centred coordinates doubled, so that pixel centres are whole: small pictures keep every
    // product well inside 64 bits.
    const std::int64_t dx = 2 * x + 1 - (2 * region.x + region.width);
    const std::int64_t dy = 2 * y + 1 - (2 * region.y + region.height);
    const std::int64_t w = region.width;
    const std::int64_t h = region.height;
    // The ellipse equation multiplied out, so no division rounds, and a centre on the edge is
    // inside. A 3 x 2 region keeps its corner pixel, 4 * 4 + 1 * 9 = 25 against 36; a 5 x 5 one
    // drops it, 800 against 625.
    return dx * dx * h * h + dy * dy * w * w <= w * w * h * h;
}

bool ModelCovers(const ModelRegion& region, std::int64_t x, std::int64_t y) {
    if (x < region.x || x >= region.x + region.width || y < region.y || y >= region.y + region.height) return false;
    return !region.ellipse || ModelInEllipse(region, x, y);
}

ModelPicture ModelShown(const ModelPicture& stored, int orientation) {
    ModelPicture shown = stored;
    if (orientation >= 5) std::swap(shown.width, shown.height);
    Turn(stored, &shown, stored, orientation, true);
    return shown;
}

ModelPicture ModelStored(const ModelPicture& shown, const ModelPicture& stored, int orientation) {
    ModelPicture back = stored;
    Turn(shown, &back, stored, orientation, false);
    return back;
}

ModelPicture ModelRegionMosaic(const ModelPicture& shown, const std::vector<ModelRegion>& regions, int blockWidth,
                               int blockHeight) {
    ModelPicture out = shown;
    const int channels = shown.channels;
    // Each region's blocks by their place in its grid: the sums of their pixels in the region.
    struct Block {
        std::vector<std::uint64_t> sums = std::vector<std::uint64_t>(4, 0);
        std::uint64_t pixels = 0;
    };
    std::vector<std::map<std::pair<std::int64_t, std::int64_t>, Block>> blocks(regions.size());
    // A grid starts at 0 when its region starts left of or above the picture: with x = -5 and
    // blocks 4 wide, column 3 is in block 0 and column 4 in block 1.
    const auto blockOf = [&](const ModelRegion& region, std::int64_t x, std::int64_t y) {
        return std::make_pair((x - std::max<std::int64_t>(region.x, 0)) / blockWidth,
                              (y - std::max<std::int64_t>(region.y, 0)) / blockHeight);
    };
    // A region sums its pixels even where an earlier region will paint them; the order of regions
    // matters in the second pass alone.
    for (std::size_t r = 0; r < regions.size(); ++r) {
        for (std::uint32_t y = 0; y < shown.height; ++y) {
            for (std::uint32_t x = 0; x < shown.width; ++x) {
                if (!ModelCovers(regions[r], x, y)) continue;
                Block& block = blocks[r][blockOf(regions[r], x, y)];
                const std::size_t pixel = static_cast<std::size_t>(y) * shown.width + x;
                // Colours are weighted by alpha and alpha by 1, so the last sum is both the alpha
                // total and the divisor for the colours.
                const std::uint64_t weight = shown.hasAlpha ? Sample(shown, pixel, channels - 1) : 1;
                for (int c = 0; c < channels; ++c)
                    block.sums[c] += Sample(shown, pixel, c) * (shown.hasAlpha && c < channels - 1 ? weight : 1);
                ++block.pixels;
            }
        }
    }
    for (std::uint32_t y = 0; y < shown.height; ++y) {
        for (std::uint32_t x = 0; x < shown.width; ++x) {
            const auto first = std::find_if(regions.begin(), regions.end(),
                                            [&](const ModelRegion& region) { return ModelCovers(region, x, y); });
            if (first == regions.end()) continue;
            const auto r = static_cast<std::size_t>(first - regions.begin());
            // The first pass made a block for every covered pixel, so at() finds it and its pixel
            // count is at least 1.
            const Block& block = blocks[r].at(blockOf(*first, x, y));
            const std::size_t pixel = static_cast<std::size_t>(y) * shown.width + x;
            for (int c = 0; c < channels; ++c) {
                std::uint64_t mean = block.sums[c] / block.pixels;
                if (shown.hasAlpha && c < channels - 1) {
                    // Red 200 at alpha 255 beside red 100 at alpha 0 gives 51000 / 255 = 200,
                    // while alpha itself averages to 127. A block with no alpha has no weight to
                    // divide by and gets 0.
                    const std::uint64_t alpha = block.sums[channels - 1];
                    mean = alpha == 0 ? 0 : block.sums[c] / alpha;
                }
                SetSample(&out, pixel, c, mean);
            }
        }
    }
    return out;
}
