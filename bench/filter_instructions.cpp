// SPDX-License-Identifier: MIT
// filter_instructions UNIT PICTURE: reads the pixel array of PICTURE, an uncompressed 24-bit BMP
// with a 54-byte header, and unless UNIT is "none" runs the filter over it once with that unit.
// Run under an instruction counter (bench/arm_instructions.sh uses qemu-user), the difference
// between a unit's count and "none"'s is the filter's own: the kernel does the reading.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crystallize_blocks.h"

namespace {

std::int32_t Field(const std::uint8_t* header, int offset) {
    std::int32_t value = 0;
    std::memcpy(&value, header + offset, 4);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: filter_instructions none|plain|sse2|avx2|neon PICTURE\n", stderr);
        return 2;
    }
    std::FILE* file = std::fopen(argv[2], "rb");
    std::uint8_t header[54];
    if (file == nullptr || std::fread(header, 1, sizeof header, file) != sizeof header) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    const std::int32_t width = Field(header, 18);
    const std::int32_t height = Field(header, 22);
    const std::int32_t stride = (3 * width + 3) / 4 * 4;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * height);
    const bool whole = std::fread(pixels.data(), 1, pixels.size(), file) == pixels.size();
    std::fclose(file);
    if (!whole) {
        std::fprintf(stderr, "%s is shorter than its header says\n", argv[2]);
        return 2;
    }
    if (std::strcmp(argv[1], "none") == 0) return 0;
    for (const VectorUnit unit : kEveryVectorUnit) {
        if (std::strcmp(argv[1], VectorUnitName(unit)) != 0) continue;
        if (!VectorUnitAvailable(unit)) {
            std::fprintf(stderr, "%s is not available here\n", argv[1]);
            return 1;
        }
        CrystallizeBlocksUsing(unit, pixels.data(), width, height, stride, 10);
        // The result is used, so that the call cannot be left out.
        return pixels[pixels.size() / 2] == 0 && pixels[0] == 0 ? 3 : 0;
    }
    std::fprintf(stderr, "unknown unit %s\n", argv[1]);
    return 2;
}
