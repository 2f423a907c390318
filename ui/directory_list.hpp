#pragma once

#include <QListWidget>
#include <QString>

namespace glix::ui {

// The classic directory list: the path from "/" down to the current folder, each
// part one step further in, then the current folder's own subfolders. Opening an
// entry (double-click or Enter) makes it the current folder.
class DirectoryList final : public QListWidget {
    Q_OBJECT

public:
    explicit DirectoryList(QWidget* parent = nullptr);

    [[nodiscard]] QString directory() const { return directory_; }

    // Makes PATH the current folder; raises directoryChanged when that changes it.
    void setDirectory(const QString& path);

signals:
    void directoryChanged(const QString& path);

private:
    void open(const QModelIndex& index);
    void fill();

    QString directory_;
};

} // namespace glix::ui
