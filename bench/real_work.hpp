#pragma once

// The work people really do, each timed in pairs against a reference run in
// the same round (the order alternating from pair to pair):
//   - one level of a few MB: the engine's pass in this process, as a click
//     in the window runs it, against a durable replace (read, write a new
//     file in the same folder, fsync it, rename it over the level, fsync the
//     folder);
//   - a pack of levels: `glix-killer --repair` (or, without the program, the
//     engine's pass in a loop in this process) against the same durable
//     replace of every level;
//   - start-up: GLIX Killer from exec to its window first drawn on a private
//     X display, home holding many folders and levels, against an empty Qt
//     Widgets window.

#include "launcher.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace glix_bench {

struct PairedFigure {
    std::vector<double> subject;   // seconds
    std::vector<double> reference; // seconds
    std::vector<double> ratios;    // subject / reference, pair by pair
    std::string not_measured;      // why, when it could not be measured
};

PairedFigure time_one_level(const std::string& folder, std::uint64_t size, int pairs);

// KILLER empty: the engine's pass in this process, level after level.
PairedFigure time_level_pack(const std::string& killer, const std::string& folder, int levels,
                             std::uint64_t size, int pairs);

PairedFigure time_start_up(const std::string& killer, const std::string& empty_window,
                           const std::string& folder, int folders, int levels, int pairs);

} // namespace glix_bench
