// Backups and restores against the real faults: a kill at each step of the
// write-back, a clock that was set ahead, a long batch, another user's
// links in the cache folder.
#include "backup_store.hpp"
#include "glix/failure_words.hpp"
#include "glix/repair_pass.hpp"
#include "level_file.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace glix_test;
using glix::PassError;
using glix::detail::WriteBackStep;

WriteBackStep g_kill_step = WriteBackStep::level_opened;

void kill_at(WriteBackStep step)
{
    g_kill_step = step;
    glix::detail::set_write_back_hook([](WriteBackStep reached) {
        if (reached == g_kill_step)
            ::raise(SIGKILL);
    });
}

class BackupTest : public LevelFolderTest {
protected:
    void TearDown() override { glix::detail::set_write_back_hook(nullptr); }

    fs::path backups() const { return cache_ / "glix-killer" / "backups"; }
    fs::path recovery() const { return cache_ / "glix-killer" / "recovery"; }

    glix::PassResult run(const std::string& name = "level.jed")
    {
        RecordingObserver observer;
        return glix::run_repair_pass(levels_.string(), name, observer);
    }
    glix::PassResult restore(const std::string& name = "level.jed")
    {
        return glix::restore_level(level(name).string());
    }

    std::vector<fs::path> files_with(const fs::path& dir, const std::string& ending) const
    {
        std::vector<fs::path> found;
        if (fs::exists(dir))
            for (const auto& entry : fs::directory_iterator(dir))
                if (entry.path().filename().string().ends_with(ending))
                    found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }
    // The copies of the kept backups (not the pending ones), oldest first.
    std::vector<std::string> backup_contents() const
    {
        std::vector<std::string> contents;
        for (const fs::path& record : files_with(backups(), ".record")) {
            const std::string text = read_file(record);
            const std::size_t at = text.find("\ncontent=") + 9;
            contents.push_back(read_file(backups() / text.substr(at, text.find('\n', at) - at)));
        }
        return contents;
    }

    void date_backups(std::time_t made) const { glix_test::date_backups(backups(), made); }

    // "SEQUENCE-KEY" of each kept backup of level NAME, oldest first.
    std::vector<std::string> stems_of(const std::string& name) const
    {
        std::vector<std::string> stems;
        for (const fs::path& record : files_with(backups(), ".record"))
            if (read_file(record).find("\nlevel=" + level(name).string() + "\n") != std::string::npos)
                stems.push_back(record.stem().string());
        return stems;
    }

    // A pass over a level of ORIGINAL (dated long ago) killed just after the
    // exchange: the replaced file waits beside the level under a hidden name.
    void kill_between_exchange_and_move(const std::string& original)
    {
        write_file(level(), original);
        const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, level().c_str(), old_times, 0), 0);
        kill_at(WriteBackStep::level_replaced);
        EXPECT_EQ(in_child([this] { return code_of(run()); }, RunAs::self), killed_by(SIGKILL));
        glix::detail::set_write_back_hook(nullptr);
    }

    // Another program saves over the level once the pass has kept its backup.
    void save_when_backup_kept() const
    {
        glix::detail::set_write_back_hook([level = level()](WriteBackStep step) {
            if (step == WriteBackStep::backup_kept)
                write_file(level, "saved\r\n");
        });
    }
};

