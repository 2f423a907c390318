#include "processor.hpp"

#if defined(GLIX_WIDE_VECTORS)
#include <cpuid.h>

namespace glix::detail {

bool has_avx2_set()
{
    __builtin_cpu_init();
    // Not every compiler names lzcnt to __builtin_cpu_supports: it is bit 5
    // of ECX in the extended leaf.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool lzcnt = __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 5)) != 0;
    return lzcnt && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")
           && __builtin_cpu_supports("bmi");
}

} // namespace glix::detail
#endif
