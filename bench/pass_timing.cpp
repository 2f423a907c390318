/*
 * Measures one level size for the gib figure: it writes a synthetic master level, then runs a
 * number of rounds, each timing the in-process I/O floor and then the driver on a fresh copy.
 * Floor and pass alternate within every round. After each pass the driver's exit status, printed
 * repair count and resulting bytes are checked, and any mismatch throws. The function collects the
 * per-round times and the largest peak memory, deletes its files, and prints best and median
 * throughput.
 */
#include "pass_timing.hpp"

#include "figures.hpp"
#include "files.hpp"
#include "glix/repair_pass.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

namespace glix_bench {

namespace fs = std::filesystem;

SizeResult time_size(Launcher& launcher, const std::string& driver, int rounds, const std::string& folder,
                     std::uint64_t size, std::vector<char>& buffer)
{
    SizeResult result;
    result.requested = size;
    const std::string master = folder + "/master.jed";
    const std::string level_dir = folder + "/levels";
    const std::string level_name = "bench.jed";
    const std::string level = level_dir + "/" + level_name;
    const std::string cache_home = folder + "/cache";
    const std::string floor_temp = folder + "/floor-temp.txt";
    const std::string floor_new = folder + "/floor-new.jed";
    fs::create_directories(level_dir);
    fs::create_directories(cache_home);
    // The driver runs with this cache folder; the engine says where its temporary file goes then.
    ::setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
    const std::string pass_temp = glix::temporary_file_path();

    std::printf("\n== %s: making the level...", format_size(size).c_str());
    std::fflush(stdout);
    const auto made = std::chrono::steady_clock::now();
    result.level = write_level(master, size);
    std::printf(" %.1f s\n", seconds_since(made));
    std::printf("   %llu bytes, %llu lines, %llu surface lines, %llu GLIXs\n",
                static_cast<unsigned long long>(result.level.bytes),
                static_cast<unsigned long long>(result.level.lines),
                static_cast<unsigned long long>(result.level.surfaces),
                static_cast<unsigned long long>(result.level.glixes));

    // The floor copies to a temporary file without fsync, then to a new file with fsync. Both
    // files are removed again before the pass runs.
    for (int round = 1; round <= rounds; ++round) {
        remove_if_present(floor_temp);
        remove_if_present(floor_new);
        ::sync(); // earlier rounds' dirty pages must not be flushed on this round's clock
        auto start = std::chrono::steady_clock::now();
        copy_file(master, floor_temp, buffer, false);
        copy_file(floor_temp, floor_new, buffer, true);
        const double floor_seconds = seconds_since(start);
        result.floor_seconds.push_back(floor_seconds);
        remove_if_present(floor_temp);
        remove_if_present(floor_new);

        // A fresh copy each round, because the pass rewrites the level in place.
        copy_file(master, level, buffer, false);
        remove_if_present(pass_temp);
        ::sync();
        const DriverRun run = launcher.run(driver, level_dir, level_name, cache_home, folder + "/driver.out",
                                           folder + "/driver.err");
        check_interrupt();
        // Any non-zero exit or death by signal stops the whole benchmark with the driver's stderr.
        if (!WIFEXITED(run.wait_status) || WEXITSTATUS(run.wait_status) != 0)
            fail("the driver FAILED on the " + format_size(size) + " level, round " + std::to_string(round)
                 + ": " + describe_status(run.wait_status)
                 + (run.err.empty() ? "" : "\n  stderr: " + run.err));
        // The driver's stdout must be exactly the GLIX count in decimal. For example, 1234 GLIXs
        // needs "1234", with no newline.
        if (run.out != std::to_string(result.level.glixes))
            fail("the driver reported \"" + run.out + "\" repairs; the level has "
                 + std::to_string(result.level.glixes) + " GLIXs");
        std::uint64_t bytes = 0;
        // Both the digest and the byte count must match what write_level recorded.
        if (digest_file(level, buffer, bytes) != result.level.expected_digest || bytes != result.level.bytes)
            fail("the repaired level is not what it should be (" + std::to_string(bytes) + " bytes, expected "
                 + std::to_string(result.level.bytes) + "); " + first_difference(level, size));
        result.pass_seconds.push_back(run.seconds);
        // The reported peak is the largest over every round.
        result.peak_mib = std::max(result.peak_mib, run.peak_mib);

        std::printf("   round %d: floor %7.3f s %8.1f MB/s | pass %7.3f s %8.1f MB/s, peak %.1f MiB\n", round,
                    floor_seconds, mb_per_s(result.level.bytes, floor_seconds), run.seconds,
                    mb_per_s(result.level.bytes, run.seconds), run.peak_mib);
        std::fflush(stdout);
    }
    remove_if_present(master);
    remove_if_present(level);
    remove_if_present(pass_temp);

    // The best times feed the target in report_gib; the medians are only shown beside them.
    const double pass = best(result.pass_seconds);
    const double floor = best(result.floor_seconds);
    std::printf("   %s: pass %.1f MB/s (median %.1f), floor %.1f MB/s (median %.1f), "
                "pass/floor %.2f (median %.2f), peak %.1f MiB\n",
                format_size(size).c_str(), mb_per_s(result.level.bytes, pass),
                mb_per_s(result.level.bytes, median(result.pass_seconds)),
                mb_per_s(result.level.bytes, floor),
                mb_per_s(result.level.bytes, median(result.floor_seconds)), pass / floor,
                median(result.pass_seconds) / median(result.floor_seconds), result.peak_mib);
    return result;
}

} // namespace glix_bench
