// glix-batch-bench: a repair of a whole level pack, as `glix-killer --repair
// *.jed` runs it (one pass after the other in one process, every level
// backed up), against a plain durable replace of the same files: read each,
// write a new file with its bytes, flush it, rename it over, flush the folder.
// The difference is what the passes, their backups and records cost.

#include "figures.hpp"
#include "files.hpp"
#include "glix/failure_words.hpp"
#include "glix/quiet_observer.hpp"
#include "glix/repair_pass.hpp"
#include "synthetic_level.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace glix_bench;
namespace fs = std::filesystem;

// Gives level0.jed up to level{count-1}.jed. The copying and both timed loops use it, so they all
// work on the same files.
std::string level_name(int i) { return "level" + std::to_string(i) + ".jed"; }

// Copies the master COUNT times with the flag off that `plain_replace` turns on. A single sync at
// the end writes all the copies out, so their write-back is not billed to the timed phase that
// follows.
void make_copies(const std::string& master, const std::string& folder, int count, std::vector<char>& buffer)
{
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i)
        copy_file(master, folder + "/" + level_name(i), buffer, false);
    ::sync();
}

// For each level: copy it to level.new with the flag on, rename the copy over the level, then
// fsync the folder so the rename itself is durable. Returns the wall time for all levels.
double plain_replace(const std::string& folder, int count, std::vector<char>& buffer)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string level = folder + "/" + level_name(i);
        copy_file(level, level + ".new", buffer, true);
        if (::rename((level + ".new").c_str(), level.c_str()) != 0)
            fail("rename " + level + ": " + errno_text());
        Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY));
        if (::fsync(dir.get()) != 0)
            fail("fsync " + folder + ": " + errno_text());
        // Checked once a level, so an interrupt ends the run between files. `main` turns
        // `Interrupted` into exit status 130.
        check_interrupt();
    }
    return seconds_since(start);
}

// Passes run one after another in this process and share one observer. Every pass must succeed and
// must repair exactly GLIXES surfaces, so a pass that skipped work cannot show up as a fast one.
double repair_all(const std::string& folder, int count, std::uint64_t glixes)
{
    glix::QuietObserver observer;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const glix::PassResult result = glix::run_repair_pass(folder, level_name(i), observer);
        if (!result.ok())
            fail(glix::describe(*result.failure));
        if (result.repaired != glixes)
            fail("the pass repaired " + std::to_string(result.repaired) + " GLIXs of "
                 + std::to_string(glixes));
        check_interrupt();
    }
    return seconds_since(start);
}

int run(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    std::uint64_t size = kMiB;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    // Example: `glix-batch-bench 50 4M 2` gives 50 levels of the size parsed from 4M, over 2
    // rounds. A non-number gives 0 from atoi and ends in the usage message, and so does a fifth
    // argument.
    if (count <= 0 || rounds <= 0 || (argc > 2 && !parse_size(argv[2], size)) || argc > 4) {
        std::fprintf(stderr, "usage: glix-batch-bench [LEVELS [SIZE [ROUNDS]]]   (default 200 1M 3)\n");
        return 2;
    }
    catch_interrupts();
    TempFolder work("glix-batch-bench");
    const std::string master = work.path() + "/master.jed";
    const std::string levels = work.path() + "/levels";
    const std::string cache = work.path() + "/cache";
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    const LevelFacts facts = write_level(master, size);
    std::printf("%d levels of %s, %llu GLIXs each\n", count, format_size(facts.bytes).c_str(),
                static_cast<unsigned long long>(facts.glixes));
    std::vector<char> buffer(kMiB);
    std::vector<double> plain;
    std::vector<double> repair;
    for (int round = 1; round <= rounds; ++round) {
        // Copies are made again before the repair phase so every pass starts from the master's
        // unrepaired bytes.
        make_copies(master, levels, count, buffer);
        plain.push_back(plain_replace(levels, count, buffer));
        make_copies(master, levels, count, buffer);
        fs::remove_all(cache); // every round starts without backups
        ::sync();
        repair.push_back(repair_all(levels, count, facts.glixes));
        std::printf("   round %d: plain durable replace %.3f s | repair with backups %.3f s\n", round,
                    plain.back(), repair.back());
    }
    // Example: 200 levels with a best repair time of 4.0 s prints 20.0 ms a level.
    std::printf("best: plain %.3f s (%.1f ms a level), repair %.3f s (%.1f ms a level), repair/plain %.2f\n",
                best(plain), 1000 * best(plain) / count, best(repair), 1000 * best(repair) / count,
                best(repair) / best(plain));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const Interrupted&) {
        return 130;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "glix-batch-bench: %s\n", e.what());
        return 1;
    }
}
