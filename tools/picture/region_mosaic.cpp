// SPDX-License-Identifier: MIT
#include "region_mosaic.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "exif_orientation.h"

namespace {

// A 128-bit unsigned number: an ellipse's test multiplies squares of sides up to 2^31.
struct Wide {
    std::uint64_t high;
    std::uint64_t low;
};

Wide Multiply(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t aLow = a & 0xFFFFFFFFu;
    const std::uint64_t aHigh = a >> 32;
    const std::uint64_t bLow = b & 0xFFFFFFFFu;
    const std::uint64_t bHigh = b >> 32;
    const std::uint64_t lowLow = aLow * bLow;
    const std::uint64_t lowHigh = aLow * bHigh;
    const std::uint64_t highLow = aHigh * bLow;
    const std::uint64_t middle = (lowLow >> 32) + (lowHigh & 0xFFFFFFFFu) + (highLow & 0xFFFFFFFFu);
    return {aHigh * bHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32), middle << 32 | (lowLow & 0xFFFFFFFFu)};
}

Wide Add(Wide a, Wide b) {
    const std::uint64_t low = a.low + b.low;
    return {a.high + b.high + (low < a.low ? 1 : 0), low};
}

bool NotAbove(Wide a, Wide b) { return a.high < b.high || (a.high == b.high && a.low <= b.low); }

// Where one region lies in the stored rows. Values hold, per block, the channels' sums and the
// pixel count while the block row is summed, and the block's samples once it is complete.
struct BlockRow {
    std::int64_t first;  // rows [first, end)
    std::int64_t end;
    std::uint64_t* values;
    std::uint64_t outside[4];  // for secure: the sums, count and hash of the pixels outside every region
    std::uint64_t outsideCount;
    std::uint64_t hash;
};

struct PlacedRegion {
    RegionShape shape;
    std::int64_t x, y, width, height;       // the stored rectangle, as given
    std::int64_t left, top, right, bottom;  // clipped to the picture
    std::int64_t gridLeft, gridTop;         // a block corner at or before left, top
    std::int64_t blocks;                    // across
    // The block row being summed and the one before it: a row waits for no more than one block
    // row, so no row still unpainted lies in an older one.
    BlockRow rows[2];
    int current;  // -1 before the first
    bool hasBase;
    std::uint64_t base[4];  // for secure: the last block row's colour
};

struct Span {
    std::int64_t left;
    std::int64_t right;
};

}  // namespace

struct RegionMosaic {
    SampleLayout layout;
    std::int64_t width;
    std::int64_t height;
    std::size_t rowBytes;
    std::int32_t blockWidth;  // in the stored rows
    std::int32_t blockHeight;
    RegionPaint paint;
    std::uint64_t fill[4];  // in the picture's samples
    std::uint64_t most;     // the largest sample
    PlacedRegion* regions;  // those with a pixel in the picture, in the order given
    std::int32_t count;
    Span* spans;  // room for one per region
    std::uint64_t taken;
    std::uint64_t painted;
};

