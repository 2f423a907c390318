#include "file_list.hpp"

#include "colours.hpp"
#include "folder.hpp"
#include "list_delegate.hpp"

#include <QFile>
#include <QFileSystemWatcher>

#include <algorithm>

namespace glix::ui {
namespace {
constexpr int kRawNameRole = Qt::UserRole;
} // namespace

FileList::FileList(QWidget* parent) : QListWidget(parent), watcher_(new QFileSystemWatcher(this))
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
    setItemDelegate(new ListDelegate(this));
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, &FileList::folderChanged);
}

QByteArray FileList::selectedName() const
{
    const QList<QListWidgetItem*> selected = selectedItems();
    return selected.isEmpty() ? QByteArray() : selected.first()->data(kRawNameRole).toByteArray();
}

void FileList::setDirectory(const QByteArray& folder)
{
    if (!watcher_->directories().isEmpty())
        watcher_->removePaths(watcher_->directories());
    folder_ = folder;
    clear();
    // A folder whose name is not valid text cannot be watched; it is still listed.
    if (fill()) {
        watcher_->addPath(QFile::decodeName(folder_));
        // A folder renamed away tells its watcher nothing; its parent sees it go.
        if (parentOf(folder_) != folder_)
            watcher_->addPath(QFile::decodeName(parentOf(folder_)));
    }
}

bool FileList::selectName(const QByteArray& name)
{
    for (int row = 0; row < count(); ++row) {
        QListWidgetItem* entry = item(row);
        if (entry->data(kRawNameRole).toByteArray() == name) {
            setCurrentItem(entry);
            scrollToItem(entry);
            return true;
        }
    }
    return false;
}

void FileList::folderChanged(const QString& path)
{
    // A folder that went away is not "unreadable": the user is better served one level up.
    if (nearestExistingFolder(folder_) != folder_)
        emit folderGone(folder_);
    else if (QFile::encodeName(path) == folder_)
        fill();
}

bool FileList::fill()
{
    // Refilling keeps the user's choice when the chosen file is still there.
    const QByteArray selected = selectedName();
    const QByteArray current
        = currentItem() != nullptr ? currentItem()->data(kRawNameRole).toByteArray() : QByteArray();
    const QSignalBlocker quiet(this);
    clear();

    const FolderListing listing = readFolder(folder_);
    if (listing.error != 0 && listing.entries.isEmpty()) {
        // Two short lines, so the reason shows in the list's narrow width.
        const QString reason = readFailureReason(listing.error);
        for (const QString& text : {tr("Cannot read folder:"), reason}) {
            auto* line = new QListWidgetItem(text, this);
            line->setFlags(Qt::NoItemFlags);
            line->setForeground(kGrey);
            line->setToolTip(tr("Cannot read this folder: %1").arg(reason));
        }
        return false;
    }

    QList<QByteArray> names;
    for (const FolderEntry& entry : listing.entries)
        if (entry.isRegular && isLevelName(entry.name) && !isHiddenName(entry.name))
            names.append(entry.name);
    std::sort(names.begin(), names.end(), [](const QByteArray& a, const QByteArray& b) {
        const int order = displayName(a).compare(displayName(b), Qt::CaseInsensitive);
        return order != 0 ? order < 0 : a < b;
    });
    for (const QByteArray& name : names) {
        auto* entry = new QListWidgetItem(displayName(name), this);
        entry->setData(kRawNameRole, name);
        if (name == current)
            setCurrentItem(entry, QItemSelectionModel::NoUpdate);
        if (name == selected)
            entry->setSelected(true);
    }
    return true;
}

} // namespace glix::ui
