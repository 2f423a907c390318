/*
 * Runs the driver from a small helper process, forked when the Launcher is constructed, and
 * reports the driver's wall time, wait status and peak resident memory. The helper loops in
 * serve(): it reads a length-prefixed request of six NUL-terminated fields, opens the output
 * files, forks and execs the driver, waits with wait4, and writes back a fixed-size Reply.
 * Launcher::run builds the request, sends it, blocks for the reply and then reads the captured
 * output files, so runs happen strictly one at a time. Closing the request pipe in the destructor
 * makes the helper exit, and the destructor then reaps it.
 */
#include "launcher.hpp"

#include "files.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace glix_bench {
namespace {

// Both sides enforce this: run() throws before sending a larger request, and serve() exits on one.
constexpr std::size_t kMaxRequest = 16384;
// Sent as raw bytes between two processes forked from the same program, so both sides share its
// layout. A non-zero launch_errno means the driver never started.
struct Reply {
    int wait_status;
    int launch_errno;
    long maxrss_kib;
    long long nanoseconds;
};

long long now_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Retries on EINTR and short reads. It returns false at end of file or on error, for example when
// the parent has closed its end.
bool read_exactly(int fd, char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Runs in the launcher: no heap, so it stays as small as it started.
[[noreturn]] void serve(int requests, int replies)
{
    // Ctrl-C reaches the driver and the bench directly; the launcher
    // only has to report the driver's end.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    // Static, so the request buffer needs neither the heap nor a large stack frame.
    static char request[kMaxRequest];
    for (;;) {
        // Exits at end of file (the destructor closing the pipe) or on bad framing. Requiring the
        // last byte to be NUL keeps every strlen below inside the buffer.
        std::uint32_t size = 0;
        if (!read_exactly(requests, reinterpret_cast<char*>(&size), sizeof size) || size > kMaxRequest
            || !read_exactly(requests, request, size) || size == 0 || request[size - 1] != '\0')
            ::_exit(0);
        char* field[6] = {};
        std::size_t count = 0;
        // Fewer than six fields returns EINVAL, which run() turns into "cannot start the driver".
        for (char* at = request; at < request + size && count < 6; at += std::strlen(at) + 1)
            field[count++] = at;
        Reply reply{};
        if (count < 6) {
            reply.launch_errno = EINVAL;
        } else {
            // O_CLOEXEC closes these descriptors at exec. Only the dup2 copies on 1 and 2 survive,
            // because dup2 clears that flag on the new descriptor.
            const int out = ::open(field[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const int err = ::open(field[5], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // Started before fork, so the time includes fork, exec and the whole driver run.
            const long long start = now_ns();
            // If either open failed, there is no fork, and the errno reported below is the one
            // left by open.
            const pid_t pid = (out < 0 || err < 0) ? -1 : ::fork();
            // The child restores default signal handling, because ignored signals would stay
            // ignored across exec. It then sets the cache folder, redirects output and execs
            // driver, directory, file name.
            if (pid == 0) {
                ::signal(SIGINT, SIG_DFL);
                ::signal(SIGTERM, SIG_DFL);
                ::setenv("XDG_CACHE_HOME", field[3], 1);
                ::dup2(out, STDOUT_FILENO);
                ::dup2(err, STDERR_FILENO);
                char* argv[] = {field[0], field[1], field[2], nullptr};
                ::execv(field[0], argv);
                // Reports only with write() and exits with 127, so the parent sees a non-zero exit
                // status.
                const int error = errno;
                static const char message[] = "glix-bench: cannot run the driver: ";
                [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
                ignored = ::write(STDERR_FILENO, std::strerror(error), std::strlen(std::strerror(error)));
                ::_exit(127);
            }
            if (pid < 0) {
                reply.launch_errno = errno;
            } else {
                rusage usage{};
                // wait4 retries on EINTR. Its rusage covers only that child, and Linux gives
                // ru_maxrss in KiB.
                while (::wait4(pid, &reply.wait_status, 0, &usage) < 0 && errno == EINTR) {
                }
                reply.nanoseconds = now_ns() - start;
                reply.maxrss_kib = usage.ru_maxrss;
            }
            if (out >= 0)
                ::close(out);
            if (err >= 0)
                ::close(err);
        }
        // Writes the whole Reply even across short writes. If the pipe is gone, the helper exits.
        const char* data = reinterpret_cast<const char*>(&reply);
        std::size_t left = sizeof reply;
        while (left > 0) {
            const ssize_t put = ::write(replies, data, left);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                ::_exit(1);
            data += put;
            left -= static_cast<std::size_t>(put);
        }
    }
}

} // namespace

// Both pipes are O_CLOEXEC so the driver inherits neither. A failure here ends the program, since
// nothing can be measured without the launcher.
Launcher::Launcher()
{
    int requests[2];
    int replies[2];
    if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
        std::perror("glix-bench: pipe");
        std::exit(1);
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        std::perror("glix-bench: fork");
        std::exit(1);
    }
    // The child keeps the request read end and the reply write end. serve() never returns.
    if (pid_ == 0) {
        ::close(requests[1]);
        ::close(replies[0]);
        serve(requests[0], replies[1]);
    }
    ::close(requests[0]);
    ::close(replies[1]);
    to_launcher_ = requests[1];
    from_launcher_ = replies[0];
}

// Closing to_launcher_ gives the helper end of file, so it exits and waitpid can reap it.
Launcher::~Launcher()
{
    ::close(to_launcher_);
    ::close(from_launcher_);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

DriverRun Launcher::run(const std::string& driver, const std::string& directory, const std::string& file_name,
                        const std::string& cache_home, const std::string& out_path,
                        const std::string& err_path)
{
    std::string request;
    // The fields go in the order serve() expects: exec path, two arguments, cache home, stdout
    // path, stderr path.
    for (const std::string* field : {&driver, &directory, &file_name, &cache_home, &out_path, &err_path}) {
        request += *field;
        request += '\0';
    }
    if (request.size() > kMaxRequest)
        fail("paths too long for the launcher");
    const auto size = static_cast<std::uint32_t>(request.size());
    write_all(to_launcher_, reinterpret_cast<const char*>(&size), sizeof size, "launcher");
    write_all(to_launcher_, request.data(), request.size(), "launcher");
    Reply reply;
    // A short read means the helper has ended, and so can launch nothing more.
    if (read_full(from_launcher_, reinterpret_cast<char*>(&reply), sizeof reply, "launcher") != sizeof reply)
        fail("the launcher process is gone");
    if (reply.launch_errno != 0) {
        errno = reply.launch_errno;
        fail("cannot start the driver: " + errno_text());
    }
    DriverRun run;
    run.wait_status = reply.wait_status;
    // Nanoseconds become seconds; KiB becomes MiB, for example 20480 KiB gives 20.0 MiB.
    run.seconds = static_cast<double>(reply.nanoseconds) / 1e9;
    run.peak_mib = static_cast<double>(reply.maxrss_kib) / 1024.0;
    run.out = read_small_file(out_path);
    run.err = read_small_file(err_path);
    return run;
}

std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " ("
               + strsignal(WTERMSIG(status)) + ")";
    return "status " + std::to_string(status);
}

} // namespace glix_bench
