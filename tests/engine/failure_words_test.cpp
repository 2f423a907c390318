// The words table: every failure has its sentence, made from the failure's data.

#include "glix/failure_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace {

using glix::PassError;
using glix::PassFailure;

PassFailure failure(PassError error, std::string path = "/levels/a.jed", int system = 0)
{
    return PassFailure(error, std::move(path),
                       system == 0 ? std::error_code() : std::error_code(system, std::generic_category()));
}

TEST(FailureWords, EveryCodeHasASentenceWithNothingLeftToFill)
{
    for (int code = 0; code <= static_cast<int>(PassError::recovery_not_removed); ++code) {
        PassFailure f = failure(static_cast<PassError>(code), "/levels/a.jed", ENOSPC);
        f.other_path = "/cache/other";
        f.backups = "/cache/backups";
        const std::string words = glix::describe(f);
        SCOPED_TRACE(code);
        EXPECT_FALSE(words.empty());
        EXPECT_EQ(words.find('{'), std::string::npos) << words;
        EXPECT_TRUE(words.ends_with('.')) << words;
    }
}

TEST(FailureWords, SentencesNameTheFilesTheReasonAndTheWork)
{
    PassFailure copy = failure(PassError::backup_copy_failed, "lvl.jed", EIO);
    copy.other_path = "/b/1-lvl.jed";
    copy.restore = true;
    EXPECT_EQ(glix::describe(copy),
              "Cannot copy the backup \"/b/1-lvl.jed\" to restore \"lvl.jed\": Input/output "
              "error. The level file was not changed.");

    PassFailure read_only = failure(PassError::level_not_writable);
    read_only.restore = true;
    EXPECT_EQ(glix::describe(read_only),
              "The level file \"/levels/a.jed\" is read-only. Nothing was changed; make "
              "it writable to restore it.");
    EXPECT_EQ(glix::describe(failure(PassError::level_not_writable, "/levels/a.jed", EACCES)),
              "Cannot write the level file \"/levels/a.jed\": Permission denied. Nothing was changed.");

    PassFailure waited = failure(PassError::pass_in_progress, "/c/pass.lock");
    waited.number = 250;
    EXPECT_NE(
        glix::describe(waited).find("(it holds \"/c/pass.lock\") and did not finish within 250 milliseconds"),
        std::string::npos);

    PassFailure cleanup = failure(PassError::read_failed, "/levels/a.jed", EIO);
    cleanup.temp_not_emptied = std::error_code(ENOSPC, std::generic_category());
    cleanup.temp_path = "/c/tmpglix.txt";
    EXPECT_EQ(glix::describe(cleanup),
              "Cannot read the level file \"/levels/a.jed\": Input/output error. The level "
              "file was not changed. The temporary file \"/c/tmpglix.txt\" could not be "
              "emptied (No space left on device) and takes room until the next pass.");

    EXPECT_EQ(glix::describe(PassFailure(PassError::cache_folder_unsafe, std::string("made on the spot."))),
              "made on the spot.");
}

TEST(FailureWords, ALineFailureSaysWhatIsWrongWithTheLine)
{
    PassFailure f = failure(PassError::field_table_full);
    f.line = 2;
    f.number = 13;
    f.empty_field = 5;
    f.column = 17;
    f.text = std::string("a.mat 1\t2") + std::string(130, 'x');
    const std::string problem = "has 13 fields after its material name, more than the 12 of a surface line; "
                                "field 5 is empty because of two spaces in a row (columns 17 and 18)";
    const std::string shown = "\"a.mat 1\\t2" + std::string(111, 'x') + "...\"";
    EXPECT_EQ(glix::describe_line_problem(f), problem + ": " + shown);
    EXPECT_EQ(glix::describe(f),
              "Line 2 of \"/levels/a.jed\" " + problem + ":\n" + shown + "\nThe level file was not changed.");
    EXPECT_EQ(glix::describe_line_problem(failure(PassError::read_failed)), "");
}

} // namespace