// A restore killed at any step leaves the version it restores in the level
// or in the backups, and the level with the links it had; running it again
// completes it, and it can still be undone.
struct KillCase {
    const char* name;
    bool hard_linked; // in place, else renamed over
    WriteBackStep step;
    bool level_replaced; // the kill came after the level was (partly) replaced
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class RestoreKilled : public BackupTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(RestoreKilled, AtEveryStepLosesNothingAndTheRetryCompletesIt)
{
    const KillCase& c = GetParam();
    const std::string original = big_level(3 << 20, kGlix);
    const std::string repaired = big_level(3 << 20, kFixed);
    write_file(level(), original);
    if (c.hard_linked)
        fs::create_hard_link(level(), root_.path() / "link.jed");
    ASSERT_TRUE(run().ok());
    ASSERT_TRUE(read_file(level()) == repaired);

    kill_at(c.step);
    EXPECT_EQ(in_child([this] { return code_of(restore()); }, RunAs::self), killed_by(SIGKILL));
    glix::detail::set_write_back_hook(nullptr);

    const std::vector<std::string> contents = backup_contents();
    EXPECT_TRUE(read_file(level()) == original
                || std::find(contents.begin(), contents.end(), original) != contents.end())
        << "the version being restored is nowhere";
    EXPECT_EQ(status_of(level()).st_nlink, c.hard_linked ? 2u : 1u);

    if (c.step == WriteBackStep::in_place_copy_begun) {
        // Cut short: the user puts the recovery copy back first, as told.
        const glix::PassResult refused = restore();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.failure->error, PassError::recovery_pending);
        const std::vector<fs::path> copies = files_with(recovery(), ".jed");
        ASSERT_EQ(copies.size(), 1u);
        fs::copy_file(copies[0], level(), fs::copy_options::overwrite_existing);
        fs::remove(copies[0]);
    }
    const glix::PassResult retry = restore();
    ASSERT_TRUE(retry.ok()) << glix::describe(*retry.failure);
    EXPECT_EQ(retry.restore.finished_earlier, c.level_replaced);
    EXPECT_TRUE(read_file(level()) == original);
    EXPECT_TRUE(backup_contents() == std::vector<std::string>{repaired});
    EXPECT_TRUE(files_with(backups(), ".pending").empty());
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});

    ASSERT_TRUE(restore().ok());
    EXPECT_TRUE(read_file(level()) == repaired);
    EXPECT_TRUE(backup_contents() == std::vector<std::string>{original});
    if (c.hard_linked) {
        EXPECT_TRUE(read_file(root_.path() / "link.jed") == repaired);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RestoreKilled,
    ::testing::Values(KillCase{"renamed_before_the_exchange", false, WriteBackStep::backup_kept, false},
                      KillCase{"renamed_after_the_exchange", false, WriteBackStep::level_replaced, true},
                      KillCase{"in_place_before_the_write", true, WriteBackStep::backup_kept, false},
                      KillCase{"in_place_halfway", true, WriteBackStep::in_place_copy_begun, true},
                      KillCase{"in_place_written", true, WriteBackStep::in_place_written, true}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

// Whatever stops a repair before the level is replaced, the backup of the
// last real repair stays the one a restore gives back.
struct StoppedCase {
    const char* name;
    bool hard_linked;
    bool killed; // else another program saves the level
};

void PrintTo(const StoppedCase& c, std::ostream* os) { *os << c.name; }

class RepairStopped : public BackupTest, public ::testing::WithParamInterface<StoppedCase> {};

TEST_P(RepairStopped, LeavesTheBackupOfTheLastRepair)
{
    const StoppedCase& c = GetParam();
    const std::string original = "first\r\n" + kGlix + "\r\n";
    write_file(level(), original);
    if (c.hard_linked)
        fs::create_hard_link(level(), root_.path() / "link.jed");
    ASSERT_TRUE(run().ok());
    const std::string edited = "edited\r\n" + kGlix + "\r\n";
    write_file(level(), edited);

    if (c.killed) {
        kill_at(WriteBackStep::backup_kept);
        EXPECT_EQ(in_child([this] { return code_of(run()); }, RunAs::self), killed_by(SIGKILL));
    } else {
        save_when_backup_kept();
        const glix::PassResult saved = run();
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.failure->error, PassError::level_changed);
    }
    glix::detail::set_write_back_hook(nullptr);
    EXPECT_TRUE(backup_contents() == std::vector<std::string>{original});
    EXPECT_EQ(status_of(level()).st_nlink, c.hard_linked ? 2u : 1u);
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});

    const std::string before_restore = read_file(level());
    const glix::PassResult restored = restore();
    ASSERT_TRUE(restored.ok()) << glix::describe(*restored.failure);
    EXPECT_EQ(read_file(level()), original);
    EXPECT_TRUE(restored.restore.replaced_was_edited);
    EXPECT_EQ(read_file(restored.restore.replaced_backup), before_restore);
}

INSTANTIATE_TEST_SUITE_P(Stops, RepairStopped,
                         ::testing::Values(StoppedCase{"renamed_killed", false, true},
                                           StoppedCase{"in_place_killed", true, true},
                                           StoppedCase{"renamed_saved_over", false, false},
                                           StoppedCase{"in_place_saved_over", true, false}),
                         [](const ::testing::TestParamInfo<StoppedCase>& info) {
                             return std::string(info.param.name);
                         });

// Killed just after the level took the new file, the replaced one waits in
// the level's folder under the new file's name; no other pass there removes
// it, and the level's next pass moves it to the backups (or copies it there,
// when the cache is on another file system).
class ReplacedFileLeftByAKill : public BackupTest, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override
    {
        if (mounted_)
            ::umount2(cache_.c_str(), MNT_DETACH);
        BackupTest::TearDown();
    }
    bool mounted_ = false;
};

