// SPDX-License-Identifier: MIT
// Where the mosaic lies in a picture's rows, and how those rows are taken a band at a time: the
// one placement and the one band size of every pass, the library's and the command's.
#ifndef QUORVEL_EFFECT_MOSAIC_PLACEMENT_H
#define QUORVEL_EFFECT_MOSAIC_PLACEMENT_H

#include <cstdint>

// The largest block side; totals of a 4096 x 4096 block of 255s still fit 32 bits.
constexpr std::int32_t kLargestBlockSide = 4096;

struct CrystallizeSettings {
    std::int32_t blockWidth = 10;  // 1 to kLargestBlockSide
    std::int32_t blockHeight = 10;
    // Only this rectangle is mosaicked, in the picture's own coordinates from its top-left corner
    // whatever its row order; the rest is left as it is. It is clipped to the picture first, and
    // the block grid is anchored at the top-left corner of what is left. Without a region the grid
    // is anchored at the first stored pixel, as the library's own call anchors it.
    bool hasRegion = false;
    std::int64_t regionX = 0;
    std::int64_t regionY = 0;
    std::int64_t regionWidth = 0;
    std::int64_t regionHeight = 0;
};

// The mosaic in the rows as a pass takes them: rows [firstRow, firstRow + rowCount) and columns
// [firstColumn, firstColumn + columnCount), the grid's first block row firstBlockRows tall (1 to
// blockHeight) and the others blockHeight; the rest is left as it is.
struct MosaicPlacement {
    std::uint64_t firstRow;
    std::uint64_t rowCount;
    std::int32_t firstColumn;
    std::int32_t columnCount;
    std::int32_t firstBlockRows;
};

// Places the mosaic in a width x height picture whose file stores its rows bottom-up when
// storedBottomUp, for a pass that takes the rows in the file's order (rowsAsStored) or top to
// bottom. False when the region and the picture have no pixel in common. settings must hold block
// sides in range.
bool PlaceMosaic(const CrystallizeSettings& settings, std::int64_t width, std::int64_t height, bool storedBottomUp,
                 bool rowsAsStored, MosaicPlacement* placement);

// The first block of a grid anchored at the far end of length pixels: what is left over from whole
// blocks of side, or a whole block where nothing is.
std::int32_t FirstBlockFromEnd(std::uint64_t length, std::int32_t side);

// Rows per band for rows of rowBytes: whole block rows of blockHeight, as many as keep a band near
// one size, at least one block row.
std::uint64_t BandRows(std::uint64_t rowBytes, std::int32_t blockHeight);

// The mosaic's band that starts offset rows into it, for bands taken in turn from its first row:
// how many rows it holds (bandRows of them but for the mosaic's end) and how tall its first block
// row is, so that no block crosses a band's edge.
struct MosaicBand {
    std::uint64_t rows;
    std::int32_t firstBlockRows;
};
MosaicBand BandAt(const MosaicPlacement& placement, std::int32_t blockHeight, std::uint64_t bandRows,
                  std::uint64_t offset);

#endif
