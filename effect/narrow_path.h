// SPDX-License-Identifier: MIT
// File names on Linux are bytes, by convention UTF-8; callers hand the library UTF-16.
#ifndef QUORVEL_EFFECT_NARROW_PATH_H
#define QUORVEL_EFFECT_NARROW_PATH_H

#include <cstddef>

// Converts a null-terminated UTF-16 path to null-terminated UTF-8 in narrow[0, capacity). False
// for a null path, an unpaired surrogate (no file can bear that name) or a path that does not fit.
bool NarrowPath(const char16_t* path, char* narrow, std::size_t capacity);

#endif