TEST_P(ReplacedFileLeftByAKill, ReachesTheBackups)
{
    if (GetParam()) {
        fs::create_directories(cache_);
        if (::mount("tmpfs", cache_.c_str(), "tmpfs", 0, "size=4m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs for the cache here (needs root)";
        mounted_ = true;
    }
    const std::string original = "a\r\n" + kGlix + "\r\n";
    kill_between_exchange_and_move(original);
    EXPECT_EQ(read_file(level()), "a\r\n" + kFixed + "\r\n");
    EXPECT_EQ(status_of(level()).st_nlink, 1u);
    ASSERT_EQ(names_in(levels_).size(), 2u);

    write_file(level("other.jed"), kGlix + "\r\n");
    ASSERT_TRUE(run("other.jed").ok());
    EXPECT_EQ(names_in(levels_).size(), 3u) << "the replaced file was taken for a leftover";

    const glix::PassResult next = run(); // nothing to repair, but it finishes the backup
    ASSERT_TRUE(next.ok()) << glix::describe(*next.failure);
    EXPECT_EQ(names_in(levels_), (std::set<std::string>{"level.jed", "other.jed"}));
    ASSERT_TRUE(restore().ok());
    EXPECT_EQ(read_file(level()), original);
}

// The replaced file waits beside the level; a pass that uses another cache
// (another user, sudo, another XDG_CACHE_HOME) in the same folder has no
// record of it and must not take it for rubbish.
TEST_F(BackupTest, ReplacedFileLeftByAKillOutlivesAPassWithAnotherCache)
{
    const std::string original = "a\r\n" + kGlix + "\r\n";
    kill_between_exchange_and_move(original);
    ASSERT_EQ(names_in(levels_).size(), 2u);

    const fs::path other_cache = cache_.parent_path() / "other-cache";
    fs::create_directories(other_cache);
    ::setenv("XDG_CACHE_HOME", other_cache.c_str(), 1);
    write_file(level("other.jed"), kGlix + "\r\n");
    const glix::PassResult other = run("other.jed");
    ::setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
    ASSERT_TRUE(other.ok()) << glix::describe(*other.failure);
    EXPECT_EQ(names_in(levels_).size(), 3u) << "the only copy of the replaced version was removed";

    ASSERT_TRUE(run().ok());
    ASSERT_TRUE(restore().ok());
    EXPECT_EQ(read_file(level()), original);
}

// Backups an earlier version kept (KEY.path beside KEY-NAME) are restored,
// read only and with the same checks; what they replaced is a numbered backup.
TEST_F(BackupTest, RestoresABackupOfTheEarlierLayout)
{
    enum class Plant {
        good,
        path_of_another_level,
        copy_linked_to_the_level,
        copy_is_a_link,
        path_is_a_link
    };
    for (const Plant plant : {Plant::good, Plant::path_of_another_level, Plant::copy_linked_to_the_level,
                              Plant::copy_is_a_link, Plant::path_is_a_link}) {
        SCOPED_TRACE(static_cast<int>(plant));
        fs::remove_all(cache_ / "glix-killer");
        write_file(level("other.jed"), kGlix + "\r\n");
        ASSERT_TRUE(run("other.jed").ok()); // makes the cache folder
        const std::string original = "old\r\n" + kGlix + "\r\n";
        const std::string repaired = "old\r\n" + kFixed + "\r\n";
        write_file(level(), repaired);
        const std::string real = fs::canonical(level()).string();
        const std::string key = glix::detail::path_key(real);
        const fs::path named = backups() / (key + ".path");
        const fs::path copy = backups() / (key + "-level.jed");
        write_file(named, (plant == Plant::path_of_another_level ? real + "x" : real) + "\n");
        write_file(copy, original);
        if (plant == Plant::copy_linked_to_the_level) {
            fs::remove(copy);
            fs::create_hard_link(level(), copy);
        } else if (plant == Plant::copy_is_a_link) {
            fs::rename(copy, backups() / "elsewhere");
            fs::create_symlink(backups() / "elsewhere", copy);
        } else if (plant == Plant::path_is_a_link) {
            fs::rename(named, backups() / "elsewhere.path");
            fs::create_symlink(backups() / "elsewhere.path", named);
        }

        const glix::PassResult restored = restore();
        if (plant != Plant::good) {
            ASSERT_FALSE(restored.ok());
            EXPECT_EQ(restored.failure->error, plant == Plant::copy_linked_to_the_level
                                                   ? PassError::backup_unusable
                                                   : PassError::no_backup);
            EXPECT_EQ(read_file(level()), repaired);
            continue;
        }
        ASSERT_TRUE(restored.ok()) << glix::describe(*restored.failure);
        EXPECT_EQ(read_file(level()), original);
        EXPECT_FALSE(restored.restore.replaced_was_edited);
        EXPECT_EQ(read_file(copy), original) << "the earlier backup is only read";
        EXPECT_TRUE(fs::exists(named));
        ASSERT_TRUE(restore().ok()); // the numbered backup of what the first restore replaced
        EXPECT_EQ(read_file(level()), repaired);
    }
}

INSTANTIATE_TEST_SUITE_P(Caches, ReplacedFileLeftByAKill, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("cache_on_another_file_system")
                                               : std::string("cache_beside_the_level");
                         });

// Another program puts a file of its own under the replaced version's hidden
// name before the pass moves that version to the backups: the file is never
// taken or deleted, and the backup is a copy of the version the pass held.
TEST_F(BackupTest, FileSwappedInForTheReplacedVersionIsLeftWhole)
{
    const std::string original = "first\r\n" + kGlix + "\r\n";
    write_file(level(), original);
    fs::path foreign;
    glix::detail::set_write_back_hook([this, &foreign](WriteBackStep step) {
        if (step != WriteBackStep::level_replaced)
            return;
        for (const auto& entry : fs::directory_iterator(levels_))
            if (entry.path().filename().string().starts_with(".level.jed.glix-"))
                foreign = entry.path();
        fs::rename(foreign, levels_ / "moved-away.jed");
        write_file(foreign, "someone else's\r\n");
    });
    const glix::PassResult result = run();
    ASSERT_TRUE(result.ok()) << glix::describe(*result.failure);
    glix::detail::set_write_back_hook(nullptr);
    ASSERT_FALSE(foreign.empty());
    EXPECT_EQ(read_file(foreign), "someone else's\r\n");
    EXPECT_EQ(read_file(levels_ / "moved-away.jed"), original);
    EXPECT_EQ(backup_contents(), std::vector<std::string>{original});
}

// A kill before the rename leaves the level with the links it had: the next
// pass renames it at once, not in place.
TEST_F(BackupTest, KilledPassLeavesTheLevelsLinksAndTheNextPassRepairsAtOnce)
{
    write_file(level(), "a\r\n" + kGlix + "\r\n");
    const ino_t before = status_of(level()).st_ino;
    kill_at(WriteBackStep::backup_kept);
    EXPECT_EQ(in_child([this] { return code_of(run()); }, RunAs::self), killed_by(SIGKILL));
    glix::detail::set_write_back_hook(nullptr);
    EXPECT_EQ(status_of(level()).st_nlink, 1u);
    EXPECT_EQ(status_of(level()).st_ino, before);
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});

    const glix::PassResult again = run();
    ASSERT_TRUE(again.ok()) << glix::describe(*again.failure);
    EXPECT_NE(status_of(level()).st_ino, before) << "renamed over, not written in place";
    EXPECT_TRUE(files_with(backups(), ".pending").empty());
    // The backup is a file of its own, not a name of the level.
    EXPECT_EQ(status_of(files_with(backups(), ".jed").at(0)).st_nlink, 1u);
}

