// SPDX-License-Identifier: MIT
// CrystallizeBlocks on arbitrary sizes, strides and block sizes, in every form the processor can
// run, on a buffer of exactly the pixel array's size, against the straightforward model.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bmp_fixture.h"
#include "crystallize_blocks.h"

namespace {

std::int32_t Signed16(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | (p[1] << 8)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) return 0;
    // Sides and block sizes small enough to run fast, of either sign, rows wide enough to span
    // the filter's 1024-pixel column chunks, and strides that may fall short of a row.
    const std::int32_t width = Signed16(data) % 1200;
    // Wide rows come in short pictures, so that each run stays quick.
    const std::int32_t height = static_cast<std::int8_t>(data[2]) % (std::abs(width) > 400 ? 24 : 128);
    const std::int32_t stride = 3 * width + Signed16(data + 3) % 64;
    const std::int32_t blockSize = static_cast<std::int8_t>(data[5]);
    const std::size_t bytes = width > 0 && height > 0 && stride > 0 ? std::size_t(stride) * height : 0;
    Bytes pixels(bytes);
    for (std::size_t i = 0; i < bytes; ++i) pixels[i] = data[6 + i % (size - 6)] ^ static_cast<std::uint8_t>(i * 131);
    Bytes expected = pixels;
    ModelCrystallize(expected.data(), width, height, stride, blockSize);
    for (const VectorUnit unit : kEveryVectorUnit) {
        if (!VectorUnitAvailable(unit)) continue;
        // An exact-size heap copy, so that a byte read or written past the array is caught.
        Bytes filtered(pixels);
        CrystallizeBlocksUsing(unit, filtered.data(), width, height, stride, blockSize);
        if (filtered != expected) std::abort();
    }
    return 0;
}
