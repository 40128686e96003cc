#include "vector_unit.h"

bool VectorUnitAvailable(VectorUnit unit) {
    switch (unit) {
        case VectorUnit::kPlain:
            return true;
#if defined(__SSE2__) && defined(__GNUC__)
        case VectorUnit::kSse2:
            return true;
        case VectorUnit::kAvx2:
            // Checks the operating system saves the wider registers, too.
            return __builtin_cpu_supports("avx2");
#endif
        default:
            return false;
    }
}

VectorUnit BestVectorUnit() {
    if (VectorUnitAvailable(VectorUnit::kAvx2)) return VectorUnit::kAvx2;
    return VectorUnitAvailable(VectorUnit::kSse2) ? VectorUnit::kSse2 : VectorUnit::kPlain;
}
