// SPDX-License-Identifier: MIT
// The general filter of the pass between formats alone, in place, for each layout the formats
// hand it and each form of the filter the processor can run: on a band of 4000 x 40 pixels, the
// size the pass hands it, which stays in the cache, and on a whole 4000 x 3000 picture in memory.
// per_megapixel is the time per megapixel.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "crystallize_samples.h"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeights[] = {40, 3000};

constexpr SampleLayout kLayouts[] = {{1, 1, false}, {3, 1, false}, {4, 1, true}, {2, 1, true},
                                     {1, 2, false}, {3, 2, false}, {4, 2, true}};
constexpr const char* kLayoutNames[] = {"grey8", "rgb8", "rgba8", "greyA8", "grey16", "rgb16", "rgba16"};

void CrystallizeLayout(benchmark::State& state) {
    const auto index = static_cast<std::size_t>(state.range(0));
    const auto unit = static_cast<VectorUnit>(state.range(1));
    const auto height = static_cast<int>(state.range(2));
    const SampleLayout& layout = kLayouts[index];
    state.SetLabel(std::string(kLayoutNames[index]) + " " + VectorUnitName(unit));
    if (!VectorUnitAvailable(unit)) {
        state.SkipWithError("not available on this processor");
        return;
    }
    const std::ptrdiff_t stride = std::ptrdiff_t{kWidth} * layout.channels * layout.sampleBytes;
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(stride) * height);
    std::mt19937 random(1);
    for (auto& byte : rows) byte = static_cast<std::uint8_t>(random());
    for (auto _ : state) {
        CrystallizeSamplesUsing(unit, rows.data(), kWidth, height, stride, layout, 10, 10, 10);
        benchmark::ClobberMemory();
    }
    const double megapixels = static_cast<double>(state.iterations()) * kWidth * height / 1e6;
    state.counters["per_megapixel"] =
        benchmark::Counter(megapixels, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void EveryLayoutAndUnit(benchmark::internal::Benchmark* benchmark) {
    for (std::int64_t layout = 0; layout < static_cast<std::int64_t>(std::size(kLayouts)); ++layout)
        for (const VectorUnit unit : kEveryVectorUnit)
            for (const int height : kHeights) benchmark->Args({layout, static_cast<std::int64_t>(unit), height});
}

BENCHMARK(CrystallizeLayout)->Apply(EveryLayoutAndUnit)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::AddCustomContext("best_vector_unit", VectorUnitName(BestVectorUnit()));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
