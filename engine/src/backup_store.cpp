#include "backup_store.hpp"

#include "level_file.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>

namespace glix::detail {

namespace {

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

PassFailure failure(PassError error, std::string message) { return PassFailure{error, std::move(message)}; }

} // namespace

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
