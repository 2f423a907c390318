#pragma once

#include <QByteArray>
#include <QIcon>
#include <QListWidget>

namespace glix::ui {

class ListDelegate;

// One entry of a list as it should be.
struct ListRow {
    QByteArray key; // what the entry stands for (a name or a path) as the file system's bytes
    QString text;
    QIcon icon;
    int depth = 0;
    bool hidden = false; // a hidden folder: drawn apart from the others
    QString description; // what a screen reader says after the name
};

// What both lists of the main window share: red names on black in a sunken frame,
// a keyboard focus and a current entry that a person sees, and entries that are
// brought up to date without being made anew.
class ChoiceList : public QListWidget {
    Q_OBJECT

public:
    static constexpr int kKeyRole = Qt::UserRole;
    // Room inside the frame for the focus ring.
    static constexpr int kFocusRingWidth = 2;

    explicit ChoiceList(QWidget* parent = nullptr);

    [[nodiscard]] static QByteArray keyOf(const QListWidgetItem* item);

protected:
    [[nodiscard]] ListDelegate* delegate() const { return delegate_; }

    QListWidgetItem* makeItem(const ListRow& row);

    // Makes the entries from row FIRST on exactly ROWS. Entries already there stay
    // as they are, so the current entry and the selection stay, and a screen reader
    // hears nothing about entries that did not change. ROWS come in the list's order.
    void syncRows(int first, const QList<ListRow>& rows);

    bool event(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ListDelegate* delegate_ = nullptr;
};

} // namespace glix::ui
