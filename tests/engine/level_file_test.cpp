#include "glix/failure_words.hpp"
#include "glix/repair_pass.hpp"
#include "level_file.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using namespace glix_test;
using glix::PassError;

class LevelFileTest : public LevelFolderTest {
protected:
    void TearDown() override { glix::detail::set_write_back_hook(nullptr); }

    fs::path recovery() const { return cache_ / "glix-killer" / "recovery"; }
    fs::path backups() const { return cache_ / "glix-killer" / "backups"; }

    glix::PassResult run(const std::string& name = "level.jed")
    {
        return glix::run_repair_pass(levels_.string(), name, observer_);
    }

    std::vector<fs::path> files_in(const fs::path& dir) const
    {
        std::vector<fs::path> found;
        if (fs::exists(dir))
            for (const auto& entry : fs::directory_iterator(dir))
                found.push_back(entry.path());
        return found;
    }

    RecordingObserver observer_;
};

// Another program saves the level while the pass reads it: its file wins.
class SavingObserver final : public glix::ProgressObserver {
public:
    SavingObserver(fs::path level, bool by_rename) : level_(std::move(level)), by_rename_(by_rename) {}
    void busy() override {}
    void no_longer_busy() override {}
    void show_count(std::uint64_t) override
    {
        if (saved_)
            return;
        saved_ = true;
        if (by_rename_) {
            write_file(level_.string() + ".new", kSaved);
            fs::rename(level_.string() + ".new", level_);
        } else {
            write_file(level_, kSaved);
        }
    }
    static inline const std::string kSaved = "saved by the editor\r\n" + kGlix + "\r\n";

private:
    fs::path level_;
    bool by_rename_;
    bool saved_ = false;
};

class SaveDuringPass : public LevelFileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SaveDuringPass, LeavesTheOtherProgramsFileAlone)
{
    write_file(level(), "a\r\n" + kGlix + "\r\n" + kGlix + "\r\n");
    SavingObserver editor(level(), GetParam());
    const glix::PassResult result = glix::run_repair_pass(levels_.string(), "level.jed", editor);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure->error, PassError::level_changed) << glix::describe(*result.failure);
    EXPECT_NE(glix::describe(*result.failure).find(level().string()), std::string::npos);
    EXPECT_EQ(read_file(level()), SavingObserver::kSaved);
    EXPECT_EQ(names_in(levels_), (std::set<std::string>{"level.jed"}));
    EXPECT_TRUE(files_in(backups()).empty());
}

INSTANTIATE_TEST_SUITE_P(Saves, SaveDuringPass, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "by_rename" : "in_place";
                         });

// Comparing the result with the level and keeping its backup read all of it,
// which takes time: a save landing meanwhile must win all the same.
class SaveWhileTheBackupIsKept : public LevelFileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SaveWhileTheBackupIsKept, Wins)
{
    write_file(level(), big_level(1 << 20, kGlix));
    if (GetParam())
        fs::create_hard_link(level(), levels_ / "link.jed"); // a hard link forces the in-place write-back
    glix::detail::set_write_back_hook([saved = level()](glix::detail::WriteBackStep step) {
        if (step == glix::detail::WriteBackStep::backup_kept)
            write_file(saved, SavingObserver::kSaved);
    });
    const glix::PassResult result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure->error, PassError::level_changed) << glix::describe(*result.failure);
    EXPECT_EQ(read_file(level()), SavingObserver::kSaved);
    EXPECT_TRUE(files_in(recovery()).empty());
    EXPECT_EQ(names_in(levels_).size(), GetParam() ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(WriteBack, SaveWhileTheBackupIsKept, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "in_place" : "by_rename";
                         });

TEST_F(LevelFileTest, PassThatChangesNothingTouchesNothing)
{
    const std::string content = "a\r\n" + kFixed + "\r\n";
    write_file(level(), content);
    fs::create_hard_link(level(), levels_ / "other-name.jed");
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, level().c_str(), old_times, 0), 0);
    const struct stat before = status_of(level());

    const glix::PassResult result = run();
    ASSERT_TRUE(result.ok()) << glix::describe(*result.failure);
    const struct stat after = status_of(level());
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(read_file(glix::temporary_file_path()), content);
    EXPECT_TRUE(files_in(backups()).empty()) << "nothing replaced, nothing backed up";
    EXPECT_TRUE(files_in(recovery()).empty());
}

