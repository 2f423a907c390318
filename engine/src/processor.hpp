#pragma once

// Which vector instructions the line scanner and the surface rule use: the
// kernels this build has, those the processor can run, and the one chosen,
// once, for both. GLIX_SIMD names a kernel to use instead (tests, bug
// reports); a name that is no kernel, or one the processor cannot run, is
// refused, never passed over.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// x86 with GCC or Clang. Not with MinGW: GCC does not realign the stack for
// 32-byte spills on 64-bit Windows, so one spilled register would crash there.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))                  \
    && !defined(_WIN32)
#define GLIX_WIDE_VECTORS 1
#endif

namespace glix::detail {

// From the narrowest to the widest.
enum class Simd : unsigned char {
    plain,  // C++ alone, a byte at a time
    sse2,   // 16-byte compares
    avx2,   // 32-byte compares, with POPCNT, BMI1 and LZCNT
    avx512, // 64-byte compares into masks (AVX-512 F, BW and VBMI2)
};

// The environment variable that names the kernel to use.
inline constexpr const char* kSimdVariable = "GLIX_SIMD";

// Every kernel's name, whether this build has it or not.
std::string_view simd_name(Simd simd);

// The kernels this build has, from the narrowest.
std::span<const Simd> built_kernels();

// Whether this processor can run KERNEL (false for a kernel not built).
bool runs_here(Simd kernel);

// The kernels this build has that this processor can run, from the narrowest.
std::vector<Simd> runnable_kernels();

struct SimdChoice {
    Simd kernel = Simd::plain;
    std::string refused; // why the name asked for is not used; empty when it is
};

// The kernel for FORCED, the variable's value (null or empty: not set), on a
// processor that runs RUNNABLE (from the narrowest): the widest of them
// unless forced.
SimdChoice choose_kernel(const char* forced, std::span<const Simd> runnable);

// The kernel the scanner and the rule use, chosen on first use from the
// variable and this processor. A refused name ends the program with status 2
// and the reason on stderr; programs call simd_refusal() first, to say it
// their own way.
Simd active_kernel();

// Why GLIX_SIMD is refused, or nothing when it is unset or names a kernel
// this processor runs.
std::optional<std::string> simd_refusal();

// The set bits of BITS. The baseline x86-64 target has no popcnt
// instruction; this beats the library call.
inline std::size_t bit_count(std::uint64_t bits)
{
    bits = bits - ((bits >> 1) & 0x5555555555555555u);
    bits = (bits & 0x3333333333333333u) + ((bits >> 2) & 0x3333333333333333u);
    return static_cast<std::size_t>((((bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0Fu) * 0x0101010101010101u)
                                    >> 56);
}

} // namespace glix::detail
