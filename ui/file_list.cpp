#include "file_list.hpp"

#include "colours.hpp"
#include "folder.hpp"

#include <algorithm>

namespace glix::ui {

FileList::FileList(QWidget* parent) : ChoiceList(parent), watcher_(new FolderWatcher(this))
{
    // A folder that goes away is the directory list's to leave; it then sets this list.
    connect(watcher_, &FolderWatcher::changed, this, &FileList::refresh);
}

QByteArray FileList::selectedName() const
{
    const QList<QListWidgetItem*> selected = selectedItems();
    return selected.isEmpty() ? QByteArray() : keyOf(selected.first());
}

void FileList::setDirectory(const QByteArray& folder)
{
    if (folder == folder_) {
        refresh();
        return;
    }
    folder_ = folder;
    watcher_->watch(folder_);
    clear();
    showsFailure_ = false;
    refresh();
}

bool FileList::selectName(const QByteArray& name)
{
    for (int row = 0; row < count(); ++row) {
        QListWidgetItem* entry = item(row);
        if (keyOf(entry) == name) {
            setCurrentItem(entry);
            scrollToItem(entry);
            return true;
        }
    }
    return false;
}

void FileList::refresh()
{
    const FolderListing listing = readFolder(folder_);
    if (!listing.failure.isEmpty() && listing.entries.isEmpty()) {
        clear();
        showsFailure_ = true;
        // Two short lines, so the reason shows in the list's narrow width.
        const QString& reason = listing.failure;
        for (const QString& text : {tr("Cannot read folder:"), reason}) {
            auto* line = new QListWidgetItem(text, this);
            line->setFlags(Qt::NoItemFlags);
            line->setForeground(kGrey);
            line->setToolTip(tr("Cannot read this folder: %1").arg(reason));
        }
        return;
    }
    if (showsFailure_) {
        clear();
        showsFailure_ = false;
    }

    QList<QByteArray> names;
    for (const FolderEntry& entry : listing.entries)
        if (entry.isRegular && isLevelName(entry.name) && !entry.isHidden)
            names.append(entry.name);
    std::sort(names.begin(), names.end(), listedBefore);
    QList<ListRow> rows;
    for (const QByteArray& name : names) {
        ListRow row;
        row.key = name;
        row.text = displayName(name);
        rows.append(row);
    }
    syncRows(0, rows);
}

} // namespace glix::ui