// A file without a GLIX is not rewritten, even where the pass would change
// its line ends: it may not be a level text at all.
struct UntouchedCase {
    const char* name;
    std::string content;
};

void PrintTo(const UntouchedCase& c, std::ostream* os) { *os << c.name; }

class NothingRepaired : public LevelFileTest, public ::testing::WithParamInterface<UntouchedCase> {};

TEST_P(NothingRepaired, LeavesTheFileAsItWas)
{
    write_file(level(), GetParam().content);
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, level().c_str(), old_times, 0), 0);
    const struct stat before = status_of(level());
    const glix::PassResult result = run();
    ASSERT_TRUE(result.ok()) << glix::describe(*result.failure);
    EXPECT_EQ(result.repaired, 0u);
    const struct stat after = status_of(level());
    EXPECT_TRUE(read_file(level()) == GetParam().content);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_TRUE(files_in(backups()).empty());
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});
}

INSTANTIATE_TEST_SUITE_P(
    Files, NothingRepaired,
    ::testing::Values(UntouchedCase{"utf16_without_mark", std::string("a\0\n\0b\0\r\0\n\0", 10)},
                      UntouchedCase{"lf_only_text", "first\nsecond\n" + kFixed + "\n"},
                      UntouchedCase{"binary", std::string("\x7f"
                                                          "ELF\x02\x01\x01\0\n\r\xff\0\r",
                                                          14)},
                      UntouchedCase{"lone_cr_text", "a\rb\rc"}),
    [](const ::testing::TestParamInfo<UntouchedCase>& info) { return std::string(info.param.name); });

TEST_F(LevelFileTest, ReadOnlyLevelIsRefusedEvenForRoot)
{
    write_file(level(), kGlix + "\r\n");
    fs::permissions(level(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const glix::PassResult result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure->error, PassError::level_not_writable);
    EXPECT_NE(glix::describe(*result.failure).find("read-only"), std::string::npos)
        << glix::describe(*result.failure);
    EXPECT_EQ(read_file(level()), kGlix + "\r\n");
}

// The path is swapped for a FIFO between the pass's first open and its check
// that it may write the level: no wait for a reader, no change.
TEST_F(LevelFileTest, FifoSwappedInDoesNotBlockThePass)
{
    write_file(level(), kGlix + "\r\n");
    glix::detail::set_write_back_hook([swapped = level()](glix::detail::WriteBackStep step) {
        if (step != glix::detail::WriteBackStep::level_opened)
            return;
        const fs::path fifo = swapped.string() + ".fifo";
        if (::mkfifo(fifo.c_str(), 0600) == 0)
            fs::rename(fifo, swapped);
    });
    const int code = in_child(
        [this] {
            ::alarm(20);
            return code_of(run());
        },
        RunAs::self);
    EXPECT_EQ(code, code_of(PassError::level_swapped));
    EXPECT_TRUE(fs::is_fifo(level()));
}

// The folder may be written and searched but not read, so it cannot be opened
// to flush the rename; the repair is still made durable and reported done.
TEST_F(LevelFileTest, FolderWithoutReadPermissionStillReportsSuccess)
{
    hand_to_nobody();
    write_file(level(), "a\r\n" + kGlix + "\r\n");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(level().c_str(), kNobody, kNobody), 0);
    }
    fs::permissions(levels_, fs::perms::owner_write | fs::perms::owner_exec);
    const int code = in_child([this] { return code_of(run()); }, RunAs::nobody);
    fs::permissions(levels_, fs::perms::owner_all);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(level()), "a\r\n" + kFixed + "\r\n");
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});
}

