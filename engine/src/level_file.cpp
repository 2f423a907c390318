#include "level_file.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/xattr.h>

namespace glix::detail {

std::string reason(int error) { return std::generic_category().message(error); }

std::string quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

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
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return "/";
}

} // namespace

std::string cache_directory()
{
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/')
        return cache;
    return home_directory() + "/.cache";
}

std::string recovery_folder_path() { return cache_directory() + "/glix-killer/recovery"; }

namespace {

WriteBackHook g_hook = nullptr;

void reached(WriteBackStep step)
{
    if (g_hook != nullptr)
        g_hook(step);
}

// A pass that dies leaves its unfinished files behind; the next one may remove
// them once their pass is gone and they have been idle for a while.
constexpr std::time_t kLeftoverIdleSeconds = 60;

std::string parent_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path, std::size_t limit)
{
    return path.substr(path.rfind('/') + 1, limit);
}

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string hash_of(std::string_view text)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4)
        hex[static_cast<std::size_t>(i)] = digits[hash & 0xf];
    return hex;
}

std::string random_letters(std::size_t count)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mt19937_64 random(std::random_device{}() ^ static_cast<std::uint64_t>(::getpid()));
    std::string text(count, 'A');
    for (char& c : text)
        c = letters[random() % (sizeof letters - 1)];
    return text;
}

// A folder of the user's own that nobody else may write; created if missing.
int make_private_folder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return errno;
    if (!S_ISDIR(status.st_mode))
        return ENOTDIR;
    if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return EPERM;
    return 0;
}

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

// Copies SIZE bytes from the start of FROM to the start of TO; calls
// AFTER_FIRST_BLOCK once the first block is written.
int copy_content(int from, int to, off_t size, WriteBackStep* after_first_block = nullptr)
{
    std::vector<char> buffer(kBlockSize);
    for (off_t offset = 0; offset < size;) {
        const std::size_t want
            = static_cast<std::size_t>(std::min<off_t>(size - offset, static_cast<off_t>(buffer.size())));
        std::size_t got = 0;
        if (const int error = pread_full(from, buffer.data(), want, offset, got))
            return error;
        if (got != want)
            return EIO;
        if (const int error = pwrite_all(to, buffer.data(), got, offset))
            return error;
        if (offset == 0 && after_first_block != nullptr)
            reached(*after_first_block);
        offset += static_cast<off_t>(got);
    }
    return 0;
}

// Whether A and B hold the same SIZE bytes; B's own size is checked by the caller.
bool same_content(int a, int b, off_t size)
{
    std::vector<char> left(kBlockSize / 4);
    std::vector<char> right(kBlockSize / 4);
    for (off_t offset = 0; offset < size;) {
        const std::size_t want
            = static_cast<std::size_t>(std::min<off_t>(size - offset, static_cast<off_t>(left.size())));
        std::size_t got_left = 0;
        std::size_t got_right = 0;
        if (pread_full(a, left.data(), want, offset, got_left) != 0
            || pread_full(b, right.data(), want, offset, got_right) != 0 || got_left != want
            || got_right != want || std::memcmp(left.data(), right.data(), want) != 0)
            return false;
        offset += static_cast<off_t>(want);
    }
    return true;
}

std::vector<std::string> attribute_names(int fd, bool& ok)
{
    ok = true;
    std::vector<char> list;
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) {
            ok = errno == ENOTSUP;
            return {};
        }
        list.resize(static_cast<std::size_t>(size));
        const ssize_t got = size == 0 ? 0 : ::flistxattr(fd, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) {
            ok = false;
            return {};
        }
    }
    std::vector<std::string> names;
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end
            = std::find(list.begin() + static_cast<std::ptrdiff_t>(start), list.end(), '\0') - list.begin();
        if (end > start)
            names.emplace_back(list.data() + start, end - start);
        start = end + 1;
    }
    return names;
}

