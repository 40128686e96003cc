// SPDX-License-Identifier: MIT
// A list of regions painted over rows that arrive top to bottom, for the pass between formats:
// each region its own block grid anchored at its shown top-left corner, every block's sums taken
// from the rows as they arrive, before anything is painted, and a row painted once the block row
// of every region over it is complete. Rows wait at most one block row, so the pass holds a band
// and a block row, whatever the number of regions.
#ifndef QUORVEL_TOOLS_PICTURE_REGION_MOSAIC_H
#define QUORVEL_TOOLS_PICTURE_REGION_MOSAIC_H

#include <cstddef>
#include <cstdint>

#include "picture.h"

struct RegionMosaic;

// The regions of request (or, for fill and secure without one, the whole picture), each mapped
// from the picture as shown by orientation to shape's stored rows. Null when there is no memory.
// placed says how many regions have a pixel in the picture.
RegionMosaic* OpenRegionMosaic(const PictureRequest& request, const PictureShape& shape, int orientation,
                               std::int32_t* placed);

void CloseRegionMosaic(RegionMosaic* mosaic);

// Takes the rows read after those already taken, up to rowsRead from the picture's top: window
// holds rows from windowFirst on, shape's rowBytes apart, and every row not yet returned as done.
// Returns the rows from the top that are now painted as they will be written.
std::uint64_t TakeRegionRows(RegionMosaic* mosaic, std::uint8_t* window, std::uint64_t windowFirst,
                             std::uint64_t rowsRead);

// Whether the pixel centre (x, y) lies in the ellipse inscribed in the width x height rectangle
// at left, top, the edge included, in exact integer arithmetic.
bool InEllipse(std::int64_t left, std::int64_t top, std::int64_t width, std::int64_t height, std::int64_t x,
               std::int64_t y);

// The pixels [first, end) of row y inside that ellipse, unclipped; false when the row has none.
bool EllipseRowSpan(std::int64_t left, std::int64_t top, std::int64_t width, std::int64_t height, std::int64_t y,
                    std::int64_t* first, std::int64_t* end);

#endif
