#include "pictures.hpp"

#include "colours.hpp"

#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <condition_variable>
#include <mutex>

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
    const QColor outline(40, 92, 166);
    painter.setPen(QPen(outline, 0.8));

    QPainterPath back;
    back.moveTo(0.5, 14);
    back.lineTo(0.5, 2.5);
    back.lineTo(6, 2.5);
    back.lineTo(7.5, 4);
    back.lineTo(15.5, 4);
    back.lineTo(15.5, 14);
    back.closeSubpath();
    QLinearGradient backFill(0, 2.5, 0, 14);
    backFill.setColorAt(0, QColor(196, 224, 252));
    backFill.setColorAt(1, QColor(96, 156, 226));
    painter.setBrush(open ? QBrush(QColor(84, 136, 204)) : QBrush(backFill));
    painter.drawPath(back);
    if (!open) {
        painter.setPen(QPen(QColor(236, 244, 255), 0.8));
        painter.drawLine(QPointF(1.3, 5.3), QPointF(14.7, 5.3));
        return pixmap;
    }

    // The open folder's front leans forward, out of its back.
    QPainterPath front;
    front.moveTo(0.5, 14);
    front.lineTo(3.3, 6.5);
    front.lineTo(15.6, 6.5);
    front.lineTo(13, 14);
    front.closeSubpath();
    QLinearGradient frontFill(0, 6.5, 0, 14);
    frontFill.setColorAt(0, QColor(204, 228, 252));
    frontFill.setColorAt(1, QColor(106, 164, 230));
    painter.setBrush(frontFill);
    painter.drawPath(front);
    return pixmap;
}

} // namespace

QIcon folderIcon(bool open)
{
    QIcon icon;
    for (const int size : {kFolderIconSize, 2 * kFolderIconSize})
        icon.addPixmap(drawFolder(open, size));
    return icon;
}

namespace {

struct ReadAhead {
    std::mutex mutex;
    std::condition_variable decoded;
    QStringList announced; // being decoded
    QHash<QString, QImage> images;
};

ReadAhead& readAhead()
{
    static ReadAhead state;
    return state;
}

// The picture read ahead from RESOURCE, once it is; a null image when there is none.
QImage takeReadAhead(const QString& resource)
{
    ReadAhead& state = readAhead();
    std::unique_lock lock(state.mutex);
    state.decoded.wait(lock, [&] { return !state.announced.contains(resource); });
    return state.images.take(resource);
}

} // namespace

void readPicturesAhead(const QStringList& resources, qreal devicePixelRatio)
{
    if (devicePixelRatio != 1.0)
        return;
    ReadAhead& state = readAhead();
    {
        const std::lock_guard lock(state.mutex);
        state.announced += resources;
    }
    for (const QString& resource : resources) {
        QImage image(resource);
        {
            const std::lock_guard lock(state.mutex);
            state.announced.removeOne(resource);
            if (!image.isNull())
                state.images.insert(resource, std::move(image));
        }
        state.decoded.notify_all();
    }
}

QPixmap loadPicture(const QString& resource, QSize size)
{
    QImage image = takeReadAhead(resource);
    if (!image.isNull() && image.size() == size)
        return QPixmap::fromImage(std::move(image));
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