// A kill while the level is rewritten in place leaves it cut short; the next
// pass must not "repair" the remnant over the complete copy.
TEST_F(LevelFileTest, KillDuringInPlaceWriteBackThenRetryKeepsTheCompleteCopy)
{
    const std::string original = big_level(3 << 20, kGlix);
    const std::string repaired = big_level(3 << 20, kFixed);
    write_file(level(), original);
    fs::create_hard_link(level(), levels_ / "link.jed"); // a hard link forces the in-place write-back

    glix::detail::set_write_back_hook([](glix::detail::WriteBackStep step) {
        if (step == glix::detail::WriteBackStep::in_place_copy_begun)
            ::raise(SIGKILL);
    });
    EXPECT_EQ(in_child([this] { return code_of(run()); }, RunAs::self), killed_by(SIGKILL));
    glix::detail::set_write_back_hook(nullptr);

    const std::string remnant = read_file(level());
    ASSERT_NE(remnant, repaired);
    const std::vector<fs::path> copies = files_in(recovery());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(read_file(copies[0]) == repaired) << "the recovery copy holds the whole result";

    for (const char* name : {"level.jed", "link.jed"}) {
        const glix::PassResult retry = run(name);
        ASSERT_FALSE(retry.ok());
        EXPECT_EQ(retry.failure->error, PassError::recovery_pending);
        EXPECT_NE(glix::describe(*retry.failure).find(copies[0].string()), std::string::npos)
            << glix::describe(*retry.failure);
    }
    const glix::PassResult restore = glix::restore_level(level().string());
    ASSERT_FALSE(restore.ok());
    EXPECT_EQ(restore.failure->error, PassError::recovery_pending);
    EXPECT_TRUE(read_file(level()) == remnant);
    EXPECT_TRUE(read_file(copies[0]) == repaired);

    // Once the user has put the copy back and removed it, passes run again.
    fs::copy_file(copies[0], level(), fs::copy_options::overwrite_existing);
    fs::remove(copies[0]);
    const glix::PassResult again = run();
    ASSERT_TRUE(again.ok()) << glix::describe(*again.failure);
    EXPECT_EQ(again.repaired, 0u);
}

// A pass killed while it writes a recovery copy leaves it as a ".part" (the
// whole new level, or nothing yet), which no record needs: the next pass of
// any level removes it, not only one that is rewritten in place, and what
// process id its name holds does not matter. The named copy of an
// interrupted write-back stays.
TEST_F(LevelFileTest, UnfinishedRecoveryCopiesOfAKilledPassAreRemovedByTheNextPass)
{
    write_file(level(), kGlix + "\r\n");
    fs::create_hard_link(level(), levels_ / "link.jed"); // in place
    glix::detail::set_write_back_hook([](glix::detail::WriteBackStep step) {
        if (step == glix::detail::WriteBackStep::backup_kept)
            ::raise(SIGKILL);
    });
    EXPECT_EQ(in_child([this] { return code_of(run()); }, RunAs::self), killed_by(SIGKILL));
    glix::detail::set_write_back_hook(nullptr);
    std::vector<fs::path> left = files_in(recovery());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].string().ends_with(".part"));
    EXPECT_EQ(read_file(left[0]), kFixed + "\r\n");
    // An empty one of a pass whose process id now names a live process (this one).
    const std::string live = "1-2-b3.4-" + std::to_string(::getpid()) + "-Ab3dEf.part";
    write_file(recovery() / live, "");
    const std::string pending = "1-2-b3.4-77-Zz9yXw-level.jed"; // a named copy: never swept
    write_file(recovery() / pending, kFixed + "\r\n");

    write_file(level("other.jed"), kGlix + "\r\n");
    ASSERT_TRUE(run("other.jed").ok());
    left = files_in(recovery());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].filename(), pending);
    EXPECT_EQ(read_file(level()), kGlix + "\r\n");
}

// The recovery copy of a deleted level is not taken for that of a new level
// that got the deleted one's inode number.
TEST_F(LevelFileTest, RecoveryCopyBelongsToItsFileNotToItsInodeNumber)
{
    write_file(level("a.jed"), big_level(3 << 20, kGlix));
    fs::create_hard_link(level("a.jed"), levels_ / "link.jed");
    glix::detail::set_write_back_hook([](glix::detail::WriteBackStep step) {
        if (step == glix::detail::WriteBackStep::in_place_copy_begun)
            ::raise(SIGKILL);
    });
    EXPECT_EQ(in_child([this] { return code_of(run("a.jed")); }, RunAs::self), killed_by(SIGKILL));
    glix::detail::set_write_back_hook(nullptr);
    ASSERT_EQ(files_in(recovery()).size(), 1u);

    const ino_t reused = status_of(level("a.jed")).st_ino;
    fs::remove(level("a.jed"));
    fs::remove(levels_ / "link.jed");
    bool found = false;
    for (int i = 0; i < 2000 && !found; ++i) {
        const fs::path candidate = levels_ / ("candidate" + std::to_string(i));
        write_file(candidate, kGlix + "\r\n");
        if (status_of(candidate).st_ino == reused) {
            fs::rename(candidate, level("b.jed"));
            found = true;
        }
    }
    if (!found)
        GTEST_SKIP() << "the file system gave no new file the deleted level's inode number";
    const glix::PassResult result = run("b.jed");
    ASSERT_TRUE(result.ok()) << glix::describe(*result.failure);
    EXPECT_EQ(read_file(level("b.jed")), kFixed + "\r\n");
    EXPECT_EQ(files_in(recovery()).size(), 1u) << "the copy of the deleted level is the user's to delete";
}