// Every extended attribute, access control lists included, and no others.
bool copy_attributes(int from, int to)
{
    bool ok = true;
    const std::vector<std::string> wanted = attribute_names(from, ok);
    if (!ok)
        return false;
    std::vector<char> value;
    for (const std::string& name : wanted) {
        const ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
        if (size < 0)
            return false;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = size == 0 ? 0 : ::fgetxattr(from, name.c_str(), value.data(), value.size());
        if (got != size || ::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0)
            return false;
    }
    const std::vector<std::string> present = attribute_names(to, ok);
    if (!ok)
        return false;
    for (const std::string& name : present) {
        if (std::find(wanted.begin(), wanted.end(), name) != wanted.end())
            continue;
        // Security labels are the system's to give; anything else inherited goes.
        if (::fremovexattr(to, name.c_str()) != 0 && name.rfind("security.", 0) != 0)
            return false;
    }
    return true;
}

// Gives TO the owner, group, attributes and mode of the level; false when any
// of them cannot be kept. The mode comes last: a change of owner clears
// setuid and setgid, and the mode's group bits set the ACL mask.
bool copy_identity(const struct stat& level, int from, int to)
{
    struct stat status {};
    if (::fstat(to, &status) != 0)
        return false;
    if ((status.st_uid != level.st_uid || status.st_gid != level.st_gid)
        && ::fchown(to, level.st_uid, level.st_gid) != 0)
        return false;
    if (!copy_attributes(from, to) || ::fchmod(to, level.st_mode & 07777) != 0)
        return false;
    if (::fstat(to, &status) != 0)
        return false;
    return status.st_uid == level.st_uid && status.st_gid == level.st_gid
           && (status.st_mode & 07777) == (level.st_mode & 07777);
}

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Leftovers are named "...-PID-XXXXXX" followed by SUFFIX; returns PID, or 0
// when NAME is not one.
pid_t leftover_pid(std::string_view name, std::string_view suffix, std::string_view before_pid)
{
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

// Removes the files that passes which no longer run left in FOLDER: only
// regular files of the runner, named as a pass names them, idle for a while.
void remove_dead_leftovers(const std::string& folder, std::string_view suffix, std::string_view before_pid,
                           bool hidden)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if ((name[0] == '.') != hidden)
            continue;
        const pid_t pid = leftover_pid(name, suffix, before_pid);
        if (pid <= 0 || pid == ::getpid())
            continue;
        struct stat status {};
        if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()
            || now - status.st_mtim.tv_sec < kLeftoverIdleSeconds)
            continue;
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// The recovery copy of a level carries the level's device and inode, so that
// a later pass finds it whatever name the level is reached by.
std::string recovery_key(const struct stat& level)
{
    return std::to_string(static_cast<unsigned long long>(level.st_dev)) + "-"
           + std::to_string(static_cast<unsigned long long>(level.st_ino)) + "-";
}

std::string pending_recovery_copy(const struct stat& level)
{
    const std::string folder = recovery_folder_path();
    const std::string key = recovery_key(level);
    std::string found;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name.rfind(key, 0) == 0 && !name.ends_with(".part")) {
                found = folder + "/" + std::string(name);
                break;
            }
        }
        ::closedir(dir);
    }
    return found;
}

PassFailure failure(PassError error, std::string message) { return PassFailure{error, std::move(message)}; }

} // namespace

void set_write_back_hook(WriteBackHook hook) { g_hook = hook; }

LevelFile::~LevelFile()
{
    if (!output_path_.empty())
        ::unlink(output_path_.c_str());
}

