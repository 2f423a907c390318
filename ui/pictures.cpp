#include "pictures.hpp"

#include "colours.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace glix::ui {

QIcon programIcon()
{
    QIcon icon;
    for (const int size : {16, 32, 64})
        icon.addFile(QStringLiteral(":/assets/icon-%1.png").arg(size), QSize(size, size));
    return icon;
}

namespace {

// A 16-unit folder in the blues of the classic file dialogs, at SIZE pixels.
QPixmap drawFolder(bool open, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 16.0, size / 16.0);
    const QColor outline(38, 84, 150);
    painter.setPen(QPen(outline, 0.8));

    QPainterPath back;
    back.moveTo(1, 13.5);
    back.lineTo(1, 3.5);
    back.lineTo(6, 3.5);
    back.lineTo(7.5, 5);
    back.lineTo(14.5, 5);
    back.lineTo(14.5, 13.5);
    back.closeSubpath();
    QLinearGradient backFill(0, 3.5, 0, 13.5);
    backFill.setColorAt(0, QColor(150, 192, 240));
    backFill.setColorAt(1, QColor(74, 130, 204));
    painter.setBrush(open ? QBrush(QColor(74, 124, 190)) : QBrush(backFill));
    painter.drawPath(back);
    if (!open) {
        painter.setPen(QPen(QColor(214, 232, 252), 0.8));
        painter.drawLine(QPointF(1.8, 6.2), QPointF(13.7, 6.2));
        return pixmap;
    }

    // The open folder's front leans forward, out of its back.
    QPainterPath front;
    front.moveTo(1, 13.5);
    front.lineTo(3.5, 7);
    front.lineTo(15.5, 7);
    front.lineTo(13, 13.5);
    front.closeSubpath();
    QLinearGradient frontFill(0, 7, 0, 13.5);
    frontFill.setColorAt(0, QColor(178, 212, 248));
    frontFill.setColorAt(1, QColor(96, 150, 220));
    painter.setBrush(frontFill);
    painter.drawPath(front);
    return pixmap;
}

} // namespace

QIcon folderIcon(bool open)
{
    QIcon icon;
    for (const int size : {16, 32})
        icon.addPixmap(drawFolder(open, size));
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
