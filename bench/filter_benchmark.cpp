// SPDX-License-Identifier: MIT
// The block filter alone against memcpy of the same bytes: an 8000 x 6000 picture, 144 MB, in
// memory. Each form of the filter the processor can run is measured, and the best is named in
// the report's context.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "crystallize_blocks.h"

namespace {

constexpr int kWidth = 8000;
constexpr int kHeight = 6000;
constexpr int kStride = 3 * kWidth;
constexpr std::size_t kBytes = std::size_t{kStride} * kHeight;

std::vector<std::uint8_t> RandomPicture() {
    std::vector<std::uint8_t> pixels(kBytes);
    std::mt19937 random(1);
    for (auto& byte : pixels) byte = static_cast<std::uint8_t>(random());
    return pixels;
}

// memcpy of the picture's bytes, or of the first range(0) of them: bench/run.py sets the whole
// call on smaller pictures against the copy of as many bytes.
void CopyWithMemcpy(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> from = RandomPicture();
    from.resize(bytes);
    std::vector<std::uint8_t> to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void Crystallize(benchmark::State& state) {
    const auto unit = static_cast<VectorUnit>(state.range(0));
    state.SetLabel(VectorUnitName(unit));
    if (!VectorUnitAvailable(unit)) {
        state.SkipWithError("not available on this processor");
        return;
    }
    std::vector<std::uint8_t> pixels = RandomPicture();
    for (auto _ : state) {
        CrystallizeBlocksUsing(unit, pixels.data(), kWidth, kHeight, kStride, 10);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

BENCHMARK(CopyWithMemcpy)
    ->Arg(static_cast<std::int64_t>(kBytes))
    ->Arg(2000 * 1500 * 3)
    ->Arg(640 * 480 * 3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Crystallize)
    ->Arg(static_cast<int>(VectorUnit::kPlain))
    ->Arg(static_cast<int>(VectorUnit::kSse2))
    ->Arg(static_cast<int>(VectorUnit::kAvx2))
    ->Arg(static_cast<int>(VectorUnit::kNeon))
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::AddCustomContext("best_vector_unit", VectorUnitName(BestVectorUnit()));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
