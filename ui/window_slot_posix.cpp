#include "window_slot.hpp"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace glix::ui {

namespace {

// A folder the lock files can live in: a real folder (not a link to one) of this
// user that no one else can write to, so no one else can plant a lock or a link
// in it. Unlike QStandardPaths, this never changes a folder's mode to make it fit.
bool isPrivateFolder(const QByteArray& path)
{
    struct stat status {};
    return !path.isEmpty() && ::lstat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode)
           && status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

QByteArray lockFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (isPrivateFolder(runtime))
        return runtime;
    // No usable runtime folder: one of this user's own in the temporary folder,
    // made here when missing, refused when someone else made it first.
    const QByteArray own = QFile::encodeName(QDir::tempPath()) + "/glix-killer-"
                           + QByteArray::number(static_cast<qulonglong>(::geteuid()));
    if (::mkdir(own.constData(), 0700) != 0 && errno != EEXIST)
        return {};
    return isPrivateFolder(own) ? own : QByteArray();
}

// A lock the system drops when its program ends, however it ends: a killed program
// leaves nothing to judge as stale, and nothing is written, so taking a place costs
// no wait for the disk. The file stays for the next program.
std::shared_ptr<void> WindowSlot::lock(const QByteArray& file)
{
    const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<void>(new int(fd), [](void* held) {
        ::close(*static_cast<int*>(held));
        delete static_cast<int*>(held);
    });
}

} // namespace glix::ui