// Where the replaced level gets its hidden name as a second link before the
// move (Windows), a kill between the two leaves the level with that extra
// link. The next pass takes the name off again and renames over the level,
// instead of leaving the name forever and rewriting every later pass in place.
TEST_F(BackupTest, SecondNameLeftOnTheLevelByAKillIsTakenOff)
{
    const std::string original = "a\r\n" + kGlix + "\r\n";
    write_file(level(), original);
    const ino_t before = status_of(level()).st_ino;
    kill_at(WriteBackStep::backup_kept);
    EXPECT_EQ(in_child([this] { return code_of(run()); }, RunAs::self), killed_by(SIGKILL));
    glix::detail::set_write_back_hook(nullptr);
    const std::vector<fs::path> pending = files_with(backups(), ".pending");
    ASSERT_EQ(pending.size(), 1u);
    const std::string text = read_file(pending[0]);
    const std::size_t at = text.find("\naside=") + 7;
    const std::string aside = text.substr(at, text.find('\n', at) - at);
    ASSERT_FALSE(aside.empty());
    ASSERT_EQ(::link(level().c_str(), (levels_ / aside).c_str()), 0);

    const glix::PassResult again = run();
    ASSERT_TRUE(again.ok()) << glix::describe(*again.failure);
    EXPECT_EQ(read_file(level()), "a\r\n" + kFixed + "\r\n");
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});
    EXPECT_NE(status_of(level()).st_ino, before) << "renamed over, not written in place";
    ASSERT_TRUE(restore().ok());
    EXPECT_EQ(read_file(level()), original);
}

// Backups made while the clock was ahead (then set right) neither push out
// the new ones nor decide which go: the order is the order they were made.
TEST_F(BackupTest, ClockSetAheadDoesNotDecideWhichBackupsGo)
{
    const std::size_t levels = glix::kBackupLimit + 2;
    // Made by a process that has ended, so nothing protects them but the bounds.
    ASSERT_EQ(in_child(
                  [&] {
                      for (std::size_t i = 0; i < levels; ++i) {
                          write_file(level("level" + std::to_string(i) + ".jed"), kGlix + "\r\n");
                          if (!run("level" + std::to_string(i) + ".jed").ok())
                              return 1;
                      }
                      return 0;
                  },
                  RunAs::self),
              0);
    const std::time_t now = std::time(nullptr);
    date_backups(now + 365 * 24 * 3600);
    // The records' own times say the oldest were made last.
    for (const fs::path& record : files_with(backups(), ".record")) {
        const timespec times[2] = {{now + 400 * 24 * 3600, 0}, {now + 400 * 24 * 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, record.c_str(), times, 0), 0);
    }

    // A level with two links and one with one: both repaired, both with a backup.
    write_file(level("linked.jed"), kGlix + "\r\n");
    fs::create_hard_link(level("linked.jed"), root_.path() / "link.jed");
    write_file(level("single.jed"), kGlix + "\r\n");
    for (const char* name : {"linked.jed", "single.jed"}) {
        const glix::PassResult result = run(name);
        ASSERT_TRUE(result.ok()) << glix::describe(*result.failure);
        EXPECT_TRUE(result.removed_backups.empty()) << "dated ahead, none is too old";
        const glix::PassResult restored = restore(name);
        ASSERT_TRUE(restored.ok()) << name << ": " << glix::describe(*restored.failure);
        EXPECT_EQ(read_file(level(name)), kGlix + "\r\n");
    }

    // Once they are old, the ones made first go, whatever their files' times say.
    date_backups(now - 100 * 24 * 3600);
    write_file(level("last.jed"), kGlix + "\r\n");
    const glix::PassResult last = run("last.jed");
    ASSERT_TRUE(last.ok());
    std::vector<std::string> removed;
    for (const glix::RemovedBackup& backup : last.removed_backups) {
        EXPECT_TRUE(backup.too_old);
        removed.push_back(fs::path(backup.level).filename().string());
        EXPECT_FALSE(fs::exists(backup.file));
    }
    // 37 levels now; the 32 replaced last keep theirs.
    EXPECT_EQ(removed, (std::vector<std::string>{"level0.jed", "level1.jed", "level2.jed", "level3.jed",
                                                 "level4.jed"}));
    EXPECT_TRUE(restore("level5.jed").ok());
}

