// SPDX-License-Identifier: MIT
// The regions file's reader on arbitrary bytes, read as the command reads --regions -: each line
// that reads as a region holds numbers in range and reads back the same when written out again, a
// line of nothing but blanks and a comment holds none, and the file as a whole gives those regions
// in order or stops at its first bad line, by number.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "regions.h"

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

bool Same(const MosaicRegion& a, const MosaicRegion& b) {
    return a.shape == b.shape && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* text = reinterpret_cast<const char*>(data);
    std::vector<MosaicRegion> expected;
    long long firstBad = 0;
    long long number = 0;
    for (std::size_t start = 0; start < size && firstBad == 0;) {
        const void* newline = std::memchr(text + start, '\n', size - start);
        const std::size_t end = newline != nullptr ? static_cast<const char*>(newline) - text : size;
        std::size_t used = end - start;
        while (used > 0 && text[start + used - 1] == '\r') --used;
        ++number;
        MosaicRegion region;
        const int read = ReadRegionLine(text + start, used, &region);
        Require(read >= -1 && read <= 1, "a line reads as a region, nothing or neither");
        if (read < 0) firstBad = number;
        if (read > 0) {
            Require(region.x >= -INT32_MAX && region.x <= INT32_MAX && region.y >= -INT32_MAX &&
                        region.y <= INT32_MAX && region.width >= 1 && region.width <= INT32_MAX && region.height >= 1 &&
                        region.height <= INT32_MAX,
                    "a region's numbers are in range");
            char again[128];
            const int length = std::snprintf(
                again, sizeof again, "%s%lld,%lld,%lld,%lld", region.shape == RegionShape::kEllipse ? "ellipse " : "",
                static_cast<long long>(region.x), static_cast<long long>(region.y),
                static_cast<long long>(region.width), static_cast<long long>(region.height));
            MosaicRegion back;
            Require(ReadRegionLine(again, static_cast<std::size_t>(length), &back) == 1 && Same(back, region),
                    "a region written out reads back the same");
            expected.push_back(region);
        }
        start = end + 1;
    }
    std::FILE* stream = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    if (stream == nullptr) return 0;
    RegionArgument argument{{}, "-"};
    CommandOptions options;
    options.regionArguments = &argument;
    options.regionArgumentCount = 1;
    MosaicRegion* regions = nullptr;
    std::int32_t count = 0;
    MessageLine error;
    const bool read = GatherRegions(options, stream, &regions, &count, &error);
    std::fclose(stream);
    if (firstBad != 0) {
        Require(!read && error.message == Message::kBadRegionsLine && std::atoll(error.numbers[1]) == firstBad,
                "the first bad line is named");
    } else if (expected.empty()) {
        Require(!read && error.message == Message::kRegionsEmpty, "a file of no region is refused");
    } else {
        Require(read && static_cast<std::size_t>(count) == expected.size(), "every region is read");
        for (std::int32_t i = 0; i < count; ++i) Require(Same(regions[i], expected[i]), "in order");
    }
    std::free(regions);
    return 0;
}
