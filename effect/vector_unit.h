// The processor's vector instructions the filter can use, chosen once per call.
#ifndef QUORVEL_EFFECT_VECTOR_UNIT_H
#define QUORVEL_EFFECT_VECTOR_UNIT_H

// Each form gives the same bytes; the plain one is portable C++ that the compiler vectorises as
// it can (NEON on ARM), the others are written for x86-64.
enum class VectorUnit { kPlain, kSse2, kAvx2 };

// Whether this build and this processor can run unit's code.
bool VectorUnitAvailable(VectorUnit unit);

// The fastest available unit.
VectorUnit BestVectorUnit();

#endif