// A long batch keeps every backup it made until it ends, even ones old enough
// to go; the next pass removes what is beyond the bounds and names it.
TEST_F(BackupTest, BatchKeepsItsOwnBackupsUntilItEnds)
{
    const int levels = 40;
    for (int i = 0; i < levels; ++i)
        write_file(level("level" + std::to_string(i) + ".jed"), kGlix + "\r\n");
    const int batch = in_child(
        [&] {
            // Before every level, the backups made so far look a hundred days old.
            glix::detail::set_write_back_hook([](WriteBackStep step) {
                if (step != WriteBackStep::level_opened)
                    return;
                glix_test::date_backups(fs::path(std::getenv("XDG_CACHE_HOME")) / "glix-killer" / "backups",
                                        1000000000);
            });
            for (int i = 0; i < levels; ++i) {
                const glix::PassResult result = run("level" + std::to_string(i) + ".jed");
                if (!result.ok() || !result.removed_backups.empty()) {
                    std::fprintf(stderr, "%s\n",
                                 result.ok() ? "removed" : glix::describe(*result.failure).c_str());
                    return 1;
                }
            }
            return files_with(backups(), ".record").size() == static_cast<std::size_t>(levels) ? 0 : 2;
        },
        RunAs::self);
    EXPECT_EQ(batch, 0);

    write_file(level("after.jed"), kGlix + "\r\n");
    const glix::PassResult after = run("after.jed");
    ASSERT_TRUE(after.ok());
    ASSERT_EQ(after.removed_backups.size(), 9u); // 41 levels, 32 kept
    EXPECT_EQ(fs::path(after.removed_backups.front().level).filename(), "level0.jed");
    EXPECT_EQ(fs::path(after.removed_backups.back().level).filename(), "level8.jed");
    EXPECT_FALSE(restore("level8.jed").ok());
    EXPECT_TRUE(restore("level9.jed").ok());
}

// A record a pass has read may be replaced meanwhile by a new file of the same
// name that the file system gives the same number (ext4 hands a freed inode
// out again at once; written over in place here, which shows the same). What
// goes is decided on what the record says now, not on what it said before.
TEST_F(BackupTest, PruneGoesByTheRecordAsItIsNow)
{
    const std::size_t others = glix::kBackupLimit - 2;
    write_file(level("old.jed"), kGlix + "\r\n");
    for (std::size_t i = 0; i < others; ++i)
        write_file(level("level" + std::to_string(i) + ".jed"), kGlix + "\r\n");
    // Made by a process that has ended, so nothing protects them but the bounds.
    ASSERT_EQ(in_child(
                  [&] {
                      if (!run("old.jed").ok())
                          return 1;
                      for (std::size_t i = 0; i < others; ++i)
                          if (!run("level" + std::to_string(i) + ".jed").ok())
                              return 2;
                      return 0;
                  },
                  RunAs::self),
              0);
    const std::time_t now = std::time(nullptr);
    date_backups(now - 100 * 24 * 3600);

    // This process reads every record while old.jed's is still among the 32 kept.
    write_file(level("first.jed"), kGlix + "\r\n");
    const glix::PassResult first = run("first.jed");
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first.removed_backups.empty());

    // old.jed's record now says it was made today.
    const std::vector<fs::path> records = files_with(backups(), ".record");
    ASSERT_FALSE(records.empty());
    const fs::path record = records.front();
    std::string text = read_file(record);
    ASSERT_NE(text.find("old.jed"), std::string::npos);
    const std::size_t at = text.find("\nmade=") + 6;
    text.replace(at, text.find('\n', at) - at, std::to_string(now));
    const ino_t number = status_of(record).st_ino;
    write_file(record, text);
    ASSERT_EQ(status_of(record).st_ino, number);

    write_file(level("second.jed"), kGlix + "\r\n");
    const glix::PassResult second = run("second.jed");
    ASSERT_TRUE(second.ok());
    for (const glix::RemovedBackup& removed : second.removed_backups)
        ADD_FAILURE() << "removed the backup of " << removed.level;
    EXPECT_TRUE(restore("old.jed").ok());
}

// A pending record is named before it is flushed, together with the new
// level: a system that goes down before that flush may leave it empty, or
// of its length but zeros where the disk never got its text (NTFS, ext4
// without a journal). It names nothing and its level was not changed, so the
// next prune removes it, and the level's backups are as they were. A pending
// record with text this version cannot read stays: a later version may.
TEST_F(BackupTest, PendingRecordLeftEmptyByACrashIsRemoved)
{
    write_file(level(), kGlix + "\r\n");
    ASSERT_TRUE(run().ok());
    const std::vector<fs::path> records = files_with(backups(), ".record");
    ASSERT_EQ(records.size(), 1u);
    const std::string kept = records.front().filename().string();
    const std::uint64_t sequence = std::stoull(kept.substr(0, kept.find('-')));
    const std::string key = kept.substr(kept.find('-'), kept.size() - kept.find('-') - 7);
    const std::string repaired = read_file(level());

    const struct {
        const char* what;
        std::string text;
        bool removed;
    } cases[] = {
        {"empty", "", true},
        {"zeros", std::string(300, '\0'), true},
        {"a later version's", "glix-killer backup 3\nlevel=" + level().string() + "\n", false},
    };
    std::uint64_t next = sequence + 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char number[32];
        std::snprintf(number, sizeof number, "%012llu", static_cast<unsigned long long>(next));
        const fs::path pending = backups() / (number + key + ".pending");
        write_file(pending, c.text);
        write_file(level("other.jed"), kGlix + "\r\n");
        ASSERT_TRUE(run("other.jed").ok());
        EXPECT_EQ(fs::exists(pending), !c.removed);
        EXPECT_EQ(read_file(level()), repaired);
        next += 2; // this pending record, then the backup of other.jed
    }
    ASSERT_TRUE(restore().ok());
    EXPECT_EQ(read_file(level()), kGlix + "\r\n");
}

