#include "directory_list.hpp"

#include <QDir>
#include <QFileInfo>
#include <QStyle>
#include <QStyledItemDelegate>

namespace glix::ui {
namespace {

constexpr int kPathRole = Qt::UserRole;
constexpr int kDepthRole = Qt::UserRole + 1;
constexpr int kIndentPerDepth = 8;

class IndentingDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        QStyleOptionViewItem indented(option);
        indented.rect.adjust(index.data(kDepthRole).toInt() * kIndentPerDepth, 0, 0, 0);
        QStyledItemDelegate::paint(painter, indented, index);
    }

    [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const override
    {
        return QStyledItemDelegate::sizeHint(option, index)
            + QSize(index.data(kDepthRole).toInt() * kIndentPerDepth, 0);
    }
};

} // namespace

DirectoryList::DirectoryList(QWidget* parent)
    : QListWidget(parent)
{
    setItemDelegate(new IndentingDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
    connect(this, &QAbstractItemView::activated, this, &DirectoryList::open);
}

void DirectoryList::setDirectory(const QString& path)
{
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    if (absolute == directory_)
        return;
    directory_ = absolute;
    fill();
    emit directoryChanged(directory_);
}

void DirectoryList::open(const QModelIndex& index)
{
    const QString target = index.data(kPathRole).toString();
    // The folder may have gone since the list was made; show what is there now.
    if (!QFileInfo(target).isDir()) {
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

    const auto add = [this](const QIcon& icon, const QString& name, const QString& path,
                            int depth) {
        auto* item = new QListWidgetItem(icon, name, this);
        item->setData(kPathRole, path);
        item->setData(kDepthRole, depth);
        return item;
    };

    QListWidgetItem* current = add(openFolder, QStringLiteral("/"), QStringLiteral("/"), 0);
    QString path;
    int depth = 0;
    for (const QString& part : directory_.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        current = add(openFolder, part, path, ++depth);
    }

    const QDir here(directory_);
    const QStringList subfolders
        = here.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
    for (const QString& name : subfolders)
        add(closedFolder, name, here.filePath(name), depth + 1);

    setCurrentItem(current);
    scrollToItem(current);
}

} // namespace glix::ui
