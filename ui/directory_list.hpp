#pragma once

#include "choice_list.hpp"
#include "folder.hpp"

#include <QByteArray>

namespace glix::ui {

// The classic directory list: the path from the root ("/", or the drive on Windows,
// among the other drives) down to the current folder, each part one step further
// in, then the current folder's own subfolders, hidden ones last and drawn apart. Opening an entry
// (double-click or Enter) makes it the current folder. The subfolders follow the folder as they come and go;
// when the folder itself goes away, the nearest folder still there is shown. Paths are the file system's
// bytes (folder.hpp).
class DirectoryList final : public ChoiceList {
    Q_OBJECT

public:
    explicit DirectoryList(QWidget* parent = nullptr);

    [[nodiscard]] QByteArray directory() const { return directory_; }
    // The current folder as last read: the file list takes its levels from it
    // rather than reading the folder again.
    [[nodiscard]] const FolderListing& listing() const { return listing_; }

    // Makes FOLDER, or its nearest ancestor still there when FOLDER is gone, the current
    // folder; raises directoryChanged when that changes it.
    void setDirectory(const QByteArray& folder);

signals:
    void directoryChanged(const QByteArray& folder);
    // The current folder was read again after it changed; listing() is the new read.
    void listingChanged();

private:
    void open(const QModelIndex& index);
    void fill();
    void refreshSubfolders();
    // Reads the current folder again (into listing_) and makes the rows of its subfolders.
    [[nodiscard]] QList<ListRow> readSubfolderRows();
    [[nodiscard]] ListRow driveRow(const QByteArray& root) const;

    QByteArray directory_;
    FolderListing listing_;
    QIcon openFolder_;
    QIcon closedFolder_;
    int pathRows_ = 0; // the entries from the top down to the current folder
    int subfolderDepth_ = 0;
    FolderWatcher* watcher_ = nullptr;
};

} // namespace glix::ui
