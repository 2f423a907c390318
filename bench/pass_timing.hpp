#pragma once

// One size of glix-bench: make the level, then time rounds of the I/O floor
// and of the driver on it, checking every repaired level.

#include "launcher.hpp"
#include "synthetic_level.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace glix_bench {

struct SizeResult {
    std::uint64_t requested = 0;
    LevelFacts level;
    std::vector<double> floor_seconds;
    std::vector<double> pass_seconds;
    double peak_mib = 0;
};

// The floor copies the level to a temporary file and that to a new file with
// a buffer of this size, and flushes the new file.
inline constexpr std::size_t kCopyBuffer = 1024 * 1024;

SizeResult time_size(Launcher& launcher, const std::string& driver, int rounds, const std::string& folder,
                     std::uint64_t size, std::vector<char>& buffer);

} // namespace glix_bench
