#pragma once

#include "file_layer.hpp"

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace glix::detail {

inline constexpr std::size_t kBlockSize = std::size_t{1} << 20;

std::string reason(int error);
std::string quoted(std::string_view path);
int write_all(int fd, const char* data, std::size_t size);
int fsync_retry(int fd);
std::string cache_directory();

class Fd final {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes and reports the close's own error, which can carry a deferred write failure.
    int close()
    {
        const int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0)
            return errno;
        return 0;
    }

private:
    int fd_ = -1;
};

// Reads for the line scanner from a descriptor not yet held as a
// files::File, moving the descriptor's own offset as read(2) does.
inline files::Result<std::size_t> read_descriptor(int fd, char* data, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0)
            return {static_cast<std::size_t>(n), {}};
        if (errno != EINTR)
            return {0, files::FileError{errno == EIO ? files::FileErrc::io : files::FileErrc::other, errno}};
    }
}
inline auto descriptor_reader(int fd)
{
    return [fd](char* data, std::size_t size) { return read_descriptor(fd, data, size); };
}

std::string parent_of(const std::string& path);
std::string base_of(const std::string& path, std::size_t limit);
std::string proc_fd_path(int fd);

int pread_full(int fd, char* data, std::size_t size, off_t offset, std::size_t& got);
int pwrite_all(int fd, const char* data, std::size_t size, off_t offset);

bool same_time(const timespec& a, const timespec& b);

// Removes the files that passes which no longer run left in the open folder
// DIR_FD: only regular files of the runner, named as a pass names them, idle
// for a while.
void remove_dead_leftovers_at(int dir_fd, std::string_view suffix, std::string_view before_pid, bool hidden);

} // namespace glix::detail
