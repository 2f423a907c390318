#pragma once

// Error handling, interruption and plain POSIX file work shared by the
// benchmarks. Every failure throws; main turns it into a message and status 1.

#include <cstddef>
#include <string>
#include <vector>

#include <unistd.h>

namespace glix_bench {

// Thrown by check_interrupt() once SIGINT or SIGTERM has arrived.
struct Interrupted {};

void catch_interrupts();
void check_interrupt();

[[noreturn]] void fail(const std::string& what);
std::string errno_text();

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    int get() const { return fd_; }
    void close_checked(const std::string& path)
    {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0)
            fail("close " + path + ": " + errno_text());
    }

private:
    int fd_;
};

Fd open_read(const std::string& path);
Fd open_write(const std::string& path);
std::size_t read_some(int fd, char* data, std::size_t size, const std::string& path);
// Fills as much of the buffer as the file still has.
std::size_t read_full(int fd, char* data, std::size_t size, const std::string& path);
void write_all(int fd, const char* data, std::size_t size, const std::string& path);
void copy_file(const std::string& from, const std::string& to, std::vector<char>& buffer, bool make_durable);
void remove_if_present(const std::string& path);
// What any program that replaces a level durably has to do: read it, write a
// new file in its folder, flush that, rename it over the level, flush the
// folder; BUFFER at a time.
void durable_replace(const std::string& folder, const std::string& name, std::vector<char>& buffer);
// A small text file without its trailing line ends.
std::string read_small_file(const std::string& path);

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace glix_bench
