// SPDX-License-Identifier: MIT
#include "bmp_fixture.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>

namespace {

// Builds seeded pseudo-random 24-bit BMPs and works out, with plain loops, the exact bytes
// expected after filtering, so that tests can compare whole files. The expectation functions read
// the size and pixel offset back from the header, copy the input and change only the image size
// field at offset 34 and the colour bytes of pixels. Row padding, gap and trailer therefore have
// to come through unchanged. Both sides share one row length, rounded up to a multiple of four
// bytes: a width of 5 needs 15 bytes and gets (120 + 31) / 32 * 4 = 16.
std::int64_t StrideOf(std::int64_t width) { return (24 * width + 31) / 32 * 4; }

}  // namespace

// Little-endian, with four bytes needed from offset on. The top byte is widened to unsigned first,
// because shifting a promoted int by 24 could reach its sign bit.
std::uint32_t GetU32(const Bytes& bytes, std::size_t offset) {
    return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
           (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

void PutU32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

Bytes MakeBmp(const BmpShape& shape) {
    // Widened before negating, since the lowest 32-bit value has no positive counterpart in 32
    // bits.
    const std::int64_t width = shape.width < 0 ? -static_cast<std::int64_t>(shape.width) : shape.width;
    const std::int64_t height = shape.height < 0 ? -static_cast<std::int64_t>(shape.height) : shape.height;
    const auto pixelBytes = static_cast<std::size_t>(StrideOf(width) * height);
    // 54 is the 14-byte file header plus the 40-byte info header.
    const std::size_t offBits = 54 + shape.gapBytes;
    Bytes file(offBits + pixelBytes + shape.trailerBytes);
    std::mt19937 random(shape.seed);
    // The random fill has to come before the fields below, which overwrite their own bytes. Bytes
    // 34 to 53 of the header stay random, and the same seed and shape give the same file again.
    for (auto& byte : file) byte = static_cast<std::uint8_t>(random());
    file[0] = 'B';
    file[1] = 'M';
    PutU32(file, 2, static_cast<std::uint32_t>(file.size()));
    PutU32(file, 10, static_cast<std::uint32_t>(offBits));
    PutU32(file, 14, 40);
    PutU32(file, 18, static_cast<std::uint32_t>(shape.width));
    PutU32(file, 22, static_cast<std::uint32_t>(shape.height));
    file[26] = 1;
    file[27] = 0;
    file[28] = 24;
    file[29] = 0;
    PutU32(file, 30, 0);
    return file;
}

void ModelCrystallize(std::uint8_t* pixels, int width, int height, int stride, int blockSize) {
    // Bad arguments leave the pixels untouched. The row length is compared in 64 bits so that 3 *
    // width cannot overflow.
    if (blockSize < 1 || width <= 0 || height <= 0 || stride < 3 * static_cast<std::int64_t>(width)) return;
    const Bytes snapshot(pixels, pixels + static_cast<std::size_t>(height) * stride);
    // 64-bit coordinates keep y0 + blockSize from overflowing when the block size is near the int
    // limit.
    for (std::int64_t y0 = 0; y0 < height; y0 += blockSize) {
        for (std::int64_t x0 = 0; x0 < width; x0 += blockSize) {
            std::uint64_t sum[3] = {0, 0, 0};
            std::uint64_t count = 0;
            for (std::int64_t y = y0; y < y0 + blockSize && y < height; ++y) {
                for (std::int64_t x = x0; x < x0 + blockSize && x < width; ++x) {
                    for (int c = 0; c < 3; ++c) sum[c] += snapshot[y * stride + 3 * x + c];
                    ++count;
                }
            }
            // Blocks at the right and far edges are cut off, and count holds only the pixels
            // really there: at width 25 and block size 10 the last block is 5 wide. The division
            // rounds the mean down.
            for (std::int64_t y = y0; y < y0 + blockSize && y < height; ++y)
                for (std::int64_t x = x0; x < x0 + blockSize && x < width; ++x)
                    for (int c = 0; c < 3; ++c)
                        pixels[y * stride + 3 * x + c] = static_cast<std::uint8_t>(sum[c] / count);
        }
    }
}

Bytes ExpectedOutput(const Bytes& input) {
    Bytes output = input;
    const auto signedWidth = static_cast<std::int32_t>(GetU32(input, 18));
    const auto signedHeight = static_cast<std::int32_t>(GetU32(input, 22));
    const std::int64_t width = signedWidth < 0 ? -static_cast<std::int64_t>(signedWidth) : signedWidth;
    const std::int64_t height = signedHeight < 0 ? -static_cast<std::int64_t>(signedHeight) : signedHeight;
    const std::int64_t pixelBytes = StrideOf(width) * height;
    // The size field is written even for a picture without pixels, where it becomes 0 and the
    // filter is skipped.
    PutU32(output, 34, static_cast<std::uint32_t>(pixelBytes));
    if (pixelBytes > 0)
        ModelCrystallize(output.data() + GetU32(input, 10), static_cast<int>(width), static_cast<int>(height),
                         static_cast<int>(StrideOf(width)), 10);
    return output;
}

Bytes ExpectedMosaic(const Bytes& input, int blockWidth, int blockHeight, const PictureRegion* region) {
    Bytes output = input;
    const auto signedWidth = static_cast<std::int32_t>(GetU32(input, 18));
    const auto signedHeight = static_cast<std::int32_t>(GetU32(input, 22));
    const std::int64_t width = signedWidth < 0 ? -static_cast<std::int64_t>(signedWidth) : signedWidth;
    const std::int64_t height = signedHeight < 0 ? -static_cast<std::int64_t>(signedHeight) : signedHeight;
    const bool topDown = signedHeight < 0;
    const std::int64_t stride = StrideOf(width);
    PutU32(output, 34, static_cast<std::uint32_t>(stride * height));
    const std::size_t pixels = GetU32(input, 10);
    // The byte of channel c of the pixel at (x, y), y counted from the top.
    const auto at = [&](std::int64_t x, std::int64_t y, int c) {
        // Bottom-up files store the lowest row first: at height 4, y = 0 is stored row 3.
        const std::int64_t row = topDown ? y : height - 1 - y;
        return pixels + static_cast<std::size_t>(row * stride + 3 * x + c);
    };
    std::int64_t left = 0, top = 0, right = width, bottom = height;
    // Where block (0, 0) starts: the bottom-left corner's block row counts up from the bottom.
    std::int64_t anchorX = 0;
    // For a bottom-up picture this is one past the lowest row, which is why blockRowOf subtracts
    // one more.
    std::int64_t anchorY = topDown ? 0 : height;
    if (region != nullptr) {
        // Clips the region to the picture: 1,2,9,7 in a 5 x 6 picture leaves x from 1 to 4 and y
        // from 2 to 5. A region wholly outside leaves an empty range, so the loops do nothing and
        // only the size field changes.
        left = std::max<std::int64_t>(region->x, 0);
        top = std::max<std::int64_t>(region->y, 0);
        right = std::min(width, region->x + region->width);
        bottom = std::min(height, region->y + region->height);
        anchorX = left;
        anchorY = top;
    }
    const bool upward = region == nullptr && !topDown;
    const auto blockRowOf = [&](std::int64_t y) {
        // Either way the offset is not negative, so the division rounds towards the anchor.
        // Counting upward at height 10 and block height 4, y = 9 has offset 0 and row 0, y = 5 has
        // offset 4 and row 1, and y = 0 has offset 9 and row 2, a cut-off row of two.
        const std::int64_t offset = upward ? anchorY - 1 - y : y - anchorY;
        return offset / blockHeight;
    };
    struct Total {
        std::uint64_t sum[3] = {0, 0, 0};
        std::uint64_t count = 0;
    };
    std::map<std::pair<std::int64_t, std::int64_t>, Total> blocks;
    for (std::int64_t y = top; y < bottom; ++y) {
        for (std::int64_t x = left; x < right; ++x) {
            // The first visit to a block inserts a total of zeros.
            Total& total = blocks[{blockRowOf(y), (x - anchorX) / blockWidth}];
            for (int c = 0; c < 3; ++c) total.sum[c] += input[at(x, y, c)];
            ++total.count;
        }
    }
    // A second pass is needed because a mean is known only once the whole block is summed. It
    // visits the same pixels, so every total exists and its count is at least 1.
    for (std::int64_t y = top; y < bottom; ++y) {
        for (std::int64_t x = left; x < right; ++x) {
            const Total& total = blocks[{blockRowOf(y), (x - anchorX) / blockWidth}];
            for (int c = 0; c < 3; ++c) output[at(x, y, c)] = static_cast<std::uint8_t>(total.sum[c] / total.count);
        }
    }
    return output;
}

Bytes ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the check brings out write errors that buffering would hold back until the
    // destructor, which cannot report them.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Takes well-formed UTF-8, as the lead byte alone decides how many bytes are read. F0 9F 98 80 has
// three more bytes and gives 0x1F600. That is above 0xFFFF, so it becomes the surrogate pair D83D
// DE00.
std::u16string Utf16(const std::string& utf8) {
    std::u16string wide;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += 1 + extra;
        if (c < 0x10000) {
            wide.push_back(static_cast<char16_t>(c));
        } else {
            wide.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    return wide;
}
