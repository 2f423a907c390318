// glix-core-bench: the line scanner and the surface rule alone, on a
// synthetic level held in memory, so that work on them shows without the
// disk, the temporary file and the write-back in the way.
//
// The level sits in a memory file (memfd); each round scans it from the start
// with the pass's block size, and the output is only counted. A round before
// the timed ones checks the output against the level's expected digest.

#include "figures.hpp"
#include "files.hpp"
#include "glix/surface_rule.hpp"
#include "line_scanner.hpp"
#include "pass_buffer.hpp"
#include "processor.hpp"
#include "synthetic_level.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace glix_bench;

// The pass's own block, which the memchr walk reads in as well.
constexpr std::size_t kBlockSize = glix::detail::kPassBlock;
// The target for the run's exit status: the median, over the rounds, of the scan-with-rule time
// divided by the memchr walk time must be at most this. For example, a walk of 0.20 s and a scan
// with the rule of 0.28 s give 1.40, which holds.
constexpr double kRuleRatioTarget = 1.5;

// Counts from one scan. They are compared with the level's facts in check_output and otherwise
// thrown away.
struct Scan {
    std::uint64_t lines = 0;
    // Lines for which apply_rule reported repaired, so the scanner was told to replace them.
    std::uint64_t repaired = 0;
    // The sum of the sizes of every piece handed to the emit callback, which is the size of the
    // output the scan would write.
    std::uint64_t out_bytes = 0;
};

// The work is all on this thread and in memory: its CPU time (user and
// system) counts it, and the other work of a shared machine counts far less
// than on the wall clock.
double thread_seconds()
{
    // CLOCK_THREAD_CPUTIME_ID gives the CPU time this thread has used so far, not a wall-clock
    // reading.
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Whole seconds plus nanoseconds scaled to seconds, so two readings can be subtracted
    // directly.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Brackets WORK with two readings of the thread's CPU clock and gives the difference in seconds.
// Anything WORK returns is dropped.
template <class Work> double timed(Work&& work)
{
    const double start = thread_seconds();
    work();
    return thread_seconds() - start;
}

// Builds the level chunk by chunk. Each chunk is written to the memory file first, and only then
// passed through patch_glixes and into the digest. The file therefore holds the generated bytes,
// while expected_digest covers the chunks as patch_glixes leaves them, which is what check_output
// compares the scanner's output with.
Fd level_in_memory(std::uint64_t size, LevelFacts& facts)
{
    // MFD_CLOEXEC keeps the descriptor from leaking into any program started later.
    Fd fd(::memfd_create("glix-level", MFD_CLOEXEC));
    if (fd.get() < 0)
        fail("memfd_create: " + errno_text());
    LevelGenerator generator(size);
    Digest expected;
    std::string chunk;
    std::vector<std::size_t> glix_at;
    // next refills chunk and glix_at on each call and returns false once the level reaches its
    // size.
    while (generator.next(chunk, glix_at)) {
        write_all(fd.get(), chunk.data(), chunk.size(), "the memory file");
        patch_glixes(chunk, glix_at);
        expected.update(chunk.data(), chunk.size());
    }
    // The generator's facts are taken only after the last chunk. The digest is then added, because
    // the generator does not compute it.
    facts = generator.facts();
    facts.expected_digest = expected.value();
    return fd;
}

// Every scan and walk reads the one memory file from offset 0. Without this, the second reader
// would start at the end and see nothing.
void rewind(int fd)
{
    if (::lseek(fd, 0, SEEK_SET) != 0)
        fail("lseek: " + errno_text());
}

// What the scanner reads FD through, as the pass reads a level through its file.
auto reader_of(int fd)
{
    // Each call is a single read into the caller's buffer. A failure becomes FileErrc::io with
    // errno attached, and a count of 0 is passed through as is.
    return [fd](char* data, std::size_t size) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0)
            return glix::files::Result<std::size_t>{0, {glix::files::FileErrc::io, errno}};
        return glix::files::Result<std::size_t>{static_cast<std::size_t>(n), {}};
    };
}

