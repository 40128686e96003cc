// SPDX-License-Identifier: MIT
#include "bmp_layout.h"

#include <limits>

namespace {

// A field that lies wholly within the first count bytes; 0 otherwise.
std::uint32_t ReadField(const std::uint8_t* header, std::size_t count, std::size_t offset, int bytes) {
    if (offset + bytes > count) return 0;
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | header[offset + i];
    return value;
}

// biSizeImage is a 32-bit field, so no larger pixel array can be described.
constexpr std::uint64_t kLargestPixelArray = 0xFFFFFFFFu;

constexpr std::int32_t kUnrepresentableSide = std::numeric_limits<std::int32_t>::min();

// OS/2's BITMAPCOREHEADER; Windows' BITMAPINFOHEADER and its successors have at least 40 bytes.
constexpr std::uint32_t kOs2InfoSize = 12;
constexpr std::uint32_t kSmallestInfoSize = 40;

}  // namespace

BmpVerdict ReadBmpLayout(const std::uint8_t* header, std::size_t count, BmpFields* fields, BmpLayout* layout) {
    *fields = BmpFields{ReadField(header, count, 10, 4),
                        ReadField(header, count, 14, 4),
                        static_cast<std::int32_t>(ReadField(header, count, 18, 4)),
                        static_cast<std::int32_t>(ReadField(header, count, 22, 4)),
                        static_cast<std::uint16_t>(ReadField(header, count, 28, 2)),
                        ReadField(header, count, 30, 4)};
    const BmpFields& f = *fields;
    if (count < 2 || header[0] != 'B' || header[1] != 'M') return BmpVerdict::kNotBmp;
    // The size of the info header is known once 18 bytes are, and is 0 before.
    if (f.infoSize == kOs2InfoSize) return BmpVerdict::kOs2Header;
    if (count < kBmpHeaderBytes) return BmpVerdict::kCutShort;
    if (f.infoSize < kSmallestInfoSize) return BmpVerdict::kShortInfoHeader;
    if (f.bitCount != 24 || f.compression != 0) return BmpVerdict::kNotUncompressed24;
    if (f.width == kUnrepresentableSide || f.height == kUnrepresentableSide) return BmpVerdict::kTooLarge;
    const std::int32_t width = f.width < 0 ? -f.width : f.width;
    const std::int32_t height = f.height < 0 ? -f.height : f.height;
    // 64-bit products: 24 x width and stride x height overflow 32 bits for hostile headers.
    const std::uint64_t stride = (24 * static_cast<std::uint64_t>(width) + 31) / 32 * 4;
    const std::uint64_t pixelBytes = stride * static_cast<std::uint64_t>(height);
    if (pixelBytes > kLargestPixelArray) return BmpVerdict::kTooLarge;
    if (f.pixelOffset < 14 + static_cast<std::uint64_t>(f.infoSize)) return BmpVerdict::kPixelsInHeaders;
    *layout = BmpLayout{f.pixelOffset, width, height, stride, pixelBytes, f.height < 0};
    return BmpVerdict::kAccepted;
}

void SetBmpImageSize(std::uint8_t* header, std::uint32_t pixelBytes) {
    for (int i = 0; i < 4; ++i) header[34 + i] = static_cast<std::uint8_t>(pixelBytes >> (8 * i));
}