// Besides backups beyond the bounds, the prune clears the files no backup
// needs. Backups are told apart by number and level together, and a name it
// does not know or a record it cannot read is left with its files.
TEST_F(BackupTest, PruneClearsOnlyFilesNoBackupNeeds)
{
    for (const char* name : {"a.jed", "b.jed"}) {
        write_file(level(name), kGlix + "\r\n");
        ASSERT_TRUE(run(name).ok());
    }
    const std::string a = stems_of("a.jed").at(0);
    const std::string b = stems_of("b.jed").at(0);
    const std::string number = a.substr(0, a.find('-'));
    const std::string key_a = a.substr(a.find('-') + 1);
    const std::string key_b = b.substr(b.find('-') + 1);
    // b's backup again under a's number.
    const std::string twin = number + "-" + key_b;
    std::string text = read_file(backups() / (b + ".record"));
    text.replace(text.find("content=" + b) + 8, b.size(), twin);
    write_file(backups() / (twin + ".record"), text);
    write_file(backups() / (twin + "-b.jed"), kGlix + "\r\n");

    const struct {
        std::string name;
        bool stays;
    } files[] = {
        {a + ".record", false},                      // its copy is gone
        {b + "-left.jed", false},                    // beside its kept copy
        {"000000000090-" + key_a + "-a.jed", false}, // no record
        {".glix-Xk2p9q.part", false},
        {twin + ".record", true},
        {twin + "-b.jed", true},
        {b + ".record", true},
        {b + "-b.jed", true},
        {"000000000091-" + key_b + ".record", true}, // a later version's
        {"000000000091-" + key_b + "-b.jed", true},
        {"notes.txt", true},
        {number + "-" + key_a.substr(1) + "g.record", true},
        {number.substr(1) + "-" + key_a + ".record", true},
        {a + ".txt", true},
        {key_a + ".path", true},
    };
    fs::remove(backups() / (a + "-a.jed"));
    for (const auto& file : files)
        if (!fs::exists(backups() / file.name))
            write_file(backups() / file.name,
                       file.name.ends_with(".record") ? "glix-killer backup 3\n" : "x");

    write_file(level("c.jed"), kGlix + "\r\n");
    const glix::PassResult result = run("c.jed");
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result.removed_backups.empty())
        << "removed the backup of " << result.removed_backups[0].level;
    for (const auto& file : files)
        EXPECT_EQ(fs::exists(backups() / file.name), file.stays) << file.name;
    EXPECT_FALSE(restore("a.jed").ok());
    ASSERT_TRUE(restore("b.jed").ok());
    EXPECT_EQ(read_file(level("b.jed")), kGlix + "\r\n");
}

// A backup's number is read whatever its length: past 999999999999 backups
// are still told apart, pruned and restored. Where no number is left (a file
// there has the highest one), the pass is refused before the level is touched
// rather than wrapping round to a number in use.
TEST_F(BackupTest, BackupNumbersNeitherRepeatNorRunOut)
{
    write_file(level(), "v0\r\n" + kGlix + "\r\n");
    ASSERT_TRUE(run().ok());
    // The same backup under the last number of 12 digits.
    const std::string stem = stems_of("level.jed").at(0);
    const std::string key = stem.substr(stem.find('-'));
    const std::string last = "999999999999" + key;
    std::string text = read_file(backups() / (stem + ".record"));
    text.replace(text.find("\ncontent=") + 9, stem.size(), last);
    write_file(backups() / (last + ".record"), text);
    fs::rename(backups() / (stem + "-level.jed"), backups() / (last + "-level.jed"));
    fs::remove(backups() / (stem + ".record"));
    for (int i = 1; i <= 3; ++i) {
        write_file(level(), "v" + std::to_string(i) + "\r\n" + kGlix + "\r\n");
        ASSERT_TRUE(run().ok());
    }
    EXPECT_EQ(stems_of("level.jed"), (std::vector<std::string>{"1000000000000" + key, "1000000000001" + key,
                                                               "1000000000002" + key, last}));
    EXPECT_EQ(backup_contents().at(2), "v3\r\n" + kGlix + "\r\n");
    ASSERT_TRUE(restore().ok());
    EXPECT_EQ(read_file(level()), "v3\r\n" + kGlix + "\r\n");

    const std::string edited = "again\r\n" + kGlix + "\r\n";
    for (const std::string& name :
         {"18446744073709551615" + key + "-level.jed", "123456789012345678901234" + key + ".record"}) {
        SCOPED_TRACE(name);
        write_file(backups() / name, "x");
        write_file(level(), edited);
        const glix::PassResult refused = run();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.failure->error, PassError::backup_numbers_used_up);
        EXPECT_EQ(refused.failure->other_path, (backups() / name).string());
        EXPECT_NE(glix::describe(*refused.failure).find("highest a backup can have"), std::string::npos);
        EXPECT_EQ(read_file(level()), edited);
        fs::remove(backups() / name);
    }
    ASSERT_TRUE(run().ok());
    const std::vector<std::string> stems = stems_of("level.jed");
    EXPECT_NE(std::find(stems.begin(), stems.end(), "1000000000004" + key), stems.end());
}

