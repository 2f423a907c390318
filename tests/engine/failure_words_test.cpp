// The words table: every failure has its sentence, made from the failure's data.

#include "glix/failure_words.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <string>
#include <system_error>

namespace {

using glix::PassError;
using glix::PassFailure;

// Builds a failure for a code and path. A system value of 0 leaves the error_code empty; any other
// value becomes an errno value in the generic category, so its message is the portable one the
// expected sentences spell out, such as "Input/output error" for EIO.
PassFailure failure(PassError error, std::string path = "/levels/a.jed", int system = 0)
{
    // The empty error_code for zero is what the "no reason" case depends on: describe must then
    // say the system gave no reason instead of printing whatever message value 0 would carry.
    return PassFailure(error, std::move(path),
                       system == 0 ? std::error_code() : std::error_code(system, std::generic_category()));
}

TEST(FailureWords, EveryCodeHasASentenceWithNothingLeftToFill)
{
    // Walks every code from 0 to recovery_not_removed. This assumes the PassError values are
    // contiguous and recovery_not_removed is the last one, so any code declared after it goes
    // untested here.
    for (int code = 0; code <= static_cast<int>(PassError::recovery_not_removed); ++code) {
        // Every code gets a system reason and both extra paths, so no sentence lacks data its
        // template might ask for.
        PassFailure f = failure(static_cast<PassError>(code), "/levels/a.jed", ENOSPC);
        f.other_path = "/cache/other";
        f.backups = "/cache/backups";
        const std::string words = glix::describe(f);
        SCOPED_TRACE(code);
        EXPECT_FALSE(words.empty());
        // A leftover '{' would mean a placeholder in the sentence template was never filled.
        EXPECT_EQ(words.find('{'), std::string::npos) << words;
        EXPECT_TRUE(words.ends_with('.')) << words;
    }
}

TEST(FailureWords, SentencesNameTheFilesTheReasonAndTheWork)
{
    // With restore set, the copy runs the other way: other_path is the backup being copied and
    // path is the level it should restore.
    PassFailure copy = failure(PassError::backup_copy_failed, "lvl.jed", EIO);
    copy.other_path = "/b/1-lvl.jed";
    copy.restore = true;
    EXPECT_EQ(glix::describe(copy),
              "Cannot copy the backup \"/b/1-lvl.jed\" to restore \"lvl.jed\": Input/output "
              "error. The level file was not changed.");

    // The same code gives two sentences. Without a system error, it reports read-only and, because
    // restore is set, how to go on. With EACCES, it reports the failed write and its reason.
    PassFailure read_only = failure(PassError::level_not_writable);
    read_only.restore = true;
    EXPECT_EQ(glix::describe(read_only),
              "The level file \"/levels/a.jed\" is read-only. Nothing was changed; make "
              "it writable to restore it.");
    EXPECT_EQ(glix::describe(failure(PassError::level_not_writable, "/levels/a.jed", EACCES)),
              "Cannot write the level file \"/levels/a.jed\": Permission denied. Nothing was changed.");

    // For pass_in_progress, the path is the lock file and number is the wait in milliseconds. Only
    // this fragment is checked, not the whole sentence.
    PassFailure waited = failure(PassError::pass_in_progress, "/c/pass.lock");
    waited.number = 250;
    EXPECT_NE(
        glix::describe(waited).find("(it holds \"/c/pass.lock\") and did not finish within 250 milliseconds"),
        std::string::npos);

    // A temp_not_emptied error adds a second sentence after the outcome, with its own reason and
    // temp_path, while the main reason stays EIO.
    PassFailure cleanup = failure(PassError::read_failed, "/levels/a.jed", EIO);
    cleanup.temp_not_emptied = std::error_code(ENOSPC, std::generic_category());
    cleanup.temp_path = "/c/tmpglix.txt";
    EXPECT_EQ(glix::describe(cleanup),
              "Cannot read the level file \"/levels/a.jed\": Input/output error. The level "
              "file was not changed. The temporary file \"/c/tmpglix.txt\" could not be "
              "emptied (No space left on device) and takes room until the next pass.");
}

// The codes whose sentence depends on more of the failure than its files.
TEST(FailureWords, SentencesThatDependOnTheFailuresDetails)
{
    // The name is streamed out on a mismatch, so a failing row can be told apart in a loop with no
    // SCOPED_TRACE.
    struct Case {
        const char* name;
        PassFailure failure;
        const char* words;
    };
    // With number 5 the sentence drops the hedge about system files that tell no size. The plain
    // level_empty case below, left at the default number, keeps it.
    PassFailure empty_with_size = failure(PassError::level_empty);
    empty_with_size.number = 5;
    PassFailure replaced = failure(PassError::level_changed);
    replaced.replaced = true;
    PassFailure restore_memory = failure(PassError::out_of_memory);
    restore_memory.restore = true;
    PassFailure replacing_in_place = failure(PassError::out_of_memory_replacing);
    replacing_in_place.other_path = "/c/recovery/1";
    // The unsafe value picks the reason clause. For link_or_not_folder and other_user_named, the
    // sentence also names what cannot be kept in the folder.
    PassFailure cache_linked = failure(PassError::cache_folder_unsafe, "/c");
    cache_linked.unsafe = glix::UnsafeFolder::link_or_not_folder;
    PassFailure backups_shared = failure(PassError::cache_folder_unsafe, "/c/backups");
    backups_shared.unsafe = glix::UnsafeFolder::others_may_write;
    // text replaces the default "cache folder" in the sentence, which here becomes "backup
    // folder".
    backups_shared.text = "backup folder";
    PassFailure cache_of_root = failure(PassError::cache_folder_unsafe, "/c");
    cache_of_root.unsafe = glix::UnsafeFolder::other_user_named;
    // owner is printed as the user id and repeated in the advice to remove the folder as that
    // user. This row is built on every platform but listed only outside Windows.
    cache_of_root.owner = "0";
    const Case cases[] = {
        {"cache folder a link", cache_linked,
         "The cache folder \"/c\" is a symbolic link or not a folder, so the temporary file, the backups and "
         "the recovery copies cannot be kept there safely. Remove it (GLIX Killer makes a new one) or make "
         "it "
         "a folder of your own. The level file was not changed."},
        {"backups shared", backups_shared,
         "The backup folder \"/c/backups\" may be written by other users. Remove it (GLIX Killer makes a new "
         "one) or make it a folder of your own that only you may write. The level file was not changed."},
#if !defined(_WIN32)
        {"cache folder of root", cache_of_root,
         "The cache folder \"/c\" belongs to another user (user id 0), so the temporary file, the backups "
         "and "
         "the recovery copies cannot be kept there safely. It was probably made by a pass run as user id 0: "
         "remove it as that user (for root: sudo rm -r \"/c\"); GLIX Killer makes a new one. The level file "
         "was not changed."},
#endif
        {"empty", failure(PassError::level_empty),
         "The level file \"/levels/a.jed\" is empty (or a system file that tells no size). Nothing was "
         "changed."},
        {"empty with a size", empty_with_size,
         "The level file \"/levels/a.jed\" is empty. Nothing was changed."},
        {"changed", failure(PassError::level_changed),
         "\"/levels/a.jed\" was changed by another program during the repair, so the repaired content is "
         "out of date. The level was left as the other program wrote it; repair it again."},
        {"replaced", replaced,
         "\"/levels/a.jed\" was replaced by another program during the repair, so the repaired content is "
         "out of date. The level was left as the other program wrote it; repair it again."},
        {"no memory to start", failure(PassError::out_of_memory, ""),
         "There is not enough memory to start a pass. Nothing was changed."},
        {"no memory to repair", failure(PassError::out_of_memory),
         "There is not enough memory to repair \"/levels/a.jed\". Close other programs and try again. The "
         "level file was not changed."},
        {"no memory to restore", restore_memory,
         "There is not enough memory to restore \"/levels/a.jed\". Close other programs and try again."},
        {"no memory replacing", failure(PassError::out_of_memory_replacing),
         "There was not enough memory to finish replacing \"/levels/a.jed\". The level file was not "
         "changed."},
        {"no memory replacing in place", replacing_in_place,
         "There was not enough memory to finish replacing \"/levels/a.jed\". The level file may be "
         "incomplete; the whole new level is in \"/c/recovery/1\"."},
        // A system call that failed without saying why is not reported as "Success".
        {"no reason", failure(PassError::read_failed),
         "Cannot read the level file \"/levels/a.jed\": the system gave no reason. The level file was not "
         "changed."},
    };
    // EXPECT_EQ rather than ASSERT_EQ, so one wrong sentence does not hide the rows after it.
    for (const Case& c : cases)
        EXPECT_EQ(glix::describe(c.failure), c.words) << c.name;
}

// A check changes nothing, so its words leave out what became of the level.
TEST(FailureWords, WithoutOutcomeLeavesOutOnlyWhatBecameOfTheLevel)
{
    // The path itself contains the outcome sentence, so the check proves that only the trailing
    // outcome is cut, not every copy of that text.
    EXPECT_EQ(
        glix::describe_without_outcome(failure(PassError::level_empty, "/levels/Nothing was changed.")),
        "The level file \"/levels/Nothing was changed.\" is empty (or a system file that tells no size).");
    EXPECT_EQ(glix::describe_without_outcome(failure(PassError::read_failed, "/levels/a.jed", EIO)),
              "Cannot read the level file \"/levels/a.jed\": Input/output error.");
    // For level_open_failed both functions give the same words, so this code's sentence carries no
    // outcome to leave out.
    EXPECT_EQ(glix::describe_without_outcome(failure(PassError::level_open_failed, "/levels/a.jed", ENOENT)),
              glix::describe(failure(PassError::level_open_failed, "/levels/a.jed", ENOENT)));
}

TEST(FailureWords, ALineFailureSaysWhatIsWrongWithTheLine)
{
    // line is the 1-based line shown in the sentence, number is the field count (13), empty_field
    // is the empty field (5), and column is the first of the two spaces (17, so 17 and 18).
    PassFailure f = failure(PassError::field_table_full);
    f.line = 2;
    f.number = 13;
    f.empty_field = 5;
    f.column = 17;
    // The line is 9 characters plus 130 x's, 139 in all, and includes a real tab.
    f.text = std::string("a.mat 1\t2") + std::string(130, 'x');
    const std::string problem = "has 13 fields after its material name, more than the 12 of a surface line; "
                                "field 5 is empty because of two spaces in a row (columns 17 and 18)";
    // The shown text is quoted, the tab is written as \t, and it is cut after 120 source
    // characters (9 + 111 x's) with "..." added.
    const std::string shown = "\"a.mat 1\\t2" + std::string(111, 'x') + "...\"";
    EXPECT_EQ(glix::describe_line_problem(f), problem + ": " + shown);
    EXPECT_EQ(glix::describe(f),
              "Line 2 of \"/levels/a.jed\" " + problem + ":\n" + shown + "\nThe level file was not changed.");
    // A failure that is not about a line gives an empty problem string.
    EXPECT_EQ(glix::describe_line_problem(failure(PassError::read_failed)), "");

    // The level's own text is shown, never read as a pattern.
    f.text = "a.mat {path} {reason}";
    // The braces stay literal in the output, so the level's text is inserted after any
    // placeholders are filled, not run through them.
    EXPECT_NE(glix::describe(f).find("\"a.mat {path} {reason}\""), std::string::npos) << glix::describe(f);
}

} // namespace
