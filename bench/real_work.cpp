/*
 * Times the work of repairing levels against a reference of plain durable replaces, pair by pair,
 * and prints each pair and the medians. Each timed lambda first puts its inputs back from a master
 * level (and, given FullBackups, a full backups folder) and syncs so those writes are not counted.
 * It then times only the work and afterwards checks every repaired level by digest; one untimed
 * warm-up run comes before run_pairs. FullBackups runs the killer once to fill a backups folder,
 * keeps it aside and copies it back on each restore. LoopFileSystem formats and mounts a loop
 * image through shell commands and unmounts it when destroyed.
 */
#include "real_work.hpp"

#include "child.hpp"
#include "figures.hpp"
#include "files.hpp"
#include "glix/failure_words.hpp"
#include "glix/quiet_observer.hpp"
#include "glix/repair_pass.hpp"
#include "synthetic_level.hpp"

#if GLIX_BENCH_FIRST_PAINT
#include "first_paint.hpp"
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace glix_bench {
namespace {

namespace fs = std::filesystem;

// Only the call to work falls between the two readings of the monotonic clock, so any setup done
// before time_of is not counted.
double time_of(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return seconds_since(start);
}

std::string load_average()
{
    try {
        const std::string text = read_small_file("/proc/loadavg");
        // Keeps the text up to the third space, which holds the three load averages: "0.52 0.48
        // 0.40 1/345 6789" gives "0.52 0.48 0.40".
        return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
    } catch (const std::exception&) {
        // A failure to read is printed as "unknown" rather than stopping the run, since the figure
        // is only shown, never checked.
        return "unknown";
    }
}

void check_repaired(const std::string& path, const LevelFacts& facts, std::vector<char>& buffer)
{
    std::uint64_t bytes = 0;
    // The expected digest is that of the generated level with every GLIX already patched, so both
    // the digest and the byte count must match the repaired file.
    if (digest_file(path, buffer, bytes) != facts.expected_digest || bytes != facts.bytes)
        fail(path + " is not the repaired level it should be (" + std::to_string(bytes) + " bytes)");
}

// Runs the pairs, SUBJECT first in odd ones, and prints each.
PairedFigure run_pairs(const char* title, int pairs, const std::function<double()>& subject,
                       const std::function<double()>& reference)
{
    PairedFigure figure;
    std::printf("   load average before: %s\n", load_average().c_str());
    for (int pair = 1; pair <= pairs; ++pair) {
        check_interrupt();
        double subject_seconds = 0;
        double reference_seconds = 0;
        // Odd pairs run the subject first and even pairs the reference first, so whatever the
        // first run of a pair leaves behind, such as cached pages, falls on each side in turn.
        if (pair % 2 == 1) {
            subject_seconds = subject();
            reference_seconds = reference();
        } else {
            reference_seconds = reference();
            subject_seconds = subject();
        }
        figure.subject.push_back(subject_seconds);
        figure.reference.push_back(reference_seconds);
        // The ratio is taken per pair and its median printed on its own, which need not equal the
        // ratio of the two medians; ratios 2, 3 and 1.5 give a median of 2.
        figure.ratios.push_back(subject_seconds / reference_seconds);
        std::printf("   pair %2d: %s %8.2f ms, reference %8.2f ms, ratio %.2f\n", pair, title,
                    subject_seconds * 1e3, reference_seconds * 1e3, figure.ratios.back());
        // Flushing after each pair shows progress as it comes, even when stdout goes to a pipe or
        // file and is fully buffered.
        std::fflush(stdout);
    }
    std::printf("   median: %s %.2f ms, reference %.2f ms, ratio %.2f (load average after: %s)\n", title,
                median(figure.subject) * 1e3, median(figure.reference) * 1e3, median(figure.ratios),
                load_average().c_str());
    return figure;
}

} // namespace

namespace {

void run_command(const std::string& command)
{
    // Any non-zero status from std::system fails the run, whether the shell could not run the
    // command or the command itself exited with an error.
    if (std::system(command.c_str()) != 0)
        fail("FAILED: " + command);
}

} // namespace

FullBackups::FullBackups(const std::string& killer, const std::string& folder, int count, std::uint64_t size)
    : kept_(folder + "/full-backups")
{
    // The folder is filled by the real program, so without it there is nothing to build and the
    // run fails at once.
    if (killer.empty())
        fail("a full backups folder is made by glix-killer --repair, which was not built");
    const std::string levels = folder + "/full-levels";
    const std::string cache_home = folder + "/full-cache";
    fs::create_directories(levels);
    fs::create_directories(cache_home);
    const std::string master = levels + "/master.jed";
    write_level(master, size);
    std::vector<char> buffer(kMiB);
    std::vector<std::string> argv = {killer, "--repair"};
    // Makes COUNT copies named old001.jed, old002.jed and so on, all passed to one killer run, so
    // that single run leaves COUNT backups.
    for (int i = 1; i <= count; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "/old%03d.jed", i);
        copy_file(master, levels + name, buffer, false);
        argv.push_back(levels + name);
    }
    const std::string log = folder + "/full-backups.out";
    // The killer runs with XDG_CACHE_HOME set to a private cache folder, so its backups land under
    // folder/full-cache and not in the user's own cache.
    const int status
        = Child(argv, environment_with({"XDG_CACHE_HOME"}, {"XDG_CACHE_HOME=" + cache_home}), log).wait();
    // Both an abnormal end, such as a signal, and a non-zero exit status count as failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("glix-killer --repair FAILED making the full backups folder: " + describe_status(status));
    // The filled backups folder is moved aside as kept_, and the levels and the cache folder are
    // removed, leaving only the copy that restore puts back.
    fs::rename(cache_home + "/glix-killer/backups", kept_);
    fs::remove_all(levels);
    fs::remove_all(cache_home);
    char text[96];
    std::snprintf(text, sizeof text,
                  "a full backups folder: %d backups of %.0f MB made by glix-killer --repair", count,
                  static_cast<double>(size) / 1e6);
    description_ = text;
}

