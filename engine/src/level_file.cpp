#include "level_file.hpp"

#include "file_identity.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <climits>
#include <dirent.h>
#include <fcntl.h>

namespace glix::detail {

std::string recovery_folder_path() { return cache_directory() + "/glix-killer/recovery"; }

namespace {

WriteBackHook& installed_hook()
{
    static WriteBackHook installed;
    return installed;
}

void reached(WriteBackStep step)
{
    if (installed_hook())
        installed_hook()(step);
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

} // namespace

int copy_content(int from, int to, off_t size, WriteBackStep* after_first_block)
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

namespace {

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

void set_write_back_hook(WriteBackHook hook) { installed_hook() = std::move(hook); }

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

} // namespace glix::detail
