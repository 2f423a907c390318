#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace glix::ui {

// Paths and names as the file system stores them: raw bytes, which need not be valid
// text in any encoding. Text made from them is for showing only.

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

// PATH's parent folder and last name; the root's parent is itself.
QByteArray parentOf(const QByteArray& path);
QByteArray lastNameOf(const QByteArray& path);
QByteArray joinPath(const QByteArray& folder, const QByteArray& name);

// PATH (absolute and clean) when it is a folder, else its nearest ancestor that is.
// A folder that is there but may not be looked at counts as there.
QByteArray nearestExistingFolder(const QByteArray& path);

// A name as the user reads it: UTF-8, or else each byte as a Latin-1 character.
QString displayName(const QByteArray& raw);

bool isLevelName(const QByteArray& name);
bool isHiddenName(const QByteArray& name);

// Why a folder could not be read, in a few words.
QString readFailureReason(int error);

} // namespace glix::ui