void FullBackups::restore(const std::string& cache_home) const
{
    const std::string backups = cache_home + "/glix-killer/backups";
    // The backups left by the previous timed run are removed first, so each run starts from
    // exactly the kept set.
    fs::remove_all(backups);
    fs::create_directories(cache_home + "/glix-killer");
    // Both the glix-killer folder and the copied backups folder are set to owner read, write and
    // search only (0700).
    fs::permissions(cache_home + "/glix-killer", fs::perms::owner_all);
    fs::copy(kept_, backups, fs::copy_options::recursive);
    fs::permissions(backups, fs::perms::owner_all);
    ::sync(); // the copy's dirty pages are not the measured work's
}

LoopFileSystem::LoopFileSystem(const std::string& folder, const std::string& type, std::uint64_t size)
    : image_(folder + "/" + type + ".img")
    , mount_(folder + "/" + type)
{
    // The image is extended to SIZE with ftruncate, without writing data, and its descriptor is
    // closed at the end of this block before mkfs opens the file.
    fs::create_directories(mount_);
    {
        Fd image(::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (image.get() < 0 || ::ftruncate(image.get(), static_cast<off_t>(size)) != 0)
            fail("cannot make " + image_ + ": " + errno_text());
    }
    // The force flags (-f for xfs, -F for ext4) let mkfs write over the image without asking; any
    // type other than "xfs" gets ext4.
    run_command((type == "xfs" ? "mkfs.xfs -q -f " : "mkfs.ext4 -q -F ") + image_ + " >/dev/null");
    run_command("mount -o loop " + image_ + " " + mount_);
    // Set only after mount has succeeded, so the destructor unmounts only what this object
    // mounted.
    mounted_ = true;
}

LoopFileSystem::~LoopFileSystem()
{
    // A destructor cannot hand a failure to its caller, so a failed umount is only printed, and a
    // failed removal of the image is ignored through the error_code overload.
    if (mounted_ && std::system(("umount " + mount_).c_str()) != 0)
        std::fprintf(stderr, "glix-bench: could not unmount %s\n", mount_.c_str());
    std::error_code ignored;
    fs::remove(image_, ignored);
}

PairedFigure time_one_level(const std::string& folder, std::uint64_t size, int pairs, const FullBackups* full)
{
    const std::string master = folder + "/one-master.jed";
    const std::string level_dir = folder + "/one-level";
    const std::string name = "level.jed";
    const std::string level = level_dir + "/" + name;
    // Given a full backups folder, the pass gets a cache folder of its own, so the restored
    // backups do not mix with the ordinary cache folder used by other runs.
    const std::string cache_home = folder + (full != nullptr ? "/full-one-cache" : "/cache");
    fs::create_directories(level_dir);
    fs::create_directories(cache_home);
    std::printf(
        "\n== one level of %.0f MB: the engine's pass, as a click runs it, against a durable replace%s%s\n",
        static_cast<double>(size) / 1e6, full != nullptr ? ", " : "",
        full != nullptr ? full->description().c_str() : "");
    const LevelFacts facts = write_level(master, size);
    std::vector<char> buffer(kMiB);
    // Holds as many bytes as the level plus one; the reference hands this buffer to
    // durable_replace on each run.
    std::vector<char> whole(static_cast<std::size_t>(facts.bytes) + 1);
    const auto fresh_level = [&] {
        copy_file(master, level, buffer, false);
        ::sync(); // the copy's dirty pages are not the measured work's
    };
    ::setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
    // The pass runs in this process, so it sees the XDG_CACHE_HOME set just above. Restoring the
    // backups and copying a fresh level happen before time_of, and the repaired count must equal
    // the GLIXs the generator wrote; any failure stops the bench instead of recording a time.
    const auto pass = [&] {
        if (full != nullptr)
            full->restore(cache_home);
        fresh_level();
        glix::QuietObserver observer;
        glix::PassResult result;
        const double seconds = time_of([&] { result = glix::run_repair_pass(level_dir, name, observer); });
        if (!result.ok() || result.repaired != facts.glixes)
            fail("the pass FAILED on the level"
                 + (result.ok() ? std::string(": wrong count") : ": " + glix::describe(*result.failure)));
        check_repaired(level, facts, buffer);
        return seconds;
    };
    // The reference starts from the same fresh, synced level and times only durable_replace, so
    // both sides of a pair begin from equal files.
    const auto reference = [&] {
        fresh_level();
        return time_of([&] { durable_replace(level_dir, name, whole); });
    };
    // Because this untimed run creates the cache and backups folders, no timed pass pays for
    // creating them.
    pass(); // the first pass makes the cache folder and the backups folder
    return run_pairs("pass", pairs, pass, reference);
}

PairedFigure time_level_pack(const std::string& killer, const std::string& folder, int levels,
                             std::uint64_t size, int pairs, const FullBackups* full)
{
    const std::string master = folder + "/pack-master.jed";
    const std::string pack = folder + "/pack";
    const std::string cache_home = folder + (full != nullptr ? "/full-pack-cache" : "/cache");
    fs::create_directories(pack);
    fs::create_directories(cache_home);
    std::printf("\n== a pack of %d levels of %.0f MB in %s: %s against a durable replace of each%s%s\n",
                levels, static_cast<double>(size) / 1e6, folder.c_str(),
                killer.empty() ? "the engine's pass in a loop (no glix-killer built)"
                               : "glix-killer --repair",
                full != nullptr ? ", " : "", full != nullptr ? full->description().c_str() : "");
    const LevelFacts facts = write_level(master, size);
    std::vector<char> buffer(kMiB);
    std::vector<char> whole(static_cast<std::size_t>(facts.bytes) + 1);
    std::vector<std::string> names;
    for (int i = 1; i <= levels; ++i) {
        char name[32];
        // Names run 001_level.jed, 002_level.jed and so on; the zero padding keeps them in order
        // when sorted as text.
        std::snprintf(name, sizeof name, "%03d_level.jed", i);
        names.push_back(name);
    }
    const auto fresh_pack = [&] {
        for (const std::string& name : names)
            copy_file(master, pack + "/" + name, buffer, false);
        ::sync();
    };
    // The child killer gets its cache folder through env, while setenv gives the same folder to
    // the in-process loop used when no killer was built.
    const std::vector<std::string> env
        = environment_with({"XDG_CACHE_HOME"}, {"XDG_CACHE_HOME=" + cache_home});
    ::setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
    const auto repair = [&] {
        if (full != nullptr)
            full->restore(cache_home);
        fresh_pack();
        double seconds = 0;
        if (!killer.empty()) {
            std::vector<std::string> argv = {killer, "--repair"};
            for (const std::string& name : names)
                argv.push_back(pack + "/" + name);
            const std::string log = folder + "/killer.out";
            // The log is removed before each run so that the count below sees only this run's
            // output.
            remove_if_present(log);
            int status = 0;
            // The time covers starting the killer process, its work on every level and the wait
            // for it to end.
            seconds = time_of([&] { status = Child(argv, env, log).wait(); });
            const std::string out = read_small_file(log);
            // Counts how often the per-level result text appears in the output. With 3 levels of
            // 40 GLIXs each, ": 40 GLIXs killed" must appear exactly 3 times, so a level reported
            // with another count, or not reported at all, fails the run.
            const std::string each = ": " + std::to_string(facts.glixes) + " GLIXs killed";
            std::size_t said = 0;
            for (std::size_t at = out.find(each); at != std::string::npos; at = out.find(each, at + 1))
                ++said;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || said != names.size())
                fail("glix-killer --repair FAILED: " + describe_status(status) + "\n" + out.substr(0, 2000));
        } else {
            glix::QuietObserver observer;
            seconds = time_of([&] {
                for (const std::string& name : names) {
                    const glix::PassResult result = glix::run_repair_pass(pack, name, observer);
                    if (!result.ok() || result.repaired != facts.glixes)
                        fail("the pass FAILED on " + name
                             + (result.ok() ? std::string(": wrong count")
                                            : ": " + glix::describe(*result.failure)));
                }
            });
        }
        // Every level is checked after the clock has stopped, in both branches, so reading the
        // digests adds nothing to the figure.
        for (const std::string& name : names)
            check_repaired(pack + "/" + name, facts, buffer);
        return seconds;
    };
    const auto reference = [&] {
        fresh_pack();
        return time_of([&] {
            for (const std::string& name : names)
                durable_replace(pack, name, whole);
        });
    };
    repair(); // fills the backups folder as a user's would be
    return run_pairs(killer.empty() ? "engine pass loop" : "glix-killer --repair", pairs, repair, reference);
}

