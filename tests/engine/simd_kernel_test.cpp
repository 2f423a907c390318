// The kernels of the line scanner and the surface rule: every one this
// processor runs gives the same results on the same input as the plain one,
// and GLIX_SIMD chooses among them or is refused.

#include "line_scanner.hpp"
#include "processor.hpp"
#include "surface_rule_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using glix::detail::Simd;

std::string name_of(Simd kernel) { return std::string(glix::detail::simd_name(kernel)); }

TEST(SimdKernels, TheWidestTheProcessorRunsIsChosenUnlessOneIsNamed)
{
    const std::vector<Simd> runnable = glix::detail::runnable_kernels();
    ASSERT_FALSE(runnable.empty());
    EXPECT_EQ(runnable.front(), Simd::plain);
    EXPECT_TRUE(std::is_sorted(runnable.begin(), runnable.end()));
    for (const Simd kernel : glix::detail::built_kernels())
        EXPECT_EQ(glix::detail::runs_here(kernel), std::ranges::count(runnable, kernel) == 1)
            << name_of(kernel);
#if defined(__SSE2__)
    EXPECT_EQ(std::ranges::count(runnable, Simd::sse2), 1);
#endif
    // The tests may be run with a kernel named (GLIX_SIMD=sse2 ctest ...).
    const char* const named = std::getenv(glix::detail::kSimdVariable);
    if (named == nullptr || *named == '\0')
        EXPECT_EQ(glix::detail::active_kernel(), runnable.back());
    else
        EXPECT_EQ(name_of(glix::detail::active_kernel()), named);
    EXPECT_FALSE(glix::detail::simd_refusal().has_value());
}

struct ChoiceCase {
    const char* variable;
    Simd kernel;
    std::string refused;
};

TEST(SimdKernels, ANameIsTakenOrRefused)
{
    // A processor that runs the first three.
    const std::vector<Simd> runnable = {Simd::plain, Simd::sse2, Simd::avx2};
    const std::string runs = "; this processor runs plain, sse2 and avx2";
#if defined(GLIX_WIDE_VECTORS)
    const std::string avx512_refused = "GLIX_SIMD=\"avx512\" names a kernel this processor cannot run" + runs;
#else
    const std::string avx512_refused = "GLIX_SIMD=\"avx512\" names a kernel this build does not have" + runs;
#endif
    const std::vector<ChoiceCase> cases = {
        {nullptr, Simd::avx2, ""},
        {"", Simd::avx2, ""},
        {"plain", Simd::plain, ""},
        {"sse2", Simd::sse2, ""},
        {"avx2", Simd::avx2, ""},
        {"avx512", Simd::avx2, avx512_refused},
        {"avx9", Simd::avx2, "GLIX_SIMD=\"avx9\" names no kernel" + runs},
        {"AVX2", Simd::avx2, "GLIX_SIMD=\"AVX2\" names no kernel" + runs},
        {"avx2 ", Simd::avx2, "GLIX_SIMD=\"avx2 \" names no kernel" + runs},
    };
    for (const ChoiceCase& c : cases) {
        const glix::detail::SimdChoice choice = glix::detail::choose_kernel(c.variable, runnable);
        const char* const shown = c.variable != nullptr ? c.variable : "(unset)";
        EXPECT_EQ(choice.refused, c.refused) << shown;
        if (c.refused.empty()) {
            EXPECT_EQ(choice.kernel, c.kernel) << shown;
        }
    }
    const std::vector<Simd> plain_only = {Simd::plain};
#if defined(__SSE2__)
    const std::string sse2_refused = "GLIX_SIMD=\"sse2\" names a kernel this processor cannot run";
#else
    const std::string sse2_refused = "GLIX_SIMD=\"sse2\" names a kernel this build does not have";
#endif
    EXPECT_EQ(glix::detail::choose_kernel("sse2", plain_only).refused,
              sse2_refused + "; this processor runs plain");
}

struct FoundEnd {
    std::size_t at;
    bool maybe_surface;
    bool crlf;
    bool operator==(const FoundEnd&) const = default;
};

std::vector<FoundEnd> ends_with(glix::detail::LineEndFill fill, std::string_view data)
{
    glix::LineEnds::Batch batch;
    glix::LineEnds ends(data.data(), data.size(), batch, fill);
    std::vector<FoundEnd> found;
    for (;;) {
        FoundEnd end{0, false, false};
        end.at = static_cast<std::size_t>(ends.next(end.maybe_surface, end.crlf) - data.data());
        found.push_back(end);
        if (end.at == data.size())
            return found;
    }
}

