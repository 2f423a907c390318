/*
 * Path helpers shared by both systems, built on the per-system rootLength, kindOf, currentFolder
 * and readFolder: paths stay byte strings with '/' between folders and are cleaned by splitting
 * what follows the root. The lists' order compares the shown text without letter case, then the
 * raw bytes. FolderWatcher wraps one QFileSystemWatcher that watches a folder and its parent, and
 * turns its reports into changed or gone.
 */
#include "folder.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QStringDecoder>

namespace glix::ui {

// Example: "/a/./b/../c" has root length 1 and parts "a", "b", "c"; ".." removes "b", giving
// "/a/c". A ".." at the root is dropped, so "/../x" gives "/x" and the result never climbs above
// its root.
QByteArray absoluteCleanPath(const QByteArray& path)
{
    QByteArray full = path;
#ifdef Q_OS_WIN
    // After this, splitting on '/' alone sees every folder.
    full.replace('\\', '/');
    // "C:a.jed" is in drive C's current folder and "/a.jed" at the current drive's
    // root: Qt asks GetFullPathNameW, which knows both.
    const bool driveRelative = rootLength(full) == 2 || (full.startsWith('/') && !full.startsWith("//"));
    if (driveRelative)
        full = QFile::encodeName(QFileInfo(QFile::decodeName(full)).absoluteFilePath());
#endif
    // A relative path is read against the working folder, so every result has a root.
    if (rootLength(full) == 0)
        full = joinPath(currentFolder(), full);
    const qsizetype root = rootLength(full);
    QList<QByteArray> parts;
    for (const QByteArray& part : full.mid(root).split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts.append(part);
    }
    // A root without a trailing slash, such as a share given as "//server/share", gets one. A bare
    // root then comes out as itself, for example "/" plus no parts.
    QByteArray clean = full.left(root);
    if (!clean.endsWith('/'))
        clean += '/';
    return clean + parts.join('/');
}

// Examples: "/a/b" gives "/a", "/a" gives "/" (the slash lies inside the root), and "/" gives
// itself. Without a root, a path with no slash past its first byte gives "/".
QByteArray parentOf(const QByteArray& path)
{
    const qsizetype root = rootLength(path);
    const qsizetype slash = path.lastIndexOf('/');
    if (root == 0)
        return slash <= 0 ? QByteArray("/") : path.left(slash);
    return slash < root ? path.left(root) : path.left(slash);
}

// With no slash, lastIndexOf gives -1, so the whole path is returned; a root such as "/" gives an
// empty name.
QByteArray lastNameOf(const QByteArray& path) { return path.mid(path.lastIndexOf('/') + 1); }

QByteArray joinPath(const QByteArray& folder, const QByteArray& name)
{
    // Checking for a slash avoids "//" after a root such as "/" or "C:/".
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

QString displayName(const QByteArray& raw)
{
    // The decoder is stateless, so hasError reports only on this name.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(raw);
    // Names that are not UTF-8 mostly come from old archives written in a Western
    // single-byte code page, which Latin-1 reads close enough to show.
    if (utf8.hasError())
        return QString::fromLatin1(raw);
    // Only a whole root is converted, so "C:/" reads "C:\" on Windows; other names keep '/'.
    return !raw.isEmpty() && rootLength(raw) == raw.size() ? QDir::toNativeSeparators(text) : text;
}

bool isFolder(const QByteArray& path) { return kindOf(path) == PathKind::folder; }

bool isRegularFile(const QByteArray& path) { return kindOf(path) == PathKind::regular; }

bool listedBefore(const QByteArray& a, const QByteArray& b)
{
    return listedBefore(shownName(a), shownName(b));
}

ShownName shownName(const QByteArray& name) { return {name, displayName(name)}; }

bool listedBefore(const ShownName& a, const ShownName& b)
{
    const int order = a.text.compare(b.text, Qt::CaseInsensitive);
    // Ties are broken by bytes, so names that differ only in case, or that decode to the same
    // text, still have a fixed order for std::sort: "A.JED" (0x41) comes before "a.jed".
    return order != 0 ? order < 0 : a.name < b.name;
}

// Requiring more than four bytes keeps a bare ".jed" out; "LEVEL.JED" matches through toLower.
bool isLevelName(const QByteArray& name) { return name.size() > 4 && name.right(4).toLower() == ".jed"; }

bool isHiddenName(const QByteArray& name) { return name.startsWith('.'); }

bool isSelectableLevel(const QByteArray& path)
{
    const QByteArray name = lastNameOf(path);
    // The name tests come first, so the file system is asked only about candidate levels.
    return isLevelName(name) && !isHidden(path) && isRegularFile(path);
}

QByteArray nearestExistingFolder(const QByteArray& path)
{
    QByteArray folder = path;
    for (;;) {
        const PathKind kind = kindOf(folder);
        // Missing and "other" count as gone and are climbed past; unknown stops the climb.
        // Example: for a regular file "/a/b/c.jed" the result is "/a/b".
        const bool gone = kind != PathKind::folder && kind != PathKind::unknown;
        const QByteArray parent = parentOf(folder);
        // A root is its own parent, so the loop always ends.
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
    // Only one folder and its parent are watched at a time.
    if (!watcher_->directories().isEmpty())
        watcher_->removePaths(watcher_->directories());
    folder_ = folder;
    const QString name = QFile::decodeName(folder_);
    // A name that does not survive the round trip through QString cannot be given to the watcher.
    // folder_ is still recorded, but nothing is watched, so no signal follows.
    if (QFile::encodeName(name) != folder_)
        return;
    watcher_->addPath(name);
    // A folder renamed away tells its watcher nothing; its parent sees it go.
    if (parentOf(folder_) != folder_)
        watcher_->addPath(QFile::decodeName(parentOf(folder_)));
}

void FolderWatcher::pathChanged(const QString& path)
{
    // Reports for the parent and for the folder both arrive here. Going away is tested first;
    // otherwise only a report for the folder itself means its entries changed.
    if (nearestExistingFolder(folder_) != folder_)
        emit gone();
    else if (QFile::encodeName(path) == folder_)
        emit changed();
}

} // namespace glix::ui
