#pragma once

#include <QByteArray>
#include <QListWidget>

namespace glix::ui {

class ListDelegate;

// The classic directory list: the path from "/" down to the current folder, each
// part one step further in, then the current folder's own subfolders, hidden ones
// last and dimmer. Opening an entry (double-click or Enter) makes it the current
// folder. Paths are the file system's raw bytes.
class DirectoryList final : public QListWidget {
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

    QByteArray directory_;
    ListDelegate* delegate_ = nullptr;
};

} // namespace glix::ui
