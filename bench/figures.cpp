/*
 * Formats and parses byte sizes, turns bytes and seconds into MB/s, and reduces a series of round
 * times to its best and median. Targets collects the result of each target: check and not_measured
 * print one line each under a heading that is printed once, check remembers the targets that
 * missed, and exit_status reports those on stderr and turns them into kTargetMissed.
 */
#include "figures.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

namespace glix_bench {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Uses the largest unit that divides the size exactly. For example, 1.5 GiB prints as "1536 MiB",
// and 1000 prints as "1000 bytes".
std::string format_size(std::uint64_t bytes)
{
    char text[64];
    if (bytes % kGiB == 0)
        std::snprintf(text, sizeof text, "%llu GiB", static_cast<unsigned long long>(bytes / kGiB));
    else if (bytes % kMiB == 0)
        std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>(bytes / kMiB));
    else
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
}

// Accepts digits followed by an optional unit of K, M or G in either case, or KiB, MiB or GiB. For
// example, "64KiB" gives 65536. Zero, other units such as "1T", and results above UINT64_MAX are
// refused, and BYTES is left as it was.
bool parse_size(std::string_view text, std::uint64_t& bytes)
{
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || value == 0)
        return false;
    std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
    std::uint64_t scale = 1;
    if (unit == "K" || unit == "k" || unit == "KiB")
        scale = 1024;
    else if (unit == "M" || unit == "m" || unit == "MiB")
        scale = kMiB;
    else if (unit == "G" || unit == "g" || unit == "GiB")
        scale = kGiB;
    else if (!unit.empty())
        return false;
    // Compared before the multiplication so the product cannot wrap.
    if (value > UINT64_MAX / scale)
        return false;
    bytes = value * scale;
    return true;
}

double mb_per_s(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

// Takes the vector by value, so the sort does not reorder the caller's series.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // With an odd count this is the middle value. With an even count it is the mean of the two
    // middle values: for example, {1,2,3,4} gives 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The lowest time, taken as the best round.
double best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

Targets::Targets(std::string program) : program_(std::move(program)) {}

// Prints HOLDS or MISSED. A missed target is kept with its measured value so exit_status can
// report it.
void Targets::check(std::string_view target, bool holds, std::string_view measured)
{
    print(target, holds ? "HOLDS" : "MISSED", measured);
    if (!holds)
        missed_.push_back(std::string(target) + " (" + std::string(measured) + ")");
}

void Targets::not_measured(std::string_view target, std::string_view why)
{
    print(target, "not measured", why);
}

// Flushes stdout first, so the lines about missed targets on stderr come after the table.
int Targets::exit_status() const
{
    std::fflush(stdout);
    for (const std::string& target : missed_)
        std::fprintf(stderr, "%s: target MISSED: %s\n", program_.c_str(), target.c_str());
    return missed_.empty() ? 0 : kTargetMissed;
}

void Targets::print(std::string_view target, std::string_view verdict, std::string_view detail)
{
    // The "targets:" heading is printed only once, before whichever line comes first.
    if (!heading_shown_) {
        std::printf("\ntargets:\n");
        heading_shown_ = true;
    }
    const std::string label = std::string(target) + ":";
    std::printf("  %-30s%.*s (%.*s)\n", label.c_str(), static_cast<int>(verdict.size()), verdict.data(),
                static_cast<int>(detail.size()), detail.data());
}

} // namespace glix_bench
