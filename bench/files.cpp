/*
 * Shared POSIX helpers for the benchmarks, with every failure thrown as std::runtime_error through
 * fail. A signal handler only sets a flag, and check_interrupt turns that flag into Interrupted at
 * points the caller chooses. The read and write helpers retry on EINTR and handle short transfers;
 * copy_file and durable_replace are built on them. TempFolder creates a folder with mkdtemp and
 * removes it with everything in it when destroyed.
 */
#include "files.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace glix_bench {
namespace {

// Set by the handler and read only by check_interrupt. The type is sig_atomic_t so the handler can
// write it.
volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_interrupt(int) { g_interrupted = 1; }

} // namespace

void catch_interrupts()
{
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes interrupted system calls resume instead of failing, so the process stops
    // only at the next check_interrupt.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void check_interrupt()
{
    if (g_interrupted)
        throw Interrupted{};
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string errno_text() { return std::strerror(errno); }

Fd open_read(const std::string& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        fail("open " + path + ": " + errno_text());
    return fd;
}

Fd open_write(const std::string& path)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        fail("create " + path + ": " + errno_text());
    return fd;
}

// One read, repeated only when a signal cuts it short. It returns 0 at end of file and throws on
// any other error.
std::size_t read_some(int fd, char* data, std::size_t size, const std::string& path)
{
    for (;;) {
        const ssize_t got = ::read(fd, data, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            fail("read " + path + ": " + errno_text());
    }
}

// Fills as much of the buffer as the file still has.
std::size_t read_full(int fd, char* data, std::size_t size, const std::string& path)
{
    std::size_t done = 0;
    while (done < size) {
        const std::size_t got = read_some(fd, data + done, size - done, path);
        // End of file arrived before SIZE bytes, so the short count is returned.
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

// Loops on partial writes until every byte is out, and retries after EINTR.
void write_all(int fd, const char* data, std::size_t size, const std::string& path)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            fail("write " + path + ": " + errno_text());
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

// Checks for an interrupt before each block. The fsync is done only when asked for, and
// close_checked turns a failing close into a failure as well.
void copy_file(const std::string& from, const std::string& to, std::vector<char>& buffer, bool make_durable)
{
    Fd in = open_read(from);
    Fd out = open_write(to);
    for (;;) {
        check_interrupt();
        const std::size_t got = read_some(in.get(), buffer.data(), buffer.size(), from);
        if (got == 0)
            break;
        write_all(out.get(), buffer.data(), got, to);
    }
    if (make_durable && ::fsync(out.get()) != 0)
        fail("fsync " + to + ": " + errno_text());
    out.close_checked(to);
}

void remove_if_present(const std::string& path)
{
    // A file that is already gone is not an error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        fail("remove " + path + ": " + errno_text());
}

// Reads at most 64 KiB and strips trailing '\n' and '\r' bytes. For example, "1\r\n" becomes "1".
std::string read_small_file(const std::string& path)
{
    Fd in = open_read(path);
    std::string text(64 * 1024, '\0');
    text.resize(read_full(in.get(), text.data(), text.size(), path));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

TempFolder::TempFolder(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the XXXXXX in place, which is
    // why pattern is kept as the path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    if (!::mkdtemp(pattern.data()))
        fail("mkdtemp " + pattern + ": " + errno_text());
    path_ = pattern;
}

TempFolder::~TempFolder()
{
    // Errors while removing are ignored, so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace glix_bench

namespace glix_bench {

// O_EXCL makes creating the temporary fail if a file of that name is left in the folder. Copying
// ends at the first short read: with a 4 MiB buffer, a 10 MiB file goes as 4, 4 and 2 MiB, and an
// 8 MiB file as 4, 4 and then a write of 0 bytes.
void durable_replace(const std::string& folder, const std::string& name, std::vector<char>& buffer)
{
    const std::string path = folder + "/" + name;
    const std::string temporary = folder + "/.reference-" + name;
    Fd in = open_read(path);
    Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.get() < 0)
        fail("create " + temporary + ": " + errno_text());
    for (;;) {
        const std::size_t got = read_full(in.get(), buffer.data(), buffer.size(), path);
        write_all(out.get(), buffer.data(), got, temporary);
        if (got < buffer.size())
            break;
    }
    // The data has to reach the disk before the rename, so that the name never points at a file
    // that is only partly written.
    if (::fsync(out.get()) != 0)
        fail("fsync " + temporary + ": " + errno_text());
    out.close_checked(temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        fail("rename " + temporary + ": " + errno_text());
    // Flushing the folder makes the rename itself durable.
    Fd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || ::fsync(directory.get()) != 0)
        fail("fsync " + folder + ": " + errno_text());
}

} // namespace glix_bench
