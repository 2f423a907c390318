#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class QFileSystemWatcher;
class QUrl;

namespace glix::ui {

// Everything the windows ask of the file system goes through here. Paths and names
// are kept as the file system stores them: raw bytes on Linux, which need not be
// valid text in any encoding (Qt's file classes would turn such names into other
// names, or leave them out of a listing), and UTF-8 on Windows. '/' separates
// folders on every system. Text made from them is for showing only. What differs
// between the systems is in folder_posix.cpp and folder_windows.cpp.

struct FolderEntry {
    QByteArray name;
    bool isFolder = false;  // a folder, or a link to one
    bool isRegular = false; // a regular file, or a link to one
    bool isHidden = false;  // see isHidden()
};

struct FolderListing {
    QList<FolderEntry> entries; // without "." and ".."
    QString failure;            // why the folder could not be read, in a few words; empty when it could
};

FolderListing readFolder(const QByteArray& path);

// The folder the window opens on: the home folder on Linux, the system drive's
// root on Windows (where a game's levels are, rather than the user's documents).
QByteArray startFolder();

// The roots of the drives the folder list offers besides the current one's path:
// none on Linux, "C:/", "D:/"... on Windows.
QList<QByteArray> driveRoots();

// How long PATH's root is: 1 for "/", 3 for "C:/", the length of "//server/share/";
// 0 for a relative path.
qsizetype rootLength(const QByteArray& path);

// PATH made absolute (against the working folder) with "." and ".." resolved by name.
QByteArray absoluteCleanPath(const QByteArray& path);

// PATH made absolute as the system reads it: after a linked folder, ".." leads where
// the system says, not where the text does. Empty when PATH's folder is not there.
QByteArray systemPath(const QByteArray& path);

// PATH's parent folder and last name; a root's parent is itself.
QByteArray parentOf(const QByteArray& path);
QByteArray lastNameOf(const QByteArray& path);
QByteArray joinPath(const QByteArray& folder, const QByteArray& name);

// PATH (absolute and clean) when it is a folder, else its nearest ancestor that is.
// A folder that is there but may not be looked at counts as there.
QByteArray nearestExistingFolder(const QByteArray& path);

// What PATH is, links followed. `unknown`: there, as far as can be told, but it
// may not be looked at.
enum class PathKind { folder, regular, other, missing, unknown };
PathKind kindOf(const QByteArray& path);

bool isFolder(const QByteArray& path);
bool isRegularFile(const QByteArray& path);

// The working folder, absolute.
QByteArray currentFolder();

// A name as the user reads it: UTF-8, or else each byte as a Latin-1 character.
// A root reads as the system writes it ("C:\" on Windows).
QString displayName(const QByteArray& raw);

// The local file a URL (a drop from a file manager) names, in the bytes above;
// empty for anything else.
QByteArray localPathOf(const QUrl& url);

// The order both lists show names in: as read, ignoring letter case.
bool listedBefore(const QByteArray& a, const QByteArray& b);

// A name with its text as shown (displayName), made once: a sort compares each
// name many times, and the list shows the same text.
struct ShownName {
    QByteArray name;
    QString text;
};
ShownName shownName(const QByteArray& name);
bool listedBefore(const ShownName& a, const ShownName& b);

bool isLevelName(const QByteArray& name);
bool isHiddenName(const QByteArray& name);
// Hidden as the system's file manager hides it: a name starting with '.' on Linux;
// on Windows also the Hidden attribute (AppData, levels hidden in Explorer).
bool isHidden(const QByteArray& path);

// A level the file list shows and may select: a regular file named "*.jed" in any
// letter case that is not hidden. PATH is absolute.
bool isSelectableLevel(const QByteArray& path);

// Tells when the entries of one folder change and when the folder itself goes away
// (deleted, or renamed away, which only its parent sees). A folder whose name is not
// valid text cannot be watched; it raises nothing.
class FolderWatcher final : public QObject {
    Q_OBJECT

public:
    explicit FolderWatcher(QObject* parent = nullptr);

    void watch(const QByteArray& folder);

signals:
    void changed();
    void gone();

private:
    void pathChanged(const QString& path);

    QByteArray folder_;
    QFileSystemWatcher* watcher_ = nullptr;
};

} // namespace glix::ui
