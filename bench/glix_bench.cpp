// glix-bench: times one repair pass (the glix-pass driver, as a separate
// process) against the least any pass has to do with the same bytes, and
// measures the driver's peak memory; then the work people really do, each
// against a reference (see real_work.hpp): one level of 5 MB, a pack of 100
// levels of 1 MB, and start-up to the window on screen.
//
// The floor is an in-process read/write loop with a 1 MiB buffer: copy the
// level to a temporary file, copy that to a new file, fsync the new file.
// That is the I/O a pass cannot avoid (read the level, write the temporary
// file, read it back, write the level, make the level durable).

#include "figures.hpp"
#include "files.hpp"
#include "launcher.hpp"
#include "pass_timing.hpp"
#include "real_work.hpp"
#include "synthetic_level.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#ifndef GLIX_BENCH_DEFAULT_DRIVER
// Default path of the driver to time; defining the macro at build time replaces it, and --driver
// replaces it at run time.
#define GLIX_BENCH_DEFAULT_DRIVER "glix-pass"
#endif
#ifndef GLIX_BENCH_KILLER
// Empty unless set at build time. An empty path makes usage() print "none built" and makes run()
// skip the executable check for glix-killer.
#define GLIX_BENCH_KILLER ""
#endif
#ifndef GLIX_BENCH_EMPTY_WINDOW
// Copied into Options::empty_window and handed to the start-up figure as its reference program; no
// command-line option changes it.
#define GLIX_BENCH_EMPTY_WINDOW ""
#endif

namespace {

using namespace glix_bench;

// The gib target: the best pass time divided by the best floor time at exactly 1 GiB. For example,
// a 12 s pass against a 9 s floor gives 1.33, which holds.
constexpr double kRatioTarget = 1.5;
// Compared with the largest ru_maxrss of the driver over every size and round, converted to MiB.
constexpr double kPeakTargetMiB = 16.0;

// Real-work sizes are decimal bytes (run() prints MB = 10^6), unlike the gib sizes, which are
// built from kMiB and kGiB.
constexpr std::uint64_t kOneLevelSize = 5'000'000;
// Each real-work limit is compared in report_real_work with the median of that figure's paired
// ratios.
constexpr double kOneLevelTarget = 1.3;
constexpr int kPackLevels = 100;
constexpr std::uint64_t kPackLevelSize = 1'000'000;
constexpr double kPackTarget = 1.5;
// With a full backups folder (kFullBackups of 1 MB, made by the program).
constexpr int kFullBackups = 500;
// The targets for the full-backups pack (kFullPackTarget) and the loop-image pack
// (kLoopPackTarget) differ from the plain pack's kPackTarget.
constexpr double kFullPackTarget = 0.8;
constexpr double kLoopPackTarget = 1.0;
constexpr double kFullLevelTarget = 1.3;
// 1600 shifted left by 20 is 1600 MiB: the size of the loop image used by pack-ext4 and pack-xfs.
constexpr std::uint64_t kLoopImageSize = std::uint64_t{1600} << 20;
// The start-up figure fills home with this many folders and levels before timing.
constexpr int kHomeFolders = 300;
constexpr int kHomeLevels = 300;
constexpr double kStartUpTarget = 1.3;

// The figures glix-bench can measure; all of them unless --only picks some.
constexpr const char* kFigures[]
    = {"gib", "level", "pack", "start-up", "level-full", "pack-full", "pack-ext4", "pack-xfs"};

// Parsed command line. Every default here applies when its option is absent.
struct Options {
    std::vector<std::uint64_t> sizes;
    int rounds = 3;
    std::string driver = GLIX_BENCH_DEFAULT_DRIVER;
    bool linearity = false;
    std::string make_level;
    std::vector<std::string> only;
    // Any value above 0 replaces the pairs count of every real-work figure at once.
    int pairs = 0; // 0: each real-work figure's own default
    std::string killer = GLIX_BENCH_KILLER;
    std::string empty_window = GLIX_BENCH_EMPTY_WINDOW;

