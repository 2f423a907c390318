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

// A full backups folder, as a user's is after many repairs: COUNT backups of
// SIZE bytes made by `KILLER --repair` itself, kept aside in a folder of its
// own and put back under a cache folder before each timed run.
class FullBackups {
public:
    FullBackups(const std::string& killer, const std::string& folder, int count, std::uint64_t size);
    // Puts the full backups folder back as CACHE_HOME/glix-killer/backups.
    void restore(const std::string& cache_home) const;
    [[nodiscard]] const std::string& description() const { return description_; }

private:
    std::string kept_;
    std::string description_;
};

// FULL: the backups folder is full, put back before each timed pass.
PairedFigure time_one_level(const std::string& folder, std::uint64_t size, int pairs,
                            const FullBackups* full = nullptr);

// KILLER empty: the engine's pass in this process, level after level.
PairedFigure time_level_pack(const std::string& killer, const std::string& folder, int levels,
                             std::uint64_t size, int pairs, const FullBackups* full = nullptr);

// A file system of TYPE ("ext4", with its journal, or "xfs") in a loop image
// under FOLDER, mounted while the object lives; needs root.
class LoopFileSystem {
public:
    LoopFileSystem(const std::string& folder, const std::string& type, std::uint64_t size);
    ~LoopFileSystem();
    LoopFileSystem(const LoopFileSystem&) = delete;
    LoopFileSystem& operator=(const LoopFileSystem&) = delete;
    [[nodiscard]] const std::string& mount_point() const { return mount_; }

private:
    std::string image_;
    std::string mount_;
    bool mounted_ = false;
};

PairedFigure time_start_up(const std::string& killer, const std::string& empty_window,
                           const std::string& folder, int folders, int levels, int pairs);

} // namespace glix_bench
