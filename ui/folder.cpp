#include "folder.hpp"

#include <QFile>
#include <QFileSystemWatcher>
#include <QStringDecoder>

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
        listing.error = errno;
        return listing;
    }
    const int fd = ::dirfd(folder.get());
    errno = 0;
    while (const dirent* entry = ::readdir(folder.get())) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        struct stat status {};
        FolderEntry item{name};
        // Links count as what they point at, as a file manager shows them.
        if (::fstatat(fd, entry->d_name, &status, 0) == 0) {
            item.isFolder = S_ISDIR(status.st_mode);
            item.isRegular = S_ISREG(status.st_mode);
        }
        listing.entries.append(item);
        errno = 0;
    }
    listing.error = errno;
    return listing;
}

QByteArray absoluteCleanPath(const QByteArray& path)
{
    QByteArray full = path;
    if (!full.startsWith('/')) {
        char buffer[PATH_MAX];
        full = QByteArray(::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "/") + '/' + full;
    }
    QList<QByteArray> parts;
    for (const QByteArray& part : full.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts.append(part);
    }
    return '/' + parts.join('/');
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

QByteArray parentOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : path.left(slash);
}

QByteArray lastNameOf(const QByteArray& path) { return path.mid(path.lastIndexOf('/') + 1); }

QByteArray joinPath(const QByteArray& folder, const QByteArray& name)
{
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

QString displayName(const QByteArray& raw)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(raw);
    // Names that are not UTF-8 mostly come from old archives written in a Western
    // single-byte code page, which Latin-1 reads close enough to show.
    return utf8.hasError() ? QString::fromLatin1(raw) : text;
}

bool isFolder(const QByteArray& path)
{
    struct stat status {};
    return ::stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool isRegularFile(const QByteArray& path)
{
    struct stat status {};
    return ::stat(path.constData(), &status) == 0 && S_ISREG(status.st_mode);
}

bool listedBefore(const QByteArray& a, const QByteArray& b)
{
    const int order = displayName(a).compare(displayName(b), Qt::CaseInsensitive);
    return order != 0 ? order < 0 : a < b;
}

bool isLevelName(const QByteArray& name) { return name.size() > 4 && name.right(4).toLower() == ".jed"; }

bool isHiddenName(const QByteArray& name) { return name.startsWith('.'); }

bool isSelectableLevel(const QByteArray& path)
{
    const QByteArray name = lastNameOf(path);
    return isLevelName(name) && !isHiddenName(name) && isRegularFile(path);
}

QString readFailureReason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QByteArray nearestExistingFolder(const QByteArray& path)
{
    QByteArray folder = path;
    for (;;) {
        struct stat status {};
        const bool gone = ::stat(folder.constData(), &status) == 0 ? !S_ISDIR(status.st_mode)
                                                                   : errno == ENOENT || errno == ENOTDIR;
        const QByteArray parent = parentOf(folder);
        if (!gone || parent == folder)
            return folder;
        folder = parent;
    }
}

FolderWatcher::FolderWatcher(QObject* parent) : QObject(parent), watcher_(new QFileSystemWatcher(this))
{
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &FolderWatcher::pathChanged);
}

void FolderWatcher::watch(const QByteArray& folder)
{
    if (!watcher_->directories().isEmpty())
        watcher_->removePaths(watcher_->directories());
    folder_ = folder;
    const QString name = QFile::decodeName(folder_);
    if (QFile::encodeName(name) != folder_)
        return;
    watcher_->addPath(name);
    // A folder renamed away tells its watcher nothing; its parent sees it go.
    if (parentOf(folder_) != folder_)
        watcher_->addPath(QFile::decodeName(parentOf(folder_)));
}

void FolderWatcher::pathChanged(const QString& path)
{
    if (nearestExistingFolder(folder_) != folder_)
        emit gone();
    else if (QFile::encodeName(path) == folder_)
        emit changed();
}

} // namespace glix::ui
