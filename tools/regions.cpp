// SPDX-License-Identifier: MIT
#include "regions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Held in 64 bits so that ReadNumber can take one digit past this bound and still compare without
// overflow.
constexpr std::int64_t kLargestCoordinate = INT32_MAX;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Invariant: at never passes end, and end is where the line or its comment stops, not a
// terminator, so at is compared with end before each read.
struct LineReader {
    const char* at;
    const char* end;
};

void SkipBlanks(LineReader* line) {
    while (line->at < line->end && IsBlank(*line->at)) ++line->at;
}

// A decimal number from lowest to highest, with a sign only where lowest is below zero.
bool ReadNumber(LineReader* line, std::int64_t lowest, std::int64_t highest, std::int64_t* number) {
    SkipBlanks(line);
    // Where lowest is 1, a minus sign is not consumed and then fails the digit test, so a width of
    // -5 is refused.
    const bool negative = line->at < line->end && *line->at == '-' && lowest < 0;
    if (negative) ++line->at;
    if (line->at == line->end || *line->at < '0' || *line->at > '9') return false;
    const std::int64_t largest = negative ? -lowest : highest;
    std::int64_t value = 0;
    for (; line->at < line->end && *line->at >= '0' && *line->at <= '9'; ++line->at) {
        value = value * 10 + (*line->at - '0');
        // Tested after each digit, so value is at most 2147483647 before the next multiplication;
        // 2147483648 passes as 214748364 and is refused at its last digit.
        if (value > largest) return false;
    }
    *number = negative ? -value : value;
    SkipBlanks(line);
    // The loop has already held the upper bound; this refuses 0 where lowest is 1.
    return *number >= lowest;
}

// The lines of one file, each region appended to the list.
struct RegionList {
    MosaicRegion* regions;
    std::int32_t count;
    std::int32_t capacity;
};

// Capacity goes 16, 32, 64 and so on up to 2^30, where the next doubling would overflow. On false
// the list is unchanged and still owns its array.
bool Append(RegionList* list, const MosaicRegion& region) {
    if (list->count == list->capacity) {
        if (list->capacity > INT32_MAX / 2) return false;
        const std::int32_t grown = list->capacity == 0 ? 16 : 2 * list->capacity;
        auto* bigger = static_cast<MosaicRegion*>(
            std::realloc(list->regions, static_cast<std::size_t>(grown) * sizeof(MosaicRegion)));
        // A failed realloc leaves the old block allocated, so list->regions is replaced only after
        // this test.
        if (bigger == nullptr) return false;
        list->regions = bigger;
        list->capacity = grown;
    }
    list->regions[list->count++] = region;
    return true;
}

// Stops at the first bad line; regions appended before it stay in the list for GatherRegions to
// free.
bool ReadFile(const char* file, std::FILE* stdinStream, RegionList* list, MessageLine* error) {
    const bool fromStdin = std::strcmp(file, "-") == 0;
    const char* name = fromStdin ? "standard input" : file;
    std::FILE* stream = fromStdin ? stdinStream : std::fopen(file, "r");
    if (stream == nullptr) {
        *error = MakeLine(Message::kRegionsNotRead, nullptr);
        error->arguments[0] = name;
        SetText(error, 1, std::strerror(errno));
        return false;
    }
    char* text = nullptr;
    std::size_t capacity = 0;
    long long number = 0;
    const std::int32_t before = list->count;
    bool good = true;
    for (ssize_t length; good && (length = getline(&text, &capacity, stream)) >= 0;) {
        ++number;
        // The carriage return goes too, since it is no blank and would make the line of a CRLF
        // file malformed.
        std::size_t used = static_cast<std::size_t>(length);
        while (used > 0 && (text[used - 1] == '\n' || text[used - 1] == '\r')) --used;
        MosaicRegion region;
        const int read = ReadRegionLine(text, used, &region);
        if (read < 0) {
            *error = MakeLine(Message::kBadRegionsLine, nullptr);
            error->arguments[0] = name;
            SetNumber(error, 1, number);
            good = false;
        } else if (read > 0 && !Append(list, region)) {
            *error = MakeLine(Message::kNoMemory, nullptr);
            good = false;
        }
    }
    // getline returns -1 both at the end and on a read error; only the stream's error flag tells
    // them apart.
    if (good && std::ferror(stream)) {
        *error = MakeLine(Message::kRegionsNotRead, nullptr);
        error->arguments[0] = name;
        SetText(error, 1, std::strerror(errno));
        good = false;
    }
    // Compared with the count on entry, as earlier arguments may have filled the list; a file of
    // blank lines and comments alone is refused.
    if (good && list->count == before) {
        *error = MakeLine(Message::kRegionsEmpty, nullptr);
        error->arguments[0] = name;
        good = false;
    }
    std::free(text);
    if (!fromStdin) std::fclose(stream);
    return good;
}

}  // namespace

// Returns 1 with region set, 0 for a line that is blank or only a comment, -1 for a malformed one;
// region is written only for 1.
int ReadRegionLine(const char* text, std::size_t length, MosaicRegion* region) {
    const char* comment = static_cast<const char*>(std::memchr(text, '#', length));
    LineReader line{text, comment != nullptr ? comment : text + length};
    SkipBlanks(&line);
    if (line.at == line.end) return 0;
    RegionShape shape = RegionShape::kRectangle;
    constexpr char kEllipse[] = "ellipse";
    constexpr std::size_t kEllipseLength = sizeof kEllipse - 1;
    // The length must be strictly greater so that the character after the word can be read.
    // Without a blank there, as in "ellipse5,5,9,9", the word is left in place and ReadNumber
    // refuses it.
    if (static_cast<std::size_t>(line.end - line.at) > kEllipseLength &&
        std::memcmp(line.at, kEllipse, kEllipseLength) == 0 && IsBlank(line.at[kEllipseLength])) {
        shape = RegionShape::kEllipse;
        line.at += kEllipseLength;
    }
    std::int64_t parts[4];
    for (int i = 0; i < 4; ++i) {
        // As -r takes them: X and Y may lie left of or above the picture.
        const std::int64_t lowest = i < 2 ? -kLargestCoordinate : 1;
        if (!ReadNumber(&line, lowest, kLargestCoordinate, &parts[i])) return -1;
        // ReadNumber has skipped blanks on both sides, so "1 , 2" passes.
        if (i < 3 && (line.at == line.end || *line.at++ != ',')) return -1;
    }
    // Refuses leftovers such as a fifth number.
    if (line.at != line.end) return -1;
    *region = {shape, parts[0], parts[1], parts[2], parts[3]};
    return 1;
}

// Regions keep the order of the arguments. On success the caller owns the array, which is null
// with count 0 when there were no arguments.
bool GatherRegions(const CommandOptions& options, std::FILE* stdinStream, MosaicRegion** regions, std::int32_t* count,
                   MessageLine* error) {
    RegionList list{};
    bool good = true;
    for (int i = 0; good && i < options.regionArgumentCount; ++i) {
        const RegionArgument& argument = options.regionArguments[i];
        if (argument.file != nullptr) {
            good = ReadFile(argument.file, stdinStream, &list, error);
        } else if (!Append(&list, argument.region)) {
            *error = MakeLine(Message::kNoMemory, nullptr);
            good = false;
        }
    }
    if (!good) {
        std::free(list.regions);
        // Cleared so that the caller gets null and 0 rather than the freed array.
        list = {};
    }
    *regions = list.regions;
    *count = list.count;
    return good;
}
