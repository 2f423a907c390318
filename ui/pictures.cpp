#include "pictures.hpp"

#include "colours.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>

namespace glix::ui {

QIcon programIcon()
{
    QIcon icon;
    for (const int size : {16, 32, 64})
        icon.addFile(QStringLiteral(":/assets/icon-%1.png").arg(size), QSize(size, size));
    return icon;
}

QPixmap loadPicture(const QString& resource, QSize size)
{
    return QIcon(resource).pixmap(size, qApp->devicePixelRatio());
}

PictureLabel::PictureLabel(const QString& resource, const QRect& geometry, QWidget* parent) : QLabel(parent)
{
    setGeometry(geometry);
    setFixedSize(geometry.size());
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setPixmap(loadPicture(resource, geometry.size()));
}

PictureButton::PictureButton(const QString& resource, const QString& words, const QRect& geometry,
                             QWidget* parent)
    : QAbstractButton(parent)
    , picture_(loadPicture(resource, geometry.size()))
{
    setGeometry(geometry);
    setFixedSize(geometry.size());
    setAccessibleName(words);
    setCursor(Qt::UpArrowCursor);
    // Reached with Tab like any button; a click does not move the focus mark to it.
    setFocusPolicy(Qt::TabFocus);
}

QSize PictureButton::sizeHint() const { return size(); }

void PictureButton::keyPressEvent(QKeyEvent* event)
{
    // Space is the toolkit's own; Enter acts on a focused button too, as in dialogs.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void PictureButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawPixmap(0, 0, picture_);
    if (hasFocus()) {
        // A dotted frame in the lettering's red: the classic focus mark, in the window's colours.
        QPen pen(kRed, 1, Qt::DotLine);
        painter.setPen(pen);
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

} // namespace glix::ui
