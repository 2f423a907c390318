#include "directory_list.hpp"

#include "colours.hpp"
#include "folder.hpp"
#include "list_delegate.hpp"

#include <QStyle>

#include <algorithm>
#include <sys/stat.h>

namespace glix::ui {
namespace {

constexpr int kPathRole = Qt::UserRole;
constexpr int kFullIndentStep = 8;

bool isFolder(const QByteArray& path)
{
    struct stat status {};
    return ::stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

DirectoryList::DirectoryList(QWidget* parent) : QListWidget(parent), delegate_(new ListDelegate(this))
{
    setItemDelegate(delegate_);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
    connect(this, &QAbstractItemView::activated, this, &DirectoryList::open);
}

void DirectoryList::setDirectory(const QByteArray& folder)
{
    const QByteArray absolute = nearestExistingFolder(absoluteCleanPath(folder));
    if (absolute == directory_)
        return;
    directory_ = absolute;
    fill();
    emit directoryChanged(directory_);
}

void DirectoryList::open(const QModelIndex& index)
{
    const QByteArray target = index.data(kPathRole).toByteArray();
    // The folder may have gone since the list was made; show what is there now.
    if (!isFolder(target)) {
        fill();
        return;
    }
    setDirectory(target);
}

void DirectoryList::fill()
{
    clear();
    const QIcon openFolder = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closedFolder = style()->standardIcon(QStyle::SP_DirClosedIcon);

    const auto add = [this](const QIcon& icon, const QByteArray& name, const QByteArray& path, int depth) {
        auto* item = new QListWidgetItem(icon, displayName(name), this);
        item->setData(kPathRole, path);
        item->setData(ListDelegate::kDepthRole, depth);
        return item;
    };

    QListWidgetItem* current = add(openFolder, "/", "/", 0);
    QByteArray path;
    int depth = 0;
    for (const QByteArray& part : directory_.split('/')) {
        if (part.isEmpty())
            continue;
        path += '/' + part;
        current = add(openFolder, part, path, ++depth);
    }

    QList<QByteArray> names;
    for (const FolderEntry& entry : readFolder(directory_).entries)
        if (entry.isFolder)
            names.append(entry.name);
    // Hidden folders after the others: where game runtimes keep their levels, but
    // rarely what the user is after.
    std::sort(names.begin(), names.end(), [](const QByteArray& a, const QByteArray& b) {
        if (isHiddenName(a) != isHiddenName(b))
            return !isHiddenName(a);
        const int order = displayName(a).compare(displayName(b), Qt::CaseInsensitive);
        return order != 0 ? order < 0 : a < b;
    });
    for (const QByteArray& name : names) {
        QListWidgetItem* item = add(closedFolder, name, joinPath(directory_, name), depth + 1);
        if (isHiddenName(name))
            item->setForeground(kDimRed);
    }

    // Deep down, the indentation shrinks so the current folder's own name keeps the
    // larger part of the width.
    const int room = contentsRect().width() / 3;
    delegate_->setIndentStep(std::clamp(room / std::max(depth + 1, 1), 1, kFullIndentStep));

    setCurrentItem(current);
    scrollToItem(current);
}

} // namespace glix::ui
