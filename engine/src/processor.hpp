#pragma once

// What the scanner's and the rule's paths share: when those for wider vectors
// are built, how the processor is asked for them, and a bit count for the
// others.

#include <cstddef>
#include <cstdint>

// x86 with GCC or Clang. Not with MinGW: GCC does not realign the stack for
// 32-byte spills on 64-bit Windows, so one spilled register would crash there.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))                  \
    && !defined(_WIN32)
#define GLIX_WIDE_VECTORS 1
#endif

namespace glix::detail {

// The set bits of BITS. The baseline x86-64 target has no popcnt
// instruction; this beats the library call.
inline std::size_t bit_count(std::uint64_t bits)
{
    bits = bits - ((bits >> 1) & 0x5555555555555555u);
    bits = (bits & 0x3333333333333333u) + ((bits >> 2) & 0x3333333333333333u);
    return static_cast<std::size_t>((((bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0Fu) * 0x0101010101010101u)
                                    >> 56);
}

#if defined(GLIX_WIDE_VECTORS)
// Whether the processor has AVX2 and the bit instructions the paths built
// for it use beside it (POPCNT, BMI1, LZCNT).
bool has_avx2_set();
#endif

} // namespace glix::detail
