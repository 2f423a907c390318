#pragma once

#include "choice_list.hpp"

#include <QByteArray>

namespace glix::ui {

class FolderWatcher;

// The classic directory list: the path from the root ("/", or the drive on Windows,
// among the other drives) down to the current folder, each part one step further
// in, then the current folder's own subfolders, hidden ones last and drawn apart. Opening an entry (double-click or Enter) makes it the current
// folder. The subfolders follow the folder as they come and go; when the folder
// itself goes away, the nearest folder still there is shown. Paths are the file
// system's bytes (folder.hpp).
class DirectoryList final : public ChoiceList {
    Q_OBJECT

public:
    explicit DirectoryList(QWidget* parent = nullptr);

    [[nodiscard]] QByteArray directory() const { return directory_; }

    // Makes FOLDER, or its nearest ancestor still there when FOLDER is gone, the current
    // folder; raises directoryChanged when that changes it.
    void setDirectory(const QByteArray& folder);

signals:
    void directoryChanged(const QByteArray& folder);

private:
    void open(const QModelIndex& index);
    void fill();
    void refreshSubfolders();
    [[nodiscard]] QList<ListRow> subfolderRows() const;
    [[nodiscard]] ListRow driveRow(const QByteArray& root) const;

    QByteArray directory_;
    int pathRows_ = 0; // the entries from the top down to the current folder
    int subfolderDepth_ = 0;
    FolderWatcher* watcher_ = nullptr;
};

} // namespace glix::ui
