#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class QFileSystemWatcher;

namespace glix::ui {

// Everything the windows ask of the file system goes through here. Paths and names
// are kept as the file system stores them: raw bytes, which need not be valid text
// in any encoding (Qt's file classes would turn such names into other names). Text
// made from them is for showing only.

struct FolderEntry {
    QByteArray name;
    bool isFolder = false;  // a folder, or a link to one
    bool isRegular = false; // a regular file, or a link to one
};

struct FolderListing {
    QList<FolderEntry> entries; // without "." and ".."
    int error = 0;              // errno when the folder could not be read
};

FolderListing readFolder(const QByteArray& path);

// PATH made absolute (against the working folder) with "." and ".." resolved by name.
QByteArray absoluteCleanPath(const QByteArray& path);

// PATH made absolute as the system reads it: after a linked folder, ".." leads where
// the system says, not where the text does. Empty when PATH's folder is not there.
QByteArray systemPath(const QByteArray& path);

// PATH's parent folder and last name; the root's parent is itself.
QByteArray parentOf(const QByteArray& path);
QByteArray lastNameOf(const QByteArray& path);
QByteArray joinPath(const QByteArray& folder, const QByteArray& name);

// PATH (absolute and clean) when it is a folder, else its nearest ancestor that is.
// A folder that is there but may not be looked at counts as there.
QByteArray nearestExistingFolder(const QByteArray& path);

bool isFolder(const QByteArray& path);
bool isRegularFile(const QByteArray& path);

// A name as the user reads it: UTF-8, or else each byte as a Latin-1 character.
QString displayName(const QByteArray& raw);

// The order both lists show names in: as read, ignoring letter case.
bool listedBefore(const QByteArray& a, const QByteArray& b);

bool isLevelName(const QByteArray& name);
bool isHiddenName(const QByteArray& name);

// A level the file list shows and may select: a regular file named "*.jed" in any
// letter case that is not hidden. PATH is absolute.
bool isSelectableLevel(const QByteArray& path);

// Why a folder could not be read, in a few words.
QString readFailureReason(int error);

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