TEST_F(LevelFileTest, InPlaceWriteBackKeepsHardLinksAndRemovesItsRecoveryCopy)
{
    write_file(level(), "a\r\n" + kGlix + "\r\n");
    fs::create_hard_link(level(), levels_ / "link.jed");
    const struct stat before = status_of(level());
    const glix::PassResult result = run();
    ASSERT_TRUE(result.ok()) << glix::describe(*result.failure);
    EXPECT_EQ(status_of(level()).st_ino, before.st_ino);
    EXPECT_EQ(read_file(levels_ / "link.jed"), "a\r\n" + kFixed + "\r\n");
    EXPECT_TRUE(files_in(recovery()).empty());
    EXPECT_EQ(names_in(levels_), (std::set<std::string>{"level.jed", "link.jed"}));
}

// The access ACL as the kernel stores it: owner rw, user nobody rw, group r,
// mask rw, others none.
std::string access_acl()
{
    std::string blob;
    const auto put32 = [&blob](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            blob += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        blob += static_cast<char>(tag & 0xff);
        blob += static_cast<char>(tag >> 8);
        blob += static_cast<char>(perm & 0xff);
        blob += static_cast<char>(perm >> 8);
        put32(id);
    };
    put32(2);
    entry(0x01, 6, 0xffffffffu);
    entry(0x02, 6, kNobody);
    entry(0x04, 4, 0xffffffffu);
    entry(0x10, 6, 0xffffffffu);
    entry(0x20, 0, 0xffffffffu);
    return blob;
}

std::string attribute(const fs::path& path, const char* name)
{
    std::string value(256, '\0');
    const ssize_t size = ::getxattr(path.c_str(), name, value.data(), value.size());
    return size < 0 ? std::string("(none)") : value.substr(0, static_cast<std::size_t>(size));
}

