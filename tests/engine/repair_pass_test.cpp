/*
 * Tests the repair pass on real files. WholePass rewrites levels with many line-end styles, checks
 * the bytes and the observer's events, and checks that a second pass changes nothing. A random
 * level of several mebibytes is compared against a line-by-line model built on glix::apply_rule.
 * FailingPass, and other tests through expect_failure, check that a failure leaves the level and
 * its folder as they were. Further tests cover the temporary file's contents, file modes, symbolic
 * and hard links, long names, permissions for another user, and full disks made from small tmpfs
 * mounts.
 */
#include "glix/failure_words.hpp"
#include "glix/repair_pass.hpp"
#include "glix/surface_rule.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace glix_test;
using glix::PassError;

class PassTest : public LevelFolderTest {
protected:
    // Static because the path comes from glix::temporary_file_path and not from the fixture's
    // folders.
    static fs::path temp_file() { return glix::temporary_file_path(); }

    // observer_ keeps recording across every run in a test, so its events include those of earlier
    // runs.
    glix::PassResult run(const std::string& name = "level.jed")
    {
        return glix::run_repair_pass(levels_.string(), name, observer_);
    }

    // Runs the pass and checks what every failure must leave behind.
    void expect_failure(const std::string& name, PassError error)
    {
        // The folder's names and the level's bytes are taken before the run, so the run can be
        // shown to have changed neither.
        const auto before = names_in(levels_);
        const bool exists = fs::is_regular_file(levels_ / name);
        const std::string content = exists ? read_file(levels_ / name) : std::string();
        const glix::PassResult result = run(name);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.failure->error, error) << glix::describe(*result.failure);
        // Every failure must describe itself with some text.
        EXPECT_FALSE(glix::describe(*result.failure).empty());
        if (exists) {
            EXPECT_EQ(read_file(levels_ / name), content);
        }
        EXPECT_EQ(names_in(levels_), before) << "a failed pass must leave the folder as it was";
        ASSERT_FALSE(observer_.events.empty());
        EXPECT_EQ(observer_.events.front(), "busy");
        // A failed pass starts with busy but never ends with done.
        EXPECT_NE(observer_.events.back(), "done");
    }

    RecordingObserver observer_;
};

// repaired is the expected number of GLIXs; lines is how many times the count must be shown, once
// per line.
struct FileCase {
    const char* name;
    std::string input;
    std::string output;
    std::uint64_t repaired;
    std::uint64_t lines;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class WholePass : public PassTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(WholePass, RewritesTheLevel)
{
    const FileCase& c = GetParam();
    write_file(level(), c.input);
    const glix::PassResult result = run();
    ASSERT_TRUE(result.ok()) << glix::describe(*result.failure);
    EXPECT_EQ(result.repaired, c.repaired);
    // Without a GLIX the level is not rewritten, line ends and all.
    const std::string expected = c.repaired > 0 ? c.output : c.input;
    EXPECT_EQ(read_file(level()), expected);
    // The temporary file holds the pass's output even when nothing was repaired. In mixed_ends the
    // level keeps "a\n\rb\r\r\nc\r\n", while the temporary file turns every end into CR LF.
    EXPECT_EQ(read_file(temp_file()), c.output) << "the temporary file holds what the pass made";
    EXPECT_EQ(observer_.events, (std::vector<std::string>{"busy", "count", "done"}));
    EXPECT_EQ(observer_.count_calls, c.lines) << "the count is shown after every line";
    EXPECT_EQ(observer_.counts.back(), c.repaired);
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});

    // A second pass finds nothing left to repair and changes nothing.
    RecordingObserver again;
    // A fresh observer, so this run's events are not mixed with the first run's.
    const glix::PassResult second = glix::run_repair_pass(levels_.string(), "level.jed", again);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.repaired, 0u);
    EXPECT_EQ(read_file(level()), expected);
}

