// Whole passes on Windows (run under Wine): what only Windows does to a level
// another program holds, and the cache folder in %LOCALAPPDATA%.
#include "glix/failure_words.hpp"
#include "glix/quiet_observer.hpp"
#include "glix/repair_pass.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;
using glix::PassError;

#if defined(_WIN32)

const std::string kGlix = "15metl3.mat 4 4 4 3 1 0 4 40 5 7 2 2";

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

bool wait_for(const fs::path& marker)
{
    for (int i = 0; i < 400; ++i) {
        if (fs::exists(marker))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// The file layer's helper program holding a file as the level editor ("hold":
// sharing reading only) or a virus scanner ("scan": sharing reading and
// writing) would, until the object goes.
class Holder final {
public:
    Holder(const char* how, const fs::path& file, const fs::path& ready)
    {
        wchar_t self[MAX_PATH * 4];
        const DWORD size = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
        const fs::path program
            = fs::path(std::wstring(self, size)).parent_path() / "glix-file-layer-helper.exe";
        const std::string command = how;
        std::wstring line = L"\"" + program.wstring() + L"\" " + std::wstring(command.begin(), command.end())
                            + L" \"" + file.wstring() + L"\" \"" + ready.wstring() + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (::CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &info)) {
            ::CloseHandle(info.hThread);
            process_ = info.hProcess;
        }
        started_ = process_ != nullptr && wait_for(ready);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder()
    {
        if (process_ != nullptr) {
            ::TerminateProcess(process_, 9);
            ::WaitForSingleObject(process_, INFINITE);
            ::CloseHandle(process_);
        }
    }
    [[nodiscard]] bool started() const { return started_; }

private:
    HANDLE process_ = nullptr;
    bool started_ = false;
};

class WindowsPass : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("glix-windows-pass-" + std::to_string(random()));
        fs::create_directories(root_ / "levels");
        fs::create_directories(root_ / "local");
        fs::create_directories(root_ / "markers");
        // The cache folder of these passes, apart from the user's.
        ::SetEnvironmentVariableW(L"LOCALAPPDATA", (root_ / "local").wstring().c_str());
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    [[nodiscard]] fs::path level() const { return root_ / "levels" / "level.jed"; }
    [[nodiscard]] fs::path marker() const { return root_ / "markers" / "ready"; }
    glix::PassResult run() const
    {
        glix::QuietObserver observer;
        return glix::run_repair_pass((root_ / "levels").string(), "level.jed", observer);
    }

    fs::path root_;
};

TEST_F(WindowsPass, RepairsWithItsCacheInLocalAppData)
{
    const std::string original = "first\r\n" + kGlix + "\r\nlast\x1a\r\n";
    write_all(level(), original);
    const glix::PassResult result = run();
    ASSERT_TRUE(result.ok()) << glix::describe(*result.failure);
    EXPECT_EQ(result.repaired, 1u);
    EXPECT_NE(read_all(level()), original);
    EXPECT_EQ(names_in(root_ / "levels"), std::set<std::string>{"level.jed"});
    EXPECT_EQ(glix::temporary_file_path(), (root_ / "local" / "glix-killer" / "tmpglix.txt").string());
    EXPECT_EQ(read_all(glix::temporary_file_path()), read_all(level()));
    ASSERT_EQ(names_in(root_ / "local" / "glix-killer" / "backups").size(), 2u) << "a copy and its record";

    const glix::PassResult restored = glix::restore_level(level().string());
    ASSERT_TRUE(restored.ok()) << glix::describe(*restored.failure);
    EXPECT_EQ(read_all(level()), original);
    EXPECT_EQ(names_in(root_ / "levels"), std::set<std::string>{"level.jed"});
}

// The editor holds the level sharing reading only: it cannot even be opened
// for writing. A virus scanner shares writing but not deletion: the level can
// be written, but no rename may replace it. Either way, after a short wait,
// the pass refuses with a sentence that asks to close the other program, and
// leaves the level whole with nothing beside it.
TEST_F(WindowsPass, LevelHeldOpenWithoutDeleteSharingIsRefusedAndLeftWhole)
{
    for (const char* how : {"hold", "scan"}) {
        SCOPED_TRACE(how);
        const std::string original = "first\r\n" + kGlix + "\r\n";
        write_all(level(), original);
        {
            Holder other(how, level(), marker());
            ASSERT_TRUE(other.started());
            const auto start = std::chrono::steady_clock::now();
            const glix::PassResult result = run();
            const auto waited = std::chrono::steady_clock::now() - start;
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.failure->error, PassError::level_held_open) << glix::describe(*result.failure);
            EXPECT_NE(glix::describe(*result.failure).find("Close it"), std::string::npos);
            EXPECT_GE(waited, std::chrono::milliseconds(1500)) << "a short retry first";
            EXPECT_LT(waited, std::chrono::seconds(30));
            EXPECT_EQ(read_all(level()), original);
            EXPECT_EQ(names_in(root_ / "levels"), std::set<std::string>{"level.jed"});
        }
        fs::remove(marker());
        // Let go of, the level is repaired as usual.
        const glix::PassResult again = run();
        ASSERT_TRUE(again.ok()) << glix::describe(*again.failure);
        EXPECT_EQ(again.repaired, 1u);
        EXPECT_EQ(names_in(root_ / "levels"), std::set<std::string>{"level.jed"});
    }
}

