#include "level_file.hpp"

#include "cache_folder.hpp"
#include "file_identity.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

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

PassFailure with_other(PassFailure failure, const std::string& other)
{
    failure.other_path = other;
    return failure;
}

PassFailure with_backups(PassFailure failure, const std::string& backups)
{
    failure.backups = backups;
    return failure;
}

} // namespace

void set_write_back_hook(WriteBackHook hook) { installed_hook() = std::move(hook); }

LevelFile::~LevelFile()
{
    // A pass that stopped before touching the level leaves its backups as they were.
    if (staged_ && !level_touched_)
        backups_.discard(*staged_);
    if (output_path_.empty())
        return;
    // Best effort: the level is as it was. A recovery ".part" that stays is
    // swept by a later pass; a hidden new file that stays beside the level is
    // only an unused result, which the user may delete.
    if (output_in_recovery_)
        ::unlinkat(recovery_dir_.get(), base_of(output_path_, NAME_MAX).c_str(), 0);
    else
        ::unlink(output_path_.c_str());
}

PassFailure LevelFile::failure_of(PassError error, const std::string& path, int system) const
{
    PassFailure failure(error, path,
                        system == 0 ? std::error_code() : std::error_code(system, std::generic_category()));
    failure.restore = purpose_ == Purpose::restore;
    return failure;
}

std::optional<PassFailure> LevelFile::open(const std::string& path)
{
    path_ = path;
    const auto cannot_open
        = [this](int error) { return failure_of(PassError::level_open_failed, path_, error); };
    // Non-blocking, and it stays so: a FIFO is refused below instead of waiting
    // for a writer, and a device or system file never holds the pass.
    read_.reset(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!read_.valid() || ::fstat(read_.get(), &opened_) != 0)
        return cannot_open(errno);
    reached(WriteBackStep::level_opened);
    if (!S_ISREG(opened_.st_mode)) {
        return failure_of(PassError::not_regular_file, path_);
    }
    // A system file (in /proc, say) tells no size and may block a read; an
    // empty level has nothing to repair. A restore may fill an emptied level.
    if (opened_.st_size == 0 && purpose_ == Purpose::repair) {
        return failure_of(PassError::level_empty, path_);
    }
    return std::nullopt;
}

// The recovery copy of a level is named after the level's device, inode and
// birth: the inode number alone may be given to a new file once the level is
// deleted, and that file is not the one the copy can mend. Without a birth
// time, the generation number or the path stands in.
std::string LevelFile::recovery_key() const
{
    std::string birth;
    struct statx extra {};
    if (::statx(read_.get(), "", AT_EMPTY_PATH, STATX_BTIME, &extra) == 0 && (extra.stx_mask & STATX_BTIME) != 0) {
        birth = "b" + std::to_string(static_cast<long long>(extra.stx_btime.tv_sec)) + "."
                + std::to_string(extra.stx_btime.tv_nsec);
    } else if (int generation = 0; ::ioctl(read_.get(), FS_IOC_GETVERSION, &generation) == 0) {
        birth = "g" + std::to_string(static_cast<unsigned int>(generation));
    } else {
        birth = "p" + path_key(target_);
    }
    return std::to_string(static_cast<unsigned long long>(opened_.st_dev)) + "-"
           + std::to_string(static_cast<unsigned long long>(opened_.st_ino)) + "-" + birth + "-";
}

