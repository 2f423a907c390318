#pragma once

#include "choice_list.hpp"
#include "folder.hpp"

#include <QByteArray>

namespace glix::ui {

// The level files of one folder: regular files named "*.jed" in any letter case,
// as levels often come from systems that write LEVEL.JED. One may be selected.
// Names are kept as the bytes the file system gave, so a name that is not valid
// text still reaches the engine as it is. Several may be selected, as in a file
// manager (Shift, Ctrl, Ctrl+A): a whole level pack. The list follows the folder as files come
// and go; a folder that cannot be read shows one greyed line saying why.
// No entry is ever marked current (framed, and focused for a screen reader) while
// none is selected: what looks chosen is what a repair takes.
class FileList final : public ChoiceList {
    Q_OBJECT

public:
    explicit FileList(QWidget* parent = nullptr);

    // The selected levels' names, in the list's order; empty when none is selected.
    [[nodiscard]] QList<QByteArray> selectedNames() const;

    // Lists FOLDER now, synchronously, so the list is complete as soon as this returns.
    // The folder already listed is only brought up to date.
    void setDirectory(const QByteArray& folder);
    // The same with LISTING, FOLDER as just read.
    void setDirectory(const QByteArray& folder, const FolderListing& listing);

    // Selects the level called NAME; false when the list has none of that name.
    bool selectName(const QByteArray& name);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Brings the list up to date with the folder: only what changed changes.
    void refresh();
    void selectionChanged();
    void showListing(const FolderListing& listing);

    QByteArray folder_;
    bool showsFailure_ = false;
    FolderWatcher* watcher_ = nullptr;
};

} // namespace glix::ui
