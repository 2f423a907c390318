#include "file_list.hpp"

#include <QDir>

namespace glix::ui {

FileList::FileList(QWidget* parent)
    : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
}

QString FileList::selectedName() const
{
    const QList<QListWidgetItem*> selected = selectedItems();
    return selected.isEmpty() ? QString() : selected.first()->text();
}

void FileList::setDirectory(const QString& path)
{
    directory_ = path;
    clear();
    // Name filters are case-insensitive unless QDir::CaseSensitive is given.
    const QDir folder(path, QStringLiteral("*.jed"), QDir::Name | QDir::IgnoreCase, QDir::Files);
    addItems(folder.entryList());
}

} // namespace glix::ui
