/*
 * Tests the repair pass's two modes, check and repair, against the same levels. Each parameter
 * case runs check first and repair second, comparing the GLIXs reported through a FindingObserver,
 * the count and any failure. A Snapshot of a file's bytes and stat data, taken before the check,
 * lets expect_untouched show afterwards that the file was not rewritten, replaced or touched.
 * Further tests cover system files under /proc, a check with no cache folder, names that cannot be
 * read, and a read-only level checked by another user.
 */
#include "glix/failure_words.hpp"
#include "glix/repair_pass.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace glix_test;
using glix::PassError;
using glix::PassMode;

using Found = std::vector<std::pair<std::uint64_t, std::string>>;

// Records every GLIX reported and checks that each comes before its line's count.
class FindingObserver final : public glix::ProgressObserver {
public:
    // Counted so the tests can require exactly one busy call per pass, and a no_longer_busy call
    // only when the pass succeeds.
    void busy() override { ++busy_calls; }
    void no_longer_busy() override { ++done_calls; }
    void show_count(std::uint64_t count) override
    {
        // found.size() is the number of GLIXs reported so far, so a count larger than it means the
        // pass counted a line before reporting it.
        EXPECT_EQ(count, found.size()) << "every GLIX is reported before the count that includes it";
        last_count = count;
    }
    void glix_found(std::uint64_t line_number, std::string_view line) override
    {
        // last_count must equal the GLIXs reported before this one. Example: after two reports,
        // the count 2 must already have been shown when the third arrives, or last_count would
        // still be 1.
        EXPECT_EQ(last_count, found.size());
        found.emplace_back(line_number, std::string(line));
    }

    // Pairs of line number and line text in report order, compared whole against ModeCase::found.
    Found found;
    std::uint64_t last_count = 0;
    int busy_calls = 0;
    int done_calls = 0;
};

struct Snapshot {
    std::string content;
    struct stat st {};
};

Snapshot snapshot(const fs::path& path)
{
    Snapshot s;
    s.content = read_file(path);
    // A failed stat fails the test, so a missing file is never compared through a zeroed stat.
    EXPECT_EQ(::stat(path.c_str(), &s.st), 0);
    return s;
}

void expect_untouched(const fs::path& path, const Snapshot& before)
{
    const Snapshot after = snapshot(path);
    EXPECT_TRUE(after.content == before.content) << path << " changed";
    // A new inode means the file was swapped for another even if the bytes match; the times catch
    // a write that put the same bytes back.
    EXPECT_EQ(after.st.st_ino, before.st.st_ino) << path << " was replaced";
    EXPECT_EQ(after.st.st_mtim.tv_sec, before.st.st_mtim.tv_sec);
    EXPECT_EQ(after.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec);
    EXPECT_EQ(after.st.st_ctim.tv_nsec, before.st.st_ctim.tv_nsec);
}

class ModeTest : public LevelFolderTest {
protected:
    // The parent of this path is the folder whose names a check must leave unchanged.
    fs::path temp_file() const { return glix::temporary_file_path(); }

    glix::PassResult run(PassMode mode, FindingObserver& observer)
    {
        // Every ModeTest pass works on level.jed in levels_.
        return glix::run_repair_pass(levels_.string(), "level.jed", observer, mode);
    }
};

// One expectation serves both modes: the same found pairs, the same count and the same failure, if
// there is one.
struct ModeCase {
    const char* name;
    std::string input;
    Found found;
    std::uint64_t count;
    std::optional<PassError> error;
};

// Lets gtest print only the case name instead of the whole input.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class BothModes : public ModeTest, public ::testing::WithParamInterface<ModeCase> {};