// The scanner as the pass drives it; with `use_rule` false every line is kept.
template <class Emit> Scan scan(int fd, bool use_rule, Emit&& emit)
{
    // The earlier scan or walk left the offset at the end of the file.
    rewind(fd);
    Scan result;
    // One string reused for every line. apply_rule writes into it, and the same string is handed
    // to scanner.run together with the replace action.
    std::string rebuilt;
    glix::LineScanner scanner(reader_of(fd), kBlockSize);
    // Every line is counted. The rule runs only on lines the scanner flagged maybe_surface, and
    // only when use_rule is set.
    const auto on_line = [&](const glix::ScannedLine& line) {
        ++result.lines;
        if (!use_rule || !line.maybe_surface)
            return glix::LineAction::keep;
        // repaired maps to replace and is counted, field_table_full maps to stop, and unchanged
        // falls through to keep.
        switch (glix::apply_rule(line.text, rebuilt)) {
        case glix::RuleOutcome::repaired:
            ++result.repaired;
            return glix::LineAction::replace;
        case glix::RuleOutcome::field_table_full:
            return glix::LineAction::stop;
        case glix::RuleOutcome::unchanged:
            break;
        }
        return glix::LineAction::keep;
    };
    // The emit callback counts the bytes before passing them on, and its return value goes back to
    // the scanner unchanged.
    const glix::ScanResult status = scanner.run(on_line, rebuilt, [&](std::string_view bytes) {
        result.out_bytes += bytes.size();
        return emit(bytes);
    });
    // Any ending other than done, including one caused by a stop action, makes the whole run fail.
    if (status.status != glix::ScanStatus::done)
        fail("the scan did not finish");
    return result;
}

// What any line-by-line pass over the level does at the least: the same reads
// into the same block, and a memchr for every line end.
std::uint64_t memchr_walk(int fd, std::vector<char>& block)
{
    // The walk is timed the same way as a scan, so it has to start from offset 0 too.
    rewind(fd);
    std::uint64_t lines = 0;
    for (;;) {
        // Asks for a whole block per read, just as the scanner's reader is asked for kBlockSize
        // bytes.
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0)
            fail("read: " + errno_text());
        if (got == 0)
            return lines;
        const char* p = block.data();
        const char* const end = p + got;
        // Counts each '\n' byte in the bytes just read. A last line with no '\n' after it is not
        // counted.
        while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            ++lines;
            p = static_cast<const char*>(lf) + 1;
        }
    }
}

// The emit callback only returns true and keeps nothing, so the time measured is the reading, the
// scanning and, if use_rule is set, the rule.
Scan counted_scan(int fd, bool use_rule)
{
    return scan(fd, use_rule, [](std::string_view) { return true; });
}

// A scan with the rule whose output goes into a digest. All four must match the facts: repairs
// against GLIXs, lines, output bytes, and the digest of the patched level.
void check_output(int fd, const LevelFacts& facts)
{
    Digest digest;
    const Scan result = scan(fd, true, [&digest](std::string_view bytes) {
        digest.update(bytes.data(), bytes.size());
        return true;
    });
    if (result.repaired != facts.glixes || result.lines != facts.lines || result.out_bytes != facts.bytes
        || digest.value() != facts.expected_digest)
        fail("the scanner and the rule did not give the repaired level (" + std::to_string(result.repaired)
             + " repairs of " + std::to_string(facts.glixes) + " GLIXs, " + std::to_string(result.out_bytes)
             + " bytes of " + std::to_string(facts.bytes) + ")");
}

// The lines a pass hands to the rule, copied out of the level one after the
// other, as they lie in the scanner's buffer.
struct Candidates {
    // The flagged lines, stored back to back with nothing between them.
    std::string text;
    // For example, lines "ab" and "cde" are stored as text "abcde" with entries (0,2) and (2,3).
    std::vector<std::pair<std::size_t, std::size_t>> lines; // offset and length in text
};

// An untimed scan with no rule that copies out each line flagged maybe_surface. Every line is
// kept, so the empty `unused` string is only there because run needs a string argument.
Candidates candidate_lines(int fd)
{
    rewind(fd);
    Candidates candidates;
    glix::LineScanner scanner(reader_of(fd), kBlockSize);
    const std::string unused;
    scanner.run(
        [&](const glix::ScannedLine& line) {
            if (line.maybe_surface) {
                candidates.lines.emplace_back(candidates.text.size(), line.text.size());
                candidates.text.append(line.text);
            }
            return glix::LineAction::keep;
        },
        unused, [](std::string_view) { return true; });
    return candidates;
}