    // An empty list means every figure, so with --only level, wants("gib") is false and
    // wants("level") is true.
    bool wants(std::string_view figure) const
    {
        return only.empty() || std::find(only.begin(), only.end(), figure) != only.end();
    }
};

// The second %s prints the killer path, or "none built" when the macro is an empty string.
void usage(std::FILE* to)
{
    std::fprintf(
        to,
        "usage: glix-bench [--only FIGURE]... [--size N[K|M|G]]... [--rounds N] [--pairs N]\n"
        "                  [--driver PATH] [--killer PATH] [--linearity]\n"
        "       glix-bench --make-level PATH [--size N[K|M|G]]\n"
        "\n"
        "Figures, each against a reference timed in the same run:\n"
        "  gib       the glix-pass driver on a synthetic level against the I/O floor (copy\n"
        "            the level to a temporary file, copy that to a new file, fsync it;\n"
        "            1 MiB buffer), and the driver's peak memory (ru_maxrss)\n"
        "  level     one 5 MB level: the engine's pass in this process, click to count, against\n"
        "            a durable replace (read, write a new file in the same folder, fsync,\n"
        "            rename over, fsync the folder)\n"
        "  pack      100 levels of 1 MB: glix-killer --repair (without the program, the\n"
        "            engine's pass in a loop) against the same durable replace of each\n"
        "  start-up  GLIX Killer from exec to its window first drawn (Xvfb, X DAMAGE),\n"
        "            home holding 300 folders and 300 levels, against an empty Qt window\n"
        "  level-full, pack-full  the same with a full backups folder (500 backups of\n"
        "            1 MB made by glix-killer --repair), put back before each timed run\n"
        "  pack-ext4, pack-xfs  pack-full with the pack and the cache on ext4 (with its\n"
        "            journal) or XFS in a loop image (as root; skipped otherwise)\n"
        "The real-work figures give the median of pairs run in alternating order.\n"
        "  --only FIGURE  measure only this figure, repeatable (default all; --size or\n"
        "                 --linearity alone mean --only gib)\n"
        "  --size N       gib: level size, repeatable (default 1G)\n"
        "  --rounds N     gib: rounds per size, floor and pass alternating (default 3)\n"
        "  --pairs N      pairs of each real-work figure (default 15, 5 and 11)\n"
        "  --driver PATH  the glix-pass to time (default %s)\n"
        "  --killer PATH  the glix-killer to time (default %s)\n"
        "  --linearity    also run 256M and 1G and compare their pass times\n"
        "  --make-level   only write the synthetic level to PATH (for profiling)\n"
        "Temporary files go to a fresh folder under $TMPDIR (or /tmp).\n"
        "Exit status: 0 every target holds, 1 failure, 2 usage, 3 a target missed, 130 interrupted.\n",
        GLIX_BENCH_DEFAULT_DRIVER, *GLIX_BENCH_KILLER ? GLIX_BENCH_KILLER : "none built");
}

// Fills OPTIONS; gives an exit status when there is nothing more to do.
std::optional<int> parse_options(int argc, char** argv, Options& options)
{
    // Each option that takes a value first checks that a value follows and that it is valid, and
    // only then consumes it with ++i. Anything else falls through to the final branch, which
    // returns 2. For example, "--rounds 0" and "--rounds x" both give atoi 0 and are rejected, and
    // so is a trailing "--driver" with no path.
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
        } else if (arg == "--only" && has_value
                   && std::find_if(std::begin(kFigures), std::end(kFigures), [&](const char* figure) {
                          return argv[i + 1] == std::string_view(figure);
                      }) != std::end(kFigures)) {
            options.only.push_back(argv[++i]);
        } else if (arg == "--pairs" && has_value && std::atoi(argv[i + 1]) > 0) {
            options.pairs = std::atoi(argv[++i]);
        } else if (arg == "--killer" && has_value) {
            options.killer = argv[++i];
        } else {
            std::fprintf(stderr, "glix-bench: bad argument: %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    // --size or --linearity given without --only narrow the run to gib. When --only is given
    // explicitly, it is left as it is.
    if (options.only.empty() && (!options.sizes.empty() || options.linearity))
        options.only.push_back("gib");
    // With no --size, the default is a single 1 GiB level.
    if (options.sizes.empty())
        options.sizes.push_back(kGiB);
    // nullopt tells run() to go on and measure. A value is an exit status to return at once.
    return std::nullopt;
}

// Matches results on the requested size rather than on level.bytes, so the 1 GiB and 256 MiB runs
// are found even if the written level differs slightly in size. Peak memory is the largest over
// every size measured. The linearity comparison is only printed, never checked.
void report_gib(const Options& options, const std::vector<SizeResult>& results, Targets& targets)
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
    // One buffer serves both the target names and the measured values. Each result is copied into
    // a std::string before the buffer is reused.
    char text[64];
    std::snprintf(text, sizeof text, "pass/floor <= %.1f at 1 GiB", kRatioTarget);
    const std::string ratio_target = text;
    if (at_1g) {
        const double ratio = best(at_1g->pass_seconds) / best(at_1g->floor_seconds);
        std::snprintf(text, sizeof text, "%.2f", ratio);
        targets.check(ratio_target, ratio <= kRatioTarget, text);
    } else {
        // A run without 1 GiB, for example --size 256M alone, reports the ratio target as not
        // measured rather than missed.
        targets.not_measured(ratio_target, "no 1 GiB run");
    }
    std::snprintf(text, sizeof text, "%.1f MiB", peak);
    const std::string measured_peak = text;
    std::snprintf(text, sizeof text, "peak memory <= %.0f MiB", kPeakTargetMiB);
    targets.check(text, peak <= kPeakTargetMiB, measured_peak);
    // If pass time grows in step with bytes, the printed pass ratio equals bytes_ratio (near 4 for
    // 1 GiB against 256 MiB). The floor ratio is printed beside it for comparison.
    if (options.linearity && at_1g && at_256m) {
        const double bytes_ratio
            = static_cast<double>(at_1g->level.bytes) / static_cast<double>(at_256m->level.bytes);
        std::printf("linearity: 1 GiB / 256 MiB pass time %.2f (ideal %.2f); floor %.2f\n",
                    best(at_1g->pass_seconds) / best(at_256m->pass_seconds), bytes_ratio,
                    best(at_1g->floor_seconds) / best(at_256m->floor_seconds));
    }
}

// One real-work line: the label, the limit its median ratio must stay within, and the paired
// figure (its ratios, or a reason when it has none).
struct RealWorkResult {
    std::string target;
    double limit;
    PairedFigure figure;
};

// The label gains " <= limit". For example, ratios 1.1, 1.4 and 1.2 have a median of 1.2, which
// holds against 1.3. A figure with no ratios is reported with its not_measured reason.
void report_real_work(const std::vector<RealWorkResult>& results, Targets& targets)
{
    for (const RealWorkResult& result : results) {
        char target[160];
        std::snprintf(target, sizeof target, "%s <= %.1f", result.target.c_str(), result.limit);
        if (result.figure.ratios.empty()) {
            targets.not_measured(target, result.figure.not_measured);
            continue;
        }
        const double ratio = median(result.figure.ratios);
        char measured[32];
        std::snprintf(measured, sizeof measured, "%.2f", ratio);
        targets.check(target, ratio <= result.limit, measured);
    }
}

// Order of steps: parse options, handle --make-level, check the executables, settle the gib sizes,
// then measure the figures in a fixed order and report every target at the end.
int run(int argc, char** argv, Launcher& launcher)
{
    Options options;
    if (const std::optional<int> status = parse_options(argc, argv, options))
        return *status;

    // Writes only the first size given (the sizes are not sorted yet). It returns before any
    // executable check, so no driver is needed.
    if (!options.make_level.empty()) {
        const LevelFacts facts = write_level(options.make_level, options.sizes.front());
        std::printf("%s: %llu bytes, %llu lines, %llu GLIXs\n", options.make_level.c_str(),
                    static_cast<unsigned long long>(facts.bytes),
                    static_cast<unsigned long long>(facts.lines),
                    static_cast<unsigned long long>(facts.glixes));
        return 0;
    }
    // The driver must be executable even when gib is not among the chosen figures.
    if (::access(options.driver.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "glix-bench: no driver at %s (use --driver PATH)\n", options.driver.c_str());
        return 1;
    }
    // An empty killer path skips this check and is passed on to the real-work figures unchanged.
    if (!options.killer.empty() && ::access(options.killer.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "glix-bench: no glix-killer at %s (use --killer PATH)\n",
                     options.killer.c_str());
        return 1;
    }
    // After the sort and unique below, duplicates drop out. For example, --size 1G --linearity
    // gives 256M, 1G.
    if (options.linearity) {
        options.sizes.push_back(256 * kMiB);
        options.sizes.push_back(kGiB);
    }
    // Ascending order, so the smaller levels run first.
    std::sort(options.sizes.begin(), options.sizes.end());
    options.sizes.erase(std::unique(options.sizes.begin(), options.sizes.end()), options.sizes.end());

    // Every figure works in this one temporary folder.
    TempFolder folder("glix-bench");
    std::printf("glix-bench: driver %s\n", options.driver.c_str());
    std::printf("temporary folder %s; MB = 10^6 bytes\n", folder.path().c_str());
    Targets targets("glix-bench");

    if (options.wants("gib")) {
        std::printf("%d rounds per size, best of them shown first\n", options.rounds);
        std::printf("floor: read/write loop with a 1 MiB buffer, level -> temporary file -> new file, fsync "
                    "of the new file\n");
        std::printf(
            "pass:  the driver on a fresh copy of the level, XDG_CACHE_HOME in the temporary folder\n");
        // One kCopyBuffer-sized buffer serves every copy and digest, for every size.
        std::vector<char> buffer(kCopyBuffer);
        std::vector<SizeResult> results;
        for (const std::uint64_t size : options.sizes)
            results.push_back(
                time_size(launcher, options.driver, options.rounds, folder.path(), size, buffer));
        report_gib(options, results, targets);
    }

    std::vector<RealWorkResult> real_work;
    // --pairs overrides every figure's own default (15, 5 and 11 below). Otherwise each figure
    // keeps its default.
    const auto pairs = [&](int fallback) { return options.pairs > 0 ? options.pairs : fallback; };
    if (options.wants("level"))
        real_work.push_back({"one 5 MB level: pass / durable replace", kOneLevelTarget,
                             time_one_level(folder.path(), kOneLevelSize, pairs(15))});
    if (options.wants("pack"))
        real_work.push_back(
            {"100 levels of 1 MB: --repair / durable replace", kPackTarget,
             time_level_pack(options.killer, folder.path(), kPackLevels, kPackLevelSize, pairs(5))});
    // Built lazily and at most once, then shared by level-full, pack-full and the loop-image
    // figures. It stays alive until run() returns.
    std::unique_ptr<FullBackups> full;
    const auto full_backups = [&]() -> const FullBackups* {
        if (!full) {
            std::printf(
                "\n== making a full backups folder: %d levels of 1 MB repaired by glix-killer --repair\n",
                kFullBackups);
            // Flushed so the heading shows before the slow build starts.
            std::fflush(stdout);
            full = std::make_unique<FullBackups>(options.killer, folder.path(), kFullBackups, kPackLevelSize);
        }
        return full.get();
    };
    if (options.wants("level-full"))
        real_work.push_back({"one 5 MB level, full backups: pass / durable replace", kFullLevelTarget,
                             time_one_level(folder.path(), kOneLevelSize, pairs(15), full_backups())});
    if (options.wants("pack-full"))
        real_work.push_back({"100 levels of 1 MB, full backups: --repair / durable replace", kFullPackTarget,
                             time_level_pack(options.killer, folder.path(), kPackLevels, kPackLevelSize,
                                             pairs(5), full_backups())});
    // Each filesystem type is its own figure and is skipped unless wanted.
    for (const char* type : {"ext4", "xfs"}) {
        const std::string figure = std::string("pack-") + type;
        if (!options.wants(figure))
            continue;
        // The figure starts empty. It stays empty, with a reason, when the preconditions below
        // fail.
        RealWorkResult result{"100 levels of 1 MB on "
                                  + std::string(type == std::string("ext4") ? "ext4 with a journal" : "XFS")
                                  + " (loop image), full backups: --repair / durable replace",
                              kLoopPackTarget,
                              {}};
        const std::string mkfs = type == std::string("xfs") ? "/usr/sbin/mkfs.xfs" : "/usr/sbin/mkfs.ext4";
        // Root is checked before mkfs. Either failure leaves the ratios empty, so the target is
        // reported as not measured, not as missed.
        if (::geteuid() != 0) {
            result.figure.not_measured = "needs root to mount a loop image";
        } else if (::access(mkfs.c_str(), X_OK) != 0) {
            result.figure.not_measured = "no " + mkfs + " (install xfsprogs or e2fsprogs)";
        } else {
            // The backups are made, or reused, in the temporary folder before the loop image
            // exists. The loop file system lives only for this block, so it is gone before the
            // next type.
            const FullBackups* backups = full_backups();
            const LoopFileSystem loop(folder.path(), type, kLoopImageSize);
            result.figure = time_level_pack(options.killer, loop.mount_point(), kPackLevels, kPackLevelSize,
                                            pairs(5), backups);
        }
        // The reason is printed at once; the summary line comes only after every figure has run.
        if (!result.figure.not_measured.empty())
            std::printf("\n== %s: not measured: %s\n", result.target.c_str(),
                        result.figure.not_measured.c_str());
        real_work.push_back(std::move(result));
    }
    if (options.wants("start-up"))
        real_work.push_back({"start-up to the window drawn / empty Qt window", kStartUpTarget,
                             time_start_up(options.killer, options.empty_window, folder.path(), kHomeFolders,
                                           kHomeLevels, pairs(11))});
    // Every real-work target is reported together, after all measurement is done.
    report_real_work(real_work, targets);
    // Targets decides the exit status (0 when every target holds, 3 when one is missed, per
    // usage()).
    return targets.exit_status();
}

} // namespace

int main(int argc, char** argv)
{
    // Created before anything else, so the launcher is forked while this process is still small.
    Launcher launcher;
    catch_interrupts();
    // An interrupt exits with 130 and any other exception with 1. stdout is flushed first so the
    // progress lines already printed come before the error.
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
