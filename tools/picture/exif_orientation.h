// SPDX-License-Identifier: MIT
// How a picture is meant to be shown: the EXIF orientation of a JPEG's APP1 or a PNG's eXIf. The
// file stores its rows one way and viewers turn or mirror them as the tag says, so a region a
// user points at in a viewer lies elsewhere in the stored rows.
#ifndef QUORVEL_TOOLS_PICTURE_EXIF_ORIENTATION_H
#define QUORVEL_TOOLS_PICTURE_EXIF_ORIENTATION_H

#include <cstddef>
#include <cstdint>

#include "mosaic_placement.h"

// A TIFF structure's bytes and byte order, as EXIF carries it.
struct TiffReader {
    const std::uint8_t* bytes;
    std::size_t count;
    bool bigEndian;
};

// The unsigned number of width bytes (1 to 4) at offset; false past the end of the structure.
bool ReadUnsigned(const TiffReader& tiff, std::size_t offset, int width, std::uint32_t* value);

// The orientation tag (1 to 8) of IFD0 in an EXIF TIFF structure of count bytes (without JPEG's
// "Exif\0\0"); 1, shown as stored, when there is none, or the structure or the tag is not sound.
int ExifOrientation(const std::uint8_t* tiff, std::size_t count);

// Sets a sound orientation tag of IFD0 to 1, shown as stored, in place; for rows a codec has
// turned already. A structure without one is left as it is.
void SetExifOrientationShown(std::uint8_t* tiff, std::size_t count);

// Orientations from 5 on show the stored columns as rows.
constexpr bool Transposes(int orientation) { return orientation >= 5; }

// Settings whose region and block sides are in the picture as shown (width x height stored, turned
// by orientation) as settings for the stored rows: the region maps to the stored rectangle it
// shows, the block sides swap where rows and columns do. The grid is anchored at the shown
// top-left corner of the region, which in the stored rows may be its right or bottom edge:
// anchorRight and anchorBottom say so.
CrystallizeSettings StoredSettings(const CrystallizeSettings& shown, int orientation, std::int64_t width,
                                   std::int64_t height, bool* anchorRight, bool* anchorBottom);

#endif
