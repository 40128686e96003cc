// SPDX-License-Identifier: MIT
#include "picture.h"

#include <cstdio>
#include <cstring>

std::int64_t ReadSource(ByteSource* source, void* bytes, std::size_t count) {
    const std::size_t left = source->prefixBytes - source->prefixUsed;
    const std::size_t early = left < count ? left : count;
    // With nothing consumed there may be no buffer at all, which memcpy must not be handed.
    if (early > 0) {
        std::memcpy(bytes, source->prefix + source->prefixUsed, early);
        source->prefixUsed += early;
    }
    std::int64_t got = 0;
    if (early < count) {
        got = ReadInputFile(&source->file, static_cast<std::uint8_t*>(bytes) + early, count - early);
        if (got < 0) {
            source->systemError = LastSystemError();
            return -1;
        }
    }
    const auto total = static_cast<std::int64_t>(early) + got;
    source->bytesRead += static_cast<std::uint64_t>(total);
    return total;
}

void SetReason(PictureReport* report, const char* text) {
    std::snprintf(report->reason, sizeof report->reason, "%.*s", static_cast<int>(sizeof report->reason - 1), text);
}