// A program that shares even deletion still keeps Windows from renaming over
// the level. The level has been given its second name by then: the failed
// replace takes it off again (gone once the other program lets go), so the
// level is whole, alone in its folder and with one link, and the next pass
// renames over it as usual.
TEST_F(WindowsPass, ReplaceRefusedAfterTheSecondNameLeavesTheLevelAlone)
{
    const std::string original = "first\r\n" + kGlix + "\r\n";
    write_all(level(), original);
    {
        Holder other("share", level(), marker());
        ASSERT_TRUE(other.started());
        const glix::PassResult result = run();
        if (result.ok())
            GTEST_SKIP() << "this system renames over a file open with delete sharing";
        EXPECT_EQ(read_all(level()), original);
    }
    fs::remove(marker());
    EXPECT_EQ(names_in(root_ / "levels"), std::set<std::string>{"level.jed"});
    EXPECT_EQ(fs::hard_link_count(level()), 1u);
    const glix::PassResult again = run();
    ASSERT_TRUE(again.ok()) << glix::describe(*again.failure);
    EXPECT_EQ(again.repaired, 1u);
    EXPECT_EQ(names_in(root_ / "levels"), std::set<std::string>{"level.jed"});
    EXPECT_EQ(fs::hard_link_count(level()), 1u);
    EXPECT_EQ(names_in(root_ / "local" / "glix-killer" / "backups").size(), 2u) << "a copy and its record";
}

// The engine test files built on Linux only, named here so that a Windows
// run lists them as skipped, each with what keeps it there.
struct LinuxOnly {
    const char* file;
    const char* needs;
};
void PrintTo(const LinuxOnly& c, std::ostream* os) { *os << c.file; }
class LinuxOnlyTests : public ::testing::TestWithParam<LinuxOnly> {};

TEST_P(LinuxOnlyTests, AreSkipped) { GTEST_SKIP() << GetParam().file << " needs " << GetParam().needs; }

INSTANTIATE_TEST_SUITE_P(
    Files, LinuxOnlyTests,
    ::testing::Values(
        LinuxOnly{"repair_pass_test.cpp", "fork, privilege drops, FIFOs and mounts"},
        LinuxOnly{"pass_modes_test.cpp", "fork and /proc"},
        LinuxOnly{"shared_files_test.cpp", "fork and POSIX descriptors"},
        LinuxOnly{"unusual_input_test.cpp", "/proc and privilege drops"},
        LinuxOnly{"level_file_test.cpp", "kills, setuid, extended attributes, FIFOs and mounts"},
        LinuxOnly{"backup_store_test.cpp", "kills (SIGKILL in a forked child), privilege drops and mounts"},
        LinuxOnly{"line_scanner_limit_test.cpp", "mmap guard pages"}),
    [](const ::testing::TestParamInfo<LinuxOnly>& info) {
        std::string name = info.param.file;
        return name.substr(0, name.find('.'));
    });

#endif

} // namespace
