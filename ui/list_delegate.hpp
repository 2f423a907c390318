#pragma once

#include <QStyledItemDelegate>

namespace glix::ui {

// Draws the entries of both lists: indented by their depth (for the directory list's
// path), the current entry of the list with the keyboard focus framed in white, and,
// when an entry is cut off by the list's width, shows it whole in a tooltip.
class ListDelegate final : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int kDepthRole = Qt::UserRole + 1;

    using QStyledItemDelegate::QStyledItemDelegate;

    // Pixels of indentation per step of depth.
    void setIndentStep(int pixels) { indentStep_ = pixels; }
    [[nodiscard]] int indentStep() const { return indentStep_; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

private:
    [[nodiscard]] int indent(const QModelIndex& index) const;

    int indentStep_ = 8;
};

} // namespace glix::ui