namespace {

constexpr std::uint64_t kHashMultiplier = 0x9E3779B97F4A7C15u;

std::uint64_t Mix(std::uint64_t value) {
    value ^= value >> 30;
    value *= 0xBF58476D1CE4E5B9u;
    value ^= value >> 27;
    value *= 0x94D049BB133111EBu;
    return value ^ (value >> 31);
}

std::uint64_t HashBytes(std::uint64_t hash, const std::uint8_t* bytes, std::size_t count) {
    std::size_t i = 0;
    // Eight bytes at a time, read as little-endian whatever the machine. 16-bit samples are hashed
    // in the machine's byte order, which is little-endian on every processor the project builds for.
    for (; i + 8 <= count; i += 8) {
        std::uint64_t word = 0;
        for (int b = 7; b >= 0; --b) word = word << 8 | bytes[i + static_cast<std::size_t>(b)];
        hash = (hash ^ word) * kHashMultiplier;
        hash ^= hash >> 32;
    }
    for (; i < count; ++i) hash = (hash ^ bytes[i]) * kHashMultiplier;
    return hash;
}

// The columns [left, right) of row y that region covers, clipped to the picture; false for none.
bool RowSpan(const PlacedRegion& region, std::int64_t y, std::int64_t width, Span* span) {
    if (y < region.top || y >= region.bottom) return false;
    if (region.shape == RegionShape::kRectangle) {
        *span = {region.left, region.right};
        return true;
    }
    std::int64_t first = 0;
    std::int64_t end = 0;
    if (!EllipseRowSpan(region.x, region.y, region.width, region.height, y, &first, &end)) return false;
    span->left = std::max<std::int64_t>(first, 0);
    span->right = std::min(end, width);
    return span->left < span->right;
}

std::int64_t Stride(const RegionMosaic& mosaic) { return mosaic.layout.channels + 1; }

template <typename Sample>
std::uint64_t SampleAt(const std::uint8_t* pixel, std::int32_t channel) {
    Sample sample;
    std::memcpy(&sample, pixel + channel * static_cast<std::int32_t>(sizeof(Sample)), sizeof sample);
    return sample;
}

template <typename Sample>
void PutSample(std::uint8_t* pixel, std::int32_t channel, std::uint64_t value) {
    const auto sample = static_cast<Sample>(value);
    std::memcpy(pixel + channel * static_cast<std::int32_t>(sizeof(Sample)), &sample, sizeof sample);
}

// Adds the pixels [from, to) of kChannels samples into sums, colours weighted by the last sample
// where it is alpha. The channel count is the compiler's to know, so the loop is unrolled.
template <typename Sample, std::int32_t kChannels, bool kAlpha>
void SumPixels(const std::uint8_t* from, const std::uint8_t* to, std::uint64_t* sums) {
    constexpr std::int32_t kPixelBytes = kChannels * static_cast<std::int32_t>(sizeof(Sample));
    std::uint64_t totals[kChannels] = {};
    for (const std::uint8_t* pixel = from; pixel < to; pixel += kPixelBytes) {
        if constexpr (kAlpha) {
            const std::uint64_t weight = SampleAt<Sample>(pixel, kChannels - 1);
            for (std::int32_t c = 0; c + 1 < kChannels; ++c) totals[c] += SampleAt<Sample>(pixel, c) * weight;
            totals[kChannels - 1] += weight;
        } else {
            for (std::int32_t c = 0; c < kChannels; ++c) totals[c] += SampleAt<Sample>(pixel, c);
        }
    }
    for (std::int32_t c = 0; c < kChannels; ++c) sums[c] += totals[c];
}

template <typename Sample, std::int32_t kChannels>
void SumPixels(bool alpha, const std::uint8_t* from, const std::uint8_t* to, std::uint64_t* sums) {
    if (alpha) {
        SumPixels<Sample, kChannels, true>(from, to, sums);
    } else {
        SumPixels<Sample, kChannels, false>(from, to, sums);
    }
}

template <typename Sample>
void SumPixels(const SampleLayout& layout, const std::uint8_t* from, const std::uint8_t* to, std::uint64_t* sums) {
    switch (layout.channels) {
        case 1:
            return SumPixels<Sample, 1>(layout.hasAlpha, from, to, sums);
        case 2:
            return SumPixels<Sample, 2>(layout.hasAlpha, from, to, sums);
        case 3:
            return SumPixels<Sample, 3>(layout.hasAlpha, from, to, sums);
        default:
            return SumPixels<Sample, 4>(layout.hasAlpha, from, to, sums);
    }
}

// Adds the span's pixels of row into the blocks they fall in, colours weighted by alpha.
template <typename Sample>
void SumSpan(const RegionMosaic& mosaic, const PlacedRegion& region, const std::uint8_t* row, Span span,
             std::uint64_t* values) {
    const std::int32_t channels = mosaic.layout.channels;
    const std::int64_t pixelBytes = channels * static_cast<std::int64_t>(sizeof(Sample));
    for (std::int64_t x0 = span.left; x0 < span.right;) {
        const std::int64_t block = (x0 - region.gridLeft) / mosaic.blockWidth;
        const std::int64_t x1 = std::min(span.right, region.gridLeft + (block + 1) * mosaic.blockWidth);
        std::uint64_t* sums = values + block * Stride(mosaic);
        SumPixels<Sample>(mosaic.layout, row + x0 * pixelBytes, row + x1 * pixelBytes, sums);
        sums[channels] += static_cast<std::uint64_t>(x1 - x0);
        x0 = x1;
    }
}

// The columns of row y under any region, as disjoint runs from left to right, into
// mosaic->spans; returns how many.
std::int32_t CoveredRuns(RegionMosaic* mosaic, std::int64_t y) {
    std::int32_t spans = 0;
    for (std::int32_t i = 0; i < mosaic->count; ++i)
        if (RowSpan(mosaic->regions[i], y, mosaic->width, &mosaic->spans[spans])) ++spans;
    std::sort(mosaic->spans, mosaic->spans + spans, [](const Span& a, const Span& b) { return a.left < b.left; });
    std::int32_t runs = 0;
    for (std::int32_t i = 0; i < spans; ++i) {
        if (runs > 0 && mosaic->spans[i].left <= mosaic->spans[runs - 1].right) {
            mosaic->spans[runs - 1].right = std::max(mosaic->spans[runs - 1].right, mosaic->spans[i].right);
        } else {
            mosaic->spans[runs++] = mosaic->spans[i];
        }
    }
    return runs;
}

// Adds the pixels of row in columns [from, to) that no region covers (runs of them, as
// CoveredRuns left them) to the block row's sums, count and hash.
template <typename Sample>
void SumOutside(const RegionMosaic& mosaic, const std::uint8_t* row, std::int32_t runs, std::int64_t from,
                std::int64_t to, BlockRow* blockRow) {
    const std::int32_t channels = mosaic.layout.channels;
    const std::int64_t pixelBytes = channels * static_cast<std::int64_t>(sizeof(Sample));
    const Span* covered = mosaic.spans;
    // The first run that ends after from.
    std::int32_t i = static_cast<std::int32_t>(
        std::upper_bound(covered, covered + runs, from, [](std::int64_t x, const Span& run) { return x < run.right; }) -
        covered);
    for (std::int64_t x = from; x < to;) {
        const std::int64_t end = i < runs ? std::min(to, covered[i].left) : to;
        if (end > x) {
            for (const std::uint8_t* pixel = row + x * pixelBytes; pixel < row + end * pixelBytes; pixel += pixelBytes)
                for (std::int32_t c = 0; c < channels; ++c) blockRow->outside[c] += SampleAt<Sample>(pixel, c);
            blockRow->outsideCount += static_cast<std::uint64_t>(end - x);
            blockRow->hash = HashBytes(Mix(blockRow->hash ^ static_cast<std::uint64_t>(x)), row + x * pixelBytes,
                                       static_cast<std::size_t>((end - x) * pixelBytes));
        }
        if (i >= runs) break;
        x = std::max(x, covered[i].right);
        ++i;
    }
}

// The block row's sums become its blocks' samples.
void FinishBlockRow(RegionMosaic* mosaic, PlacedRegion* region, BlockRow* blockRow) {
    const std::int32_t channels = mosaic->layout.channels;
    const bool alpha = mosaic->layout.hasAlpha;
    const std::int32_t colours = alpha ? channels - 1 : channels;
    if (mosaic->paint == RegionPaint::kMosaic) {
        // As the sample filter takes its means: colours weighted by alpha, all truncated.
        for (std::int64_t b = 0; b < region->blocks; ++b) {
            std::uint64_t* block = blockRow->values + b * Stride(*mosaic);
            const std::uint64_t pixels = block[channels];
            if (pixels == 0) continue;
            const std::uint64_t weight = alpha ? block[channels - 1] : pixels;
            for (std::int32_t c = 0; c < colours; ++c) block[c] = weight == 0 ? 0 : block[c] / weight;
            if (alpha) block[channels - 1] = weight / pixels;
        }
        return;
    }
    // Secure: the colour of the pixels beside the region in these rows that no region covers, or
    // of the block row before, or mid grey; each block off it by noise drawn from those pixels and
    // its place.
    const std::uint64_t scale = mosaic->most == 255 ? 1 : 257;
    if (blockRow->outsideCount > 0) {
        for (std::int32_t c = 0; c < colours; ++c) region->base[c] = blockRow->outside[c] / blockRow->outsideCount;
        region->hasBase = true;
    } else if (!region->hasBase) {
        for (std::int32_t c = 0; c < colours; ++c) region->base[c] = 128 * scale;
        region->hasBase = true;
    }
    for (std::int64_t b = 0; b < region->blocks; ++b) {
        std::uint64_t* block = blockRow->values + b * Stride(*mosaic);
        std::uint64_t state = blockRow->hash ^
                              Mix(static_cast<std::uint64_t>(region->gridLeft + b * mosaic->blockWidth)) ^
                              Mix(~static_cast<std::uint64_t>(blockRow->first));
        for (std::int32_t c = 0; c < colours; ++c) {
            state = Mix(state + kHashMultiplier);
            const auto noise = static_cast<std::int64_t>(state >> 32) % 33 - 16;
            const std::int64_t value =
                static_cast<std::int64_t>(region->base[c]) + noise * static_cast<std::int64_t>(scale);
            block[c] =
                static_cast<std::uint64_t>(std::clamp<std::int64_t>(value, 0, static_cast<std::int64_t>(mosaic->most)));
        }
        if (alpha) block[channels - 1] = mosaic->most;
    }
}

// How far to each side of a region secure takes its colours from: a block or two, so that they
// are those around the region, as it meets the picture.
std::int64_t SurroundColumns(const RegionMosaic& mosaic) { return std::max<std::int64_t>(2 * mosaic.blockWidth, 8); }

template <typename Sample>
void TakeRow(RegionMosaic* mosaic, const std::uint8_t* row, std::int64_t y) {
    if (mosaic->paint == RegionPaint::kFill) return;
    const bool secure = mosaic->paint == RegionPaint::kSecure;
    // A row under no region adds nothing, not even to secure's colours.
    bool covered = false;
    for (std::int32_t i = 0; i < mosaic->count && !covered; ++i)
        covered = y >= mosaic->regions[i].top && y < mosaic->regions[i].bottom;
    if (!covered) return;
    const std::int32_t runs = secure ? CoveredRuns(mosaic, y) : 0;
    for (std::int32_t i = 0; i < mosaic->count; ++i) {
        PlacedRegion& region = mosaic->regions[i];
        if (y < region.top || y >= region.bottom) continue;
        if (region.current < 0 || y >= region.rows[region.current].end) {
            region.current = region.current < 0 ? 0 : 1 - region.current;
            BlockRow& next = region.rows[region.current];
            const std::int64_t index = (y - region.gridTop) / mosaic->blockHeight;
            next.first = y;
            next.end = std::min(region.gridTop + (index + 1) * mosaic->blockHeight, region.bottom);
            std::fill(next.values, next.values + region.blocks * Stride(*mosaic), std::uint64_t{0});
            std::fill(next.outside, next.outside + 4, std::uint64_t{0});
            next.outsideCount = 0;
            next.hash = 0;
        }
        BlockRow& blockRow = region.rows[region.current];
        Span span;
        if (!secure && RowSpan(region, y, mosaic->width, &span))
            SumSpan<Sample>(*mosaic, region, row, span, blockRow.values);
        if (secure) {
            // The pixels beside the region's rectangle in this row, outside every region.
            const std::int64_t reach = SurroundColumns(*mosaic);
            SumOutside<Sample>(*mosaic, row, runs, std::max<std::int64_t>(region.left - reach, 0), region.left,
                               &blockRow);
            SumOutside<Sample>(*mosaic, row, runs, region.right, std::min(region.right + reach, mosaic->width),
                               &blockRow);
            blockRow.hash = Mix(blockRow.hash ^ static_cast<std::uint64_t>(y));
        }
        if (y + 1 == blockRow.end) FinishBlockRow(mosaic, &region, &blockRow);
    }
}

// Whether every region over row y has the block row holding y complete.
bool RowReady(const RegionMosaic& mosaic, std::int64_t y) {
    if (mosaic.paint == RegionPaint::kFill) return true;
    for (std::int32_t i = 0; i < mosaic.count; ++i) {
        const PlacedRegion& region = mosaic.regions[i];
        if (y < region.top || y >= region.bottom) continue;
        const std::int64_t end = std::min(
            region.gridTop + ((y - region.gridTop) / mosaic.blockHeight + 1) * mosaic.blockHeight, region.bottom);
        if (static_cast<std::uint64_t>(end) > mosaic.taken) return false;
    }
    return true;
}

// Paints row y, the last region first, so that the first region over a pixel paints it last.
template <typename Sample>
void PaintRow(const RegionMosaic& mosaic, std::uint8_t* row, std::int64_t y) {
    const std::int32_t channels = mosaic.layout.channels;
    const std::int64_t pixelBytes = channels * static_cast<std::int64_t>(sizeof(Sample));
    for (std::int32_t i = mosaic.count - 1; i >= 0; --i) {
        const PlacedRegion& region = mosaic.regions[i];
        Span span;
        if (!RowSpan(region, y, mosaic.width, &span)) continue;
        const std::uint64_t* samples = mosaic.fill;
        std::int64_t blockEnd = span.right;
        const BlockRow* blockRow = nullptr;
        if (mosaic.paint != RegionPaint::kFill)
            blockRow = y >= region.rows[0].first && y < region.rows[0].end ? &region.rows[0] : &region.rows[1];
        for (std::int64_t x0 = span.left; x0 < span.right; x0 = blockEnd) {
            if (blockRow != nullptr) {
                const std::int64_t block = (x0 - region.gridLeft) / mosaic.blockWidth;
                blockEnd = std::min(span.right, region.gridLeft + (block + 1) * mosaic.blockWidth);
                samples = blockRow->values + block * Stride(mosaic);
            }
            std::uint8_t* first = row + x0 * pixelBytes;
            for (std::int32_t c = 0; c < channels; ++c) PutSample<Sample>(first, c, samples[c]);
            // The first pixel copied over the rest of the block's run, twice as much each time.
            const auto total = static_cast<std::size_t>((blockEnd - x0) * pixelBytes);
            for (auto filled = static_cast<std::size_t>(pixelBytes); filled < total;) {
                const std::size_t count = std::min(filled, total - filled);
                std::memcpy(first + filled, first, count);
                filled += count;
            }
        }
    }
}

template <typename Sample>
std::uint64_t TakeRows(RegionMosaic* mosaic, std::uint8_t* window, std::uint64_t windowFirst, std::uint64_t rowsRead) {
    const std::size_t rowBytes = mosaic->rowBytes;
    while (mosaic->taken < rowsRead) {
        const std::uint64_t y = mosaic->taken;
        TakeRow<Sample>(mosaic, window + (y - windowFirst) * rowBytes, static_cast<std::int64_t>(y));
        mosaic->taken = y + 1;
        for (; mosaic->painted < mosaic->taken && RowReady(*mosaic, static_cast<std::int64_t>(mosaic->painted));
             ++mosaic->painted)
            PaintRow<Sample>(*mosaic, window + (mosaic->painted - windowFirst) * rowBytes,
                             static_cast<std::int64_t>(mosaic->painted));
    }
    return mosaic->painted;
}

// Whether a placed region has a pixel in the picture: an ellipse's box may touch it where the
// ellipse does not.
bool HasPixel(const PlacedRegion& region, std::int64_t width) {
    if (region.left >= region.right || region.top >= region.bottom) return false;
    if (region.shape == RegionShape::kRectangle) return true;
    Span span;
    for (std::int64_t y = region.top; y < region.bottom; ++y)
        if (RowSpan(region, y, width, &span)) return true;
    return false;
}

}  // namespace

