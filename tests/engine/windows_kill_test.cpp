// A pass terminated (TerminateProcess) at each step of its write-back, on
// Windows: the level is left wholly old or wholly new (or, cut short in
// place, with the whole result in the recovery folder), and the next pass
// finishes or undoes what was left, so that a restore still gives back the
// level as it was before the repair.
#include "glix/failure_words.hpp"
#include "glix/quiet_observer.hpp"
#include "glix/repair_pass.hpp"
#include "level_file.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using glix::PassError;
using glix::detail::WriteBackStep;

const std::string kGlix = "15metl3.mat 4 4 4 3 1 0 4 40 5 7 2 2";
const std::string kFixed = "15metl3.mat 0 0 0 3 1 0 4 40 5 7 2 2";

void write_all(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Several blocks of level, so that an in-place write-back can be caught halfway.
std::string big_level(std::size_t size, const std::string& surface)
{
    std::string content;
    while (content.size() < size)
        content += "  12: 1.25 -.5 .0625\r\n" + surface + "\r\n";
    return content;
}

enum class Stopped { reached, ended, not_started };

// Runs MODE ("repair" or "restore") on the level in FOLDER in a child process
// and terminates it once the write-back reaches STEP.
Stopped terminate_at(const char* mode, const fs::path& folder, WriteBackStep step)
{
    std::random_device random;
    const std::string event_name = "glix-kill-" + std::to_string(random());
    const HANDLE reached = ::CreateEventA(nullptr, TRUE, FALSE, event_name.c_str());
    wchar_t self[MAX_PATH * 4];
    const DWORD size = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    const fs::path program = fs::path(std::wstring(self, size)).parent_path() / "glix-kill-child.exe";
    const std::string arguments = std::string(" ") + mode + " \"" + folder.string() + "\" level.jed "
                                  + std::to_string(static_cast<int>(step)) + " " + event_name;
    std::wstring line = L"\"" + program.wstring() + L"\"" + std::wstring(arguments.begin(), arguments.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (reached == nullptr
        || !::CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &info)) {
        if (reached != nullptr)
            ::CloseHandle(reached);
        return Stopped::not_started;
    }
    ::CloseHandle(info.hThread);
    const HANDLE waited[] = {reached, info.hProcess};
    const DWORD which = ::WaitForMultipleObjects(2, waited, FALSE, 120000);
    Stopped stopped = Stopped::ended;
    if (which == WAIT_OBJECT_0) {
        ::TerminateProcess(info.hProcess, 9);
        stopped = Stopped::reached;
    } else if (which != WAIT_OBJECT_0 + 1) {
        ::TerminateProcess(info.hProcess, 9);
    }
    ::WaitForSingleObject(info.hProcess, INFINITE);
    ::CloseHandle(info.hProcess);
    ::CloseHandle(reached);
    return stopped;
}

struct KillCase {
    const char* name;
    const char* mode; // "repair" or "restore"
    bool hard_linked; // rewritten in place, else renamed over
    WriteBackStep step;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class WindowsKilledPass : public ::testing::TestWithParam<KillCase> {
protected:
    void SetUp() override
    {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("glix-windows-kill-" + std::to_string(random()));
        fs::create_directories(levels());
        fs::create_directories(root_ / "local");
        // The child inherits the cache folder of these passes, apart from the user's.
        ::SetEnvironmentVariableW(L"LOCALAPPDATA", (root_ / "local").wstring().c_str());
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    [[nodiscard]] fs::path levels() const { return root_ / "levels"; }
    [[nodiscard]] fs::path level() const { return levels() / "level.jed"; }
    [[nodiscard]] fs::path recovery() const { return root_ / "local" / "glix-killer" / "recovery"; }
    glix::PassResult repair() const
    {
        glix::QuietObserver observer;
        return glix::run_repair_pass(levels().string(), "level.jed", observer);
    }
    glix::PassResult restore() const { return glix::restore_level(level().string()); }
    std::set<std::string> expected_names() const
    {
        return GetParam().hard_linked ? std::set<std::string>{"level.jed", "link.jed"}
                                      : std::set<std::string>{"level.jed"};
    }

    fs::path root_;
};

TEST_P(WindowsKilledPass, LeavesTheLevelWholeAndTheNextPassFinishesOrUndoesIt)
{
    const KillCase& c = GetParam();
    const std::string original = big_level(3 << 20, kGlix);
    const std::string repaired = big_level(3 << 20, kFixed);
    write_all(level(), original);
    if (c.hard_linked)
        fs::create_hard_link(level(), levels() / "link.jed");
    const bool restoring = std::string(c.mode) == "restore";
    if (restoring) {
        const glix::PassResult first = repair();
        ASSERT_TRUE(first.ok()) << glix::describe(*first.failure);
        ASSERT_TRUE(read_all(level()) == repaired);
    }
    // What the killed pass was making, and what it was making it from.
    const std::string& before = restoring ? repaired : original;
    const std::string& after = restoring ? original : repaired;

    ASSERT_EQ(terminate_at(c.mode, levels(), c.step), Stopped::reached);

    const std::string left = read_all(level());
    if (c.step == WriteBackStep::in_place_copy_begun) {
        // Cut short in place: the whole result waits in the recovery folder,
        // and no pass goes over the remnant until the user has put it back.
        ASSERT_FALSE(left == before || left == after);
        ASSERT_TRUE(fs::exists(recovery()));
        std::vector<fs::path> copies;
        for (const auto& entry : fs::directory_iterator(recovery()))
            copies.push_back(entry.path());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_TRUE(read_all(copies[0]) == after) << "the recovery copy holds the whole result";
        const glix::PassResult refused = restoring ? restore() : repair();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.failure->error, PassError::recovery_pending) << glix::describe(*refused.failure);
        write_all(level(), read_all(copies[0]));
        fs::remove(copies[0]);
    } else {
        EXPECT_TRUE(left == before || left == after) << "the level is neither wholly old nor wholly new";
    }
    // Killed once the level was replaced, the version it replaced waits beside
    // it under a hidden name until the next pass moves it to the backups.

    // The next pass finishes what was left: the level is the result, and its
    // backup the version before it.
    const glix::PassResult next = restoring ? restore() : repair();
    ASSERT_TRUE(next.ok()) << glix::describe(*next.failure);
    EXPECT_TRUE(read_all(level()) == after);
    EXPECT_EQ(names_in(levels()), expected_names());
    const glix::PassResult undone = restore();
    ASSERT_TRUE(undone.ok()) << glix::describe(*undone.failure);
    EXPECT_TRUE(read_all(level()) == before) << "the backup of the killed pass's level is lost";
    if (c.hard_linked)
        EXPECT_TRUE(read_all(levels() / "link.jed") == before);
    EXPECT_EQ(names_in(levels()), expected_names());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WindowsKilledPass,
    ::testing::Values(
        KillCase{"repair_renamed_level_opened", "repair", false, WriteBackStep::level_opened},
        KillCase{"repair_renamed_backup_kept", "repair", false, WriteBackStep::backup_kept},
        KillCase{"repair_renamed_level_replaced", "repair", false, WriteBackStep::level_replaced},
        KillCase{"repair_in_place_backup_kept", "repair", true, WriteBackStep::backup_kept},
        KillCase{"repair_in_place_halfway", "repair", true, WriteBackStep::in_place_copy_begun},
        KillCase{"repair_in_place_written", "repair", true, WriteBackStep::in_place_written},
        KillCase{"restore_renamed_backup_kept", "restore", false, WriteBackStep::backup_kept},
        KillCase{"restore_renamed_level_replaced", "restore", false, WriteBackStep::level_replaced},
        KillCase{"restore_in_place_backup_kept", "restore", true, WriteBackStep::backup_kept},
        KillCase{"restore_in_place_halfway", "restore", true, WriteBackStep::in_place_copy_begun},
        KillCase{"restore_in_place_written", "restore", true, WriteBackStep::in_place_written}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

} // namespace