std::optional<PassFailure> LevelFile::open(const std::string& path)
{
    path_ = path;
    const auto cannot_open = [this](int error) {
        return failure(PassError::level_open_failed,
                       "Cannot open the level file " + quoted(path_) + ": " + reason(error) + ".");
    };
    // Non-blocking so that a FIFO is refused below instead of waiting for a writer.
    read_.reset(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!read_.valid() || ::fstat(read_.get(), &opened_) != 0)
        return cannot_open(errno);
    reached(WriteBackStep::level_opened);
    if (!S_ISREG(opened_.st_mode)) {
        return failure(PassError::not_regular_file,
                       quoted(path_) + " is not a regular file. Nothing was changed.");
    }
    ::fcntl(read_.get(), F_SETFL, ::fcntl(read_.get(), F_GETFL) & ~O_NONBLOCK);
    return std::nullopt;
}

std::optional<PassFailure> LevelFile::check_replaceable()
{
    const auto cannot_open = [this](int error) {
        return failure(PassError::level_open_failed,
                       "Cannot open the level file " + quoted(path_) + ": " + reason(error) + ".");
    };
    const auto replaced = [this] {
        return failure(PassError::level_changed,
                       quoted(path_)
                           + " was replaced by another file while it was being opened. "
                             "Nothing was changed; try again.");
    };
    // Root may write anything; a level marked read-only is still left alone.
    if ((opened_.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        return failure(PassError::level_not_writable,
                       "The level file " + quoted(path_)
                           + " is read-only. Nothing was changed; make it writable to repair it.");
    }
    // Refuse a level we may not rewrite before writing anything at all. The path
    // is opened again, so it must still be the same file; O_NONBLOCK keeps a
    // FIFO put in its place from blocking the open.
    write_.reset(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!write_.valid()) {
        const int error = errno;
        if (error == ENXIO || error == ENOENT)
            return replaced();
        return failure(PassError::level_not_writable, "Cannot write the level file " + quoted(path_) + ": "
                                                          + reason(error) + ". Nothing was changed.");
    }
    struct stat written {};
    if (::fstat(write_.get(), &written) != 0)
        return cannot_open(errno);
    if (written.st_dev != opened_.st_dev || written.st_ino != opened_.st_ino)
        return replaced();
    ::fcntl(write_.get(), F_SETFL, ::fcntl(write_.get(), F_GETFL) & ~O_NONBLOCK);

    // A symbolic link stays a link: its target is what gets replaced.
    char resolved[PATH_MAX];
    if (::realpath(path_.c_str(), resolved) == nullptr)
        return cannot_open(errno);
    target_ = resolved;

    if (const std::string pending = pending_recovery_copy(opened_); !pending.empty()) {
        return failure(PassError::recovery_pending,
                       "An earlier repair of " + quoted(path_)
                           + " stopped while writing it back, so the level may be cut short. The "
                             "whole repaired level is in "
                           + quoted(pending)
                           + ". Copy that file over the level (or delete it if the level is fine), "
                             "then try again. Nothing was changed.");
    }
    return std::nullopt;
}

std::optional<PassFailure> LevelFile::create_output()
{
    remove_dead_leftovers(parent_of(target_), "", ".glix-", true);
    // A rename would split hard links: those levels are rewritten in place.
    if (opened_.st_nlink > 1)
        return create_recovery_copy();
    if (auto failure = create_new_file())
        return failure;
    if (in_place_)
        return create_recovery_copy();
    if (!copy_identity(opened_, read_.get(), output_.get())) {
        output_.reset();
        if (!output_path_.empty())
            ::unlink(output_path_.c_str());
        output_path_.clear();
        unnamed_ = false;
        return create_recovery_copy();
    }
    return std::nullopt;
}

std::optional<PassFailure> LevelFile::create_new_file()
{
    const std::string folder = parent_of(target_);
    const auto cannot_write = [&folder](int error) {
        return failure(PassError::write_back_failed, "Cannot write the repaired level into " + quoted(folder)
                                                         + ": " + reason(error)
                                                         + ". The level file was not changed.");
    };
    // A file without a name leaves nothing behind if the pass is killed; it is
    // named just before the rename, which needs /proc to link it.
    if (::access("/proc/self/fd", X_OK) == 0) {
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            output_.reset(fd);
            unnamed_ = true;
            return std::nullopt;
        }
        if (errno == EACCES || errno == EPERM || errno == EROFS) {
            in_place_ = true;
            return std::nullopt;
        }
    }
    // The new file's name must stay within the file system's limit even for a
    // level whose own name is near it.
    std::string pattern
        = folder + "/." + base_of(target_, 200) + ".glix-" + std::to_string(::getpid()) + "-XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        // A folder that takes no new file, around a level we may write: rewrite in place.
        if (errno == EACCES || errno == EPERM || errno == EROFS) {
            in_place_ = true;
            return std::nullopt;
        }
        return cannot_write(errno);
    }
    output_.reset(fd);
    output_path_ = pattern;
    return std::nullopt;
}

