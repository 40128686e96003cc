// SPDX-License-Identifier: MIT
#include "picture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Takes what is left of the prefix first and asks the file only for the rest, so one call can span
// both: with 10 prefix bytes left and a count of 16, 10 are copied and 6 are asked of the file.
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

// The buffer is the caller's to free, after a failure too: *bytes is then null or the block still
// held, and *count stays 0.
bool ReadWholeSource(ByteSource* source, std::size_t expected, std::uint8_t** bytes, std::size_t* count,
                     PictureReport* report) {
    // A byte more than expected, so that the read which finds the end needs no more room.
    std::size_t room = expected < SIZE_MAX ? expected + 1 : expected;
    std::size_t held = 0;
    *count = 0;
    *bytes = static_cast<std::uint8_t*>(std::malloc(room));
    for (;;) {
        if (*bytes == nullptr) {
            report->outcome = PictureOutcome::kNoMemory;
            return false;
        }
        if (held == room) {
            // realloc leaves the old block alive when it fails, so *bytes is replaced only on
            // success. The test on room keeps the doubling from wrapping.
            auto* grown = room <= SIZE_MAX / 2 ? static_cast<std::uint8_t*>(std::realloc(*bytes, room * 2)) : nullptr;
            if (grown == nullptr) {
                report->outcome = PictureOutcome::kNoMemory;
                return false;
            }
            *bytes = grown;
            room *= 2;
        }
        const std::int64_t read = ReadSource(source, *bytes + held, room - held);
        if (read < 0) {
            report->outcome = PictureOutcome::kInputNotRead;
            report->systemError = source->systemError;
            return false;
        }
        // At least one byte was asked for, since a full buffer has just grown, so 0 can only mean
        // the end.
        if (read == 0) break;
        held += static_cast<std::size_t>(read);
    }
    *count = held;
    return true;
}

void SetReason(PictureReport* report, const char* text) {
    // The text goes in as an argument, so a percent sign in it is not read as a format; 200 bytes
    // hold 199 characters and the terminator.
    std::snprintf(report->reason, sizeof report->reason, "%.*s", static_cast<int>(sizeof report->reason - 1), text);
}