// Checking and repairing read alike: the same GLIXs on the same lines, the
// same count and the same failures. Checking leaves every file as it was,
// including a temporary file left by an earlier pass.
TEST_P(BothModes, CheckReportsWhatRepairRepairsAndWritesNothing)
{
    const ModeCase& c = GetParam();
    write_file(level(), c.input);
    // The folder may not exist yet. The planted leftover file is one that check must neither
    // overwrite nor remove.
    fs::create_directories(temp_file().parent_path());
    write_file(temp_file(), "an earlier pass\r\n");
    const Snapshot level_before = snapshot(level());
    const Snapshot temp_before = snapshot(temp_file());
    const auto cache_names = names_in(temp_file().parent_path());

    FindingObserver checking;
    const glix::PassResult checked = run(PassMode::check, checking);
    EXPECT_EQ(checked.repaired, c.count);
    EXPECT_EQ(checking.found, c.found);
    EXPECT_EQ(checking.busy_calls, 1);
    if (c.error) {
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.failure->error, *c.error) << glix::describe(*checked.failure);
        EXPECT_EQ(checking.done_calls, 0);
    } else {
        ASSERT_TRUE(checked.ok()) << glix::describe(*checked.failure);
        EXPECT_EQ(checking.done_calls, 1);
    }
    expect_untouched(level(), level_before);
    expect_untouched(temp_file(), temp_before);
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});
    EXPECT_EQ(names_in(temp_file().parent_path()), cache_names);

    FindingObserver repairing;
    const glix::PassResult repaired = run(PassMode::repair, repairing);
    EXPECT_EQ(repaired.repaired, c.count);
    EXPECT_EQ(repairing.found, c.found);
    EXPECT_EQ(repaired.ok(), checked.ok());
    if (c.error) {
        ASSERT_FALSE(repaired.ok());
        EXPECT_EQ(repaired.failure->error, *c.error);
        // A failed repair must leave the level's bytes, inode and times as they were.
        expect_untouched(level(), level_before);
    } else if (c.count > 0) {
        // Only the fact that the level changed is checked here, not its new bytes.
        EXPECT_NE(read_file(level()), c.input);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, BothModes,
    ::testing::Values(
        ModeCase{"no_glix", "SECTION: HEADER\r\n" + kSolid + "\r\n", {}, 0, std::nullopt},
        ModeCase{"crlf",
                 "a\r\n" + kGlix + "\r\n" + kSolid + "\r\n\r\n" + kGlix + "\r\nz\r\n",
                 {{2, kGlix}, {5, kGlix}},
                 2,
                 std::nullopt},
        ModeCase{
            "every_line_end", "a\n\r" + kGlix + "\rb\n" + kGlix, {{3, kGlix}, {5, kGlix}}, 2, std::nullopt},
        ModeCase{"line_as_read",
                 "x\r\n  " + kGlix + "\r\n" + "\xe9.MAT 4 4 4 3 1 0 4 40 5 7 2 2\r\n",
                 {{2, "  " + kGlix}, {3, "\xe9.MAT 4 4 4 3 1 0 4 40 5 7 2 2"}},
                 2,
                 std::nullopt},
        ModeCase{"already_repaired", kFixed + "\r\n" + kFixed + "\r\n", {}, 0, std::nullopt},
        ModeCase{"too_many_fields",
                 "a\r\n" + kGlix + "\r\n" + kTooMany + "\r\n" + kGlix + "\r\n",
                 {{2, kGlix}},
                 1,
                 PassError::field_table_full},
        ModeCase{"empty", "", {}, 0, PassError::level_empty}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// System files tell no size and may block a read (the kernel log does until
// a message comes): refused at once in both modes.
TEST_F(ModeTest, SystemFilesAreRefusedWithoutWaiting)
{
    // Each file is tried only where it is readable; otherwise it is skipped.
    for (const char* name : {"kmsg", "self/status"}) {
        if (::access(("/proc/" + std::string(name)).c_str(), R_OK) != 0)
            continue;
        for (const PassMode mode : {PassMode::check, PassMode::repair}) {
            // The alarm ends a child whose pass blocks, and killed_by(SIGALRM) tells that outcome
            // apart from any code the child returns.
            const int code = in_child(
                [&] {
                    ::alarm(10);
                    FindingObserver observer;
                    const auto result = glix::run_repair_pass("/proc", name, observer, mode);
                    // Shifting each error by one keeps 0 for success.
                    return result.ok() ? 0 : 1 + static_cast<int>(result.failure->error);
                },
                RunAs::self);
            ASSERT_NE(code, killed_by(SIGALRM)) << name << " held the pass";
            // Both files count as level_empty in either mode, which matches their reported size of
            // nothing.
            EXPECT_EQ(code, 1 + static_cast<int>(PassError::level_empty)) << name;
        }
    }
}

TEST_F(ModeTest, CheckNeedsNoCacheFolder)
{
    write_file(level(), kGlix + "\r\n");
    FindingObserver observer;
    const glix::PassResult result = run(PassMode::check, observer);
    ASSERT_TRUE(result.ok()) << glix::describe(*result.failure);
    EXPECT_EQ(result.repaired, 1u);
    // cache_ must not exist after a successful check.
    EXPECT_FALSE(fs::exists(cache_)) << "checking creates nothing, not even the cache folder";
}

TEST_F(ModeTest, CheckFailsLikeRepairOnFilesItCannotRead)
{
    fs::create_directory(levels_ / "folder.jed");
    // A missing file, a folder and an empty name must fail the same way in both modes.
    for (const char* name : {"missing.jed", "folder.jed", ""}) {
        FindingObserver checking;
        FindingObserver repairing;
        const auto checked = glix::run_repair_pass(levels_.string(), name, checking, PassMode::check);
        const auto repaired = glix::run_repair_pass(levels_.string(), name, repairing, PassMode::repair);
        ASSERT_FALSE(checked.ok()) << name;
        ASSERT_FALSE(repaired.ok()) << name;
        EXPECT_EQ(checked.failure->error, repaired.failure->error) << name;
    }
}

// A level that may be read but not written can still be checked. Run as nobody
// so that root's rights do not make the test pass vacuously.
TEST_F(ModeTest, CheckReadsALevelNobodyMayWrite)
{
    write_file(level(), "a\r\n" + kGlix + "\r\n");
    fs::permissions(level(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Opens the test root to every user, so the child running as nobody can reach the level.
    fs::permissions(root_.path(), fs::perms::all, fs::perm_options::add);
    const int code = in_child([&] {
        FindingObserver observer;
        const auto result = glix::run_repair_pass(levels_.string(), "level.jed", observer, PassMode::check);
        return result.ok() && result.repaired == 1 && observer.found == Found{{2, kGlix}} ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(level()), "a\r\n" + kGlix + "\r\n");
    EXPECT_FALSE(fs::exists(cache_));
}

} // namespace