std::optional<PassFailure> LevelFile::create_recovery_copy()
{
    in_place_ = true;
    const std::string folder = recovery_folder_path();
    const auto cannot_create = [&folder](int error) {
        return failure(PassError::write_back_failed, "Cannot create a recovery copy in " + quoted(folder)
                                                         + ": " + reason(error)
                                                         + ". The level file was not changed.");
    };
    if (const int error = make_private_folder(parent_of(folder)))
        return cannot_create(error);
    if (const int error = make_private_folder(folder))
        return cannot_create(error);
    remove_dead_leftovers(folder, ".part", "-", false);

    std::string pattern = folder + "/" + recovery_key(opened_) + std::to_string(::getpid()) + "-XXXXXX.part";
    const int fd = ::mkostemps(pattern.data(), 5, O_CLOEXEC);
    if (fd < 0)
        return cannot_create(errno);
    output_.reset(fd);
    output_path_ = pattern;
    return std::nullopt;
}

std::optional<PassFailure> LevelFile::check_unchanged(bool read_through) const
{
    const auto changed = [this](const char* what) {
        return failure(PassError::level_changed,
                       quoted(path_) + " " + what
                           + " by another program during the repair, so the repaired content is out "
                             "of date. The level was left as the other program wrote it; repair it "
                             "again.");
    };
    struct stat now {};
    if (::stat(target_.c_str(), &now) != 0 || now.st_dev != opened_.st_dev || now.st_ino != opened_.st_ino)
        return changed("was replaced");
    if (::fstat(read_.get(), &now) != 0 || now.st_size != opened_.st_size
        || !same_time(now.st_mtim, opened_.st_mtim) || !same_time(now.st_ctim, opened_.st_ctim))
        return changed("was changed");
    if (read_through && ::lseek(read_.get(), 0, SEEK_CUR) != opened_.st_size)
        return changed("was changed");
    return std::nullopt;
}

std::optional<PassFailure> LevelFile::replace(bool read_through)
{
    if (auto failure = check_unchanged(read_through))
        return failure;
    struct stat output {};
    if (::fstat(output_.get(), &output) != 0) {
        return failure(PassError::write_back_failed, "Cannot replace the level file " + quoted(target_) + ": "
                                                         + reason(errno)
                                                         + ". The level file was not changed.");
    }
    if (output.st_size == opened_.st_size && same_content(read_.get(), output_.get(), opened_.st_size)) {
        // Nothing to change: the level keeps its inode, times and links.
        output_.reset();
        return std::nullopt;
    }
    if (auto failure = keep_backup())
        return failure;
    reached(WriteBackStep::backup_kept);
    // Comparing and keeping the backup took time; a save meanwhile wins.
    if (auto failure = check_unchanged(read_through))
        return failure;
    return in_place_ ? write_in_place(read_through) : rename_over(read_through);
}

