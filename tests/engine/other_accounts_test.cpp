// A second account on the same machine, acting as a hostile person sharing it
// would: the pass must not be turned against the one who runs it. The account
// is real (useradd) and acts through setpriv; without root the tests skip.

#include "glix/failure_words.hpp"
#include "glix/repair_pass.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace glix_test;
using glix::PassError;

const std::string kGlixLevel = kGlix + "\r\n" + kSolid + "\n";
const std::string kRepaired = kFixed + "\r\n" + kSolid + "\r\n";

class OtherAccountTest : public LevelFolderTest {
protected:
    void SetUp() override
    {
        LevelFolderTest::SetUp();
        std::string why;
        const std::optional<Account> account = second_account(why);
        if (!account)
            GTEST_SKIP() << why;
        other_ = *account;
        // The other person's folder, where they make whatever they like.
        theirs_ = levels_ / "theirs";
        fs::create_directories(theirs_);
        ASSERT_EQ(::chown(theirs_.c_str(), other_.uid, other_.gid), 0);
        fs::permissions(root_.path(), fs::perms::others_exec, fs::perm_options::add);
        fs::permissions(levels_, fs::perms::others_exec, fs::perm_options::add);
        // A file of the runner's own that looks like a level, as a system log
        // with a GLIX-looking line in it would.
        mine_ = root_.path() / "mine";
        fs::create_directories(mine_);
        write_file(mine_ / "log.jed", kGlixLevel);
    }

    // Makes LINK (in the other person's folder) point to TARGET, as they would.
    void link_as_other(const fs::path& target, const fs::path& link) const
    {
        ASSERT_EQ(run_as(other_, {"/bin/ln", "-s", target.string(), link.string()}), 0);
        ASSERT_EQ(status_of(link).st_uid, other_.uid);
    }

    Account other_;
    fs::path theirs_;
    fs::path mine_;
};

// Whatever the mode, a level reached through a link of the other person's is
// refused before anything is read or written, and the message names the link
// and its owner. The runner's own file keeps its bytes and its inode.
TEST_F(OtherAccountTest, LevelThroughTheirLinkIsRefusedInEveryMode)
{
    link_as_other(mine_ / "log.jed", theirs_ / "02bonus.jed");
    link_as_other(mine_, theirs_ / "pack");
    const struct stat before = status_of(mine_ / "log.jed");

    struct Case {
        std::string name;
        fs::path folder;
        std::string file;
        std::string link;
    };
    const std::vector<Case> cases = {
        {"the level is their link", theirs_, "02bonus.jed", (theirs_ / "02bonus.jed").string()},
        {"a folder on the way is their link", theirs_ / "pack", "log.jed", (theirs_ / "pack").string()},
    };
    for (const Case& c : cases) {
        for (const std::string mode : {"repair", "check", "restore"}) {
            SCOPED_TRACE(c.name + ", " + mode);
            RecordingObserver observer;
            const glix::PassResult result
                = mode == "restore" ? glix::restore_level((c.folder / c.file).string())
                  : mode == "check"
                      ? glix::run_repair_pass(c.folder.string(), c.file, observer, glix::PassMode::check)
                      : glix::run_repair_pass(c.folder.string(), c.file, observer);
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.failure->error, PassError::link_of_another_user);
            EXPECT_EQ(result.failure->other_path, c.link);
            EXPECT_EQ(result.repaired, 0u);
            const std::string words = glix::describe(*result.failure);
            EXPECT_NE(words.find("\"" + c.link + "\""), std::string::npos) << words;
            EXPECT_NE(words.find(other_.name + " (user id " + std::to_string(other_.uid) + ")"),
                      std::string::npos)
                << words;
        }
    }
    EXPECT_EQ(read_file(mine_ / "log.jed"), kGlixLevel);
    EXPECT_EQ(status_of(mine_ / "log.jed").st_ino, before.st_ino);
    EXPECT_FALSE(fs::exists(cache_ / "glix-killer" / "backups")
                 && !fs::is_empty(cache_ / "glix-killer" / "backups"));
}

// Links of the runner's own and of root's are followed as before, and so is
// the other person's plain level in their folder.
TEST_F(OtherAccountTest, OwnAndRootsLinksAreFollowed)
{
    fs::create_symlink(mine_ / "log.jed", theirs_ / "root-made.jed"); // the test runs as root
    write_file(theirs_ / "plain.jed", kGlixLevel);
    ASSERT_EQ(::chown((theirs_ / "plain.jed").c_str(), other_.uid, other_.gid), 0);
    RecordingObserver observer;
    const glix::PassResult linked = glix::run_repair_pass(theirs_.string(), "root-made.jed", observer);
    ASSERT_TRUE(linked.ok()) << glix::describe(*linked.failure);
    EXPECT_EQ(read_file(mine_ / "log.jed"), kRepaired);
    const glix::PassResult plain = glix::run_repair_pass(theirs_.string(), "plain.jed", observer);
    ASSERT_TRUE(plain.ok()) << glix::describe(*plain.failure);
    EXPECT_EQ(read_file(theirs_ / "plain.jed"), kRepaired);
}

// The rule holds whoever runs the pass: nobody, too, is kept from a level that
// the other person's link leads to, though it is nobody's own file.
TEST_F(OtherAccountTest, AnyRunnerRefusesTheirLink)
{
    const fs::path nobodys = root_.path() / "nobodys";
    fs::create_directories(nobodys);
    write_file(nobodys / "a.jed", kGlixLevel);
    hand_to_nobody();
    ASSERT_EQ(::chown(theirs_.c_str(), other_.uid, other_.gid), 0);
    link_as_other(nobodys / "a.jed", theirs_ / "a.jed");
    const int code = in_child([&] {
        RecordingObserver observer;
        return code_of(glix::run_repair_pass(theirs_.string(), "a.jed", observer));
    });
    EXPECT_EQ(code, code_of(PassError::link_of_another_user));
    EXPECT_EQ(read_file(nobodys / "a.jed"), kGlixLevel);
}

} // namespace
