// SPDX-License-Identifier: MIT
// Paths as the command receives them (bytes, by convention UTF-8) and as the effect takes them
// (UTF-16, which it turns back into the same bytes on Linux).
#ifndef QUORVEL_TOOLS_WIDE_PATH_H
#define QUORVEL_TOOLS_WIDE_PATH_H

#include "quorvel.h"

// True when text is well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool IsUtf8(const char* text);

// text in UTF-16, in memory from malloc that the caller frees; null when text is not UTF-8 or
// there is no memory for it.
QuorvelChar* WidenPath(const char* text);

#endif