PairedFigure time_start_up(const std::string& killer, const std::string& empty_window,
                           const std::string& folder, int folders, int levels, int pairs)
{
    PairedFigure figure;
    std::printf("\n== start-up to the window drawn, home with %d folders and %d levels, against an empty Qt "
                "window\n",
                folders, levels);
#if GLIX_BENCH_FIRST_PAINT
    // Either program missing means the window was not built, which is recorded as not measured
    // rather than as a failure.
    if (killer.empty() || empty_window.empty()) {
        figure.not_measured = "needs the window (GLIX_BUILD_UI=ON)";
        std::printf("   not measured: %s\n", figure.not_measured.c_str());
        return figure;
    }
    const std::string home = folder + "/home";
    for (int i = 1; i <= folders; ++i)
        fs::create_directories(home + "/folder " + std::to_string(i));
    // Only the first level is generated, at 64 KiB; the others are copies of it, which keeps a
    // home of many levels cheap to build.
    write_level(home + "/level 1.jed", 64 * 1024);
    std::vector<char> buffer(kMiB);
    for (int i = 2; i <= levels; ++i)
        copy_file(home + "/level 1.jed", home + "/level " + std::to_string(i) + ".jed", buffer, false);
    fs::create_directories(folder + "/xdg-config");
    fs::create_directories(folder + "/xdg-cache");

    std::unique_ptr<PrivateDisplay> display;
    std::unique_ptr<FirstPaintWatch> watch;
    // A display or watch that cannot be set up turns into a not-measured figure carrying the
    // exception's text, instead of ending the bench.
    try {
        display = std::make_unique<PrivateDisplay>(folder);
        watch = std::make_unique<FirstPaintWatch>(display->name());
    } catch (const std::exception& error) {
        figure.not_measured = error.what();
        std::printf("   not measured: %s\n", figure.not_measured.c_str());
        return figure;
    }
    // The programs get the private display, the built home and private config and cache folders,
    // with QT_QPA_PLATFORM=xcb so that Qt draws through X on that display.
    std::vector<std::string> extra
        = {"DISPLAY=" + display->name(), "HOME=" + home, "QT_QPA_PLATFORM=xcb",
           "XDG_CONFIG_HOME=" + folder + "/xdg-config", "XDG_CACHE_HOME=" + folder + "/xdg-cache"};
    if (!display->bus_address().empty())
        extra.push_back("DBUS_SESSION_BUS_ADDRESS=" + display->bus_address());
    const std::vector<std::string> env
        = environment_with({"DISPLAY", "WAYLAND_DISPLAY", "HOME", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME",
                            "XDG_CACHE_HOME", "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE"},
                           extra);
    std::printf("   Xvfb on %s, %s\n", display->name().c_str(),
                display->bus_address().empty() ? "no session bus (no dbus-daemon)" : "a session bus");
    const std::string log = folder + "/start-up.log";
    // start_up returns one timer per program. program is captured by value because the parameter
    // is a reference that would dangle once start_up returns, while env, watch and log outlive
    // both timers.
    const auto start_up = [&](const std::string& program) {
        return [&, program] {
            // Clearing the watch first keeps a paint seen in an earlier run from ending this one;
            // the clock starts before the child is made, so exec and start-up are counted, and the
            // child is stopped once the wait returns.
            watch->clear();
            const auto start = std::chrono::steady_clock::now();
            Child child({program}, env, log);
            const double seconds = watch->wait(start, 60, child);
            child.stop();
            return seconds;
        };
    };
    const std::function<double()> killer_start = start_up(killer);
    const std::function<double()> empty_start = start_up(empty_window);
    killer_start(); // caches of fonts, icons and the accessibility bus, as after any earlier start
    empty_start();
    figure = run_pairs("glix-killer", pairs, killer_start, empty_start);
#else
    (void)killer;
    (void)empty_window;
    (void)folder;
    (void)pairs;
    // Without the first-paint watcher the parameters go unused, and only the reason is recorded.
    figure.not_measured = "built without libxcb";
    std::printf("   not measured: %s\n", figure.not_measured.c_str());
#endif
    return figure;
}

} // namespace glix_bench