struct IdentityCase {
    const char* name;
    RunAs runs_as; // the pass
    uid_t owner;   // the level's owner and group
    mode_t mode;
    bool replaced; // a rename can keep everything: the level gets a new inode
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class KeepsIdentity : public LevelFileTest, public ::testing::WithParamInterface<IdentityCase> {
protected:
    void TearDown() override
    {
        if (mounted_)
            ::umount2(levels_.c_str(), MNT_DETACH);
        LevelFileTest::TearDown();
    }
    bool mounted_ = false;
};

TEST_P(KeepsIdentity, OwnerGroupModeAclAndAttributes)
{
    const IdentityCase& c = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a level another owner needs root";
    hand_to_nobody();
    const std::string acl = access_acl();
    const auto make_level = [&] {
        write_file(level(), "a\r\n" + kGlix + "\r\n");
        return ::chown(level().c_str(), c.owner, c.owner) == 0 && ::chmod(level().c_str(), c.mode) == 0
               && ::setxattr(level().c_str(), "user.origin", "jed", 3, 0) == 0
               && ::setxattr(level().c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    };
    if (!make_level()) {
        // Try a tmpfs, which keeps both on recent kernels.
        if (::mount("tmpfs", levels_.c_str(), "tmpfs", 0, "size=1m,mode=0777") != 0)
            GTEST_SKIP() << "the test folder keeps no extended attributes or ACLs";
        mounted_ = true;
        if (!make_level())
            GTEST_SKIP() << "neither the test folder nor a tmpfs keeps extended attributes and ACLs";
    }
    ASSERT_EQ(::chmod(level().c_str(), c.mode), 0); // the ACL set the group bits from its mask
    const struct stat before = status_of(level());
    const std::string acl_before = attribute(level(), "system.posix_acl_access");

    EXPECT_EQ(in_child([this] { return code_of(run()); }, c.runs_as), 0);
    const struct stat after = status_of(level());
    EXPECT_EQ(read_file(level()), "a\r\n" + kFixed + "\r\n");
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode) << std::oct << after.st_mode << " != " << before.st_mode;
    EXPECT_EQ(attribute(level(), "user.origin"), "jed");
    EXPECT_EQ(attribute(level(), "system.posix_acl_access"), acl_before);
    EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});
    EXPECT_TRUE(files_in(recovery()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Levels, KeepsIdentity,
    ::testing::Values(
        // Root can give the new file any owner: renamed, setuid kept with its owner.
        IdentityCase{"root_repairs_users_setuid_level", RunAs::self, kNobody, 04764, true},
        IdentityCase{"root_repairs_users_level", RunAs::self, kNobody, 0664, true},
        // Nobody cannot give a new file root's owner: written back in place.
        IdentityCase{"user_repairs_roots_shared_level", RunAs::nobody, 0, 0666, false},
        IdentityCase{"user_repairs_own_setuid_level", RunAs::nobody, kNobody, 06760, true}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });

// The inode flags a user may set (chattr +d, +A) are part of the level too:
// a rename gives them to the new file, whoever runs the pass.
TEST_F(LevelFileTest, InodeFlagsAUserMaySetAreKept)
{
    hand_to_nobody();
    const auto flags_of = [](const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        unsigned int flags = 0;
        const bool read = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (fd >= 0)
            ::close(fd);
        return read ? flags : ~0u;
    };
    constexpr unsigned int kSet = FS_NODUMP_FL | FS_NOATIME_FL;
    for (const RunAs who : {RunAs::self, RunAs::nobody}) {
        SCOPED_TRACE(who == RunAs::self ? "as the test's user" : "as nobody");
        fs::remove_all(cache_ / "glix-killer"); // each runner makes its own
        write_file(level(), "a\r\n" + kGlix + "\r\n");
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(level().c_str(), kNobody, kNobody), 0);
        }
        if (std::system(("chattr +dA '" + level().string() + "' 2>/dev/null").c_str()) != 0)
            GTEST_SKIP()
                << "chattr cannot set nodump and noatime here (no chattr, or a file system without them)";
        ASSERT_EQ(flags_of(level()) & kSet, kSet);
        const ino_t before = status_of(level()).st_ino;
        EXPECT_EQ(in_child([this] { return code_of(run()); }, who), 0);
        EXPECT_EQ(read_file(level()), "a\r\n" + kFixed + "\r\n");
        EXPECT_NE(status_of(level()).st_ino, before) << "a rename could keep them";
        EXPECT_EQ(flags_of(level()) & kSet, kSet);
        fs::remove(level());
    }
}

class RepairThenRestore : public LevelFileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RepairThenRestore, GivesBackTheOriginalBytes)
{
    const bool hard_linked = GetParam();
    const std::string original = "a\n" + kGlix + "\n";
    write_file(level(), original);
    if (hard_linked)
        fs::create_hard_link(level(), root_.path() / "link.jed");
    const struct stat before = status_of(level());
    ASSERT_TRUE(run().ok());
    const std::string repaired = read_file(level());
    ASSERT_NE(repaired, original);
    EXPECT_EQ((fs::status(backups()).permissions()), fs::perms::owner_all);
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});

    const glix::PassResult restored = glix::restore_level(level().string());
    ASSERT_TRUE(restored.ok()) << glix::describe(*restored.failure);
    EXPECT_EQ(read_file(level()), original);
    // The restore kept what it replaced, so it can be undone in turn.
    ASSERT_TRUE(glix::restore_level(level().string()).ok());
    EXPECT_EQ(read_file(level()), repaired);
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});
    if (hard_linked) {
        EXPECT_EQ(status_of(level()).st_ino, before.st_ino);
        EXPECT_EQ(read_file(root_.path() / "link.jed"), repaired);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, RepairThenRestore, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "hard_linked" : "single_link";
                         });

TEST_F(LevelFileTest, RestoreWaitsForARunningPass)
{
    write_file(level(), kGlix + "\r\n");
    ASSERT_TRUE(run().ok());
    // Another pass of the same user holds the lock for longer than a restore waits.
    const fs::path lock = cache_ / "glix-killer" / "pass.lock";
    const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const auto started = std::chrono::steady_clock::now();
    const glix::PassResult result = glix::restore_level(level().string(), kShortLockWait);
    EXPECT_GE(std::chrono::steady_clock::now() - started, kShortLockWait);
    ::close(held);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure->error, PassError::pass_in_progress);
    EXPECT_EQ(read_file(level()), kFixed + "\r\n");
}

