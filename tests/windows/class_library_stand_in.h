// SPDX-License-Identifier: MIT
// The stand-in class library's own exports: what it was asked, and what it answers next.
#ifndef QUORVEL_TESTS_CLASS_LIBRARY_STAND_IN_H
#define QUORVEL_TESTS_CLASS_LIBRARY_STAND_IN_H

#include <cstddef>

#include "class_library.h"

struct StandInCall {
    int ordinal;
    void* record;        // 655, 88, 699
    HINSTANCE instance;  // 655
    void* memory;        // 315: the memory answered; 88: the memory passed
    std::size_t bytes;   // 315
    int flag;            // 88, 699
    bool recordWasZero;  // 655: every byte of the record was zero when it arrived
    ModuleState state;   // the module state's fields as the call found them
};

#ifdef QUORVEL_CLASS_LIBRARY_ITSELF
#define QUORVEL_STAND_IN_API
#else
#define QUORVEL_STAND_IN_API __declspec(dllimport)
#endif

extern "C" {
// Forgets every call and gives the module state fresh lists, as a host that has registered
// classes of its own would have.
QUORVEL_STAND_IN_API void StandInReset();
// The module state, without counting as a call.
QUORVEL_STAND_IN_API ModuleState* StandInState();
QUORVEL_STAND_IN_API int StandInCallCount();
QUORVEL_STAND_IN_API const StandInCall* StandInCallAt(int index);
// The next 655 answers false; the next 315 answers null.
QUORVEL_STAND_IN_API void StandInFailNextInit();
QUORVEL_STAND_IN_API void StandInFailNextAllocation();
}

#endif
