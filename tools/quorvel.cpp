// quorvel INPUT OUTPUT: the crystallize call from the command line.
#include "quorvel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kUsage =
    "Usage: quorvel INPUT OUTPUT\n"
    "Paints every 10 x 10 block of the 24-bit BMP file INPUT with its mean colour and writes the\n"
    "result to OUTPUT (which may be INPUT). Exits 0 when the picture was written, 1 when not, 2 on\n"
    "wrong usage.\n"
    "\n"
    "  -h, --help     show this text\n"
    "      --version  show the version\n";

// Bytes that follow a UTF-8 lead byte; -1 for a byte that cannot lead.
int ContinuationCount(unsigned lead) {
    if (lead < 0x80) return 0;
    if (lead >= 0xC2 && lead < 0xE0) return 1;
    if (lead >= 0xE0 && lead < 0xF0) return 2;
    if (lead >= 0xF0 && lead < 0xF5) return 3;
    return -1;
}

// Decodes UTF-8 into wide, which holds at least one unit per byte of text and its terminator;
// false for bytes that are not UTF-8, which could not name the intended file.
bool WidenUtf8(const char* text, char16_t* wide) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned lead = *p++;
        const int extra = ContinuationCount(lead);
        if (extra < 0) return false;
        char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int i = 0; i < extra; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return false;
            c = (c << 6) | (*p & 0x3F);
        }
        static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        if (c < kSmallest[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (c < 0x10000) {
            *wide++ = static_cast<char16_t>(c);
        } else {
            *wide++ = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            *wide++ = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    *wide = 0;
    return true;
}

int UsageError(const char* problem) {
    std::fprintf(stderr, "quorvel: %s\n%s", problem, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* paths[2] = {nullptr, nullptr};
    int pathCount = 0;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (!optionsEnded && argument[0] == '-' && argument[1] != 0) {
            if (std::strcmp(argument, "--") == 0) {
                optionsEnded = true;
            } else if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (std::strcmp(argument, "--version") == 0) {
                std::puts("quorvel " QUORVEL_VERSION);
                return 0;
            } else {
                return UsageError("unknown option");
            }
        } else if (pathCount == 2) {
            return UsageError("too many arguments");
        } else {
            paths[pathCount++] = argument;
        }
    }
    if (pathCount < 2) return UsageError("INPUT and OUTPUT are required");
    // Plain buffers rather than strings: the command then needs no C++ library, which would cost
    // more to load than the call itself takes on a small picture.
    const std::size_t inputLength = std::strlen(paths[0]) + 1;
    auto* wide = static_cast<char16_t*>(std::malloc((inputLength + std::strlen(paths[1]) + 1) * sizeof(char16_t)));
    if (wide == nullptr) {
        std::fputs("quorvel: not enough memory\n", stderr);
        return 1;
    }
    const int status = !WidenUtf8(paths[0], wide) || !WidenUtf8(paths[1], wide + inputLength)
                           ? UsageError("paths must be UTF-8")
                       : ROZOzivode(wide, wide + inputLength) == QUORVEL_APPLIED ? 0
                                                                                 : 1;
    std::free(wide);
    return status;
}