TEST_F(LevelFileTest, RestoreWithoutBackupFailsClearly)
{
    write_file(level(), kGlix + "\r\n");
    const struct stat before = status_of(level());
    for (const std::string& path : {level().string(), (levels_ / "missing.jed").string()}) {
        const glix::PassResult result = glix::restore_level(path);
        ASSERT_FALSE(result.ok());
        EXPECT_NE(glix::describe(*result.failure).find(path), std::string::npos)
            << glix::describe(*result.failure);
    }
    EXPECT_EQ(glix::restore_level(level().string()).failure->error, PassError::no_backup);
    EXPECT_EQ(status_of(level()).st_ino, before.st_ino);
    EXPECT_EQ(read_file(level()), kGlix + "\r\n");
}

// Whatever was put in place of the backup or its path record, a restore
// refuses at once and leaves the level alone.
TEST_F(LevelFileTest, RestoreRefusesATamperedBackup)
{
    for (const char* which : {"backup", "record"}) {
        for (const char* kind : {"fifo", "symlink"}) {
            SCOPED_TRACE(std::string(which) + " replaced by a " + kind);
            write_file(level(), kGlix + "\r\n");
            ASSERT_TRUE(run().ok());
            fs::path planted;
            for (const fs::path& file : files_in(backups()))
                if ((file.extension() == ".record") == (std::string(which) == "record"))
                    planted = file;
            ASSERT_FALSE(planted.empty());
            const fs::path elsewhere = root_.path() / "elsewhere";
            fs::copy_file(planted, elsewhere, fs::copy_options::overwrite_existing);
            fs::remove(planted);
            if (std::string(kind) == "fifo")
                ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
            else
                fs::create_symlink(elsewhere, planted);
            EXPECT_EQ(
                in_child(
                    [this] {
                        ::alarm(10);
                        return code_of(glix::restore_level(level().string()));
                    },
                    RunAs::self),
                code_of(std::string(which) == "backup" ? PassError::backup_unusable : PassError::no_backup));
            EXPECT_EQ(read_file(level()), kFixed + "\r\n");
            fs::remove_all(backups());
        }
    }
}

TEST_F(LevelFileTest, KilledPassLeavesNoCopyOfTheLevelBehind)
{
    write_file(level(), big_level(1 << 20, kGlix));
    class Killer final : public glix::ProgressObserver {
    public:
        void busy() override {}
        void no_longer_busy() override {}
        void show_count(std::uint64_t count) override
        {
            if (count == 1000)
                ::raise(SIGKILL);
        }
    };
    EXPECT_EQ(in_child(
                  [this] {
                      Killer killer;
                      return code_of(glix::run_repair_pass(levels_.string(), "level.jed", killer));
                  },
                  RunAs::self),
              killed_by(SIGKILL));
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});
    EXPECT_TRUE(read_file(level()) == big_level(1 << 20, kGlix));
}

// A hidden file a dead pass left may hold the only copy of a version (the
// level it replaced, recorded in another cache): no pass that did not record
// it removes it.
TEST_F(LevelFileTest, NextPassLeavesHiddenFilesOfDeadPasses)
{
    write_file(level(), kGlix + "\r\n");
    const pid_t dead = start_child([] { return 0; }, RunAs::self);
    wait_child(dead);
    const std::string pid = std::to_string(dead);
    const std::vector<std::string> kept = {
        ".level.jed.glix-" + pid + "-Ab3dEf", // its pass is gone, but no record here says what it holds
        ".level.jed.glix-1-Ab3dEf",           // its pass still runs
        ".level.jed.glix-" + pid + "-Ab3dE",  // not a name a pass gives
        "level.jed.glix-" + pid + "-Ab3dEf",  // not hidden
        ".notes.glix-" + pid + "-Ab3dEf.txt", // not a name a pass gives
    };
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const std::string& name : kept) {
        write_file(levels_ / name, "old");
        ASSERT_EQ(::utimensat(AT_FDCWD, (levels_ / name).c_str(), old_times, 0), 0);
    }
    write_file(levels_ / (".recent.jed.glix-" + pid + "-Ab3dEf"), "too recent to be sure");

    ASSERT_TRUE(run().ok());
    for (const std::string& name : kept)
        EXPECT_TRUE(fs::exists(levels_ / name)) << name;
    EXPECT_TRUE(fs::exists(levels_ / (".recent.jed.glix-" + pid + "-Ab3dEf")));
}

} // namespace