RegionMosaic* OpenRegionMosaic(const PictureRequest& request, const PictureShape& shape, int orientation,
                               std::int32_t* placed) {
    *placed = 0;
    auto* mosaic = static_cast<RegionMosaic*>(std::calloc(1, sizeof(RegionMosaic)));
    if (mosaic == nullptr) return nullptr;
    const std::int32_t given = request.regionCount > 0 ? request.regionCount : 1;
    mosaic->regions = static_cast<PlacedRegion*>(std::calloc(static_cast<std::size_t>(given), sizeof(PlacedRegion)));
    mosaic->spans = static_cast<Span*>(std::calloc(static_cast<std::size_t>(given), sizeof(Span)));
    if (mosaic->regions == nullptr || mosaic->spans == nullptr) {
        CloseRegionMosaic(mosaic);
        return nullptr;
    }
    mosaic->layout = shape.layout;
    mosaic->width = shape.width;
    mosaic->height = shape.height;
    mosaic->rowBytes = shape.rowBytes;
    mosaic->paint = request.paint;
    mosaic->most = shape.layout.sampleBytes == 1 ? 255 : 65535;
    const std::uint64_t scale = mosaic->most / 255;
    const PictureColour& fill = request.fill;
    // A grey picture is filled with the colour's grey, by Rec. 601's weights.
    const std::uint64_t grey = (299u * fill.red + 587u * fill.green + 114u * fill.blue + 500u) / 1000u;
    const bool colour = shape.layout.channels >= 3;
    const std::uint64_t fills[4] = {colour ? fill.red : grey, fill.green, fill.blue, 0};
    for (std::int32_t c = 0; c < shape.layout.channels; ++c) mosaic->fill[c] = fills[c] * scale;
    if (shape.layout.hasAlpha) mosaic->fill[shape.layout.channels - 1] = mosaic->most;

    const bool transposed = Transposes(orientation);
    // Fill and secure without a region paint the picture as shown, their grid at its top-left.
    const MosaicRegion whole{RegionShape::kRectangle, 0, 0, transposed ? shape.height : shape.width,
                             transposed ? shape.width : shape.height};
    const MosaicRegion* regions = request.regionCount > 0 ? request.regions : &whole;
    for (std::int32_t i = 0; i < given; ++i) {
        CrystallizeSettings shown = request.crystallize;
        shown.hasRegion = true;
        shown.regionX = regions[i].x;
        shown.regionY = regions[i].y;
        shown.regionWidth = regions[i].width;
        shown.regionHeight = regions[i].height;
        bool anchorRight = false;
        bool anchorBottom = false;
        const CrystallizeSettings stored =
            StoredSettings(shown, orientation, shape.width, shape.height, &anchorRight, &anchorBottom);
        mosaic->blockWidth = stored.blockWidth;
        mosaic->blockHeight = stored.blockHeight;
        PlacedRegion& region = mosaic->regions[mosaic->count];
        region.shape = regions[i].shape;
        region.x = stored.regionX;
        region.y = stored.regionY;
        region.width = stored.regionWidth;
        region.height = stored.regionHeight;
        region.left = std::max<std::int64_t>(region.x, 0);
        region.top = std::max<std::int64_t>(region.y, 0);
        region.right = std::min(mosaic->width, region.x + region.width);
        region.bottom = std::min(mosaic->height, region.y + region.height);
        if (!HasPixel(region, mosaic->width)) continue;
        // The grid starts at the region's shown top-left corner, which may be its stored right or
        // bottom edge: there the block the edge clips comes first.
        const std::int64_t firstColumns =
            anchorRight ? FirstBlockFromEnd(static_cast<std::uint64_t>(region.right - region.left), stored.blockWidth)
                        : stored.blockWidth;
        const std::int64_t firstRows =
            anchorBottom ? FirstBlockFromEnd(static_cast<std::uint64_t>(region.bottom - region.top), stored.blockHeight)
                         : stored.blockHeight;
        region.gridLeft = region.left - (stored.blockWidth - firstColumns);
        region.gridTop = region.top - (stored.blockHeight - firstRows);
        region.blocks = (region.right - region.gridLeft + stored.blockWidth - 1) / stored.blockWidth;
        region.current = -1;
        ++mosaic->count;
        if (mosaic->paint == RegionPaint::kFill) continue;
        const std::size_t values = static_cast<std::size_t>(region.blocks * Stride(*mosaic));
        region.rows[0].values = static_cast<std::uint64_t*>(std::malloc(2 * values * sizeof(std::uint64_t)));
        if (region.rows[0].values == nullptr) {
            CloseRegionMosaic(mosaic);
            return nullptr;
        }
        region.rows[1].values = region.rows[0].values + values;
    }
    *placed = mosaic->count;
    return mosaic;
}

