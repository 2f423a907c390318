#include "cache_folder.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace glix::detail {

namespace {

PassFailure failure(PassError error, std::string message) { return PassFailure{error, std::move(message)}; }

// Advice for a folder that is not the user's own: a pass run by another user
// (root, say) left it; only that user can remove it.
std::string remedy(const std::string& path, const struct stat& status)
{
    if (status.st_uid != ::geteuid()) {
        return " It was probably made by a pass run as user id " + std::to_string(status.st_uid)
               + ": remove it as that user (for root: sudo rm -r " + quoted(path)
               + "); GLIX Killer makes a new one.";
    }
    return " Remove it (GLIX Killer makes a new one) or make it a folder of your own that only you may "
           "write.";
}

} // namespace

std::string unsafe_folder_reason(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return reason(errno);
    if (!S_ISDIR(status.st_mode))
        return "is not a folder";
    if (status.st_uid != ::geteuid())
        return "belongs to another user (user id " + std::to_string(status.st_uid) + ")";
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "may be written by other users";
    return {};
}

std::optional<PassFailure> CacheFolder::open()
{
    const std::string cache = cache_directory();
    path_ = cache + "/glix-killer";
    const auto cannot_use = [this](int error) {
        return failure(PassError::temp_create_failed, "Cannot use the cache folder " + quoted(path_) + ": "
                                                          + reason(error)
                                                          + ". The level file was not changed.");
    };
    const auto unsafe = [this](const std::string& why, const std::string& advice) {
        return failure(PassError::cache_folder_unsafe,
                       "The cache folder " + quoted(path_) + " " + why
                           + ", so the temporary file, the backups and the recovery copies cannot be kept "
                             "there safely."
                           + advice + " The level file was not changed.");
    };
    if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST)
        return cannot_use(errno);
    if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST)
        return cannot_use(errno);
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd_.valid()) {
        const int error = errno;
        struct stat status {};
        if (error == ELOOP || error == ENOTDIR)
            return unsafe("is a symbolic link or not a folder",
                          " Remove it (GLIX Killer makes a new one) or make it a folder of your own.");
        if (error == EACCES && ::lstat(path_.c_str(), &status) == 0 && status.st_uid != ::geteuid())
            return unsafe("belongs to another user (user id " + std::to_string(status.st_uid) + ")",
                          remedy(path_, status));
        return cannot_use(error);
    }
    // The checks are made on the folder that was opened, not on its name.
    if (const std::string why = unsafe_folder_reason(fd_.get()); !why.empty()) {
        struct stat status {};
        ::fstat(fd_.get(), &status);
        fd_.reset();
        return unsafe(why, remedy(path_, status));
    }
    return std::nullopt;
}

std::optional<PassFailure> CacheFolder::open_subfolder(const std::string& name, const char* what,
                                                       Fd& folder) const
{
    const std::string path = path_ + "/" + name;
    const auto unusable = [&](PassError error, const std::string& why, const std::string& advice) {
        return failure(error, "The " + std::string(what) + " " + quoted(path) + " " + why + "." + advice
                                  + " The level file was not changed.");
    };
    if (::mkdirat(fd_.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        return unusable(PassError::backup_failed, "cannot be made: " + reason(errno), "");
    folder.reset(
        ::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!folder.valid()) {
        const int error = errno;
        struct stat status {};
        if (error == ELOOP || error == ENOTDIR)
            return unusable(PassError::cache_folder_unsafe, "is a symbolic link or not a folder",
                            " Remove it; GLIX Killer makes a new one.");
        if (error == EACCES && ::fstatat(fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
            && status.st_uid != ::geteuid())
            return unusable(PassError::cache_folder_unsafe,
                            "belongs to another user (user id " + std::to_string(status.st_uid) + ")",
                            remedy(path, status));
        return unusable(PassError::backup_failed, "cannot be opened: " + reason(error), "");
    }
    if (const std::string why = unsafe_folder_reason(folder.get()); !why.empty()) {
        struct stat status {};
        ::fstat(folder.get(), &status);
        folder.reset();
        return unusable(PassError::cache_folder_unsafe, why, remedy(path, status));
    }
    return std::nullopt;
}

} // namespace glix::detail
