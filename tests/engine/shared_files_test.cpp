// The files every pass of a user shares: the temporary file and the cache
// folder that holds it. Passes must take turns on them, and nobody else may
// redirect them.

#include "glix/failure_words.hpp"
#include "glix/repair_pass.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace glix_test;
using glix::PassError;

// A level of about SIZE bytes whose lines start with TAG, and what a pass makes of it.
std::pair<std::string, std::string> level_and_repair(const std::string& tag, std::size_t size)
{
    // Builds a level and the text a pass should turn it into. Each round adds a numbered plain
    // line followed by a kGlix line to the input, and the same plain line followed by kFixed to
    // the output. The loop stops once the input reaches SIZE, so the result overshoots by less
    // than one pair of lines.
    std::string input;
    std::string output;
    for (std::uint64_t i = 0; input.size() < size; ++i) {
        // The index makes every plain line distinct within and across levels, so any mixing of
        // content between passes fails the comparison.
        const std::string plain = tag + " " + std::to_string(i) + " 1.5 -2.25\r\n";
        input += plain + kGlix + "\r\n";
        output += plain + kFixed + "\r\n";
    }
    return {input, output};
}

// Owns one descriptor and closes it when destroyed. Copying is deleted so the descriptor is closed
// only once, and a negative value, as a failed open gives, is never passed to close.
class Fd final {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

// Fixture for the tests below. run starts a real pass over the level folder with an observer that
// only records, so a test checks the result and then the files on disk.
class SharedFilesTest : public LevelFolderTest {
protected:
    // HeldLock builds this folder and its pass.lock, and the cache cases plant their traps here
    // before a pass.
    fs::path cache_folder() const { return cache_ / "glix-killer"; }
    // Takes the path from the library instead of building it, so the checks follow wherever the
    // pass really writes.
    fs::path temp_file() const { return glix::temporary_file_path(); }

