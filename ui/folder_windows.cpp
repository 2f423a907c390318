// The folder list's questions to Windows, through Qt's file classes. Paths are
// UTF-8 with '/' between folders, as QFile::encodeName gives them on Windows.
#include "folder.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace glix::ui {

namespace {

// Turns stored UTF-8 bytes back into text for Qt's file classes.
QString nameOf(const QByteArray& path) { return QFile::decodeName(path); }

// Only ASCII letters can begin a drive root.
bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

} // namespace

FolderListing readFolder(const QByteArray& path)
{
    FolderListing listing;
    const QDir folder(nameOf(path));
    if (!folder.exists()) {
        listing.failure = QCoreApplication::translate("FileList", "The folder is not there.");
        return listing;
    }
    // Hidden and System entries are listed too, and carry their flag, so the caller decides what
    // to leave out.
    QDirIterator entries(folder.path(),
                         QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
        entries.next();
        // Links and junctions count as what they point at, as Explorer shows them.
        const QFileInfo info = entries.fileInfo();
        const QByteArray name = QFile::encodeName(info.fileName());
        // An entry is hidden when its name starts with '.' or when Windows marks it hidden.
        listing.entries.append({name, info.isDir(), info.isFile(), isHiddenName(name) || info.isHidden()});
    }
    // An unreadable folder yields no entries. The failure is set only when nothing was listed, so
    // a readable empty folder shows as empty rather than as a failure.
    if (listing.entries.isEmpty() && !folder.isReadable())
        listing.failure = QCoreApplication::translate("FileList", "Access is denied.");
    return listing;
}

bool isHidden(const QByteArray& path)
{
    return isHiddenName(lastNameOf(path)) || QFileInfo(nameOf(path)).isHidden();
}

PathKind kindOf(const QByteArray& path)
{
    // QFileInfo follows links, and this version never returns unknown.
    const QFileInfo info(nameOf(path));
    if (!info.exists())
        return PathKind::missing;
    if (info.isDir())
        return PathKind::folder;
    return info.isFile() ? PathKind::regular : PathKind::other;
}

QByteArray currentFolder() { return QFile::encodeName(QDir::currentPath()); }

// Windows itself resolves ".." by name, after a linked folder too.
QByteArray systemPath(const QByteArray& path) { return absoluteCleanPath(path); }

// Examples: "C:/x" gives 3, "C:x" gives 2, and "//srv/share/x" gives 12, the length of
// "//srv/share/". "//srv" has no share separator, so its whole length is the root.
qsizetype rootLength(const QByteArray& path)
{
    if (path.size() >= 2 && isDriveLetter(path.at(0)) && path.at(1) == ':')
        return path.size() > 2 && (path.at(2) == '/' || path.at(2) == '\\') ? 3 : 2;
    if (path.startsWith("//") || path.startsWith("\\\\")) {
        // A share: "//server/share/".
        const qsizetype server = path.indexOf('/', 2);
        if (server < 0)
            return path.size();
        const qsizetype share = path.indexOf('/', server + 1);
        return share < 0 ? path.size() : share + 1;
    }
    return 0;
}

QByteArray startFolder() { return QFile::encodeName(QDir::rootPath()); }

QList<QByteArray> driveRoots()
{
    QList<QByteArray> roots;
    // Each drive's absoluteFilePath is its root with '/', such as "C:/".
    for (const QFileInfo& drive : QDir::drives())
        roots.append(QFile::encodeName(drive.absoluteFilePath()));
    return roots;
}

QByteArray localPathOf(const QUrl& url)
{
    return url.isLocalFile() ? QFile::encodeName(url.toLocalFile()) : QByteArray();
}

} // namespace glix::ui
