// glix-bench: times one repair pass (the glix-pass driver, as a separate
// process) against the least any pass has to do with the same bytes, and
// measures the driver's peak memory.
//
// The floor is an in-process read/write loop with a 1 MiB buffer: copy the
// level to a temporary file, copy that to a new file, fsync the new file.
// That is the I/O a pass cannot avoid (read the level, write the temporary
// file, read it back, write the level, make the level durable).

#include "figures.hpp"
#include "files.hpp"
#include "launcher.hpp"
#include "pass_timing.hpp"
#include "synthetic_level.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#ifndef GLIX_BENCH_DEFAULT_DRIVER
#define GLIX_BENCH_DEFAULT_DRIVER "glix-pass"
#endif

namespace {

using namespace glix_bench;

constexpr double kRatioTarget = 1.5;
constexpr double kPeakTargetMiB = 16.0;

struct Options {
    std::vector<std::uint64_t> sizes;
    int rounds = 3;
    std::string driver = GLIX_BENCH_DEFAULT_DRIVER;
    bool linearity = false;
    std::string make_level;
};

void usage(std::FILE* to)
{
    std::fprintf(
        to,
        "usage: glix-bench [--size N[K|M|G]]... [--rounds N] [--driver PATH] [--linearity]\n"
        "       glix-bench --make-level PATH [--size N[K|M|G]]\n"
        "\n"
        "Times the glix-pass driver on a synthetic level against the I/O floor (copy the\n"
        "level to a temporary file, copy that to a new file, fsync it; read/write loop,\n"
        "1 MiB buffer) and measures the driver's peak memory (ru_maxrss).\n"
        "  --size N       level size, repeatable (default 1G)\n"
        "  --rounds N     rounds per size, floor and pass alternating (default 3)\n"
        "  --driver PATH  the glix-pass to time (default %s)\n"
        "  --linearity    also run 256M and 1G and compare their pass times\n"
        "  --make-level   only write the synthetic level to PATH (for profiling)\n"
        "Temporary files go to a fresh folder under $TMPDIR (or /tmp).\n"
        "Exit status: 0 every target holds, 1 failure, 2 usage, 3 a target missed, 130 interrupted.\n",
        GLIX_BENCH_DEFAULT_DRIVER);
}

// Fills OPTIONS; gives an exit status when there is nothing more to do.
std::optional<int> parse_options(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        std::uint64_t size = 0;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--size" && has_value && parse_size(argv[i + 1], size)) {
            options.sizes.push_back(size);
            ++i;
        } else if (arg == "--rounds" && has_value && std::atoi(argv[i + 1]) > 0) {
            options.rounds = std::atoi(argv[++i]);
        } else if (arg == "--driver" && has_value) {
            options.driver = argv[++i];
        } else if (arg == "--make-level" && has_value) {
            options.make_level = argv[++i];
        } else if (arg == "--linearity") {
            options.linearity = true;
        } else {
            std::fprintf(stderr, "glix-bench: bad argument: %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    if (options.sizes.empty())
        options.sizes.push_back(kGiB);
    return std::nullopt;
}

int report(const Options& options, const std::vector<SizeResult>& results)
{
    const SizeResult* at_1g = nullptr;
    const SizeResult* at_256m = nullptr;
    double peak = 0;
    for (const SizeResult& result : results) {
        if (result.requested == kGiB)
            at_1g = &result;
        if (result.requested == 256 * kMiB)
            at_256m = &result;
        peak = std::max(peak, result.peak_mib);
    }
    Targets targets("glix-bench");
    char text[64];
    std::snprintf(text, sizeof text, "pass/floor <= %.1f at 1 GiB", kRatioTarget);
    const std::string ratio_target = text;
    if (at_1g) {
        const double ratio = best(at_1g->pass_seconds) / best(at_1g->floor_seconds);
        std::snprintf(text, sizeof text, "%.2f", ratio);
        targets.check(ratio_target, ratio <= kRatioTarget, text);
    } else {
        targets.not_measured(ratio_target, "no 1 GiB run");
    }
    std::snprintf(text, sizeof text, "%.1f MiB", peak);
    const std::string measured_peak = text;
    std::snprintf(text, sizeof text, "peak memory <= %.0f MiB", kPeakTargetMiB);
    targets.check(text, peak <= kPeakTargetMiB, measured_peak);
    if (options.linearity && at_1g && at_256m) {
        const double bytes_ratio
            = static_cast<double>(at_1g->level.bytes) / static_cast<double>(at_256m->level.bytes);
        std::printf("linearity: 1 GiB / 256 MiB pass time %.2f (ideal %.2f); floor %.2f\n",
                    best(at_1g->pass_seconds) / best(at_256m->pass_seconds), bytes_ratio,
                    best(at_1g->floor_seconds) / best(at_256m->floor_seconds));
    }
    return targets.exit_status();
}

int run(int argc, char** argv, Launcher& launcher)
{
    Options options;
    if (const std::optional<int> status = parse_options(argc, argv, options))
        return *status;

    if (!options.make_level.empty()) {
        const LevelFacts facts = write_level(options.make_level, options.sizes.front());
        std::printf("%s: %llu bytes, %llu lines, %llu GLIXs\n", options.make_level.c_str(),
                    static_cast<unsigned long long>(facts.bytes),
                    static_cast<unsigned long long>(facts.lines),
                    static_cast<unsigned long long>(facts.glixes));
        return 0;
    }
    if (::access(options.driver.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "glix-bench: no driver at %s (use --driver PATH)\n", options.driver.c_str());
        return 1;
    }
    if (options.linearity) {
        options.sizes.push_back(256 * kMiB);
        options.sizes.push_back(kGiB);
    }
    std::sort(options.sizes.begin(), options.sizes.end());
    options.sizes.erase(std::unique(options.sizes.begin(), options.sizes.end()), options.sizes.end());

    TempFolder folder("glix-bench");
    std::printf("glix-bench: driver %s\n", options.driver.c_str());
    std::printf("temporary folder %s; %d rounds per size, best of them shown first; MB = 10^6 bytes\n",
                folder.path().c_str(), options.rounds);
    std::printf("floor: read/write loop with a 1 MiB buffer, level -> temporary file -> new file, fsync of "
                "the new file\n");
    std::printf("pass:  the driver on a fresh copy of the level, XDG_CACHE_HOME in the temporary folder\n");

    std::vector<char> buffer(kCopyBuffer);
    std::vector<SizeResult> results;
    for (const std::uint64_t size : options.sizes)
        results.push_back(time_size(launcher, options.driver, options.rounds, folder.path(), size, buffer));
    return report(options, results);
}

} // namespace

int main(int argc, char** argv)
{
    Launcher launcher;
    catch_interrupts();
    try {
        return run(argc, argv, launcher);
    } catch (const Interrupted&) {
        std::fflush(stdout);
        std::fprintf(stderr, "\nglix-bench: interrupted\n");
        return 130;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "\nglix-bench: %s\n", error.what());
        return 1;
    }
}