std::optional<PassFailure> LevelFile::rename_over(bool read_through)
{
    const auto cannot_replace = [this](int error) {
        return failure(PassError::write_back_failed, "Cannot replace the level file " + quoted(target_) + ": "
                                                         + reason(error)
                                                         + ". The level file was not changed.");
    };
    // Writing may have cleared setuid, setgid or file capabilities: set them again.
    if (!copy_identity(opened_, read_.get(), output_.get())) {
        return failure(PassError::write_back_failed,
                       "Cannot give the repaired level the owner, permissions and attributes of "
                           + quoted(target_) + ". The level file was not changed.");
    }
    if (const int error = fsync_retry(output_.get()); error != 0)
        return cannot_replace(error);

    const std::string folder = parent_of(target_);
    if (unnamed_) {
        const std::string prefix
            = folder + "/." + base_of(target_, 200) + ".glix-" + std::to_string(::getpid()) + "-";
        for (int attempt = 0;; ++attempt) {
            std::string name = prefix + random_letters(6);
            if (::linkat(AT_FDCWD, proc_fd_path(output_.get()).c_str(), AT_FDCWD, name.c_str(),
                         AT_SYMLINK_FOLLOW)
                == 0) {
                output_path_ = std::move(name);
                break;
            }
            if (errno != EEXIST || attempt == 100)
                return cannot_replace(errno);
        }
    }
    // Flushing a big level takes a while: the last look comes just before the rename.
    if (auto failure = check_unchanged(read_through))
        return failure;
    if (::rename(output_path_.c_str(), target_.c_str()) != 0)
        return cannot_replace(errno);
    output_path_.clear();

    // A folder we may not read cannot be flushed by itself; flushing the whole
    // file system makes the rename durable all the same.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int error = 0;
    if (dir.valid())
        error = fsync_retry(dir.get());
    else if (::syncfs(output_.get()) != 0)
        error = errno;
    if (error != 0 && error != EINVAL) {
        return failure(PassError::write_back_failed,
                       "The repaired level replaced " + quoted(target_)
                           + ", but its folder could not be flushed to disk: " + reason(error) + ".");
    }
    output_.reset();
    return std::nullopt;
}

// Used when a rename cannot keep the level's identity. The complete result is
// on disk in the recovery copy, under a name later passes look for, before
// the level is touched; it goes only once the level itself is on disk.
std::optional<PassFailure> LevelFile::write_in_place(bool read_through)
{
    const std::string folder = recovery_folder_path();
    if (const int error = fsync_retry(output_.get()); error != 0) {
        return failure(PassError::write_back_failed, "Cannot flush the recovery copy " + quoted(output_path_)
                                                         + ": " + reason(error)
                                                         + ". The level file was not changed.");
    }
    // Flushing a big recovery copy takes a while: look again before the level is touched.
    if (auto failure = check_unchanged(read_through))
        return failure;
    // A level that grows needs room it may not get once half of it is
    // rewritten: claim the room first, while the level is still whole.
    struct stat result {};
    if (::fstat(output_.get(), &result) != 0) {
        return failure(PassError::write_back_failed, "Cannot read the recovery copy " + quoted(output_path_)
                                                         + ": " + reason(errno)
                                                         + ". The level file was not changed.");
    }
    if (result.st_size > opened_.st_size) {
        int error = 0;
        while (::fallocate(write_.get(), FALLOC_FL_KEEP_SIZE, 0, result.st_size) != 0) {
            if (errno != EINTR) {
                error = errno;
                break;
            }
        }
        if (error != 0 && error != EOPNOTSUPP) {
            return failure(PassError::write_back_failed, "Cannot make room for the repaired level in "
                                                             + quoted(target_) + ": " + reason(error)
                                                             + ". The level file was not changed.");
        }
    }
    const std::string named = output_path_.substr(0, output_path_.size() - 5) + "-" + base_of(target_, 100);
    if (::rename(output_path_.c_str(), named.c_str()) != 0) {
        return failure(PassError::write_back_failed, "Cannot name the recovery copy " + quoted(named) + ": "
                                                         + reason(errno)
                                                         + ". The level file was not changed.");
    }
    output_path_.clear();
    recovery_path_ = named;
    {
        Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const int error = dir.valid() ? fsync_retry(dir.get()) : errno;
        if (error != 0 && error != EINVAL) {
            ::unlink(recovery_path_.c_str());
            recovery_path_.clear();
            return failure(PassError::write_back_failed, "Cannot flush the recovery folder " + quoted(folder)
                                                             + ": " + reason(error)
                                                             + ". The level file was not changed.");
        }
    }

    const auto failed = [this](int error) {
        return failure(PassError::in_place_write_back_failed,
                       "Writing the repaired level back into " + quoted(target_) + " failed: " + reason(error)
                           + ". The level file may be incomplete; the whole repaired level is in "
                           + quoted(recovery_path_) + ". Copy that file over the level.");
    };
    struct stat output {};
    if (::fstat(output_.get(), &output) != 0)
        return failed(errno);
    WriteBackStep step = WriteBackStep::in_place_copy_begun;
    if (const int error = copy_content(output_.get(), write_.get(), output.st_size, &step))
        return failed(error);
    if (::ftruncate(write_.get(), output.st_size) != 0)
        return failed(errno);
    if (const int error = fsync_retry(write_.get()); error != 0)
        return failed(error);
    // Writing as someone without the right to keep them drops setuid and setgid;
    // the owner may put them back.
    struct stat written {};
    if (::fstat(write_.get(), &written) == 0 && (written.st_mode & 07777) != (opened_.st_mode & 07777)
        && written.st_uid == ::geteuid())
        ::fchmod(write_.get(), opened_.st_mode & 07777);
    if (const int error = write_.close(); error != 0)
        return failed(error);

    ::unlink(recovery_path_.c_str());
    recovery_path_.clear();
    output_.reset();
    return std::nullopt;
}

