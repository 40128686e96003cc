// SPDX-License-Identifier: MIT
#include "bmp_layout.h"

#include <limits>

namespace {

std::uint32_t ReadU32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t ReadU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::int32_t ReadI32(const std::uint8_t* p) { return static_cast<std::int32_t>(ReadU32(p)); }

// biSizeImage is a 32-bit field, so no larger pixel array can be described.
constexpr std::uint64_t kLargestPixelArray = 0xFFFFFFFFu;

constexpr std::int32_t kUnrepresentableSide = std::numeric_limits<std::int32_t>::min();

}  // namespace

bool ReadBmpLayout(const std::uint8_t* header, BmpLayout* layout) {
    const std::uint32_t offBits = ReadU32(header + 10);
    const std::uint32_t infoSize = ReadU32(header + 14);
    const std::int32_t signedWidth = ReadI32(header + 18);
    const std::int32_t signedHeight = ReadI32(header + 22);
    const std::uint16_t bitCount = ReadU16(header + 28);
    const std::uint32_t compression = ReadU32(header + 30);
    if (header[0] != 'B' || header[1] != 'M' || infoSize < 40 || bitCount != 24 || compression != 0 ||
        signedWidth == kUnrepresentableSide || signedHeight == kUnrepresentableSide)
        return false;
    const std::int32_t width = signedWidth < 0 ? -signedWidth : signedWidth;
    const std::int32_t height = signedHeight < 0 ? -signedHeight : signedHeight;
    // 64-bit products: 24 x width and stride x height overflow 32 bits for hostile headers.
    const std::uint64_t stride = (24 * static_cast<std::uint64_t>(width) + 31) / 32 * 4;
    const std::uint64_t pixelBytes = stride * static_cast<std::uint64_t>(height);
    if (pixelBytes > kLargestPixelArray || offBits < 14 + static_cast<std::uint64_t>(infoSize)) return false;
    *layout = BmpLayout{offBits, width, height, stride, pixelBytes, signedHeight < 0};
    return true;
}

void SetBmpImageSize(std::uint8_t* header, std::uint32_t pixelBytes) {
    for (int i = 0; i < 4; ++i) header[34 + i] = static_cast<std::uint8_t>(pixelBytes >> (8 * i));
}
