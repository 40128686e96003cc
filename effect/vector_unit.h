// SPDX-License-Identifier: MIT
// The processor's vector instructions the filter can use, chosen once per call, and the one place
// that says which instruction sets a build can carry.
#ifndef QUORVEL_EFFECT_VECTOR_UNIT_H
#define QUORVEL_EFFECT_VECTOR_UNIT_H

// A build with QUORVEL_PLAIN_ONLY (CMake's QUORVEL_SIMD=OFF) has the plain form alone.
//
// x86-64 (and 32-bit x86 built with SSE2): SSE2 always, AVX2 compiled in and chosen at run time.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__) && !defined(QUORVEL_PLAIN_ONLY)
#define QUORVEL_X86_VECTORS 1
#endif

// ARM: always there on AArch64; on 32-bit ARM compiled in for the NEON functions alone and chosen
// at run time, so the library still runs on ARMv7 processors without it. The soft-float ABI cannot
// pass NEON registers.
#if defined(__GNUC__) && (defined(__aarch64__) || (defined(__arm__) && !defined(__SOFTFP__))) && \
    !defined(QUORVEL_PLAIN_ONLY)
#define QUORVEL_NEON_VECTORS 1
#if defined(__aarch64__) || defined(__ARM_NEON)
#define QUORVEL_NEON_FUNCTION
#else
#define QUORVEL_NEON_FUNCTION __attribute__((target("fpu=neon")))
#endif
#endif

// Each form gives the same bytes; the plain one is portable C++ that the compiler vectorises as
// it can.
enum class VectorUnit { kPlain, kSse2, kAvx2, kNeon };

inline constexpr VectorUnit kEveryVectorUnit[] = {VectorUnit::kPlain, VectorUnit::kSse2, VectorUnit::kAvx2,
                                                  VectorUnit::kNeon};

// "plain", "sse2", "avx2" or "neon".
const char* VectorUnitName(VectorUnit unit);

// Whether this build and this processor can run unit's code.
bool VectorUnitAvailable(VectorUnit unit);

// The fastest available unit.
VectorUnit BestVectorUnit();

#endif