// Once all backups take more than 512 MiB, recent ones go too, oldest first
// and only until they fit. A backup that a stopped restore is to put back
// stays, however old.
TEST_F(BackupTest, OverTheBudgetTheOldestGoAndAStoppedRestoreKeepsItsBackup)
{
    // Made by a process that has ended, so nothing protects them but the bounds.
    ASSERT_EQ(in_child(
                  [&] {
                      for (int i = 0; i < 4; ++i) {
                          write_file(level(), std::to_string(i) + "\r\n" + kGlix + "\r\n");
                          if (!run().ok())
                              return 1;
                      }
                      return 0;
                  },
                  RunAs::self),
              0);
    const std::vector<std::string> stems = stems_of("level.jed");
    ASSERT_EQ(stems.size(), 4u);
    for (const std::string& stem : {stems[0], stems[1]}) // holes: only the sizes count
        fs::resize_file(backups() / (stem + "-level.jed"), std::uintmax_t{300} << 20);
    const fs::path third = backups() / (stems[2] + ".record");
    std::string text = read_file(third);
    const std::size_t at = text.find("\nmade=") + 6;
    text.replace(at, text.find('\n', at) - at, std::to_string(std::time(nullptr) - 100 * 24 * 3600));
    write_file(third, text);
    // A restore of the third stopped before it replaced the level.
    const std::string key = stems[0].substr(stems[0].find('-'));
    const std::string restore_stem = "000000000050" + key;
    text = read_file(backups() / (stems[3] + ".record"));
    text.replace(text.find("\ncontent=") + 9, stems[3].size(), restore_stem);
    text.replace(text.find("\nkind=repair"), 12, "\nkind=restore");
    text.replace(text.find("\nrestores=0"), 11, "\nrestores=" + std::to_string(std::stoull(stems[2])));
    write_file(backups() / (restore_stem + ".pending"), text);

    write_file(level("other.jed"), kGlix + "\r\n");
    const glix::PassResult result = run("other.jed");
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result.removed_backups.size(), 1u);
    EXPECT_EQ(fs::path(result.removed_backups[0].file).filename(), stems[0] + "-level.jed");
    EXPECT_FALSE(result.removed_backups[0].too_old);
    EXPECT_EQ(stems_of("level.jed"), (std::vector<std::string>{stems[1], stems[2], stems[3]}));
}

// A pass in another PID namespace (a container, a sandboxed desktop program)
// cannot tell by a process id whether the maker of a backup still runs: this
// test's process, alive, is no process there. Its backups are kept though
// the backups are over their budget, and go once they are old.
TEST_F(BackupTest, MakersInAnotherPidNamespaceAreJudgedByAgeAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a PID namespace needs root (unshare -p)";
    if (std::system("unshare -p -f --mount-proc true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare -p -f --mount-proc does not run here";
    for (int i = 0; i < 4; ++i) {
        write_file(level(), std::to_string(i) + "\r\n" + kGlix + "\r\n");
        ASSERT_TRUE(run().ok());
    }
    const std::vector<std::string> stems = stems_of("level.jed");
    ASSERT_EQ(stems.size(), 4u);
    for (const std::string& stem : {stems[0], stems[1]}) // holes: only the sizes count
        fs::resize_file(backups() / (stem + "-level.jed"), std::uintmax_t{300} << 20);
    const auto pass_in_a_namespace = [this](const std::string& name) {
        write_file(level(name), kGlix + "\r\n");
        const std::string command = std::string("unshare -p -f --mount-proc ") + GLIX_PASS_PROGRAM + " '"
                                    + levels_.string() + "' " + name + " >/dev/null";
        return std::system(command.c_str());
    };
    ASSERT_EQ(pass_in_a_namespace("other.jed"), 0);
    EXPECT_EQ(stems_of("level.jed"), stems);
    date_backups(std::time(nullptr) - (glix::kBackupDays + 1) * 24 * 3600);
    ASSERT_EQ(pass_in_a_namespace("third.jed"), 0);
    EXPECT_EQ(stems_of("level.jed"), std::vector<std::string>{stems[3]});
}

// Another user's link or folder at any step under the cache folder is
// refused, and nothing reaches the level's folder from it.
TEST_F(BackupTest, RestoreRefusesBackupsReachedThroughALink)
{
    write_file(level(), kGlix + "\r\n");
    ASSERT_TRUE(run().ok());
    // Someone's own backups folder, with a record for this level and their text.
    const fs::path theirs = root_.path() / "theirs";
    fs::rename(backups(), theirs);
    for (const fs::path& copy : files_with(theirs, ".jed"))
        write_file(copy, std::string(4096, 'x'));
    fs::create_directory_symlink(theirs, backups());

    const glix::PassResult result = restore();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure->error, PassError::cache_folder_unsafe) << glix::describe(*result.failure);
    EXPECT_NE(glix::describe(*result.failure).find(backups().string()), std::string::npos)
        << glix::describe(*result.failure);
    EXPECT_EQ(read_file(level()), kFixed + "\r\n");
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});
}

