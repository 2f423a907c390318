/*
 * Starts other programs with `posix_spawnp`, giving each an explicit argument list, an explicit
 * environment and a log file for its output, and keeps a `Child` for each one. A `Child` remembers
 * whether `waitpid` has already collected the process and what status it returned. This lets
 * `running`, `wait` and `stop` be called in any order, and more than once, without waiting on a
 * pid that is gone. The destructor stops a program that still runs. `environment_with` builds the
 * environment list from this process's own `environ`.
 */
#include "child.hpp"

#include "files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace glix_bench {
namespace {

// Returns the `char*` array that exec-style calls expect, ending in a null pointer. The pointers
// point into STRINGS, so STRINGS must not change or die while the array is in use; that is why
// `spawn` first copies its const inputs into local vectors.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

pid_t spawn(const std::vector<std::string>& argv_in, const std::vector<std::string>& env_in,
            const std::string& log, int extra_fd)
{
    std::vector<std::string> argv = argv_in;
    std::vector<std::string> env = env_in;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is `/dev/null` and output is appended to LOG. The dup2 of stdout onto stderr
    // runs after that open, so both streams go to the same file.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The caller's descriptor shows up in the child as descriptor 3.
    if (extra_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
    const std::vector<char*> args = pointers(argv);
    const std::vector<char*> vars = pointers(env);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), vars.data());
    posix_spawn_file_actions_destroy(&actions);
    // `posix_spawnp` returns its error code instead of setting `errno`, so the code is copied into
    // `errno` for `errno_text`.
    if (error != 0) {
        errno = error;
        fail("cannot run " + argv[0] + ": " + errno_text());
    }
    return pid;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& log)
    : pid_(spawn(argv, env, log, -1))
{
}

Child::~Child()
{
    // A `Child` built from pid -1 has nothing to stop.
    if (pid_ > 0)
        stop();
}

bool Child::running()
{
    if (reaped_)
        return false;
    const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
    if (done == pid_)
        reaped_ = true;
    return !reaped_;
}

int Child::wait()
{
    if (!reaped_) {
        // Waits again when a signal interrupts the wait; any other error also ends the loop and
        // marks the child as reaped.
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    return status_;
}

int Child::stop()
{
    if (!running())
        return status_;
    ::kill(pid_, SIGTERM);
    // Up to 500 checks 10 ms apart, which gives about 5 s after SIGTERM before SIGKILL.
    for (int i = 0; i < 500 && running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (running()) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    return status_;
}

std::vector<std::string> environment_with(const std::vector<std::string>& drop,
                                          const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** at = environ; *at != nullptr; ++at) {
        const std::string entry = *at;
        // An entry is dropped only when its name before the first '=' matches exactly. The EXTRA
        // entries are added after the kept ones.
        const std::string name = entry.substr(0, entry.find('='));
        if (std::find(drop.begin(), drop.end(), name) == drop.end())
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

} // namespace glix_bench