// Times nothing but apply_rule over the collected lines, each given as a view into the one text.
// The repair count is checked only after the timer stops, so the check does not add to the time.
double time_rule(const Candidates& candidates, std::uint64_t glixes)
{
    const std::string_view text = candidates.text;
    std::string rebuilt;
    std::uint64_t repaired = 0;
    // rebuilt is declared outside the timed work, so its storage is reused from one line to the
    // next.
    const double seconds = timed([&] {
        for (const auto& [offset, length] : candidates.lines)
            repaired += glix::apply_rule(text.substr(offset, length), rebuilt) == glix::RuleOutcome::repaired
                            ? 1
                            : 0;
    });
    if (repaired != glixes)
        fail("the rule repaired " + std::to_string(repaired) + " lines of " + std::to_string(glixes)
             + " GLIXs");
    return seconds;
}

// Prints the options and exit codes. It goes to stdout for --help and to stderr after a bad
// argument.
void usage(std::FILE* to)
{
    std::fprintf(to, "usage: glix-core-bench [--size N[K|M|G]] [--rounds N] [--only PART]\n"
                     "\n"
                     "Times a memchr walk over the line ends, the line scanner alone, the scanner\n"
                     "with the surface rule, and the rule alone on the lines that may name a\n"
                     "material, on a synthetic level in memory read in the pass's blocks, and\n"
                     "checks the scanner with the rule against the walk (median of the rounds'\n"
                     "ratios). GLIX_SIMD=NAME times another kernel than the processor's widest.\n"
                     "  --size N     level size (default 256M)\n"
                     "  --rounds N   timed rounds (default 5)\n"
                     "  --only PART  run only walk, scanner, scanner-and-rule or rule in each\n"
                     "               round, with no ratio and no target (for a profiler, such as\n"
                     "               valgrind --tool=callgrind)\n"
                     "Exit status: 0 the target holds, 1 failure, 2 usage or GLIX_SIMD refused,\n"
                     "3 the target missed.\n");
}

// The lowest time gives the main rate and the median time gives the figure in parentheses. For
// example, 268435456 bytes at a best time of 0.1 s prints 2684.4 MB/s.
void print_row(const char* what, std::uint64_t bytes, const std::vector<double>& seconds)
{
    std::printf("  %-26s %8.1f MB/s (median %.1f)\n", what, mb_per_s(bytes, best(seconds)),
                mb_per_s(bytes, median(seconds)));
}