    glix::PassResult run(const std::string& name = "level.jed")
    {
        RecordingObserver observer;
        return glix::run_repair_pass(levels_.string(), name, observer);
    }
};

// Holds a pass until the parent says so, to make two passes overlap for sure.
class HoldingObserver final : public glix::ProgressObserver {
public:
    HoldingObserver(int tell_fd, int wait_fd) : tell_fd_(tell_fd), wait_fd_(wait_fd) {}
    void busy() override {}
    void no_longer_busy() override {}
    // Only on the first count: sends one byte to tell the test that the pass has reached its first
    // line. It then blocks in poll until wait_fd_ is readable or 30000 ms pass, after which the
    // pass runs on either way. The byte on wait_fd_ is never read, and held_ keeps later counts
    // from waiting on it again.
    void show_count(std::uint64_t) override
    {
        if (held_)
            return;
        held_ = true;
        (void)!::write(tell_fd_, "x", 1);
        pollfd wait{wait_fd_, POLLIN, 0};
        ::poll(&wait, 1, 30'000);
    }

private:
    int tell_fd_;
    int wait_fd_;
    bool held_ = false;
};

class StartObserver final : public glix::ProgressObserver {
public:
    explicit StartObserver(int tell_fd) : tell_fd_(tell_fd) {}
    // Each call to busy writes one byte. The test points this at the pipe the held pass polls, so
    // the second pass starting releases the first.
    void busy() override { (void)!::write(tell_fd_, "x", 1); }
    void no_longer_busy() override {}
    void show_count(std::uint64_t) override {}

private:
    int tell_fd_;
};

class OverlappingPasses : public SharedFilesTest, public ::testing::WithParamInterface<bool> {};

// The first pass stops after its first line until the second has started.
// The second must wait for the first to end: each level gets its own content,
// and the temporary file ends up holding the level written last. With the
// level folder read-only the levels are rewritten in place from the
// temporary file, where a shared temporary file would mix the two.
TEST_P(OverlappingPasses, TakeTurns)
{
    const bool in_place = GetParam();
    // The first level is 4 << 20 = 4194304 bytes and the second 64 << 10 = 65536. Each overshoots
    // by less than one line pair.
    const auto [a_input, a_output] = level_and_repair("first", 4 << 20);
    const auto [b_input, b_output] = level_and_repair("second", 64 << 10);
    write_file(level("a.jed"), a_input);
    write_file(level("b.jed"), b_input);
    hand_to_nobody();
    // Removing write permission from the folder for everyone leaves the pass no way to make a new
    // file beside the level. It must therefore rewrite the level in place from the temporary file.
    if (in_place)
        fs::permissions(levels_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);

    // a_holds carries the first pass's byte to this test, and b_started carries the second pass's
    // byte to the first. Both pipes are made before either start_child call, so the code each one
    // starts has both pipes open.
    int a_holds[2];
    int b_started[2];
    ASSERT_EQ(::pipe(a_holds), 0);
    ASSERT_EQ(::pipe(b_started), 0);
    const std::string dir = levels_.string();
    const pid_t a = start_child([&] {
        HoldingObserver observer(a_holds[1], b_started[0]);
        return code_of(glix::run_repair_pass(dir, "a.jed", observer));
    });
    // The second pass starts only after this byte arrives, so the first pass is parked in
    // show_count, past its first line, when the second begins.
    char byte = 0;
    pollfd ready{a_holds[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30'000), 1) << "the first pass never reached its first line";
    ASSERT_EQ(::read(a_holds[0], &byte, 1), 1);
    const pid_t b = start_child([&] {
        StartObserver observer(b_started[1]);
        return code_of(glix::run_repair_pass(dir, "b.jed", observer));
    });
    // Both must report success; neither pass may give up while the other runs.
    EXPECT_EQ(wait_child(a), 0);
    EXPECT_EQ(wait_child(b), 0);
    // The test process holds all four ends too and closes them itself.
    for (int fd : {a_holds[0], a_holds[1], b_started[0], b_started[1]})
        ::close(fd);

    // EXPECT_TRUE on == keeps a mismatch from printing megabytes of level text.
    EXPECT_TRUE(read_file(level("a.jed")) == a_output) << "the first level holds other content";
    EXPECT_TRUE(read_file(level("b.jed")) == b_output) << "the second level holds other content";
    // The second pass cannot take its turn until the first has ended, so its level is the last
    // content to pass through the temporary file.
    EXPECT_TRUE(read_file(temp_file()) == b_output) << "the temporary file is not the level written last";
    // Only the two levels may remain in the level folder.
    EXPECT_EQ(names_in(levels_), (std::set<std::string>{"a.jed", "b.jed"}));
}

// false runs as new_file and true as in_place, the read-only folder case.
INSTANTIATE_TEST_SUITE_P(WriteBack, OverlappingPasses, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "in_place" : "new_file";
                         });

// Takes the lock the way a pass does, from outside any pass.
class HeldLock {
public:
    // Makes the folder with mode 0700, which a pass accepts. It then opens pass.lock with mode
    // 0600 and takes an exclusive flock, blocking until it gets it.
    explicit HeldLock(const fs::path& cache_folder)
    {
        fs::create_directories(cache_folder);
        fs::permissions(cache_folder, fs::perms::owner_all);
        fd_.emplace(::open((cache_folder / "pass.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        EXPECT_EQ(::flock(fd_->get(), LOCK_EX), 0);
    }
    // Resetting the optional destroys the Fd, whose close drops the flock and lets a waiting pass
    // take its turn.
    void release() { fd_.reset(); }

private:
    std::optional<Fd> fd_;
};

TEST_F(SharedFilesTest, PassWaitsForTheOneBeforeIt)
{
    write_file(level(), kGlix + "\r\n");
    HeldLock lock(cache_folder());
    // finished is atomic because this thread reads it while the pass thread may write it. result
    // is read only after join.
    std::atomic<bool> finished = false;
    std::optional<glix::PassResult> result;
    std::thread pass([&] {
        result = run();
        finished = true;
    });
    // For 500 ms the pass must neither finish nor touch the level.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(finished) << "the pass ran while another held the lock";
    EXPECT_EQ(read_file(level()), kGlix + "\r\n");
    lock.release();
    pass.join();
    // The streamed message is built only when the assertion fails, so failure is dereferenced only
    // for a failed result.
    ASSERT_TRUE(result->ok()) << glix::describe(*result->failure);
    EXPECT_EQ(read_file(level()), kFixed + "\r\n");
}

// A pass that never gets its turn gives up after a bounded wait and changes nothing.
TEST_F(SharedFilesTest, PassGivesUpWhenTheOneBeforeItDoesNotEnd)
{
    write_file(level(), kGlix + "\r\n");
    // The lock stays held for the whole test, so the pass can only time out.
    HeldLock lock(cache_folder());
    // A temporary file left as if by another pass must survive the refusal byte for byte.
    write_file(temp_file(), "an earlier pass\r\n");
    RecordingObserver observer;
    const auto started = std::chrono::steady_clock::now();
    const glix::PassResult result = glix::run_repair_pass(levels_.string(), "level.jed", observer,
                                                          glix::PassMode::repair, kShortLockWait);
    const auto waited = std::chrono::steady_clock::now() - started;
    // The pass must wait the full bound and still return within 10 s.
    EXPECT_GE(waited, kShortLockWait);
    EXPECT_LT(waited, std::chrono::seconds(10));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure->error, PassError::pass_in_progress);
    EXPECT_NE(glix::describe(*result.failure).find("Another GLIX Killer pass"), std::string::npos)
        << glix::describe(*result.failure);
    EXPECT_EQ(read_file(level()), kGlix + "\r\n");
    EXPECT_EQ(read_file(temp_file()), "an earlier pass\r\n");
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});
}

// One way of preparing the cache folder. plant gets the folder's path and a file outside it that
// links may point at. needs_root marks cases that chown to kNobody, and refused_as is the expected
// error, cache_folder_unsafe unless a case names another.
struct CacheCase {
    const char* name;
    std::function<void(const fs::path& cache_folder, const fs::path& victim)> plant;
    bool needs_root;
    PassError refused_as = PassError::cache_folder_unsafe;
};

// Lets googletest show a case by its name instead of the struct's raw bytes.
void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }

class RedirectedCache : public SharedFilesTest, public ::testing::WithParamInterface<CacheCase> {};

// Whatever another user may have prepared in the cache folder, the pass
// refuses before writing anything, and the file a link points at is untouched.
TEST_P(RedirectedCache, IsRefusedBeforeAnythingIsWritten)
{
    const CacheCase& c = GetParam();
    // Only root may chown a folder to another user, so those cases are skipped for anyone else.
    if (c.needs_root && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder to another user";
    // The victim lies outside the cache folder; a pass that followed a planted link would write
    // over it.
    const fs::path victim = root_.path() / "victim.txt";
    write_file(victim, "not yours\r\n");
    write_file(level(), kGlix + "\r\n");
    // Only the parent is made here; each plant makes or links glix-killer itself.
    fs::create_directories(cache_);
    c.plant(cache_folder(), victim);

    const glix::PassResult result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure->error, c.refused_as) << glix::describe(*result.failure);
    // The message must name the cache folder so the user knows where the trouble is.
    EXPECT_NE(glix::describe(*result.failure).find(cache_folder().string()), std::string::npos)
        << glix::describe(*result.failure);
    // Nothing may be written anywhere: the victim, the level and the level folder stay as they
    // were.
    EXPECT_EQ(read_file(victim), "not yours\r\n");
    EXPECT_EQ(read_file(level()), kGlix + "\r\n");
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});
}