void CloseRegionMosaic(RegionMosaic* mosaic) {
    if (mosaic == nullptr) return;
    for (std::int32_t i = 0; i < mosaic->count; ++i) std::free(mosaic->regions[i].rows[0].values);
    std::free(mosaic->regions);
    std::free(mosaic->spans);
    std::free(mosaic);
}

std::uint64_t TakeRegionRows(RegionMosaic* mosaic, std::uint8_t* window, std::uint64_t windowFirst,
                             std::uint64_t rowsRead) {
    return mosaic->layout.sampleBytes == 1 ? TakeRows<std::uint8_t>(mosaic, window, windowFirst, rowsRead)
                                           : TakeRows<std::uint16_t>(mosaic, window, windowFirst, rowsRead);
}

bool InEllipse(std::int64_t left, std::int64_t top, std::int64_t width, std::int64_t height, std::int64_t x,
               std::int64_t y) {
    if (width < 1 || height < 1 || x < left || x - left >= width || y < top || y - top >= height) return false;
    // In doubled coordinates, from the centre to the pixel's centre: |dx| < width, |dy| < height,
    // so (dx / width)^2 + (dy / height)^2 <= 1 becomes dx^2 height^2 + dy^2 width^2 <= width^2 height^2.
    const auto dx = static_cast<std::uint64_t>(std::llabs(2 * (x - left) + 1 - width));
    const auto dy = static_cast<std::uint64_t>(std::llabs(2 * (y - top) + 1 - height));
    const auto w = static_cast<std::uint64_t>(width);
    const auto h = static_cast<std::uint64_t>(height);
    return NotAbove(Add(Multiply(dx * dx, h * h), Multiply(dy * dy, w * w)), Multiply(w * w, h * h));
}

bool EllipseRowSpan(std::int64_t left, std::int64_t top, std::int64_t width, std::int64_t height, std::int64_t y,
                    std::int64_t* first, std::int64_t* end) {
    if (y < top || y >= top + height) return false;
    // The ellipse's pixels in a row are one run, symmetric about its centre: the first of them
    // is found between the box's left edge and its middle.
    std::int64_t low = 0;
    std::int64_t high = (width - 1) / 2;
    if (!InEllipse(left, top, width, height, left + high, y)) return false;
    while (low < high) {
        const std::int64_t middle = low + (high - low) / 2;
        if (InEllipse(left, top, width, height, left + middle, y)) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    *first = left + low;
    *end = left + width - low;
    return true;
}