// Where each line ends, as the scanner must find it, from the bytes alone.
std::vector<FoundEnd> model_ends(std::string_view data)
{
    std::vector<FoundEnd> found;
    bool dot_m = false;
    for (std::size_t at = 0; at <= data.size(); ++at) {
        if (at == data.size()) {
            found.push_back({at, dot_m, false});
            break;
        }
        const char c = data[at];
        if (c == '\r' || (c == '\n' && (at == 0 || data[at - 1] != '\r'))) {
            found.push_back({at, dot_m, c == '\r' && at + 1 < data.size() && data[at + 1] == '\n'});
            dot_m = false;
        } else if (c == '.' && at + 1 < data.size() && (data[at + 1] | 0x20) == 'm') {
            dot_m = true;
        }
    }
    return found;
}

// Bytes dense in line ends, dots and Ms, from a few bytes to several batches
// of line ends, each seen from every place in a chunk of 64 bytes, so that
// every pair of them lies across a chunk's and a batch's edge, and the last
// chunk is short.
TEST(SimdKernels, EveryKernelFindsTheSameLineEnds)
{
    const std::vector<Simd> kernels = glix::detail::runnable_kernels();
    std::mt19937 random(25);
    const std::string bytes = "\r\n.mM a4";
    for (int round = 0; round < 120; ++round) {
        const std::size_t size = round < 60 ? random() % 300 : 1000 + random() % 4000;
        std::string data;
        while (data.size() < size + glix::detail::kChunkBytes) {
            if (random() % 80 == 0)
                data.append(random() % 2000, 'a'); // a line longer than a chunk, or a batch
            data += bytes[random() % bytes.size()];
        }
        for (std::size_t start = 0; start < glix::detail::kChunkBytes; ++start) {
            const std::string_view seen = std::string_view(data).substr(start, size);
            const std::vector<FoundEnd> expected = model_ends(seen);
            for (const Simd kernel : kernels) {
                ASSERT_EQ(ends_with(glix::detail::line_end_fill(kernel), seen), expected)
                    << name_of(kernel) << " kernel, round " << round << ", from byte " << start;
            }
        }
    }
}

// Surface lines near the signature, of every length the rule's windows of
// bytes tell apart: fields that read as 4, 7, -1 or not, extra and missing
// spaces, ".mat " in other cases and more than once.
std::string surface_line(std::mt19937& random)
{
    static const std::vector<std::string> flags
        = {"4", "4", "4", "04", "4.0", "4e0", "40", "+4", "-4", "3", "", "4x", "1e1", ".4e1", "4E", "44"};
    static const std::vector<std::string> adjoins = {"5", "-1", "-1", "0", "-1.0", "-01", "", "-1e0", "7"};
    static const std::vector<std::string> adjoin_flags = {"7", "7", "7", "7.0", "07", "70", "", "17", "7e"};
    static const std::vector<std::string> others = {"3", "1", "0", "40", "-.5", ".25", "1E+16", "x", "", "2"};
    const auto pick
        = [&random](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    std::string line = std::string(random() % 40, 'w');
    line += random() % 8 == 0 ? ".MaT " : ".mat ";
    line += pick(flags) + " " + pick(flags) + " " + pick(flags);
    for (int field = 4; field <= 7; ++field)
        line += " " + pick(others);
    line += " " + pick(adjoins) + " " + pick(adjoins) + " " + pick(adjoin_flags);
    line += " " + pick(others) + " " + pick(others);
    switch (random() % 8) {
    case 0:
        line += " "; // a thirteenth field, empty
        break;
    case 1:
        line.insert(random() % line.size(), " ");
        break;
    case 2:
        line.erase(random() % line.size(), 1);
        break;
    case 3:
        line.insert(0, "a.mat ");
        break;
    default:
        break;
    }
    return line;
}

TEST(SimdKernels, EveryKernelDecidesAndRebuildsTheSameLines)
{
    const std::vector<Simd> kernels = glix::detail::runnable_kernels();
    std::mt19937 random(26);
    std::size_t repaired = 0, full = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string line = surface_line(random);
        std::string expected = "untouched";
        const glix::RuleOutcome outcome = glix::detail::apply_rule_with(Simd::plain, line, expected);
        repaired += outcome == glix::RuleOutcome::repaired ? 1 : 0;
        full += outcome == glix::RuleOutcome::field_table_full ? 1 : 0;
        for (const Simd kernel : kernels) {
            std::string rebuilt = "untouched";
            ASSERT_EQ(glix::detail::apply_rule_with(kernel, line, rebuilt), outcome)
                << name_of(kernel) << " kernel: \"" << line << "\"";
            ASSERT_EQ(rebuilt, expected) << name_of(kernel) << " kernel: \"" << line << "\"";
        }
        std::string rebuilt = "untouched";
        ASSERT_EQ(glix::apply_rule(line, rebuilt), outcome) << "\"" << line << "\"";
        ASSERT_EQ(rebuilt, expected) << "\"" << line << "\"";
    }
    // The lines reach each outcome often.
    EXPECT_GT(repaired, 300u);
    EXPECT_GT(full, 500u);
}

} // namespace
