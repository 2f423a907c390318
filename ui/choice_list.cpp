/*
 * Builds the red-on-black list shared by the window's lists and keeps its entries in step with
 * wanted rows. Each entry carries its key in kKeyRole, so syncRows can tell which entries stay, go
 * or are new. The painting of a focus ring and the first arrow press make the keyboard's place
 * visible.
 */
#include "choice_list.hpp"

#include "colours.hpp"
#include "list_delegate.hpp"

#include <QKeyEvent>
#include <QPainter>
#include <QSet>

namespace glix::ui {
namespace {

// Red names on black entries, grey 3D shades for the sunken frame, navy selection with white text.
QPalette listPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Base, kBlack);
    palette.setColor(QPalette::Text, kRed);
    palette.setColor(QPalette::Window, kFace);
    palette.setColor(QPalette::Button, kFace);
    palette.setColor(QPalette::ButtonText, kBlack);
    palette.setColor(QPalette::Light, kWhite);
    palette.setColor(QPalette::Midlight, kFace);
    palette.setColor(QPalette::Dark, kShadow);
    palette.setColor(QPalette::Mid, kShadow);
    palette.setColor(QPalette::Shadow, kDarkShadow);
    palette.setColor(QPalette::Highlight, kNavy);
    palette.setColor(QPalette::HighlightedText, kWhite);
    palette.setColor(QPalette::ToolTipBase, kBlack);
    palette.setColor(QPalette::ToolTipText, kRed);
    return palette;
}

} // namespace

ChoiceList::ChoiceList(QWidget* parent) : QListWidget(parent), delegate_(new ListDelegate(this))
{
    setItemDelegate(delegate_);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
    setPalette(listPalette());
    setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
    // Leaves kFocusRingWidth pixels on each side between frame and entries, the room event()
    // paints the ring into.
    setViewportMargins(kFocusRingWidth, kFocusRingWidth, kFocusRingWidth, kFocusRingWidth);
}

QByteArray ChoiceList::keyOf(const QListWidgetItem* item)
{
    // A null item gives an empty key.
    return item != nullptr ? item->data(kKeyRole).toByteArray() : QByteArray();
}

QListWidgetItem* ChoiceList::makeItem(const ListRow& row)
{
    auto* item = new QListWidgetItem(row.icon, row.text);
    item->setData(kKeyRole, row.key);
    item->setData(ListDelegate::kDepthRole, row.depth);
    if (!row.description.isEmpty())
        item->setData(Qt::AccessibleDescriptionRole, row.description);
    if (row.hidden) {
        item->setForeground(kPaleRed);
        // Starts from the list's own font so a hidden entry keeps the size of the others.
        QFont italic = font();
        italic.setItalic(true);
        item->setFont(italic);
    }
    return item;
}

void ChoiceList::syncRows(int first, const QList<ListRow>& rows)
{
    QSet<QByteArray> wanted;
    for (const ListRow& row : rows)
        wanted.insert(row.key);
    // Walks from the end so a removal never shifts an entry not yet checked; rows before FIRST are
    // never touched.
    for (int at = count() - 1; at >= first; --at) {
        if (wanted.contains(keyOf(item(at))))
            continue;
        // Left current, a gone entry would hand its selection to the next one: a level
        // the user never chose.
        if (currentRow() == at)
            selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
        delete takeItem(at);
    }
    // What is left is in the list's order already; the new entries go in between.
    int at = first;
    // Merges by position: with entries a, c and ROWS a, b, c, a matches (at 1), b is inserted
    // before c (at 2), then c matches.
    for (const ListRow& row : rows) {
        if (at < count() && keyOf(item(at)) == row.key) {
            ++at;
            continue;
        }
        insertItem(at++, makeItem(row));
    }
}

bool ChoiceList::event(QEvent* event)
{
    // The base class paints first, so the ring lands on top of it.
    const bool handled = QListWidget::event(event);
    if (event->type() == QEvent::Paint) {
        // The ring between the frame and the entries, white while the keyboard is here.
        QPainter painter(this);
        const QRect ring = contentsRect();
        const QColor colour = hasFocus() ? kFocusMark : palette().color(QPalette::Base);
        for (int step = 0; step < kFocusRingWidth; ++step) {
            painter.setPen(colour);
            // Each step draws one rectangle a pixel further in; drawRect covers width plus one,
            // hence the -1.
            painter.drawRect(ring.adjusted(step, step, -step - 1, -step - 1));
        }
    }
    return handled;
}

void ChoiceList::focusInEvent(QFocusEvent* event)
{
    QListWidget::focusInEvent(event);
    // Repaints so the ring changes colour.
    update();
}

void ChoiceList::focusOutEvent(QFocusEvent* event)
{
    QListWidget::focusOutEvent(event);
    update();
}

void ChoiceList::keyPressEvent(QKeyEvent* event)
{
    // With nothing chosen yet, the first arrow press chooses the entry the focus mark
    // is on (the first, after Tab) instead of the one after it.
    const bool arrow = event->key() == Qt::Key_Up || event->key() == Qt::Key_Down;
    // Keypad arrows carry KeypadModifier, masked off so they still count as plain.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (arrow && plain && selectedItems().isEmpty() && currentItem() != nullptr
        && currentItem()->flags().testFlag(Qt::ItemIsSelectable)) {
        // Selects the current entry in place and returns, so the base class does not move past it.
        setCurrentItem(currentItem(), QItemSelectionModel::ClearAndSelect);
        scrollToItem(currentItem());
        return;
    }
    QListWidget::keyPressEvent(event);
}

} // namespace glix::ui
