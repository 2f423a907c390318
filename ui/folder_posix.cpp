// The folder list's questions to a POSIX system. Names are the file system's bytes,
// which Qt's file classes cannot carry when they are not valid UTF-8.
#include "folder.hpp"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace glix::ui {

FolderListing readFolder(const QByteArray& path)
{
    FolderListing listing;
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(path.constData()), ::closedir);
    if (!folder) {
        listing.failure = QString::fromLocal8Bit(std::strerror(errno));
        return listing;
    }
    const int fd = ::dirfd(folder.get());
    errno = 0;
    while (const dirent* entry = ::readdir(folder.get())) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        FolderEntry item{name};
        item.isHidden = isHiddenName(name);
        // The entry's type says what it is without a look at each file; links count
        // as what they point at, as a file manager shows them, and file systems
        // that do not give the type are asked.
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(fd, entry->d_name, &status, 0) == 0) {
                item.isFolder = S_ISDIR(status.st_mode);
                item.isRegular = S_ISREG(status.st_mode);
            }
        } else {
            item.isFolder = entry->d_type == DT_DIR;
            item.isRegular = entry->d_type == DT_REG;
        }
        listing.entries.append(item);
        errno = 0;
    }
    if (errno != 0)
        listing.failure = QString::fromLocal8Bit(std::strerror(errno));
    return listing;
}

bool isHidden(const QByteArray& path) { return isHiddenName(lastNameOf(path)); }

PathKind kindOf(const QByteArray& path)
{
    struct stat status {};
    if (::stat(path.constData(), &status) != 0)
        return errno == ENOENT || errno == ENOTDIR ? PathKind::missing : PathKind::unknown;
    if (S_ISDIR(status.st_mode))
        return PathKind::folder;
    return S_ISREG(status.st_mode) ? PathKind::regular : PathKind::other;
}

QByteArray currentFolder()
{
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? QByteArray(buffer) : QByteArray("/");
}

QByteArray systemPath(const QByteArray& path)
{
    if (!path.split('/').contains(".."))
        return absoluteCleanPath(path);
    const QByteArray anchored = path.startsWith('/') ? path : "./" + path;
    char resolved[PATH_MAX];
    if (::realpath(parentOf(anchored).constData(), resolved) == nullptr)
        return {};
    return joinPath(resolved, lastNameOf(path));
}

qsizetype rootLength(const QByteArray& path) { return path.startsWith('/') ? 1 : 0; }

QByteArray startFolder() { return QFile::encodeName(QDir::homePath()); }

QList<QByteArray> driveRoots() { return {}; }

QByteArray localPathOf(const QUrl& url)
{
    if (!url.isLocalFile())
        return {};
    // Percent-decoding the encoded path gives back bytes that are not valid UTF-8.
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
}

} // namespace glix::ui
