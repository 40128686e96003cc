// SPDX-License-Identifier: MIT
// The emulator a cross-built test program runs under, and its arguments: empty when it runs
// natively. QUORVEL_EMULATOR comes from the build, as a list of string literals.
#ifndef QUORVEL_TESTS_EMULATOR_H
#define QUORVEL_TESTS_EMULATOR_H

#include <string>
#include <vector>

inline const std::vector<std::string> kEmulator = {QUORVEL_EMULATOR};

inline bool Emulated() { return !kEmulator.empty(); }

#endif
