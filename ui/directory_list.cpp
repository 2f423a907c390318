#include "directory_list.hpp"

#include "folder.hpp"
#include "list_delegate.hpp"
#include "pictures.hpp"

#include <QStyle>

#include <algorithm>

namespace glix::ui {
namespace {
constexpr int kFullIndentStep = 8;
} // namespace

DirectoryList::DirectoryList(QWidget* parent)
    : ChoiceList(parent)
    , openFolder_(folderIcon(true))
    , closedFolder_(folderIcon(false))
    , watcher_(new FolderWatcher(this))
{
    // The folder pictures' own size: a list's default room for them is larger.
    setIconSize(QSize(kFolderIconSize, kFolderIconSize));
    connect(this, &QAbstractItemView::activated, this, &DirectoryList::open);
    connect(watcher_, &FolderWatcher::changed, this, &DirectoryList::refreshSubfolders);
    connect(watcher_, &FolderWatcher::gone, this, [this] { setDirectory(directory_); });
}

void DirectoryList::setDirectory(const QByteArray& folder)
{
    const QByteArray absolute = nearestExistingFolder(absoluteCleanPath(folder));
    if (absolute == directory_)
        return;
    directory_ = absolute;
    watcher_->watch(directory_);
    fill();
    emit directoryChanged(directory_);
}

void DirectoryList::open(const QModelIndex& index)
{
    const QByteArray target = index.data(kKeyRole).toByteArray();
    // The folder may have gone since the list was made; show what is there now.
    if (!isFolder(target)) {
        refreshSubfolders();
        return;
    }
    setDirectory(target);
}

void DirectoryList::fill()
{
    clear();
    const QByteArray root = directory_.left(rootLength(directory_));
    QList<QByteArray> parts{root};
    for (const QByteArray& part : directory_.mid(root.size()).split('/'))
        if (!part.isEmpty())
            parts.append(part);

    // The drives that come before this folder's own, above it.
    for (const QByteArray& drive : driveRoots())
        if (listedBefore(drive, root))
            addItem(makeItem(driveRow(drive)));

    QByteArray path;
    QListWidgetItem* current = nullptr;
    for (int depth = 0; depth < parts.size(); ++depth) {
        path = depth == 0 ? root : joinPath(path, parts.at(depth));
        const bool last = depth == parts.size() - 1;
        // Screen readers get the nesting that the indentation shows.
        const QString description = last ? tr("current folder, level %1").arg(depth + 1)
                                         : tr("folder above, level %1").arg(depth + 1);
        current = makeItem({path, displayName(parts.at(depth)), openFolder_, depth, false, description});
        addItem(current);
    }
    pathRows_ = count();
    subfolderDepth_ = static_cast<int>(parts.size());
    syncRows(pathRows_, readSubfolderRows());

    // Deep down, the indentation shrinks so the current folder's own name keeps the
    // larger part of the width.
    const int room = (contentsRect().width() - 2 * kFocusRingWidth) / 3;
    delegate()->setIndentStep(std::clamp(room / std::max<int>(parts.size(), 1), 1, kFullIndentStep));

    setCurrentItem(current);
    // A list not yet shown scrolls to its current entry when it is, once laid out
    // at its real size; laying it out here too would only be done again.
    if (isVisible())
        scrollToItem(current);
}

void DirectoryList::refreshSubfolders()
{
    syncRows(pathRows_, readSubfolderRows());
    // The entry the user was on went away: back to the current folder.
    if (currentItem() == nullptr && pathRows_ > 0)
        setCurrentItem(item(pathRows_ - 1));
    emit listingChanged();
}

QList<ListRow> DirectoryList::readSubfolderRows()
{
    listing_ = readFolder(directory_);
    struct Subfolder {
        ShownName name;
        bool hidden;
    };
    QList<Subfolder> folders;
    for (const FolderEntry& entry : listing_.entries)
        if (entry.isFolder)
            folders.append({shownName(entry.name), entry.isHidden});
    // Hidden folders after the others: where game runtimes keep their levels, but
    // rarely what the user is after.
    std::sort(folders.begin(), folders.end(), [](const Subfolder& a, const Subfolder& b) {
        if (a.hidden != b.hidden)
            return !a.hidden;
        return listedBefore(a.name, b.name);
    });
    const qsizetype root = rootLength(directory_);
    const QByteArray here = directory_.size() == root ? directory_ : lastNameOf(directory_);
    const int depth = subfolderDepth_;
    const QString description = tr("in %1, level %2").arg(displayName(here)).arg(depth + 1);
    QList<ListRow> rows;
    rows.reserve(folders.size());
    for (const Subfolder& folder : folders)
        rows.append({joinPath(directory_, folder.name.name), folder.name.text, closedFolder_, depth,
                     folder.hidden, description});
    // The drives that come after this folder's own, below its subfolders.
    for (const QByteArray& drive : driveRoots())
        if (listedBefore(directory_.left(root), drive))
            rows.append(driveRow(drive));
    return rows;
}

ListRow DirectoryList::driveRow(const QByteArray& root) const
{
    return {root, displayName(root), style()->standardIcon(QStyle::SP_DriveHDIcon), 0, false, tr("drive")};
}

} // namespace glix::ui
