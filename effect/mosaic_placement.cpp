// SPDX-License-Identifier: MIT
#include "mosaic_placement.h"

#include <algorithm>

namespace {

// A band is whole block rows, so no block crosses its edge and filtering band by band gives the
// whole picture's result. Narrow pictures take several block rows per band, to keep reads and
// writes near this size; wide ones take one. 128 KiB, as cp reads and writes, measured fastest for
// the BMP pass from 640 x 480 to 8000 x 6000 on tmpfs and on ext4 (against 256 KiB and 1 MiB;
// 64 KiB no faster), and it keeps a band in the cache between a decoder and the filter.
constexpr std::uint64_t kBandBytes = 128 << 10;

}  // namespace

bool PlaceMosaic(const CrystallizeSettings& settings, std::int64_t width, std::int64_t height, bool storedBottomUp,
                 bool rowsAsStored, MosaicPlacement* placement) {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = width;
    std::int64_t bottom = height;
    if (settings.hasRegion) {
        left = std::max<std::int64_t>(settings.regionX, 0);
        top = std::max<std::int64_t>(settings.regionY, 0);
        right = std::min(width, settings.regionX + std::max<std::int64_t>(settings.regionWidth, 0));
        bottom = std::min(height, settings.regionY + std::max<std::int64_t>(settings.regionHeight, 0));
        if (left >= right || top >= bottom) return false;
    }
    const std::int64_t rows = bottom - top;
    // The grid starts at the region's top row, or without one at the first stored row: the bottom
    // one of a bottom-up file. Where that row comes last in the pass's order, the block row the
    // grid clips comes first.
    const bool reversed = rowsAsStored && storedBottomUp;
    const bool anchoredAtBottom = !settings.hasRegion && storedBottomUp;
    const bool anchoredAtEnd = anchoredAtBottom != reversed;
    *placement =
        MosaicPlacement{static_cast<std::uint64_t>(reversed ? height - bottom : top), static_cast<std::uint64_t>(rows),
                        static_cast<std::int32_t>(left), static_cast<std::int32_t>(right - left),
                        anchoredAtEnd ? FirstBlockFromEnd(static_cast<std::uint64_t>(rows), settings.blockHeight)
                                      : settings.blockHeight};
    return true;
}

std::int32_t FirstBlockFromEnd(std::uint64_t length, std::int32_t side) {
    const std::uint64_t left = length % static_cast<std::uint64_t>(side);
    return left != 0 ? static_cast<std::int32_t>(left) : side;
}

std::uint64_t BandRows(std::uint64_t rowBytes, std::int32_t blockHeight) {
    const std::uint64_t blockRowBytes = static_cast<std::uint64_t>(blockHeight) * std::max<std::uint64_t>(rowBytes, 1);
    return static_cast<std::uint64_t>(blockHeight) * std::max<std::uint64_t>(kBandBytes / blockRowBytes, 1);
}

MosaicBand BandAt(const MosaicPlacement& placement, std::int32_t blockHeight, std::uint64_t bandRows,
                  std::uint64_t offset) {
    // Bands start on the grid: the first with the first block row, which may be shorter.
    const std::int32_t first = offset == 0 ? placement.firstBlockRows : blockHeight;
    const std::uint64_t rows = std::min<std::uint64_t>(first + bandRows - blockHeight, placement.rowCount - offset);
    return {rows, static_cast<std::int32_t>(std::min<std::uint64_t>(first, rows))};
}
