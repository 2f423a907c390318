#pragma once

#include <QListWidget>
#include <QString>

namespace glix::ui {

// The level files of one folder: regular files named "*.jed" in any letter case,
// as levels often come from systems that write LEVEL.JED. One may be selected.
class FileList final : public QListWidget {
    Q_OBJECT

public:
    explicit FileList(QWidget* parent = nullptr);

    [[nodiscard]] QString directory() const { return directory_; }
    // Empty when nothing is selected.
    [[nodiscard]] QString selectedName() const;

    // Lists PATH now, synchronously, so the list is complete as soon as this returns.
    void setDirectory(const QString& path);

private:
    QString directory_;
};

} // namespace glix::ui