int run(int argc, char** argv)
{
    // 256 MiB unless --size gives another size.
    std::uint64_t size = 256 * kMiB;
    int rounds = 5;
    std::string_view only;
    // An option whose value is missing or does not parse falls to the last branch, which exits
    // with status 2. For example, "--rounds abc" gives atoi 0 and is refused.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--size" && has_value && parse_size(argv[i + 1], size)) {
            ++i;
        } else if (arg == "--rounds" && has_value && std::atoi(argv[i + 1]) > 0) {
            rounds = std::atoi(argv[++i]);
        } else if (arg == "--only" && has_value
                   && (std::string_view(argv[i + 1]) == "walk" || std::string_view(argv[i + 1]) == "scanner"
                       || std::string_view(argv[i + 1]) == "scanner-and-rule"
                       || std::string_view(argv[i + 1]) == "rule")) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "glix-core-bench: bad argument: %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }

    // A GLIX_SIMD value that simd_refusal turns down ends the run with status 2, before any level
    // is built.
    if (const std::optional<std::string> refused = glix::detail::simd_refusal()) {
        std::fprintf(stderr, "glix-core-bench: %s\n", refused->c_str());
        return 2;
    }
    // Lists each kernel this processor can run, after the active one, for the heading line.
    std::string kernels;
    for (const glix::detail::Simd kernel : glix::detail::runnable_kernels())
        kernels += " " + std::string(glix::detail::simd_name(kernel));
    std::printf("glix-core-bench: the %s kernel (%s=NAME for another of:%s), blocks of %zu KiB\n",
                std::string(glix::detail::simd_name(glix::detail::active_kernel())).c_str(),
                glix::detail::kSimdVariable, kernels.c_str(), kBlockSize >> 10);
    std::printf("glix-core-bench: making a %s level in memory...", format_size(size).c_str());
    std::fflush(stdout);
    LevelFacts facts;
    // The level is built once, and every check and round reads that same memory file.
    const Fd level = level_in_memory(size, facts);
    // The candidate lines are gathered before any timing, so the rule-alone rounds do no scanning.
    const Candidates candidates = candidate_lines(level.get());
    std::printf(" %llu bytes, %llu lines, %zu that may name a material, %llu GLIXs\n",
                static_cast<unsigned long long>(facts.bytes), static_cast<unsigned long long>(facts.lines),
                candidates.lines.size(), static_cast<unsigned long long>(facts.glixes));
    // The output is checked before anything is timed, so a wrong result throws and ends the run
    // with status 1 before any figures are printed.
    check_output(level.get(), facts);

    // One block is reused by every walk, so no walk round pays for an allocation.
    std::vector<char> block(kBlockSize);
    if (memchr_walk(level.get(), block) != facts.lines)
        fail("the memchr walk did not count the level's lines");

    // Profiler mode runs one part per round and prints its time. It computes no ratio, checks no
    // target and exits with 0.
    if (!only.empty()) {
        for (int round = 1; round <= rounds; ++round) {
            check_interrupt();
            const double seconds = timed([&] {
                if (only == "walk")
                    memchr_walk(level.get(), block);
                else if (only == "scanner" || only == "scanner-and-rule")
                    counted_scan(level.get(), only == "scanner-and-rule");
                else
                    time_rule(candidates, facts.glixes);
            });
            std::printf("  round %d: %s %.3f s\n", round, std::string(only).c_str(), seconds);
        }
        return 0;
    }

    // Each series holds one entry per round. The ratios are taken within a round, so the two times
    // in a ratio come from the same conditions.
    std::vector<double> walk, scanner_alone, with_rule, rule_alone, scanner_ratio, rule_ratio;
    for (int round = 1; round <= rounds; ++round) {
        check_interrupt();
        walk.push_back(timed([&] { memchr_walk(level.get(), block); }));
        scanner_alone.push_back(timed([&] { counted_scan(level.get(), false); }));
        with_rule.push_back(timed([&] { counted_scan(level.get(), true); }));
        rule_alone.push_back(time_rule(candidates, facts.glixes));
        // For example, a walk of 0.20 s with a scanner-alone time of 0.25 s gives 1.25, and a scan
        // with the rule of 0.30 s gives 1.50, which still meets the target.
        scanner_ratio.push_back(scanner_alone.back() / walk.back());
        rule_ratio.push_back(with_rule.back() / walk.back());
        std::printf("  round %d: memchr walk %.3f s, scanner %.3f s, scanner and rule %.3f s (%.2fx), rule "
                    "%.3f s\n",
                    round, walk.back(), scanner_alone.back(), with_rule.back(), rule_ratio.back(),
                    rule_alone.back());
        std::fflush(stdout);
    }
    std::printf(
        "best of %d rounds, in CPU time of the thread; MB = 10^6 bytes of the level (of its candidate "
        "lines for the rule):\n",
        rounds);
    print_row("memchr walk:", facts.bytes, walk);
    print_row("scanner alone:", facts.bytes, scanner_alone);
    print_row("scanner and rule:", facts.bytes, with_rule);
    // The rule's rate is measured against the size of the candidate text, not the whole level.
    print_row("rule alone:", candidates.text.size(), rule_alone);
    std::printf(
        "against the memchr walk (median of the rounds): scanner alone %.2fx, scanner and rule %.2fx\n",
        median(scanner_ratio), median(rule_ratio));

    // The one target printed under the "targets:" heading. exit_status then gives 0, or
    // kTargetMissed (3) when the median ratio is above kRuleRatioTarget.
    Targets targets("glix-core-bench");
    char target[64], measured[32];
    std::snprintf(target, sizeof target, "scanner and rule / memchr walk <= %.1f", kRuleRatioTarget);
    std::snprintf(measured, sizeof measured, "%.2f", median(rule_ratio));
    targets.check(target, median(rule_ratio) <= kRuleRatioTarget, measured);
    return targets.exit_status();
}

} // namespace

// catch_interrupts has to run before run, so that check_interrupt at the top of each round can
// turn SIGINT or SIGTERM into Interrupted and status 130. Failures thrown by fail end with their
// message and status 1.
int main(int argc, char** argv)
{
    catch_interrupts();
    try {
        return run(argc, argv);
    } catch (const Interrupted&) {
        // Output already printed goes out first, so the message on stderr comes after it.
        std::fflush(stdout);
        std::fprintf(stderr, "\nglix-core-bench: interrupted\n");
        return 130;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "\nglix-core-bench: %s\n", error.what());
        return 1;
    }
}
