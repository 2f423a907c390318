// A pack repaired in groups (glix::repair_levels): a level that fails fails
// alone, whichever step it fails at, and the rest of its group is repaired
// and backed up; a file named twice is never in one group.

#include "glix/failure_words.hpp"
#include "glix/quiet_observer.hpp"
#include "glix/repair_pass.hpp"
#include "level_file.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace glix_test;
using glix::detail::WriteBackStep;

std::string pack_level(int i)
{
    return "SECTION: SURFACES\r\n# level " + std::to_string(i) + "\r\n" + kGlix + "\r\n";
}
std::string pack_repaired(int i)
{
    return "SECTION: SURFACES\r\n# level " + std::to_string(i) + "\r\n" + kFixed + "\r\n";
}
std::string pack_name(int i) { return "l" + std::to_string(i) + ".jed"; }

struct Reported {
    std::size_t index;
    glix::PassResult result;
};

class PackRepairTest : public LevelFolderTest {
protected:
    void TearDown() override { glix::detail::set_write_back_hook(nullptr); }

    std::vector<Reported> repair(const std::vector<std::string>& names)
    {
        std::vector<std::string> paths;
        for (const std::string& name : names)
            paths.push_back((levels_ / name).string());
        std::vector<Reported> reported;
        glix::QuietObserver observer;
        glix::repair_levels(paths, observer, [&reported](std::size_t index, const glix::PassResult& result) {
            reported.push_back({index, result});
        });
        return reported;
    }

    // Every backup copy's bytes.
    std::vector<std::string> backup_copies() const
    {
        std::vector<std::string> copies;
        for (const auto& entry : fs::directory_iterator(cache_ / "glix-killer" / "backups")) {
            const std::string name = entry.path().filename().string();
            if (!name.ends_with(".record") && !name.ends_with(".pending"))
                copies.push_back(read_file(entry.path()));
        }
        return copies;
    }
};

struct MiddleFailure {
    const char* name;
    std::function<void(const fs::path& level)> arrange; // before the pack runs
    bool edited_before_exchange;                        // another program saves it just before its exchange
    glix::PassError error;
};

class FailingLevelInAGroup : public PackRepairTest, public ::testing::WithParamInterface<MiddleFailure> {};

// The third of five levels fails while it is read, refused, or saved by
// another program between the group's flush and its exchange.
TEST_P(FailingLevelInAGroup, LeavesTheOthersRepairedAndBackedUp)
{
    const MiddleFailure& failing = GetParam();
    constexpr int kLevels = 5;
    constexpr int kFailing = 2;
    std::vector<std::string> names;
    for (int i = 0; i < kLevels; ++i) {
        write_file(level(pack_name(i)), pack_level(i));
        names.push_back(pack_name(i));
    }
    failing.arrange(level(pack_name(kFailing)));
    const std::string failing_bytes = read_file(level(pack_name(kFailing)));
    const std::string saved = pack_level(kFailing) + "saved by the editor\r\n";
    int exchanges = 0;
    if (failing.edited_before_exchange) {
        glix::detail::set_write_back_hook([&](WriteBackStep step) {
            if (step == WriteBackStep::backup_kept && exchanges++ == kFailing)
                rewrite(level(pack_name(kFailing)), saved);
        });
    }

    const std::vector<Reported> reported = repair(names);

    ASSERT_EQ(reported.size(), static_cast<std::size_t>(kLevels));
    const std::vector<std::string> copies = backup_copies();
    for (int i = 0; i < kLevels; ++i) {
        const Reported& r = reported[static_cast<std::size_t>(i)];
        EXPECT_EQ(r.index, static_cast<std::size_t>(i));
        if (i == kFailing) {
            ASSERT_FALSE(r.result.ok()) << i;
            EXPECT_EQ(r.result.failure->error, failing.error) << glix::describe(*r.result.failure);
            EXPECT_EQ(read_file(level(pack_name(i))), failing.edited_before_exchange ? saved : failing_bytes);
            EXPECT_EQ(std::count(copies.begin(), copies.end(), failing_bytes), 0);
            continue;
        }
        EXPECT_TRUE(r.result.ok()) << i << ": " << glix::describe(*r.result.failure);
        EXPECT_EQ(r.result.repaired, 1u) << i;
        EXPECT_EQ(read_file(level(pack_name(i))), pack_repaired(i)) << i;
        EXPECT_EQ(std::count(copies.begin(), copies.end(), pack_level(i)), 1) << i;
    }
    EXPECT_EQ(copies.size(), static_cast<std::size_t>(kLevels - 1));
    // Nothing left in the levels' folder: no new file, no replaced one.
    std::set<std::string> expected;
    for (const std::string& name : names)
        expected.insert(name);
    EXPECT_EQ(names_in(levels_), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pack, FailingLevelInAGroup,
    ::testing::Values(
        MiddleFailure{"TooManyFields",
                      [](const fs::path& path) { write_file(path, pack_level(2) + kTooMany + "\r\n"); },
                      false, glix::PassError::field_table_full},
        MiddleFailure{"ReadOnly", [](const fs::path& path) { fs::permissions(path, fs::perms::owner_read); },
                      false, glix::PassError::level_not_writable},
        MiddleFailure{"SavedBeforeItsExchange", [](const fs::path&) {}, true,
                      glix::PassError::level_changed}),
    [](const ::testing::TestParamInfo<MiddleFailure>& info) { return std::string(info.param.name); });

// A level named twice, or by a second link's name, is repaired once: the
// second time it is in a later group and finds nothing left to repair.
TEST_F(PackRepairTest, AFileNamedTwiceIsNeverInOneGroup)
{
    write_file(level("a.jed"), pack_level(0));
    write_file(level("b.jed"), pack_level(1));
    fs::create_symlink("a.jed", level("link.jed"));

    const std::vector<Reported> reported = repair({"a.jed", "b.jed", "a.jed", "link.jed"});

    ASSERT_EQ(reported.size(), 4u);
    const std::uint64_t expected[] = {1, 1, 0, 0};
    for (std::size_t i = 0; i < reported.size(); ++i) {
        EXPECT_TRUE(reported[i].result.ok()) << i << ": " << glix::describe(*reported[i].result.failure);
        EXPECT_EQ(reported[i].result.repaired, expected[i]) << i;
    }
    EXPECT_EQ(read_file(level("a.jed")), pack_repaired(0));
    EXPECT_EQ(read_file(level("b.jed")), pack_repaired(1));
    EXPECT_EQ(backup_copies().size(), 2u);
}

} // namespace
