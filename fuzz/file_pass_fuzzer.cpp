// SPDX-License-Identifier: MIT
// The whole call on arbitrary file bytes. Whatever the bytes, the call must answer 999 or 1 with
// exactly one of its lines; on 999 the output must be the input with biSizeImage set and the
// pixels crystallized, and on 1 no output may appear. Nothing else may be left in the folder.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bmp_fixture.h"
#include "library_lines.h"
#include "process_fixture.h"
#include "quorvel.h"

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

struct Scratch {
    std::string folder;
    std::u16string input;
    std::u16string output;
};

const Scratch& TheScratch() {
    static const Scratch scratch = [] {
        const std::string folder = MakeFuzzScratchFolder("fuzz");
        Require(!folder.empty(), "a scratch folder");
        return Scratch{folder, Utf16(folder + "/in.bmp"), Utf16(folder + "/out.bmp")};
    }();
    return scratch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Scratch& scratch = TheScratch();
    const std::string input = scratch.folder + "/in.bmp";
    const std::string output = scratch.folder + "/out.bmp";
    const Bytes bytes(data, data + size);
    WriteBytes(input, bytes);
    unlink(output.c_str());

    std::fflush(stdout);
    const int capture = memfd_create("line", 0);
    const int saved = dup(STDOUT_FILENO);
    dup2(capture, STDOUT_FILENO);
    const int result = ROZOzivode(scratch.input.c_str(), scratch.output.c_str());
    dup2(saved, STDOUT_FILENO);
    close(saved);
    char line[256] = {};
    const ssize_t length = pread(capture, line, sizeof line - 1, 0);
    close(capture);

    Require(result == QUORVEL_APPLIED || result == QUORVEL_FAILED, "the result is 999 or 1");
    Require(length > 0 && std::strchr(line, '\n') == line + length - 1, "exactly one line");
    bool known = false;
    for (const std::string& expected : kEveryLine) known |= expected == line;
    Require(known, "a line of the call's own");
    Require((result == QUORVEL_APPLIED) == (kApplied == line), "the line matches the result");
    if (result == QUORVEL_APPLIED) {
        Require(ReadBytes(output) == ExpectedOutput(bytes), "the output is the crystallized input");
    } else {
        Require(access(output.c_str(), F_OK) != 0, "a failed call makes no output");
    }
    Require(FolderEntries(scratch.folder).size() == (result == QUORVEL_APPLIED ? 2 : 1), "nothing else is left");
    return 0;
}
