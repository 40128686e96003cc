// SPDX-License-Identifier: MIT
#include "vector_unit.h"

#ifdef QUORVEL_X86_VECTORS
#include <cpuid.h>

#include <atomic>
#endif
#if defined(QUORVEL_NEON_VECTORS) && defined(__arm__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#ifdef QUORVEL_X86_VECTORS
namespace {

// The processor's AVX2, and the system's saving of the wider registers (XCR0's SSE and AVX state).
// Not through __builtin_cpu_supports, whose start-up code asks the processor a dozen questions in
// every process: in a virtual machine each one is a trip to the hypervisor. The three that matter
// are asked once, when a filter first needs the answer.
bool Avx2Asked() {
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
    unsigned low = 0;
    unsigned high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    constexpr unsigned kSseAndAvxState = 6;
    if ((low & kSseAndAvxState) != kSseAndAvxState) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_AVX2) != 0;
}

// Asked once; two threads asking at once get the same answer.
bool Avx2Usable() {
    static std::atomic<int> known{0};
    int usable = known.load(std::memory_order_relaxed);
    if (usable == 0) known.store(usable = Avx2Asked() ? 1 : -1, std::memory_order_relaxed);
    return usable > 0;
}

}  // namespace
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
            return Avx2Usable();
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
