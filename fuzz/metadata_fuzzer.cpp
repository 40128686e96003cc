// SPDX-License-Identifier: MIT
// The command's metadata filters on arbitrary bytes: the first byte chooses the EXIF written anew
// with what the default keeps or with everything kept, the XMP filter or the filter of Photoshop's
// resources; the rest is the block. Whatever the bytes, each writes within its room, and what it
// wrote it takes again unchanged: the EXIF reads back to the same structure and the same
// orientation, and a filtered block has nothing more to leave out.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "exif_orientation.h"
#include "metadata.h"

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

void CheckExif(const std::uint8_t* tiff, std::size_t count, MetadataKept kept) {
    std::vector<std::uint8_t> out(kMostExifBytes);
    const std::size_t written = RewriteExif(tiff, count, kept, out.data());
    Require(written <= kMostExifBytes, "the EXIF fits one marker");
    std::vector<std::uint8_t> again(kMostExifBytes);
    Require(RewriteExif(out.data(), written, kept, again.data()) == written &&
                std::memcmp(out.data(), again.data(), written) == 0,
            "the EXIF written reads back the same");
    Require(ExifOrientation(out.data(), written) == ExifOrientation(tiff, count), "the orientation is kept");
}

// extra: the bytes a filter may write beyond the block's own count.
void CheckFilter(const std::uint8_t* block, std::size_t count, std::size_t extra,
                 std::size_t (*filter)(const std::uint8_t*, std::size_t, std::uint8_t*)) {
    std::vector<std::uint8_t> out(count + extra + 1);
    const std::size_t written = filter(block, count, out.data());
    Require(written <= count + extra, "the filter writes within its room");
    std::vector<std::uint8_t> again(written + extra + 1);
    Require(filter(out.data(), written, again.data()) == written && std::memcmp(out.data(), again.data(), written) == 0,
            "a filtered block has nothing more to leave out");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t* block = data + 1;
    const std::size_t count = size - 1;
    switch (data[0] % 4) {
        case 0:
            CheckExif(block, count, MetadataKept::kSafe);
            break;
        case 1:
            CheckExif(block, count, MetadataKept::kAll);
            break;
        case 2:
            CheckFilter(block, count, 0, FilterXmp);
            break;
        default:
            CheckFilter(block, count, 1, FilterPhotoshop);
            break;
    }
    return 0;
}
