// The command's PNG pass on arbitrary bytes. Whatever the bytes, the pass must end with an outcome
// and, when it says the picture was written, leave a PNG that libspng reads back whole, of the
// input's size; otherwise no output. Nothing else may be left in the folder.
#include <spng.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_fixture.h"
#include "png_format.h"
#include "process_fixture.h"

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

const std::string& ScratchFolder() {
    static const std::string folder = [] {
        char pattern[] = "/dev/shm/quorvel-png-fuzz-XXXXXX";
        char fallback[] = "/tmp/quorvel-png-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) made = mkdtemp(fallback);
        Require(made != nullptr, "a scratch folder");
        return std::string(made);
    }();
    return folder;
}

// Decodes the whole written file; its size must be the one the pass reported.
void RequireReadablePng(const Bytes& png, const FileReport& report) {
    spng_ctx* decoder = spng_ctx_new(0);
    Require(decoder != nullptr, "a decoder");
    spng_set_png_buffer(decoder, png.data(), png.size());
    spng_ihdr ihdr;
    Require(spng_get_ihdr(decoder, &ihdr) == 0, "the output has a header");
    Require(static_cast<std::int64_t>(ihdr.width) == report.width &&
                static_cast<std::int64_t>(ihdr.height) == report.height,
            "the output has the input's size");
    std::size_t bytes = 0;
    Require(spng_decoded_image_size(decoder, SPNG_FMT_PNG, &bytes) == 0, "the output's size is known");
    std::vector<std::uint8_t> pixels(bytes);
    Require(spng_decode_image(decoder, pixels.data(), bytes, SPNG_FMT_PNG, 0) == 0, "the output decodes");
    spng_ctx_free(decoder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& folder = ScratchFolder();
    const std::string input = folder + "/in.png";
    const std::string output = folder + "/out.png";
    WriteBytes(input, Bytes(data, data + size));
    unlink(output.c_str());
    // Block sides from the last byte, so that more than the usual grid is tried.
    CrystallizeSettings settings;
    if (size > 0) {
        settings.blockWidth = 1 + data[size - 1] % 16;
        settings.blockHeight = 1 + data[size - 1] / 16;
    }
    const PngReport report = CrystallizePng(Utf16(input).c_str(), Utf16(output).c_str(), settings, nullptr, 0);
    if (report.file.outcome == FileOutcome::kApplied) {
        RequireReadablePng(ReadBytes(output), report.file);
    } else {
        Require(access(output.c_str(), F_OK) != 0, "a failed pass makes no output");
    }
    Require(FolderEntries(folder).size() == (report.file.outcome == FileOutcome::kApplied ? 2 : 1),
            "nothing else is left");
    return 0;
}