// create_directory does not fail when the folder already exists. permissions then replaces the
// mode outright, so the folder ends up with exactly the mode given.
void own_folder(const fs::path& folder, fs::perms perms)
{
    fs::create_directory(folder);
    fs::permissions(folder, perms);
}

// Each case leaves one thing a pass must refuse. It may be a link at tmpglix.txt or pass.lock, or
// the folder itself linking elsewhere. It may be a folder writable by group or by all, or backups
// or recovery subfolders that are links, writable by all or owned by kNobody. Or the whole folder
// may belong to kNobody. Only the first two cases expect their own error.
INSTANTIATE_TEST_SUITE_P(
    Plants, RedirectedCache,
    ::testing::Values(CacheCase{"temporary_file_is_a_link",
                                [](const fs::path& folder, const fs::path& victim) {
                                    own_folder(folder, fs::perms::owner_all);
                                    fs::create_symlink(victim, folder / "tmpglix.txt");
                                },
                                false, PassError::temp_is_link},
                      CacheCase{"lock_is_a_link",
                                [](const fs::path& folder, const fs::path& victim) {
                                    own_folder(folder, fs::perms::owner_all);
                                    fs::create_symlink(victim, folder / "pass.lock");
                                },
                                false, PassError::pass_lock_is_link},
                      CacheCase{"folder_is_a_link",
                                [](const fs::path& folder, const fs::path& victim) {
                                    const fs::path elsewhere = victim.parent_path() / "elsewhere";
                                    own_folder(elsewhere, fs::perms::owner_all);
                                    fs::create_symlink(victim, elsewhere / "tmpglix.txt");
                                    // glix-killer itself links to elsewhere, whose tmpglix.txt in
                                    // turn links to the victim.
                                    fs::create_directory_symlink(elsewhere, folder);
                                },
                                false},
                      CacheCase{"folder_writable_by_all",
                                [](const fs::path& folder, const fs::path& victim) {
                                    // fs::perms::all gives mode 0777.
                                    own_folder(folder, fs::perms::all);
                                    fs::create_symlink(victim, folder / "tmpglix.txt");
                                },
                                false},
                      CacheCase{"folder_writable_by_group",
                                [](const fs::path& folder, const fs::path&) {
                                    // Mode 0770 lets the group write, which is refused even with
                                    // nothing planted inside.
                                    own_folder(folder, fs::perms::owner_all | fs::perms::group_all);
                                },
                                false},
                      CacheCase{"backup_folder_is_a_link",
                                [](const fs::path& folder, const fs::path& victim) {
                                    const fs::path elsewhere = victim.parent_path() / "elsewhere";
                                    own_folder(folder, fs::perms::owner_all);
                                    own_folder(elsewhere, fs::perms::owner_all);
                                    fs::create_directory_symlink(elsewhere, folder / "backups");
                                },
                                false},
                      CacheCase{"recovery_folder_is_a_link",
                                [](const fs::path& folder, const fs::path& victim) {
                                    const fs::path elsewhere = victim.parent_path() / "elsewhere";
                                    own_folder(folder, fs::perms::owner_all);
                                    own_folder(elsewhere, fs::perms::owner_all);
                                    fs::create_directory_symlink(elsewhere, folder / "recovery");
                                },
                                false},
                      CacheCase{"backup_folder_writable_by_all",
                                [](const fs::path& folder, const fs::path&) {
                                    own_folder(folder, fs::perms::owner_all);
                                    own_folder(folder / "backups", fs::perms::all);
                                },
                                false},
                      CacheCase{"backup_folder_of_another_user",
                                [](const fs::path& folder, const fs::path&) {
                                    own_folder(folder, fs::perms::owner_all);
                                    own_folder(folder / "backups", fs::perms::owner_all);
                                    ASSERT_EQ(::chown((folder / "backups").c_str(), kNobody, kNobody), 0);
                                },
                                true},
                      CacheCase{"folder_of_another_user",
                                [](const fs::path& folder, const fs::path&) {
                                    own_folder(folder, fs::perms::owner_all);
                                    write_file(folder / "tmpglix.txt", "theirs\r\n");
                                    // The folder is filled while this user owns it and then handed
                                    // to kNobody, so the pass finds a temporary file in a folder
                                    // it does not own.
                                    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
                                },
                                true}),
    [](const ::testing::TestParamInfo<CacheCase>& info) { return std::string(info.param.name); });

