/*
 * POSIX helpers under the file layer. The read, write and fsync loops restart on EINTR and return
 * an errno value, or 0 on success. There are also path splitters, the user's cache folder, and the
 * sweep of files left behind by passes that died. The sweep works on a duplicate of the caller's
 * folder descriptor, so closing its DIR leaves the caller's descriptor open.
 */
#include "posix_file.hpp"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>

namespace glix::detail {

std::string reason(int error) { return std::generic_category().message(error); }

std::string quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

// A write that takes zero bytes is reported as EIO, so the loop cannot spin forever.
int write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int fsync_retry(int fd)
{
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

namespace {

std::string home_directory()
{
    // HOME counts only when it is absolute; otherwise the password entry's home is used, and "/"
    // when there is none.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return "/";
}

} // namespace

std::string cache_directory()
{
    // XDG_CACHE_HOME counts only when it is absolute, as the XDG rules require.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/')
        return cache;
    return home_directory() + "/.cache";
}

// "/a/b" gives "/a", "/a" gives "/", and "b" gives ".".
std::string parent_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// With no slash, npos + 1 wraps to 0 and the whole name is kept. LIMIT caps the length:
// "dir/name.txt" with limit 4 gives "name".
std::string base_of(const std::string& path, std::size_t limit)
{
    return path.substr(path.rfind('/') + 1, limit);
}

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// End of file stops the loop early without an error; GOT tells how many bytes came.
int pread_full(int fd, char* data, std::size_t size, off_t offset, std::size_t& got)
{
    got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, data + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

int pwrite_all(int fd, const char* data, std::size_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return 0;
}

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

namespace {

// A pass that dies leaves its unfinished files behind; the next one may remove
// them once their pass is gone and they have been idle for a while.
constexpr std::time_t kLeftoverIdleSeconds = 60;
// Leftovers are named "...-PID-XXXXXX" followed by SUFFIX; returns PID, or 0
// when NAME is not one.
pid_t leftover_pid(std::string_view name, std::string_view suffix, std::string_view before_pid)
{
    // Example: "x-1234-ab12cd.tmp" with suffix ".tmp" and before_pid "-". The name is cut to
    // "x-1234-ab12cd", whose seventh byte from the end is '-' and whose last six bytes are
    // alphanumeric. Cutting seven more leaves "x-1234"; four digits follow the "-", so the result
    // is 1234.
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
        return 0;
    name.remove_suffix(suffix.size());
    if (name.size() < 8 || name[name.size() - 7] != '-')
        return 0;
    for (const char c : name.substr(name.size() - 6))
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return 0;
    name.remove_suffix(7);
    std::size_t digits = 0;
    while (digits < name.size() && digits < 10
           && std::isdigit(static_cast<unsigned char>(name[name.size() - 1 - digits])))
        ++digits;
    if (digits == 0 || name.size() < digits + before_pid.size()
        || name.substr(name.size() - digits - before_pid.size(), before_pid.size()) != before_pid)
        return 0;
    return static_cast<pid_t>(
        std::strtol(std::string(name.substr(name.size() - digits)).c_str(), nullptr, 10));
}

} // namespace

namespace {

void remove_leftovers(DIR* dir, std::string_view suffix, std::string_view before_pid, bool hidden)
{
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        // HIDDEN chooses between dot-names only and other names only.
        if ((name[0] == '.') != hidden)
            continue;
        const pid_t pid = leftover_pid(name, suffix, before_pid);
        // Names that are not leftovers give 0 and are skipped; this process's own files are
        // skipped too.
        if (pid <= 0 || pid == ::getpid())
            continue;
        struct stat status {};
        // Links are not followed. Only regular files owned by the effective user, untouched for at
        // least 60 seconds, are considered.
        if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()
            || now - status.st_mtim.tv_sec < kLeftoverIdleSeconds)
            continue;
        // Signal 0 only probes for the process. A file is removed only on ESRCH (no such process);
        // EPERM means the process lives under another user, so its file stays.
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

} // namespace

void remove_dead_leftovers_at(int dir_fd, std::string_view suffix, std::string_view before_pid, bool hidden)
{
    // The duplicate lets closedir close its own descriptor. It shares the read position with
    // DIR_FD, hence the rewind.
    const int copy = ::dup(dir_fd);
    if (copy < 0)
        return;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return;
    }
    ::rewinddir(dir);
    remove_leftovers(dir, suffix, before_pid, hidden);
}

} // namespace glix::detail
