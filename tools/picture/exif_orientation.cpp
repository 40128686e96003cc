// SPDX-License-Identifier: MIT
#include "exif_orientation.h"

namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kShortType = 3;
constexpr std::size_t kEntryBytes = 12;

}  // namespace

bool ReadUnsigned(const TiffReader& tiff, std::size_t offset, int width, std::uint32_t* value) {
    if (offset > tiff.count || tiff.count - offset < static_cast<std::size_t>(width)) return false;
    *value = 0;
    for (int i = 0; i < width; ++i) *value = *value << 8 | tiff.bytes[offset + (tiff.bigEndian ? i : width - 1 - i)];
    return true;
}

namespace {

// Where IFD0's orientation entry starts, 0 for none or one that is not sound.
std::size_t OrientationEntry(const std::uint8_t* tiff, std::size_t count) {
    if (tiff == nullptr || count < 8) return 0;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    const bool big = tiff[0] == 'M' && tiff[1] == 'M';
    if (!little && !big) return 0;
    const TiffReader reader{tiff, count, big};
    std::uint32_t magic = 0;
    std::uint32_t first = 0;
    std::uint32_t entries = 0;
    if (!ReadUnsigned(reader, 2, 2, &magic) || magic != 42 || !ReadUnsigned(reader, 4, 4, &first) ||
        !ReadUnsigned(reader, first, 2, &entries))
        return 0;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t entry = first + 2 + static_cast<std::size_t>(i) * kEntryBytes;
        // Only whole entries count: one cut short is not sound.
        if (entry > count || count - entry < kEntryBytes) return 0;
        std::uint32_t tag = 0;
        std::uint32_t type = 0;
        std::uint32_t values = 0;
        std::uint32_t value = 0;
        if (!ReadUnsigned(reader, entry, 2, &tag)) return 0;
        if (tag != kOrientationTag) continue;
        if (!ReadUnsigned(reader, entry + 2, 2, &type) || !ReadUnsigned(reader, entry + 4, 4, &values) ||
            !ReadUnsigned(reader, entry + 8, 2, &value) || type != kShortType || values != 1 || value < 1 || value > 8)
            return 0;
        return entry;
    }
    return 0;
}

}  // namespace

int ExifOrientation(const std::uint8_t* tiff, std::size_t count) {
    const std::size_t entry = OrientationEntry(tiff, count);
    if (entry == 0) return 1;
    std::uint32_t value = 1;
    ReadUnsigned({tiff, count, tiff[0] == 'M'}, entry + 8, 2, &value);
    return static_cast<int>(value);
}

void SetExifOrientationShown(std::uint8_t* tiff, std::size_t count) {
    const std::size_t entry = OrientationEntry(tiff, count);
    if (entry == 0) return;
    const bool big = tiff[0] == 'M';
    tiff[entry + 8] = big ? 0 : 1;
    tiff[entry + 9] = big ? 1 : 0;
}

CrystallizeSettings StoredSettings(const CrystallizeSettings& shown, int orientation, std::int64_t width,
                                   std::int64_t height, bool* anchorRight, bool* anchorBottom) {
    CrystallizeSettings stored = shown;
    const bool transposed = Transposes(orientation);
    // Where the shown columns and rows of the region lie along the stored axes: the shown x runs
    // along the stored columns, or down the stored rows when transposed, forwards or backwards as
    // the orientation mirrors it. Mirroring maps an axis's span of the picture onto itself, so
    // the region is mapped as given and clipped to the stored picture afterwards.
    const bool shownXBackwards = orientation == 2 || orientation == 3 || orientation == 6 || orientation == 7;
    const bool shownYBackwards = orientation == 3 || orientation == 4 || orientation == 7 || orientation == 8;
    const std::int64_t xAxis = transposed ? height : width;  // the stored axis the shown x runs along
    const std::int64_t yAxis = transposed ? width : height;
    const std::int64_t xLength = shown.regionWidth;
    const std::int64_t yLength = shown.regionHeight;
    const std::int64_t xFrom = shownXBackwards ? xAxis - shown.regionX - xLength : shown.regionX;
    const std::int64_t yFrom = shownYBackwards ? yAxis - shown.regionY - yLength : shown.regionY;
    stored.regionX = transposed ? yFrom : xFrom;
    stored.regionY = transposed ? xFrom : yFrom;
    stored.regionWidth = transposed ? yLength : xLength;
    stored.regionHeight = transposed ? xLength : yLength;
    stored.blockWidth = transposed ? shown.blockHeight : shown.blockWidth;
    stored.blockHeight = transposed ? shown.blockWidth : shown.blockHeight;
    // The shown top-left corner is where each shown axis starts; backwards, that is its far end.
    *anchorRight = transposed ? shownYBackwards : shownXBackwards;
    *anchorBottom = transposed ? shownXBackwards : shownYBackwards;
    return stored;
}
