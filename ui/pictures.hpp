#pragma once

#include <QAbstractButton>
#include <QIcon>
#include <QLabel>
#include <QPixmap>

namespace glix::ui {

// The program icon in every size the assets provide.
QIcon programIcon();

// The folder lists' folder, closed or open, drawn here rather than asked of the
// desktop's icon theme: looking a name up in a theme without it walks hundreds of
// folders, a large part of the time the window takes to open.
// kFolderIconSize pixels square, and twice that for screens of twice the density.
constexpr int kFolderIconSize = 16;
QIcon folderIcon(bool open);

// A picture from the assets at its layout size; QIcon picks the @2x file on HiDPI screens.
QPixmap loadPicture(const QString& resource, QSize size);

// Decoding is most of what loadPicture costs, and the window needs all its pictures
// as it opens: another thread may decode them ahead. This decodes RESOURCES on the
// calling thread, for loadPicture to take rather than decode them again; asked for
// one still being decoded, loadPicture waits for it. Only on screens of one pixel
// per point (DEVICE_PIXEL_RATIO 1), where the file without "@2x" is the one shown.
void readPicturesAhead(const QStringList& resources, qreal devicePixelRatio);

// A borderless picture that only decorates: the normal pointer, no click.
class PictureLabel final : public QLabel {
    Q_OBJECT

public:
    PictureLabel(const QString& resource, const QRect& geometry, QWidget* parent);
};

// A picture of words that acts as a button on a click (press and release inside it),
// or from the keyboard when it has the focus (Space or Enter).
// A button rather than a label so accessibility tools see it as one and can press it.
class PictureButton final : public QAbstractButton {
    Q_OBJECT

public:
    PictureButton(const QString& resource, const QString& words, const QRect& geometry, QWidget* parent);

    [[nodiscard]] QSize sizeHint() const override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap picture_;
};

} // namespace glix::ui
