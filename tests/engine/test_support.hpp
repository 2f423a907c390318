#pragma once

#include "glix/repair_pass.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <functional>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace glix_test {

namespace fs = std::filesystem;

// A GLIX surface line, and what the rule makes of it; a surface line that
// is no GLIX (its adjoin is -1). Without line ends: each test picks its own.
inline const std::string kGlix = "15metl3.mat 4 4 4 3 1 0 4 40 5 7 2 2";
inline const std::string kFixed = "15metl3.mat 0 0 0 3 1 0 4 40 5 7 2 2";
inline const std::string kSolid = "15metl3.mat 4 4 4 3 1 0 4 -1 -1 7 1 1";
// A surface line with one number too many, which stops a pass.
inline const std::string kTooMany = "bad.mat 1 2 3 4 5 6 7 8 9 10 11 12 13";

// The user the permission tests drop to when they run as root.
inline constexpr uid_t kNobody = 65534;

inline struct stat status_of(const fs::path& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot stat " + path.string());
    return status;
}

// Several blocks of level, so that a write-back can be caught halfway.
inline std::string big_level(std::size_t size, const std::string& surface)
{
    std::string content;
    while (content.size() < size)
        content += "  12: 1.25 -.5 .0625\r\n" + surface + "\r\n";
    return content;
}

// Long enough for a test to see a pass wait for the lock, far shorter than a
// user's wait.
inline constexpr std::chrono::milliseconds kShortLockWait{300};

// Child processes. Permission checks must not pass vacuously under root, so
// a child runs as nobody when the tests run as root.
enum class RunAs { self, nobody };

// What a child reports when it could not become nobody, when BODY threw, and
// when a signal killed it.
inline constexpr int kCannotBecomeNobody = 100;
inline constexpr int kChildThrew = 101;
inline constexpr int killed_by(int signal) { return 200 + signal; }

// Starts BODY in a child process that exits with what BODY returns. An exception
// must not leave BODY: the child would go back into the test runner and run the
// remaining tests a second time, in the child's limits and as its user.
inline pid_t start_child(const std::function<int()>& body, RunAs who = RunAs::nobody)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (who == RunAs::nobody && ::geteuid() == 0
            && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0
                || ::setresuid(kNobody, kNobody, kNobody) != 0))
            ::_exit(kCannotBecomeNobody);
        int code = kChildThrew;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    return child;
}

// Waits for CHILD; returns its exit status, or killed_by() its signal.
inline int wait_child(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFSIGNALED(status) ? killed_by(WTERMSIG(status)) : WEXITSTATUS(status);
}

inline int in_child(const std::function<int()>& body, RunAs who = RunAs::nobody)
{
    return wait_child(start_child(body, who));
}

// A second account of the machine, as another person sharing it has: made
// with useradd when missing (root only). Empty, with WHY set, where there is
// none to be had.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};

// The account NAME, with a group of its own, or with GROUP as its primary
// group without being listed as its member.
inline std::optional<Account> test_account(const std::string& name, std::string& why,
                                           const std::string& group = {})
{
    if (::geteuid() != 0) {
        why = "needs root to make and use a second account";
        return std::nullopt;
    }
    if (::getpwnam(name.c_str()) == nullptr) {
        const std::string command = "useradd --system --no-create-home --shell /usr/sbin/nologin "
                                    + (group.empty() ? std::string("--user-group ") : "--gid " + group + " ")
                                    + name + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0 && ::getpwnam(name.c_str()) == nullptr) {
            why = "useradd could not make the account " + name;
            return std::nullopt;
        }
    }
    const passwd* const entry = ::getpwnam(name.c_str());
    if (entry == nullptr) {
        why = "no account " + name;
        return std::nullopt;
    }
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        why = "needs setpriv (util-linux) to act as the second account";
        return std::nullopt;
    }
    return Account{entry->pw_uid, entry->pw_gid, entry->pw_name};
}

inline std::optional<Account> second_account(std::string& why) { return test_account("glix-other", why); }

// Runs ARGS (a program and its arguments) as ACCOUNT through setpriv, as that
// person would; returns its exit status.
inline int run_as(const Account& account, const std::vector<std::string>& args)
{
    std::vector<std::string> words = {"/usr/bin/setpriv", "--reuid=" + std::to_string(account.uid),
                                      "--regid=" + std::to_string(account.gid), "--clear-groups", "--"};
    words.insert(words.end(), args.begin(), args.end());
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TempDir final {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "glix-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir()
    {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (const auto& entry : fs::recursive_directory_iterator(path_, ignored))
            if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// Gives PATH new content as an editor that saves a new file does, keeping
// its owner.
inline void rewrite(const fs::path& path, const std::string& bytes)
{
    const struct stat old = status_of(path);
    const fs::path fresh = path.string() + ".rewritten";
    write_file(fresh, bytes);
    if (::chown(fresh.c_str(), old.st_uid, old.st_gid) != 0)
        throw std::runtime_error("cannot chown " + fresh.string());
    fs::rename(fresh, path);
}

// Sets the "made" time of every backup record in BACKUPS (seconds since the
// epoch), as a clock set elsewhere, or long ago, would have made them.
inline void date_backups(const fs::path& backups, long long made)
{
    if (!fs::exists(backups))
        return;
    for (const auto& entry : fs::directory_iterator(backups)) {
        if (entry.path().extension() != ".record")
            continue;
        std::string text = read_file(entry.path());
        const std::size_t at = text.find("\nmade=") + 6;
        text.replace(at, text.find('\n', at) - at, std::to_string(made));
        rewrite(entry.path(), text);
    }
}

inline std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

class RecordingObserver final : public glix::ProgressObserver {
public:
    void busy() override { events.push_back("busy"); }
    void no_longer_busy() override { events.push_back("done"); }
    void show_count(std::uint64_t count) override
    {
        ++count_calls;
        if (events.empty() || events.back() != "count")
            events.push_back("count");
        if (counts.empty() || counts.back() != count)
            counts.push_back(count);
    }

    std::vector<std::string> events;
    std::vector<std::uint64_t> counts; // distinct values in the order shown
    std::uint64_t count_calls = 0;
};

// The exit status a child process reports for a pass: 0 for success, else
// one more than the failure's error.
inline int code_of(glix::PassError error) { return 1 + static_cast<int>(error); }
inline int code_of(const glix::PassResult& result)
{
    return result.ok() ? 0 : code_of(result.failure->error);
}

// A fresh folder for levels and a cache folder of the test's own, which the
// engine finds through XDG_CACHE_HOME.
class LevelFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        levels_ = root_.path() / "levels";
        cache_ = root_.path() / "cache";
        fs::create_directory(levels_);
        ::setenv("XDG_CACHE_HOME", cache_.c_str(), 1);
    }

    fs::path level(const std::string& name = "level.jed") const { return levels_ / name; }

    // Under root, gives the test's folders and everything in them to nobody,
    // for the children that run as nobody.
    void hand_to_nobody()
    {
        if (::geteuid() != 0)
            return;
        fs::permissions(root_.path(), fs::perms::all, fs::perm_options::add);
        fs::create_directories(cache_);
        for (const auto& entry : fs::recursive_directory_iterator(root_.path()))
            ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }

    TempDir root_;
    fs::path levels_;
    fs::path cache_;
};

} // namespace glix_test
