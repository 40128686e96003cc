// SPDX-License-Identifier: MIT
// CrystallizeSamples in every form the processor can run, on arbitrary layouts, sizes, strides
// and block sides, on a buffer of exactly the rows' size, against the plain model; arguments the
// filter does not accept must leave the rows as they were.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crystallize_samples.h"
#include "sample_model.h"

namespace {

struct Layout {
    int channels;
    int sampleBytes;
    bool hasAlpha;
};

// The eight layouts the PNG and JPEG passes hand over, and one without colour to weight.
constexpr Layout kLayouts[] = {{1, 1, false}, {2, 1, true},  {3, 1, false}, {4, 1, true}, {1, 2, false},
                               {2, 2, true},  {3, 2, false}, {4, 2, true},  {1, 1, true}};

std::int32_t Signed16(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | (p[1] << 8)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 10) return 0;
    const Layout layout = kLayouts[data[0] % std::size(kLayouts)];
    // Small enough to run fast, of either sign, and strides that may fall short of a row.
    const std::int32_t width = Signed16(data + 1) % 600;
    const std::int32_t rowCount = static_cast<std::int8_t>(data[3]) % 48;
    const std::int64_t rowBytes = static_cast<std::int64_t>(width) * layout.channels * layout.sampleBytes;
    const std::int64_t stride = rowBytes + static_cast<std::int8_t>(data[4]) % 8;
    const std::int32_t blockWidth = static_cast<std::int8_t>(data[5]);
    const std::int32_t blockHeight = static_cast<std::int8_t>(data[6]);
    const std::int32_t firstRows = static_cast<std::int8_t>(data[7]);
    const bool accepted = !(layout.hasAlpha && layout.channels < 2) && width > 0 && rowCount > 0 &&
                          stride >= rowBytes && blockWidth >= 1 && blockHeight >= 1 && firstRows >= 1 &&
                          firstRows <= blockHeight;
    const std::size_t bytes = width > 0 && rowCount > 0 && stride > 0 ? static_cast<std::size_t>(stride) * rowCount : 0;
    // Masks that make zero samples common, so that wholly transparent blocks come up.
    constexpr std::uint8_t kMasks[] = {0xFF, 0xFF, 0x0F, 0x01, 0x00};
    const std::uint8_t mask = kMasks[data[8] % std::size(kMasks)];
    std::vector<std::uint8_t> rows(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        rows[i] = (data[9 + i % (size - 9)] ^ static_cast<std::uint8_t>(i * 131)) & mask;
    std::vector<std::uint8_t> expected = rows;
    if (accepted)
        ModelCrystallizeSamples(expected.data(), width, rowCount, stride, layout.channels, layout.sampleBytes,
                                layout.hasAlpha, blockWidth, blockHeight, firstRows);
    const SampleLayout given = {layout.channels, layout.sampleBytes, layout.hasAlpha};
    for (const VectorUnit unit : kEveryVectorUnit) {
        if (!VectorUnitAvailable(unit)) continue;
        std::vector<std::uint8_t> filtered = rows;
        CrystallizeSamplesUsing(unit, filtered.data(), width, rowCount, stride, given, blockWidth, blockHeight,
                                firstRows);
        if (filtered != expected) std::abort();
    }
    return 0;
}
