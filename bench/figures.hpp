#pragma once

// Sizes, rates and the targets a benchmark checks. Both benchmarks end the
// same way: every target on its own line, and status kTargetMissed when one
// of them is missed.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace glix_bench {

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kGiB = 1024 * kMiB;

double seconds_since(std::chrono::steady_clock::time_point start);

// "1 GiB", "256 MiB", "1000 bytes".
std::string format_size(std::uint64_t bytes);
// "256M", "1G", "4096", "64KiB".
bool parse_size(std::string_view text, std::uint64_t& bytes);

double mb_per_s(std::uint64_t bytes, double seconds);
double median(std::vector<double> values);
double best(const std::vector<double>& values);

inline constexpr int kTargetMissed = 3;

class Targets {
public:
    explicit Targets(std::string program);

    void check(std::string_view target, bool holds, std::string_view measured);
    void not_measured(std::string_view target, std::string_view why);

    // 0 when every checked target holds; otherwise says which were missed on
    // stderr and gives kTargetMissed.
    int exit_status() const;

private:
    void print(std::string_view target, std::string_view verdict, std::string_view detail);

    std::string program_;
    std::vector<std::string> missed_;
    bool heading_shown_ = false;
};

} // namespace glix_bench
