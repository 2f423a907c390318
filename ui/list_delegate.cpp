/*
 * Paints list entries shifted right by depth (kDepthRole times indentStep_), with the style's
 * focus mark replaced by a kFocusMark frame. sizeHint widens by the same indent, and helpEvent
 * uses that width to show the full text as a tooltip when the entry runs past the viewport.
 */
#include "list_delegate.hpp"

#include "colours.hpp"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

namespace glix::ui {

int ListDelegate::indent(const QModelIndex& index) const
{
    // A missing or non-numeric depth gives 0, so no indent. Depth 3 at the default step of 8 gives
    // 24 pixels.
    return index.data(kDepthRole).toInt() * indentStep_;
}

void ListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const
{
    QStyleOptionViewItem indented(option);
    // Only the left edge moves, so the base paint draws inside the narrowed rectangle.
    indented.rect.adjust(indent(index), 0, 0, 0);
    // The style's own mark of the current entry is near-black, lost on the black list.
    const bool current = option.state.testFlag(QStyle::State_HasFocus);
    indented.state.setFlag(QStyle::State_HasFocus, false);
    QStyledItemDelegate::paint(painter, indented, index);
    if (current) {
        painter->save();
        painter->setPen(kFocusMark);
        painter->setBrush(Qt::NoBrush);
        // Shrunk by one pixel so the one-pixel pen stays inside the entry's indented rectangle.
        painter->drawRect(indented.rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }
}

QSize ListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    return QStyledItemDelegate::sizeHint(option, index) + QSize(indent(index), 0);
}

bool ListDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                             const QModelIndex& index)
{
    if (event->type() == QEvent::ToolTip && index.isValid()) {
        // Example: x 0, indent 16 and a base width of 120 give a right edge of 136; in a 130-pixel
        // viewport the tooltip appears.
        const int right = option.rect.x() + sizeHint(option, index).width();
        if (right > view->viewport()->width()) {
            QToolTip::showText(event->globalPos(), index.data(Qt::DisplayRole).toString(), view);
            return true;
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

} // namespace glix::ui