// The cache folder, or its backups folder, is swapped for a link to someone
// else's folder after the pass checked it: the pass goes on in the folder it
// opened and checked, and nothing lands in the other one.
struct SwapCase {
    const char* name;
    const char* folder; // under the cache home
    WriteBackStep step;
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class SwapAfterTheCheck : public BackupTest, public ::testing::WithParamInterface<SwapCase> {};

SwapCase g_swap;

TEST_P(SwapAfterTheCheck, RedirectsNothing)
{
    g_swap = GetParam();
    write_file(level(), "a\r\n" + kGlix + "\r\n");
    ASSERT_TRUE(run().ok()); // makes the folders and a first backup
    write_file(level(), "b\r\n" + kGlix + "\r\n");
    glix::detail::set_write_back_hook([](WriteBackStep step) {
        if (step != g_swap.step)
            return;
        const fs::path home = std::getenv("XDG_CACHE_HOME");
        const fs::path swapped = home / g_swap.folder;
        fs::rename(swapped, home / "moved");
        fs::create_directories(home / "elsewhere" / "backups");
        fs::create_directories(home / "elsewhere" / "recovery");
        fs::create_directory_symlink(home / "elsewhere", swapped);
    });
    const glix::PassResult result = run();
    glix::detail::set_write_back_hook(nullptr);
    ASSERT_TRUE(result.ok()) << glix::describe(*result.failure);
    for (const auto& entry : fs::recursive_directory_iterator(cache_ / "elsewhere"))
        EXPECT_TRUE(entry.is_directory()) << entry.path() << " was written through the link";
    const fs::path kept
        = std::string(g_swap.folder) == "glix-killer" ? cache_ / "moved" / "backups" : cache_ / "moved";
    EXPECT_EQ(files_with(kept, ".record").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, SwapAfterTheCheck,
    ::testing::Values(SwapCase{"cache_folder_once_opened", "glix-killer", WriteBackStep::level_opened},
                      SwapCase{"backup_folder_once_the_backup_is_pending", "glix-killer/backups",
                               WriteBackStep::backup_kept}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

// A cache folder that root's pass left in a user's cache: the user is told
// whose it is and what to do, not just "Permission denied".
TEST_F(BackupTest, FolderLeftByRootTellsTheUserWhatToDo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to leave a folder of root's";
    write_file(level(), kGlix + "\r\n");
    ASSERT_TRUE(run().ok()); // root's own pass makes glix-killer/
    fs::permissions(root_.path(), fs::perms::all, fs::perm_options::add);
    for (const fs::path& p : {levels_, level(), cache_})
        ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    const fs::path message_file = root_.path() / "message";
    const int code = in_child(
        [&] {
            const glix::PassResult result = run();
            std::ofstream(message_file) << (result.ok() ? "" : glix::describe(*result.failure));
            return code_of(result);
        },
        RunAs::nobody);
    EXPECT_EQ(code, code_of(PassError::cache_folder_unsafe));
    const std::string message = read_file(message_file);
    EXPECT_NE(message.find("user id 0"), std::string::npos) << message;
    EXPECT_NE(message.find("sudo rm -r"), std::string::npos) << message;
}

// A backup is not a level: repairing or restoring it would rewrite the
// backups' own files.
TEST_F(BackupTest, FilesInTheCacheFolderAreNotLevels)
{
    write_file(level(), kGlix + "\r\n");
    ASSERT_TRUE(run().ok());
    const fs::path copy = files_with(backups(), ".jed").at(0);
    const std::string before = read_file(copy);
    RecordingObserver observer;
    const glix::PassResult repaired
        = glix::run_repair_pass(backups().string(), copy.filename().string(), observer);
    ASSERT_FALSE(repaired.ok());
    EXPECT_EQ(repaired.failure->error, PassError::level_in_cache) << glix::describe(*repaired.failure);
    EXPECT_FALSE(glix::restore_level(copy.string()).ok());
    EXPECT_EQ(read_file(copy), before);
    EXPECT_TRUE(restore().ok());
}

// The restore's own words: a save during a restore asks to restore again.
TEST_F(BackupTest, RestoreFailuresSpeakOfRestoring)
{
    write_file(level(), kGlix + "\r\n");
    ASSERT_TRUE(run().ok());
    save_when_backup_kept();
    const glix::PassResult result = restore();
    ASSERT_FALSE(result.ok());
    EXPECT_NE(glix::describe(*result.failure).find("restore it again"), std::string::npos)
        << glix::describe(*result.failure);
    EXPECT_EQ(glix::describe(*result.failure).find("repair"), std::string::npos)
        << glix::describe(*result.failure);
    EXPECT_TRUE(backup_contents() == std::vector<std::string>{kGlix + "\r\n"});
}

} // namespace
