#include "pictures.hpp"

#include <QGuiApplication>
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

PictureLabel::PictureLabel(const QString& resource, const QRect& geometry, QWidget* parent)
    : QLabel(parent)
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
    // The window has no keyboard shortcuts of its own; the pictures are mouse targets.
    setFocusPolicy(Qt::NoFocus);
}

QSize PictureButton::sizeHint() const { return size(); }

void PictureButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawPixmap(0, 0, picture_);
}

} // namespace glix::ui
