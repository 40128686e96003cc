// SPDX-License-Identifier: MIT
#include "wide_path.h"

#include <cstdlib>
#include <cstring>

namespace {

// Bytes that follow a UTF-8 lead byte; -1 for a byte that cannot lead.
int ContinuationCount(unsigned lead) {
    if (lead < 0x80) return 0;
    if (lead >= 0xC2 && lead < 0xE0) return 1;
    if (lead >= 0xE0 && lead < 0xF0) return 2;
    if (lead >= 0xF0 && lead < 0xF5) return 3;
    return -1;
}

// Decodes UTF-8 into wide, when it is not null, which holds at least one unit per byte of text
// and its terminator; false for bytes that are not UTF-8, which could not name the intended file.
bool DecodeUtf8(const char* text, QuorvelChar* wide) {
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
        if (wide == nullptr) continue;
        if (c < 0x10000) {
            *wide++ = static_cast<QuorvelChar>(c);
        } else {
            *wide++ = static_cast<QuorvelChar>(0xD800 + ((c - 0x10000) >> 10));
            *wide++ = static_cast<QuorvelChar>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    if (wide != nullptr) *wide = 0;
    return true;
}

}  // namespace

bool IsUtf8(const char* text) { return DecodeUtf8(text, nullptr); }

QuorvelChar* WidenPath(const char* text) {
    auto* wide = static_cast<QuorvelChar*>(std::malloc((std::strlen(text) + 1) * sizeof(QuorvelChar)));
    if (wide != nullptr && !DecodeUtf8(text, wide)) {
        std::free(wide);
        return nullptr;
    }
    return wide;
}