// Line counts: mixed_ends ends lines at \n, \r, \r, \r\n and \r\n, which makes 5. lone_cr gives
// "a", kGlix and an unterminated "b", which makes 3 and gains a final CR LF. nul_and_high_bytes
// builds its first part with an explicit length of 13, so the NUL byte is kept rather than ending
// the literal.
INSTANTIATE_TEST_SUITE_P(
    Files, WholePass,
    ::testing::Values(
        FileCase{"crlf_without_surfaces", "SECTION: HEADER\r\n\r\nVersion 3\r\n",
                 "SECTION: HEADER\r\n\r\nVersion 3\r\n", 0, 3},
        FileCase{"crlf_with_glixs", "a\r\n" + kGlix + "\r\n" + kSolid + "\r\n" + kGlix + "\r\nz\r\n",
                 "a\r\n" + kFixed + "\r\n" + kSolid + "\r\n" + kFixed + "\r\nz\r\n", 2, 5},
        FileCase{"no_final_terminator", "a\r\n" + kGlix, "a\r\n" + kFixed + "\r\n", 1, 2},
        FileCase{"lf_only", "a\n" + kGlix + "\n" + kSolid + "\nb\n",
                 "a\r\n" + kFixed + "\r\n" + kSolid + "\r\nb\r\n", 1, 4},
        FileCase{"lone_cr", "a\r" + kGlix + "\rb", "a\r\n" + kFixed + "\r\nb\r\n", 1, 3},
        FileCase{"mixed_ends", "a\n\rb\r\r\nc\r\n", "a\r\n\r\nb\r\n\r\nc\r\n", 0, 5},
        FileCase{"blank_lines", "\r\n\r\n\n\r", "\r\n\r\n\r\n\r\n", 0, 4},
        FileCase{"single_terminator", "\r\n", "\r\n", 0, 1},
        FileCase{"nul_and_high_bytes",
                 std::string("a\0b\xff\x80.MAT x\r\n", 13) + "\xe9.mat 4 4 4 3 1 0 4 40 5 7 2 2",
                 std::string("a\0b\xff\x80.MAT x\r\n", 13) + "\xe9.mat 0 0 0 3 1 0 4 40 5 7 2 2\r\n", 1, 2},
        FileCase{"cog_line_left_alone", "00_anim.cog mat0:material=00WATER2.MAT fps:flex=4\r\n",
                 "00_anim.cog mat0:material=00WATER2.MAT fps:flex=4\r\n", 0, 1}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// The pass reads in blocks; lines, CR LF pairs and ".mat" must survive every
// cut between blocks. The expected output comes from a line-at-a-time model.
TEST_F(PassTest, AgreesWithALineByLineModelAcrossBlockBoundaries)
{
    // A fixed seed makes the random level the same on every run.
    std::mt19937 random(20261213);
    const std::vector<std::string> pieces = {
        kGlix,       kSolid, "  12: 1.25 -.5 .0625", "", "SEC 3 .Mat", "x.MAT 4 4 4 3 1 0 4 40 5 7 2 2",
        "# comment",
    };
    const std::vector<std::string> ends = {"\r\n", "\r\n", "\r\n", "\n", "\r"};
    std::string input;
    while (input.size() < (std::size_t{5} << 20)) {
        // About one piece in 500 is preceded by a run of 'v' of up to 3 MiB minus one byte.
        if (random() % 500 == 0)
            input += std::string(random() % (3 << 20), 'v')
                     + ends[random() % ends.size()]; // longer than a block
        input += pieces[random() % pieces.size()];
        input += ends[random() % ends.size()];
    }
    // Put a CR LF pair and a ".mat" across the first block boundaries.
    const std::size_t block = std::size_t{1} << 20;
    // The CR lands on byte block-1 and the LF on byte block, so the pair straddles the first 1 MiB
    // boundary.
    input.replace(block - 1, 2, "\r\n");
    // ".MAT" takes bytes 2*block-2 through 2*block+1, two characters on each side of the second
    // boundary.
    input.replace(2 * block - 2, 4, ".MAT");

    std::string expected;
    std::uint64_t repairs = 0;
    std::uint64_t lines = 0;
    std::string line;
    std::string rebuilt;
    // The model: a CR, an LF or a CR LF pair ends a line, and every line is written back with CR
    // LF, either as rebuilt by apply_rule or unchanged.
    for (std::size_t i = 0; i < input.size(); ++i) {
        const char c = input[i];
        if (c != '\r' && c != '\n') {
            line += c;
            continue;
        }
        // Only a CR directly followed by LF is consumed as one end; "\n\r" stays two ends.
        if (c == '\r' && i + 1 < input.size() && input[i + 1] == '\n')
            ++i;
        const glix::RuleOutcome outcome = glix::apply_rule(line, rebuilt);
        // None of the pieces can fill the field table, so the whole pass must succeed.
        ASSERT_NE(outcome, glix::RuleOutcome::field_table_full);
        expected += outcome == glix::RuleOutcome::repaired ? rebuilt : line;
        expected += "\r\n";
        repairs += outcome == glix::RuleOutcome::repaired ? 1 : 0;
        ++lines;
        line.clear();
    }
    // A final line without a terminator still counts and gains CR LF; an empty remainder adds
    // nothing.
    if (!line.empty()) {
        expected += line + "\r\n";
        ++lines;
    }

    write_file(level(), input);
    const glix::PassResult result = run();
    ASSERT_TRUE(result.ok()) << glix::describe(*result.failure);
    EXPECT_EQ(result.repaired, repairs);
    // Makes sure the random level held GLIXs at all, or the comparison would show little.
    EXPECT_GT(repairs, 0u);
    EXPECT_EQ(observer_.count_calls, lines);
    // EXPECT_TRUE on == keeps gtest from printing both strings of several mebibytes on failure.
    EXPECT_TRUE(read_file(level()) == expected) << "the pass and the model disagree";
}

// A few times the pass's block, and not a multiple of it: a line that names a
// material is held whole to be read, so one this long is refused, not grown into.
TEST_F(PassTest, HugeLineThatNamesAMaterialIsRefused)
{
    // 3 MiB plus 12345 bytes of 'w' before ".mat", so the line is several blocks long and its end
    // falls inside a block.
    const std::string head((std::size_t{3} << 20) + 12345, 'w');
    write_file(level(), head + ".mat 4 4 4 3 1 0 4 40 5 7 2 2");
    expect_failure("level.jed", PassError::line_too_long);
}

struct FailureCase {
    const char* name;
    std::string file;                     // the name handed to the pass
    void (*make)(const fs::path& levels); // puts that name in the folder, or not
    PassError error;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailingPass : public PassTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailingPass, LeavesTheLevelAndItsFolderAlone)
{
    const FailureCase& c = GetParam();
    c.make(levels_);
    expect_failure(c.file, c.error);
    // The temporary file may not exist at all; if the pass made it, a failure must leave it empty.
    if (fs::exists(temp_file())) {
        EXPECT_EQ(read_file(temp_file()), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailingPass,
    ::testing::Values(
        FailureCase{"no_file_selected", "", [](const fs::path&) {}, PassError::no_file_selected},
        FailureCase{"missing_level", "missing.jed", [](const fs::path&) {}, PassError::level_open_failed},
        FailureCase{"folder", "folder.jed",
                    [](const fs::path& levels) { fs::create_directory(levels / "folder.jed"); },
                    PassError::not_regular_file},
        FailureCase{"fifo", "pipe.jed",
                    [](const fs::path& levels) {
                        // Throwing stops the case, so a missing fifo is never tested as a missing
                        // level.
                        if (::mkfifo((levels / "pipe.jed").c_str(), 0600) != 0)
                            throw std::runtime_error("mkfifo failed");
                    },
                    PassError::not_regular_file},
        FailureCase{"empty_level", "empty.jed",
                    [](const fs::path& levels) { write_file(levels / "empty.jed", ""); },
                    PassError::level_empty}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(PassTest, TooManyFieldsNamesTheLineAndKeepsTheLevel)
{
    write_file(level(), "a\r\n" + kGlix + "\r\n" + kTooMany + "\r\n" + kGlix + "\r\n");
    expect_failure("level.jed", PassError::field_table_full);
    // The temporary file holds the lines before the one that did not fit.
    EXPECT_EQ(read_file(temp_file()), "a\r\n" + kFixed + "\r\n");
}

// The temporary file is written over, not emptied first: nothing of a longer
// level written before may stay at its end, whether the pass ends or stops.
TEST_F(PassTest, TemporaryFileHoldsNothingOfALongerLevelBefore)
{
    std::string longer;
    // 40000 lines, far longer than any case's output, so any leftover tail would show.
    for (int i = 0; i < 20000; ++i)
        longer += "line " + std::to_string(i) + "\r\n" + kGlix + "\r\n";
    const struct {
        std::string level;
        std::string temp;
    } cases[] = {
        {"a\r\n" + kGlix + "\n", "a\r\n" + kFixed + "\r\n"},
        {"b\r\n", "b\r\n"},
        {"a\r\n" + kGlix + "\r\n" + kTooMany + "\r\n", "a\r\n" + kFixed + "\r\n"},
        // A failed pass leaves it empty.
        {"a\r\n" + kGlix + "\r\nx.mat " + std::string(std::size_t{1} << 20, '1') + "\r\n", ""},
    };
    for (const auto& c : cases) {
        write_file(level(), longer);
        ASSERT_TRUE(run().ok());
        // Makes sure the long run really left a large temporary file before the short case is run.
        ASSERT_GT(fs::file_size(temp_file()), longer.size() / 2);
        write_file(level(), c.level);
        run();
        // The fourth case fails, so its temporary file must be empty, not the long level's tail.
        // The third case fails too but keeps its repaired first lines.
        EXPECT_EQ(read_file(temp_file()), c.temp) << c.level;
    }
}

TEST_F(PassTest, FieldTableFullMessageShowsWhere)
{
    write_file(level(), "a\r\n" + kTooMany + "\r\n");
    const glix::PassResult result = run();
    ASSERT_FALSE(result.ok());
    // The message must name the line number, part of the line's text and the level's path.
    EXPECT_NE(glix::describe(*result.failure).find("Line 2"), std::string::npos)
        << glix::describe(*result.failure);
    EXPECT_NE(glix::describe(*result.failure).find("bad.mat 1 2 3"), std::string::npos);
    EXPECT_NE(glix::describe(*result.failure).find(level().string()), std::string::npos);
}

TEST_F(PassTest, RefusesToUseTheLevelAsItsOwnTemporaryFile)
{
    fs::create_directories(temp_file().parent_path());
    write_file(temp_file(), kGlix + "\r\n");
    // The level here is the pass's own temporary file. The run must fail and leave its bytes as
    // they were.
    const glix::PassResult result = glix::run_repair_pass(temp_file().parent_path().string(),
                                                          temp_file().filename().string(), observer_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(read_file(temp_file()), kGlix + "\r\n");
}

TEST_F(PassTest, KeepsTheLevelsMode)
{
    write_file(level(), kGlix + "\r\n");
    // Mode 0640 must survive the rewrite.
    fs::permissions(level(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(fs::status(level()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(read_file(level()), kFixed + "\r\n");
}

TEST_F(PassTest, RewritesTheTargetOfASymbolicLink)
{
    const fs::path elsewhere = root_.path() / "elsewhere";
    fs::create_directory(elsewhere);
    write_file(elsewhere / "real.jed", kGlix + "\r\n");
    fs::create_symlink(elsewhere / "real.jed", level());

    const glix::PassResult result = run();
    ASSERT_TRUE(result.ok()) << glix::describe(*result.failure);
    // The link stays a link; only its target's bytes change, and no file is added next to either
    // one.
    EXPECT_TRUE(fs::is_symlink(level()));
    EXPECT_EQ(read_file(elsewhere / "real.jed"), kFixed + "\r\n");
    EXPECT_EQ(names_in(elsewhere), std::set<std::string>{"real.jed"});
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});
}

TEST_F(PassTest, LevelWithTheLongestNameIsReplacedToo)
{
    // 255 bytes, the longest name common Linux file systems allow.
    const std::string name = std::string(251, 'n') + ".jed";
    write_file(level(name), kGlix + "\r\n");
    const glix::PassResult result = run(name);
    ASSERT_TRUE(result.ok()) << glix::describe(*result.failure);
    EXPECT_EQ(read_file(level(name)), kFixed + "\r\n");
}

TEST_F(PassTest, LevelPathAcceptsADoubledSeparator)
{
    write_file(level(), kGlix + "\r\n");
    // Joining "levels/" with the name yields a doubled separator, which the pass must accept.
    const glix::PassResult result = glix::run_repair_pass(levels_.string() + "/", "level.jed", observer_);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.repaired, 1u);
}

// Permission checks must not pass vacuously under root: the pass runs as nobody.
using PermissionTest = PassTest;

TEST_F(PermissionTest, ReadOnlyLevelIsRefusedBeforeAnythingIsWritten)
{
    write_file(level(), kGlix + "\r\n");
    hand_to_nobody();
    fs::permissions(level(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The child's code is compared with the code for level_not_writable; the pass must fail before
    // any temporary file exists.
    EXPECT_EQ(in_child([this] { return code_of(run()); }), code_of(PassError::level_not_writable));
    EXPECT_EQ(read_file(level()), kGlix + "\r\n");
    EXPECT_FALSE(fs::exists(temp_file()));
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});
}

TEST_F(PermissionTest, ReadOnlyFolderRewritesAWritableLevelInPlace)
{
    write_file(level(), "a\r\n" + kGlix + "\n");
    hand_to_nobody();
    // With the folder read-only, no file can be made beside the level, yet the pass still
    // succeeds, rewrites the level and leaves its names unchanged.
    fs::permissions(levels_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read
                                 | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(in_child([this] { return code_of(run()); }), 0);
    EXPECT_EQ(read_file(level()), "a\r\n" + kFixed + "\r\n");
    // The temporary file still holds the output, because it lives outside the read-only folder.
    EXPECT_EQ(read_file(temp_file()), "a\r\n" + kFixed + "\r\n");
    EXPECT_EQ(names_in(levels_), std::set<std::string>{"level.jed"});
}

// A real full disk: a small tmpfs. Mounting needs root, which CI has.
class FullDiskTest : public PassTest {
protected:
    void mount_small(const fs::path& where, const char* size)
    {
        fs::create_directories(where);
        const std::string options = std::string("size=") + size;
        if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
        mounted_.push_back(where);
    }
    void TearDown() override
    {
        for (const fs::path& where : mounted_)
            ::umount2(where.c_str(), MNT_DETACH);
    }

    std::string big_level() const
    {
        std::string content;
        // At least 600 KiB, more than the 256k cache mount can hold.
        while (content.size() < 600 * 1024)
            content += "a\r\n" + kGlix + "\r\n  7: 1.5 -2.25 .125\r\n";
        return content;
    }

    // With a second link to the level, which forces the in-place write-back,
    // and the small file system full, a pass must fail for want of room and
    // leave the level as ORIGINAL and no recovery copy.
    void expect_no_room_for_the_write_back(const std::string& original)
    {
        fs::create_hard_link(level(), levels_ / "link.jed");
        {
            // Writes 4 KiB blocks until a write or flush fails, so the file system is full when
            // the pass runs.
            std::ofstream fill(levels_ / "fill", std::ios::binary);
            const std::string block(4096, 'x');
            while (fill.write(block.data(), block.size()) && fill.flush()) {
            }
        }
        const glix::PassResult result = run("level.jed");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.failure->error, PassError::no_room) << glix::describe(*result.failure);
        EXPECT_TRUE(read_file(level()) == original) << "the level was cut or mixed";
        // A failure for want of room must leave nothing in the recovery folder.
        EXPECT_TRUE(fs::is_empty(cache_ / "glix-killer" / "recovery"));
    }

    std::vector<fs::path> mounted_;
};

TEST_F(FullDiskTest, FullDiskForTheTemporaryFileKeepsTheLevel)
{
    // Only the cache is small, so writing the temporary file runs out of room first.
    mount_small(cache_, "256k");
    if (IsSkipped())
        return;
    write_file(level(), big_level());
    expect_failure("level.jed", PassError::temp_write_failed);
}

TEST_F(FullDiskTest, FullDiskDuringTheWriteBackKeepsTheLevel)
{
    mount_small(levels_, "1m");
    if (IsSkipped())
        return;
    // The level takes over half of the 1 MiB mount, so no second full copy fits beside it.
    write_file(level(), big_level()); // more than half of the folder's room
    expect_failure("level.jed", PassError::new_level_write_failed);
    EXPECT_EQ(read_file(level()), big_level());
    // After the failure the temporary file is cut back to zero bytes.
    EXPECT_EQ(fs::file_size(temp_file()), 0u) << "a failed pass keeps no room in the cache";
}

// A sparse level of the same size: its holes need room once written, which
// the pass claims before the first byte goes into the level.
TEST_F(FullDiskTest, FullDiskLeavesASparseLevelWhole)
{
    mount_small(levels_, "1m");
    if (IsSkipped())
        return;
    const std::string head = "a\r\n" + kGlix + "\r\n";
    const std::string tail = "\r\n" + kGlix + "\r\n";
    // The file's size reaches past 700 KiB, but only the head and tail take room, so it fits on
    // the 1 MiB mount; writing it whole does not.
    const off_t hole = 700 * 1024;
    {
        const int fd = ::open(level().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), hole), static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    expect_no_room_for_the_write_back(read_file(level()));
}

// A hard link forces the in-place write-back; the repaired lines are longer
// than the old ones, so the level needs room it cannot get.
TEST_F(FullDiskTest, FullDiskDuringAnInPlaceWriteBackLeavesTheLevelWhole)
{
    mount_small(levels_, "1m");
    if (IsSkipped())
        return;
    std::string original;
    // About 400 KiB of lines. Per the comment above, each repaired line is longer than the
    // original.
    while (original.size() < 400 * 1024)
        original += "15metl3.mat 4 4 4 3e1 1e5 0 4 40 5 7 2 2\r\n";
    write_file(level(), original);
    expect_no_room_for_the_write_back(original);
    // Stops if the helper's ASSERTs failed, since the check below assumes they held.
    if (HasFatalFailure())
        return;
    // Nothing is left for a later pass to stumble on.
    fs::remove(levels_ / "fill");
    const glix::PassResult again = glix::run_repair_pass(levels_.string(), "level.jed", observer_);
    EXPECT_TRUE(again.ok()) << glix::describe(*again.failure);
}

} // namespace