// XDG_CACHE_HOME that is a plain file, or lies under one: the message names
// that file, which is what is in the way, and nothing is written.
TEST_F(SharedFilesTest, FileInThePlaceOfTheCacheIsNamed)
{
    write_file(level(), kGlix + "\r\n");
    const fs::path file = root_.path() / "cache-file";
    write_file(file, "mine\r\n");
    // The file itself and a path beneath it are both tried. Either way the message must quote the
    // file, the first part of the path that is not a folder.
    for (const fs::path& home : {file, file / "deeper" / "cache"}) {
        SCOPED_TRACE(home.string());
        ::setenv("XDG_CACHE_HOME", home.c_str(), 1);
        const glix::PassResult result = run();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.failure->error, PassError::cache_folder_unsafe);
        const std::string words = glix::describe(*result.failure);
        EXPECT_NE(words.find("\"" + file.string() + "\" is a file, not a folder"), std::string::npos)
            << words;
        // The message must not describe the file as a link.
        EXPECT_EQ(words.find("symbolic link"), std::string::npos) << words;
        EXPECT_EQ(read_file(file), "mine\r\n");
        EXPECT_EQ(read_file(level()), kGlix + "\r\n");
    }
}

// A folder only its owner may write is fine even when others may read it.
TEST_F(SharedFilesTest, ReadableCacheFolderIsUsed)
{
    write_file(level(), kGlix + "\r\n");
    fs::create_directories(cache_folder());
    // Mode 0755 lets group and others read and enter the folder but not write, which the pass
    // accepts.
    fs::permissions(cache_folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                        | fs::perms::others_read | fs::perms::others_exec);
    const glix::PassResult result = run();
    ASSERT_TRUE(result.ok()) << glix::describe(*result.failure);
    // A successful pass leaves the repaired level in the temporary file.
    EXPECT_EQ(read_file(temp_file()), kFixed + "\r\n");
}

} // namespace