std::string LevelFile::pending_recovery_copy()
{
    const std::string key = recovery_key();
    const int copy = ::dup(recovery_dir_.get());
    if (copy < 0)
        return {};
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return {};
    }
    ::rewinddir(dir);
    std::string found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(key) && !name.ends_with(".part")) {
            found = recovery_folder_path() + "/" + std::string(name);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

std::optional<PassFailure> LevelFile::check_replaceable()
{
    const auto cannot_open
        = [this](int error) { return failure_of(PassError::level_open_failed, path_, error); };
    const auto replaced = [this] { return failure_of(PassError::level_swapped, path_); };
    // Root may write anything; a level marked read-only is still left alone.
    if ((opened_.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        return failure_of(PassError::level_not_writable, path_);
    }
    // Refuse a level we may not rewrite before writing anything at all. The path
    // is opened again, so it must still be the same file; O_NONBLOCK keeps a
    // FIFO put in its place from blocking the open.
    write_.reset(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!write_.valid()) {
        const int error = errno;
        if (error == ENXIO || error == ENOENT)
            return replaced();
        return failure_of(PassError::level_not_writable, path_, error);
    }
    struct stat written {};
    if (::fstat(write_.get(), &written) != 0)
        return cannot_open(errno);
    if (written.st_dev != opened_.st_dev || written.st_ino != opened_.st_ino)
        return replaced();
    // The in-place write-back must not stop at a short write.
    if (const int flags = ::fcntl(write_.get(), F_GETFL);
        flags == -1 || ::fcntl(write_.get(), F_SETFL, flags & ~O_NONBLOCK) == -1)
        return failure_of(PassError::level_not_writable, path_, errno);

    // A symbolic link stays a link: its target is what gets replaced.
    char resolved[PATH_MAX];
    if (::realpath(path_.c_str(), resolved) == nullptr)
        return cannot_open(errno);
    target_ = resolved;

    if (auto failure = cache_->open_subfolder("recovery", "recovery folder", recovery_dir_))
        return failure;
    if (auto failure = backups_.open(*cache_))
        return failure;
    // A backup or a recovery copy is not a level to replace: the pass would
    // rewrite its own records' files.
    struct stat folder {};
    if (::stat(parent_of(target_).c_str(), &folder) == 0) {
        for (const int own : {cache_->fd(), backups_.fd(), recovery_dir_.get()}) {
            struct stat status {};
            if (::fstat(own, &status) == 0 && status.st_dev == folder.st_dev && status.st_ino == folder.st_ino) {
                return failure_of(PassError::level_in_cache, path_);
            }
        }
    }
    if (const std::string pending = pending_recovery_copy(); !pending.empty()) {
        return with_other(failure_of(PassError::recovery_pending, path_), pending);
    }
    return finish_pending_backups();
}

// A pass killed while replacing the level left its backup pending. The level
// tells how far it got: still the file it replaced means it never did, and
// the pending backup goes; otherwise the replaced version is kept as if the
// pass had finished.
std::optional<PassFailure> LevelFile::finish_pending_backups()
{
    const Snapshot now = snapshot_of(opened_);
    for (BackupRecord& record : backups_.records_of(target_, true)) {
        bool holds_restored = false;
        if (record.in_place) {
            Fd copy(backups_.open_content(record));
            if (!copy.valid()) {
                backups_.discard(record);
                continue;
            }
            if (record.size == opened_.st_size && same_content(read_.get(), copy.get(), opened_.st_size)) {
                backups_.discard(record);
                continue;
            }
            if (record.by_restore) {
                for (const BackupRecord& kept : backups_.records_of(target_, false)) {
                    if (kept.sequence != record.restores)
                        continue;
                    Fd restored(backups_.open_content(kept));
                    holds_restored = restored.valid() && kept.size == opened_.st_size
                                     && same_content(read_.get(), restored.get(), opened_.st_size);
                }
            }
            record.has_after = true;
            record.after = now;
        } else {
            const std::string aside = parent_of(target_) + "/" + record.aside;
            if (now.same_file(record.replaced)) {
                // Never renamed: the file named aside, if any, is the unused new level.
                struct stat status {};
                if (!record.aside.empty() && ::lstat(aside.c_str(), &status) == 0
                    && snapshot_of(status).same_file(record.result))
                    ::unlink(aside.c_str()); // best effort: an unused result, never the level
                backups_.discard(record);
                continue;
            }
            if (!backups_.has_content(record)) {
                struct stat status {};
                Fd replaced_file(
                    record.aside.empty()
                        ? -1
                        : ::open(aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
                if (!replaced_file.valid() || ::fstat(replaced_file.get(), &status) != 0 || !S_ISREG(status.st_mode)
                    || !snapshot_of(status).same_state(record.replaced)) {
                    backups_.discard(record); // the replaced version is gone; nothing to keep
                    continue;
                }
                if (const int error = backups_.adopt(record, aside, replaced_file.get()))
                    return backup_failure(error);
            } else if (struct stat status {}; !record.aside.empty() && ::lstat(aside.c_str(), &status) == 0
                       && snapshot_of(status).same_state(record.replaced)
                       && fsync_retry(backups_.fd()) == 0) {
                ::unlink(aside.c_str()); // copied to the backups before a kill; the copy is kept
            }
            holds_restored = now.same_file(record.result);
        }
        if (const int error = backups_.commit(record, holds_restored, record.in_place))
            return backup_failure(error);
        kept_backup_ = backups_.path_of(record.content);
        finished_restore_ = finished_restore_ || (record.by_restore && holds_restored);
    }
    return std::nullopt;
}

PassFailure LevelFile::backup_failure(int error) const
{
    return with_backups(failure_of(PassError::backup_failed, target_, error), backups_.path());
}

std::optional<PassFailure> LevelFile::create_output()
{
    // Hidden files a dead pass left in the level's folder are not swept: one
    // may be the only copy of a version (a replaced level whose record is in
    // another user's or another cache's backups, or an editor's save that
    // landed just before the exchange). The pass that recorded one moves it.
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
            ::unlink(output_path_.c_str()); // best effort: an empty file nothing refers to
        output_path_.clear();
        unnamed_ = false;
        return create_recovery_copy();
    }
    return std::nullopt;
}

std::optional<PassFailure> LevelFile::create_new_file()
{
    const std::string folder = parent_of(target_);
    const auto cannot_write = [this, &folder](int error) {
        return failure_of(PassError::new_level_create_failed, folder, error);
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
    const auto cannot_create
        = [this, &folder](int error) { return failure_of(PassError::recovery_create_failed, folder, error); };
    remove_dead_leftovers_at(recovery_dir_.get(), ".part", "-", false);
    const std::string stem = recovery_key() + std::to_string(::getpid()) + "-";
    for (int attempt = 0;; ++attempt) {
        const std::string name = stem + random_letters(6) + ".part";
        const int fd = ::openat(recovery_dir_.get(), name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            output_.reset(fd);
            output_path_ = folder + "/" + name;
            output_in_recovery_ = true;
            return std::nullopt;
        }
        if (errno != EEXIST || attempt == 100)
            return cannot_create(errno);
    }
}

std::optional<PassFailure> LevelFile::check_unchanged(bool read_through) const
{
    const auto changed = [this](bool replaced) {
        PassFailure failure = failure_of(PassError::level_changed, path_);
        failure.replaced = replaced;
        return failure;
    };
    struct stat now {};
    if (::stat(target_.c_str(), &now) != 0 || now.st_dev != opened_.st_dev || now.st_ino != opened_.st_ino)
        return changed(true);
    if (::fstat(read_.get(), &now) != 0 || now.st_size != opened_.st_size
        || !same_time(now.st_mtim, opened_.st_mtim) || !same_time(now.st_ctim, opened_.st_ctim))
        return changed(false);
    if (read_through && ::lseek(read_.get(), 0, SEEK_CUR) != opened_.st_size)
        return changed(false);
    return std::nullopt;
}

std::optional<PassFailure> LevelFile::replace(bool read_through, std::uint64_t restores)
{
    kept_backup_.clear(); // from here, the backup of this replacement
    if (auto failure = check_unchanged(read_through))
        return failure;
    struct stat output {};
    if (::fstat(output_.get(), &output) != 0) {
        return failure_of(PassError::write_back_failed, target_, errno);
    }
    if (output.st_size == opened_.st_size && same_content(read_.get(), output_.get(), opened_.st_size)) {
        // Nothing to change: the level keeps its inode, times and links.
        output_.reset();
        return std::nullopt;
    }
    if (!in_place_) {
        if (auto failure = prepare_rename())
            return failure;
    }
    if (auto failure = stage_backup(restores))
        return failure;
    reached(WriteBackStep::backup_kept);
    // Comparing and keeping the backup took time; a save meanwhile wins.
    if (auto failure = check_unchanged(read_through))
        return failure;
    return in_place_ ? write_in_place(read_through) : rename_over(read_through);
}

// The new file gets the level's identity, reaches the disk and gets a name
// in the level's folder, ready to take the level's place.
std::optional<PassFailure> LevelFile::prepare_rename()
{
    const auto cannot_replace
        = [this](int error) { return failure_of(PassError::write_back_failed, target_, error); };
    // Writing may have cleared setuid, setgid or file capabilities: set them again.
    if (!copy_identity(opened_, read_.get(), output_.get())) {
        return failure_of(PassError::identity_failed, target_);
    }
    if (const int error = fsync_retry(output_.get()); error != 0)
        return cannot_replace(error);
    // An unnamed file gets its name only just before the exchange, so that a
    // kill until then leaves no copy in the level's folder; the name is chosen
    // now, for the backup's record.
    if (unnamed_)
        output_path_ = parent_of(target_) + "/." + base_of(target_, 200) + ".glix-" + std::to_string(::getpid())
                       + "-" + random_letters(6);
    return std::nullopt;
}

// Gives the unnamed new file the name chosen for it, or another one free
// (which the pending record then names).
std::optional<PassFailure> LevelFile::name_output()
{
    if (!unnamed_)
        return std::nullopt;
    for (int attempt = 0;; ++attempt) {
        if (::linkat(AT_FDCWD, proc_fd_path(output_.get()).c_str(), AT_FDCWD, output_path_.c_str(),
                     AT_SYMLINK_FOLLOW)
            == 0)
            break;
        if (errno != EEXIST || attempt == 100) {
            const int error = errno;
            output_path_.clear();
            return failure_of(PassError::write_back_failed, target_, error);
        }
        output_path_ = parent_of(target_) + "/." + base_of(target_, 200) + ".glix-" + std::to_string(::getpid())
                       + "-" + random_letters(6);
        staged_->aside = base_of(output_path_, NAME_MAX);
        if (const int error = backups_.write_pending(*staged_))
            return backup_failure(error);
    }
    unnamed_ = false;
    return std::nullopt;
}

// Before the level changes, the backup is recorded as pending, so that a
// later pass can finish or forget it whatever instant a kill strikes.
// Renamed over, the replaced file itself becomes the backup once it has left
// the level's name; rewritten in place, the level is copied first.
std::optional<PassFailure> LevelFile::stage_backup(std::uint64_t restores)
{
    BackupRecord record = backups_.new_record(target_);
    record.by_restore = purpose_ == Purpose::restore;
    record.restores = restores;
    record.in_place = in_place_;
    record.replaced = snapshot_of(opened_);
    record.size = static_cast<std::int64_t>(opened_.st_size);
    if (in_place_) {
        record.result = record.replaced;
        if (const int error = backups_.write_copy(record, read_.get(), record.size))
            return backup_failure(error);
    } else {
        struct stat output {};
        if (::fstat(output_.get(), &output) != 0)
            return backup_failure(errno);
        record.result = snapshot_of(output);
        record.has_after = true;
        record.after = record.result;
        record.aside = base_of(output_path_, NAME_MAX);
    }
    if (const int error = backups_.write_pending(record)) {
        backups_.discard(record);
        return backup_failure(error);
    }
    staged_ = std::move(record);
    return std::nullopt;
}

// The level has been replaced: its backup becomes a kept one, and the
// backups beyond the bounds go. A failure to prune never fails the pass.
std::optional<PassFailure> LevelFile::keep_staged_backup()
{
    BackupRecord record = *staged_;
    if (record.in_place) {
        struct stat now {};
        if (::fstat(read_.get(), &now) == 0) {
            record.has_after = true;
            record.after = snapshot_of(now);
        }
    }
    if (const int error = backups_.commit(record, true, record.in_place)) {
        return with_other(
            with_backups(failure_of(PassError::backup_not_recorded, target_, error), backups_.path()),
            backups_.path_of(record.content));
    }
    kept_backup_ = backups_.path_of(record.content);
    staged_.reset();
    removed_ = backups_.prune();
    return std::nullopt;
}

std::optional<PassFailure> LevelFile::rename_over(bool read_through)
{
    const auto cannot_replace
        = [this](int error) { return failure_of(PassError::write_back_failed, target_, error); };
    if (auto failure = name_output())
        return failure;
    // Flushing a big level takes a while: the last look comes just before the rename.
    if (auto failure = check_unchanged(read_through))
        return failure;
    // Exchanged, the replaced file keeps a name (the new file's) until it is
    // moved to the backups, so no instant loses it, and it never shares its
    // inode with the level.
    level_touched_ = true;
    bool exchanged = false;
    if (::renameat2(AT_FDCWD, output_path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
        exchanged = true;
    } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ENOTSUP) {
        // A file system without exchange: the backup is a copy made before the rename.
        level_touched_ = false;
        if (const int error = backups_.write_copy(*staged_, read_.get(), staged_->size))
            return backup_failure(error);
        if (auto failure = check_unchanged(read_through))
            return failure;
        level_touched_ = true;
        if (::rename(output_path_.c_str(), target_.c_str()) != 0) {
            level_touched_ = false;
            return cannot_replace(errno);
        }
    } else {
        level_touched_ = false;
        return cannot_replace(errno);
    }
    const std::string aside = exchanged ? output_path_ : std::string();
    output_path_.clear();

    // A folder we may not read cannot be flushed by itself; flushing the whole
    // file system makes the rename durable all the same.
    const std::string folder = parent_of(target_);
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flush_error = 0;
    if (dir.valid())
        flush_error = fsync_retry(dir.get());
    else if (::syncfs(output_.get()) != 0)
        flush_error = errno;
    reached(WriteBackStep::level_replaced);

    if (exchanged) {
        if (const int error = backups_.adopt(*staged_, aside, read_.get())) {
            return with_other(
                with_backups(failure_of(PassError::backup_not_moved, target_, error), backups_.path()),
                aside);
        }
    }
    if (auto failure = keep_staged_backup())
        return failure;
    if (flush_error != 0 && flush_error != EINVAL) {
        return failure_of(PassError::level_folder_flush_failed, target_, flush_error);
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
        return failure_of(PassError::recovery_flush_failed, output_path_, error);
    }
    // Flushing a big recovery copy takes a while: look again before the level is touched.
    if (auto failure = check_unchanged(read_through))
        return failure;
    struct stat result {};
    if (::fstat(output_.get(), &result) != 0) {
        return failure_of(PassError::recovery_read_failed, output_path_, errno);
    }
    // Every block the write-back will fill is claimed while the level is still
    // whole: a longer result needs more, and a sparse level needs its holes.
    if (result.st_size > 0) {
        int error = 0;
        while (::fallocate(write_.get(), FALLOC_FL_KEEP_SIZE, 0, result.st_size) != 0) {
            if (errno != EINTR) {
                error = errno;
                break;
            }
        }
        if (error != 0 && error != EOPNOTSUPP) {
            return failure_of(PassError::no_room, target_, error);
        }
    }
    const std::string part = base_of(output_path_, NAME_MAX);
    const std::string named = part.substr(0, part.size() - 5) + "-" + base_of(target_, 100);
    if (::renameat(recovery_dir_.get(), part.c_str(), recovery_dir_.get(), named.c_str()) != 0) {
        return failure_of(PassError::recovery_name_failed, folder + "/" + named, errno);
    }
    output_path_.clear();
    recovery_path_ = folder + "/" + named;
    if (const int error = fsync_retry(recovery_dir_.get()); error != 0 && error != EINVAL) {
        // The level is untouched: a copy that stays only makes the next pass
        // name it (and the user may delete it).
        ::unlinkat(recovery_dir_.get(), named.c_str(), 0);
        recovery_path_.clear();
        return failure_of(PassError::recovery_folder_flush_failed, folder, error);
    }

    const auto failed = [this](int error) {
        return with_other(failure_of(PassError::in_place_write_back_failed, target_, error), recovery_path_);
    };
    level_touched_ = true;
    WriteBackStep step = WriteBackStep::in_place_copy_begun;
    if (const int error = copy_content(output_.get(), write_.get(), result.st_size, &step))
        return failed(error);
    if (::ftruncate(write_.get(), result.st_size) != 0)
        return failed(errno);
    if (const int error = fsync_retry(write_.get()); error != 0)
        return failed(error);
    // Writing as someone without the right to keep them drops setuid and setgid;
    // the owner may put them back. The level is whole by now: a mode that
    // cannot be put back is told once its backup is kept.
    int mode_error = 0;
    struct stat written {};
    if (::fstat(write_.get(), &written) != 0)
        mode_error = errno;
    else if ((written.st_mode & 07777) != (opened_.st_mode & 07777) && written.st_uid == ::geteuid()
             && ::fchmod(write_.get(), opened_.st_mode & 07777) != 0)
        mode_error = errno;
    if (const int error = write_.close(); error != 0)
        return failed(error);

    // A recovery copy left behind makes every later pass of the level refuse:
    // one that cannot be removed is named.
    int kept_copy_error = 0;
    if (::unlinkat(recovery_dir_.get(), named.c_str(), 0) != 0)
        kept_copy_error = errno;
    else
        recovery_path_.clear();
    output_.reset();
    reached(WriteBackStep::in_place_written);
    if (auto failure = keep_staged_backup())
        return failure;
    if (mode_error != 0)
        return failure_of(PassError::mode_not_restored, target_, mode_error);
    if (kept_copy_error != 0) {
        PassFailure failure = failure_of(PassError::recovery_not_removed, target_, kept_copy_error);
        failure.other_path = std::exchange(recovery_path_, {});
        return failure;
    }
    return std::nullopt;
}

} // namespace glix::detail