// One backup per level path, named after a hash of the path so that levels of
// the same name in different folders do not meet; a side file records the path.
std::optional<PassFailure> LevelFile::keep_backup()
{
    const std::string folder = backup_folder_path();
    const auto cannot_keep = [this, &folder](int error) {
        return failure(PassError::backup_failed, "Cannot keep a backup of " + quoted(target_) + " in "
                                                     + quoted(folder) + ": " + reason(error)
                                                     + ". The level file was not changed.");
    };
    if (const int error = make_private_folder(parent_of(folder)))
        return cannot_keep(error);
    if (const int error = make_private_folder(folder))
        return cannot_keep(error);
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return cannot_keep(errno);

    const std::string key = hash_of(target_);
    const std::string staged = "." + key + ".new";
    ::unlinkat(dir.get(), staged.c_str(), 0);
    // The old file leaves the level's name at the rename: a link keeps it at no cost.
    bool linked = !in_place_
                  && ::linkat(AT_FDCWD, proc_fd_path(read_.get()).c_str(), dir.get(), staged.c_str(),
                              AT_SYMLINK_FOLLOW)
                         == 0;
    if (!linked) {
        Fd copy(
            ::openat(dir.get(), staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!copy.valid())
            return cannot_keep(errno);
        int error = copy_content(read_.get(), copy.get(), opened_.st_size);
        if (error == 0)
            error = fsync_retry(copy.get());
        if (error == 0)
            error = copy.close();
        if (error != 0) {
            ::unlinkat(dir.get(), staged.c_str(), 0);
            return cannot_keep(error);
        }
    }

    const std::string path_file = key + ".path";
    const std::string staged_path = "." + path_file + ".new";
    {
        Fd side(::openat(dir.get(), staged_path.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        const std::string text = target_ + "\n";
        int error = side.valid() ? write_all(side.get(), text.data(), text.size()) : errno;
        // Fine-grained times order the backups for pruning.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const timespec times[2] = {now, now};
        if (error == 0 && ::futimens(side.get(), times) != 0)
            error = errno;
        if (error == 0)
            error = side.close();
        if (error == 0 && ::renameat(dir.get(), staged_path.c_str(), dir.get(), path_file.c_str()) != 0)
            error = errno;
        if (error == 0
            && ::renameat(dir.get(), staged.c_str(), dir.get(), (key + "-" + base_of(target_, 100)).c_str())
                   != 0)
            error = errno;
        if (error != 0) {
            ::unlinkat(dir.get(), staged.c_str(), 0);
            ::unlinkat(dir.get(), staged_path.c_str(), 0);
            return cannot_keep(error);
        }
    }
    if (linked) {
        // Linking and naming the backup changed the level's change time; a
        // save changes its modification time too, which is still checked.
        struct stat now {};
        if (::fstat(read_.get(), &now) == 0 && now.st_size == opened_.st_size
            && same_time(now.st_mtim, opened_.st_mtim))
            opened_.st_ctim = now.st_ctim;
    }
    fsync_retry(dir.get());
    prune_backups(dir.get());
    return std::nullopt;
}

void LevelFile::prune_backups(int dir_fd)
{
    struct Entry {
        timespec time;
        std::string key;
    };
    std::vector<Entry> entries;
    std::vector<std::string> names;
    DIR* dir = ::fdopendir(::dup(dir_fd));
    if (dir == nullptr)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name[0] == '.')
            continue;
        names.push_back(name);
        struct stat status {};
        if (name.ends_with(".path") && ::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
            entries.push_back({status.st_mtim, name.substr(0, name.size() - 5)});
    }
    ::closedir(dir);
    if (entries.size() <= kBackupLimit)
        return;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.time.tv_sec != b.time.tv_sec)
            return a.time.tv_sec < b.time.tv_sec;
        return a.time.tv_nsec < b.time.tv_nsec;
    });
    for (std::size_t i = 0; i + kBackupLimit < entries.size(); ++i) {
        const std::string& key = entries[i].key;
        ::unlinkat(dir_fd, (key + ".path").c_str(), 0);
        for (const std::string& name : names)
            if (name.rfind(key + "-", 0) == 0)
                ::unlinkat(dir_fd, name.c_str(), 0);
    }
}

} // namespace glix::detail

