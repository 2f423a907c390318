#include "file_list.hpp"

#include "colours.hpp"
#include "folder.hpp"

#include <QKeyEvent>

#include <algorithm>

namespace glix::ui {

FileList::FileList(QWidget* parent) : ChoiceList(parent), watcher_(new FolderWatcher(this))
{
    // A folder that goes away is the directory list's to leave; it then sets this list.
    connect(watcher_, &FolderWatcher::changed, this, &FileList::refresh);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, &FileList::selectionChanged);
    selectionChanged();
}

void FileList::selectionChanged()
{
    // A current entry left without a selection (its level went away, or the
    // user took the selection back) would still be framed and be what a screen
    // reader reads as chosen.
    const bool none = !selectionModel()->hasSelection();
    if (none && currentIndex().isValid())
        selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    const qsizetype chosen = none ? 0 : selectionModel()->selectedRows().size();
    const QString said = none         ? tr("No level selected")
                         : chosen > 1 ? tr("%n levels selected", "", int(chosen))
                                      : QString();
    if (accessibleDescription() != said)
        setAccessibleDescription(said);
}

void FileList::keyPressEvent(QKeyEvent* event)
{
    // With no current entry the list's own keys all start from the first: End goes
    // to the last level still.
    if (event->key() == Qt::Key_End && !currentIndex().isValid() && count() > 0
        && item(count() - 1)->flags().testFlag(Qt::ItemIsSelectable)) {
        setCurrentItem(item(count() - 1), QItemSelectionModel::ClearAndSelect);
        scrollToItem(currentItem());
        return;
    }
    ChoiceList::keyPressEvent(event);
}

void FileList::focusInEvent(QFocusEvent* event)
{
    // The list's own focus-in would make the first entry current without selecting
    // it. With nothing chosen, the list itself takes the focus; the first arrow key
    // then chooses the first level.
    if (selectionModel()->hasSelection()) {
        ChoiceList::focusInEvent(event);
        return;
    }
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
    update();
}

QList<QByteArray> FileList::selectedNames() const
{
    // selectedItems() comes in the order the entries were chosen.
    QList<QByteArray> names;
    for (int row = 0; row < count(); ++row)
        if (item(row)->isSelected())
            names.append(keyOf(item(row)));
    return names;
}

void FileList::setDirectory(const QByteArray& folder) { setDirectory(folder, readFolder(folder)); }

void FileList::setDirectory(const QByteArray& folder, const FolderListing& listing)
{
    if (folder != folder_) {
        folder_ = folder;
        watcher_->watch(folder_);
        clear();
        showsFailure_ = false;
    }
    showListing(listing);
}

bool FileList::selectName(const QByteArray& name)
{
    for (int row = 0; row < count(); ++row) {
        QListWidgetItem* entry = item(row);
        if (keyOf(entry) == name) {
            setCurrentItem(entry, QItemSelectionModel::ClearAndSelect);
            scrollToItem(entry);
            return true;
        }
    }
    return false;
}

void FileList::refresh() { showListing(readFolder(folder_)); }

void FileList::showListing(const FolderListing& listing)
{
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

    QList<ShownName> names;
    for (const FolderEntry& entry : listing.entries)
        if (entry.isRegular && isLevelName(entry.name) && !entry.isHidden)
            names.append(shownName(entry.name));
    std::sort(names.begin(), names.end(),
              [](const ShownName& a, const ShownName& b) { return listedBefore(a, b); });
    QList<ListRow> rows;
    rows.reserve(names.size());
    for (const ShownName& name : names) {
        ListRow row;
        row.key = name.name;
        row.text = name.text;
        rows.append(row);
    }
    syncRows(0, rows);
}

} // namespace glix::ui
