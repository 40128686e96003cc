// SPDX-License-Identifier: MIT
#include "narrow_path.h"

// Encodes in one pass straight into narrow, so a false return can leave it partly written and
// unterminated.
bool NarrowPath(const char16_t* path, char* narrow, std::size_t capacity) {
    if (path == nullptr) return false;
    std::size_t n = 0;
    for (const char16_t* p = path; *p != 0; ++p) {
        char32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF) {
            // At the path's end p[1] is the terminator, which fails this range too.
            if (p[1] < 0xDC00 || p[1] > 0xDFFF) return false;
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (*++p - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        const std::size_t length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        // Equality fails too, keeping a byte for the terminator.
        if (capacity - n <= length) return false;
        if (length == 1) {
            narrow[n++] = static_cast<char>(c);
            continue;
        }
        static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
        narrow[n++] = static_cast<char>(kLead[length] | (c >> (6 * (length - 1))));
        for (std::size_t i = length - 1; i-- > 0;) narrow[n++] = static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F));
    }
    // Only a capacity of zero with an empty path gets caught here.
    if (n >= capacity) return false;
    narrow[n] = 0;
    return true;
}
