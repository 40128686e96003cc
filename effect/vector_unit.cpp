// SPDX-License-Identifier: MIT
#include "vector_unit.h"

#if defined(QUORVEL_NEON_VECTORS) && defined(__arm__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

const char* VectorUnitName(VectorUnit unit) {
    switch (unit) {
        case VectorUnit::kSse2:
            return "sse2";
        case VectorUnit::kAvx2:
            return "avx2";
        case VectorUnit::kNeon:
            return "neon";
        default:
            return "plain";
    }
}

bool VectorUnitAvailable(VectorUnit unit) {
    switch (unit) {
        case VectorUnit::kPlain:
            return true;
#ifdef QUORVEL_X86_VECTORS
        case VectorUnit::kSse2:
            return true;
        case VectorUnit::kAvx2:
            // Checks the operating system saves the wider registers, too.
            return __builtin_cpu_supports("avx2");
#endif
#ifdef QUORVEL_NEON_VECTORS
        case VectorUnit::kNeon:
#ifdef __arm__
            return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
#else
            return true;
#endif
#endif
        default:
            return false;
    }
}

VectorUnit BestVectorUnit() {
    constexpr VectorUnit kFastestFirst[] = {VectorUnit::kAvx2, VectorUnit::kNeon, VectorUnit::kSse2};
    for (const VectorUnit unit : kFastestFirst)
        if (VectorUnitAvailable(unit)) return unit;
    return VectorUnit::kPlain;
}
