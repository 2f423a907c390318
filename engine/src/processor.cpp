#include "processor.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#if defined(GLIX_WIDE_VECTORS)
#include <cpuid.h>
#endif

namespace glix::detail {
namespace {

constexpr std::array kAllKernels{Simd::plain, Simd::sse2, Simd::avx2, Simd::avx512};

constexpr std::array kBuiltKernels
{
    Simd::plain,
#if defined(__SSE2__)
        Simd::sse2,
#endif
#if defined(GLIX_WIDE_VECTORS)
        Simd::avx2, Simd::avx512,
#endif
};

#if defined(GLIX_WIDE_VECTORS)
// AVX2 and the bit instructions its paths use beside it (POPCNT, BMI1, LZCNT).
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

// The processors before Ice Lake slow their clock for 512-bit work, which
// would cost the rest of the pass more than the masks gain; those after have
// VBMI2 as well.
bool has_avx512()
{
    __builtin_cpu_init();
    return has_avx2_set() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
           && __builtin_cpu_supports("avx512vbmi2");
}
#endif

// "a", "a and b", "a, b and c".
std::string name_list(std::span<const Simd> kernels)
{
    std::string list;
    for (std::size_t i = 0; i < kernels.size(); ++i) {
        if (i > 0)
            list += i + 1 == kernels.size() ? " and " : ", ";
        list += simd_name(kernels[i]);
    }
    return list;
}

SimdChoice chosen_here()
{
    const std::vector<Simd> runnable = runnable_kernels();
    return choose_kernel(std::getenv(kSimdVariable), runnable);
}

} // namespace

std::string_view simd_name(Simd simd)
{
    switch (simd) {
    case Simd::plain:
        return "plain";
    case Simd::sse2:
        return "sse2";
    case Simd::avx2:
        return "avx2";
    case Simd::avx512:
        return "avx512";
    }
    return "plain";
}

std::span<const Simd> built_kernels() { return kBuiltKernels; }

bool runs_here(Simd kernel)
{
    switch (kernel) {
    case Simd::plain:
        return true;
#if defined(__SSE2__)
    case Simd::sse2:
        return true;
#endif
#if defined(GLIX_WIDE_VECTORS)
    case Simd::avx2:
        return has_avx2_set();
    case Simd::avx512:
        return has_avx512();
#endif
    default:
        return false;
    }
}

std::vector<Simd> runnable_kernels()
{
    std::vector<Simd> runnable;
    for (const Simd kernel : kBuiltKernels)
        if (runs_here(kernel))
            runnable.push_back(kernel);
    return runnable;
}

SimdChoice choose_kernel(const char* forced, std::span<const Simd> runnable)
{
    SimdChoice choice;
    if (!runnable.empty())
        choice.kernel = runnable.back();
    if (forced == nullptr || *forced == '\0')
        return choice;
    const std::string_view name = forced;
    const std::string asked = std::string(kSimdVariable) + "=\"" + std::string(name) + "\"";
    const std::string runs = "this processor runs " + name_list(runnable);
    for (const Simd kernel : runnable) {
        if (simd_name(kernel) == name) {
            choice.kernel = kernel;
            return choice;
        }
    }
    for (const Simd kernel : kAllKernels) {
        if (simd_name(kernel) != name)
            continue;
        bool built = false;
        for (const Simd have : kBuiltKernels)
            built = built || have == kernel;
        choice.refused = built ? asked + " names a kernel this processor cannot run; " + runs
                               : asked + " names a kernel this build does not have; " + runs;
        return choice;
    }
    choice.refused = asked + " names no kernel; " + runs;
    return choice;
}

std::optional<std::string> simd_refusal()
{
    SimdChoice choice = chosen_here();
    if (choice.refused.empty())
        return std::nullopt;
    return std::move(choice.refused);
}

Simd active_kernel()
{
    // Chosen on the first call, whenever that is: before main() too.
    static const Simd kernel = [] {
        const SimdChoice choice = chosen_here();
        if (!choice.refused.empty()) {
            // A program that did not check the variable first. A pass gets
            // here at its first block, before it has changed anything; no
            // destructors run, since other threads may still be at work.
            std::fflush(nullptr);
            std::fprintf(stderr, "%s\n", choice.refused.c_str());
            std::_Exit(2);
        }
        return choice.kernel;
    }();
    return kernel;
}

} // namespace glix::detail