namespace glix::detail {

std::optional<PassFailure> restore_backup(std::string_view level_path)
{
    const auto failed = [](PassFailure failure) { return std::optional<PassFailure>(std::move(failure)); };
    if (level_path.empty())
        return failed({PassError::no_file_selected, "No level file was named. Nothing was changed."});
    LevelFile level;
    if (auto failure = level.open(std::string(level_path)))
        return failed(std::move(*failure));
    if (auto failure = level.check_replaceable())
        return failed(std::move(*failure));

    const std::string folder = backup_folder_path();
    const std::string key = hash_of(level.target_path());
    const auto no_backup = [&] {
        return failed({PassError::no_backup, "There is no backup of " + quoted(level_path) + " in "
                                                 + quoted(folder)
                                                 + ", so it cannot be restored. Nothing was changed."});
    };
    // Non-blocking and regular files only: whatever was put in the backup
    // folder's place must not hold the restore.
    const auto open_regular = [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat status {};
        if (fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    Fd side(open_regular(folder + "/" + key + ".path"));
    std::string recorded(level.target_path().size() + 2, '\0');
    std::size_t got = 0;
    if (!side.valid() || pread_full(side.get(), recorded.data(), recorded.size(), 0, got) != 0
        || std::string_view(recorded.data(), got) != level.target_path() + "\n")
        return no_backup();
    const std::string backup_path = folder + "/" + key + "-" + base_of(level.target_path(), 100);
    Fd backup(open_regular(backup_path));
    struct stat status {};
    if (!backup.valid() || ::fstat(backup.get(), &status) != 0)
        return no_backup();

    if (auto failure = level.create_output())
        return failed(std::move(*failure));
    if (const int error = copy_content(backup.get(), level.output_fd(), status.st_size)) {
        return failed({PassError::read_failed, "Cannot copy the backup " + quoted(backup_path) + ": "
                                                   + reason(error) + ". The level file was not changed."});
    }
    return level.replace(false);
}

} // namespace glix::detail
