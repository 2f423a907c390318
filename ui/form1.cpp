/*
 * Builds the main window: a black, frameless tool window with a painted raised border, and an
 * inner widget inset by that border that holds the pictures, the two lists, three picture buttons
 * and the counter frame. A folder change in the directory list relists the file list. "Kill GLIXs"
 * runs the repair pass on the chosen folder and level, and shows progress in the red bar and the
 * counter. On a failure, a box goes through the presenter and the program ends. Quit, closing the
 * window and a failed pass all go through endProgram.
 */
#include "form1.hpp"

#include "caption_frame.hpp"
#include "directory_list.hpp"
#include "file_list.hpp"
#include "form2.hpp"
#include "pictures.hpp"
#include "window_progress.hpp"

#include "glix/repair_pass.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <cstdlib>

namespace glix::ui {
namespace {

const QColor kBlack(0, 0, 0);
const QColor kRed(255, 0, 0);
const QColor kWhite(255, 255, 255);
// The classic 3D shades of the border and of the lists' sunken edges.
const QColor kFace(192, 192, 192);
const QColor kShadow(128, 128, 128);
const QColor kDarkShadow(64, 64, 64);

// Black base and red text for the entries. The face and shadow roles draw the sunken WinPanel
// frame, and a navy highlight marks a selection.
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
    palette.setColor(QPalette::Highlight, QColor(0, 0, 128));
    palette.setColor(QPalette::HighlightedText, kWhite);
    return palette;
}

template <typename List>
List* makeList(const QString& name, const QString& accessibleName, const QRect& geometry,
               QWidget* parent)
{
    auto* list = new List(parent);
    list->setObjectName(name);
    list->setAccessibleName(accessibleName);
    list->setGeometry(geometry);
    // The fixed size keeps each list exactly at its layout coordinates, whatever its size hint
    // says.
    list->setFixedSize(geometry.size());
    list->setPalette(listPalette());
    list->setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
    list->setCursor(Qt::UpArrowCursor);
    return list;
}

QFont counterFont()
{
    QFont font(QStringLiteral("MS Sans Serif"), 24);
    // The style hint lets a sans-serif font stand in where the named font is missing.
    font.setStyleHint(QFont::SansSerif);
    return font;
}

} // namespace

// The Tool and frameless flags take away the system's frame; the border is painted instead, and
// closeEvent ends the program.
Form1::Form1(FailurePresenter presentFailure, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint)
    , presentFailure_(std::move(presentFailure))
{
    setObjectName(QStringLiteral("Form1"));
    setGeometry(kGeometry);
    setFixedSize(kGeometry.size());
    setCursor(Qt::ArrowCursor);
    QPalette black = palette();
    black.setColor(QPalette::Window, kBlack);
    black.setColor(QPalette::WindowText, kRed);
    setPalette(black);

    // The controls are placed relative to the inside of the border and clipped by it.
    inside_ = new QWidget(this);
    // With a 3-pixel border, the 473x356 window leaves a 467x350 area at (3,3). Every control
    // coordinate below is measured from that corner.
    inside_->setGeometry(rect().adjusted(kBorderWidth, kBorderWidth, -kBorderWidth, -kBorderWidth));

    const auto picture = [this](const char* name, const char* resource, const QRect& geometry) {
        auto* label = new PictureLabel(QString::fromLatin1(resource), geometry, inside_);
        label->setObjectName(QString::fromLatin1(name));
        return label;
    };
    const auto button = [this](const char* name, const char* resource, const QString& words,
                               const QRect& geometry) {
        auto* pictureButton
            = new PictureButton(QString::fromLatin1(resource), words, geometry, inside_);
        pictureButton->setObjectName(QString::fromLatin1(name));
        return pictureButton;
    };

    picture("Picture1", ":/assets/title.png", {0, 0, 475, 83})->setAccessibleName(
        QStringLiteral("GLIX Killer"));
    picture("Picture3", ":/assets/tagline.png", {216, 72, 256, 33});
    picture("Picture2", ":/assets/author.png", {8, 88, 150, 34});
    // Kept because the progress shown during a pass draws into this bar.
    picture4_ = picture("Picture4", ":/assets/redbar.png", {8, 128, 460, 25});

    dir1_ = makeList<DirectoryList>(QStringLiteral("Dir1"), QStringLiteral("Directories"),
                                    {16, 168, 137, 182}, inside_);
    file1_ = makeList<FileList>(QStringLiteral("File1"), QStringLiteral("Level files"),
                                {160, 168, 137, 173}, inside_);

    auto* picture6 = button("Picture6", ":/assets/kill.png", QStringLiteral("Kill GLIXs"),
                            {320, 160, 147, 30});
    auto* picture7 = button("Picture7", ":/assets/help.png", QStringLiteral("Help/About"),
                            {312, 200, 156, 34});
    auto* picture5
        = button("Picture5", ":/assets/quit.png", QStringLiteral("Quit"), {400, 240, 62, 39});

    auto* frame1 = new CaptionFrame(QStringLiteral("GLIXs Killed"), inside_);
    frame1->setObjectName(QStringLiteral("Frame1"));
    frame1->setGeometry(304, 280, 161, 65);
    frame1->setFixedSize(frame1->size());
    QPalette framePalette = frame1->palette();
    framePalette.setColor(QPalette::Window, kBlack);
    framePalette.setColor(QPalette::WindowText, kRed);
    framePalette.setColor(QPalette::Light, kWhite);
    framePalette.setColor(QPalette::Dark, kShadow);
    frame1->setPalette(framePalette);

    label1_ = new QLabel(QStringLiteral("0"), frame1);
    label1_->setObjectName(QStringLiteral("Label1"));
    label1_->setAccessibleName(QStringLiteral("GLIXs Killed"));
    label1_->setGeometry(8, 16, 145, 37);
    label1_->setFixedSize(label1_->size());
    label1_->setAlignment(Qt::AlignCenter);
    label1_->setTextFormat(Qt::PlainText);
    label1_->setFont(counterFont());
    // The background must be filled for the black to show behind the white digits inside the
    // frame.
    label1_->setAutoFillBackground(true);
    QPalette counterPalette = label1_->palette();
    counterPalette.setColor(QPalette::Window, kBlack);
    counterPalette.setColor(QPalette::WindowText, kWhite);
    label1_->setPalette(counterPalette);

    // Every folder the directory list moves to is relisted in the file list at once.
    connect(dir1_, &DirectoryList::directoryChanged, file1_, &FileList::setDirectory);
    connect(picture6, &QAbstractButton::clicked, this, &Form1::killGlixs);
    connect(picture7, &QAbstractButton::clicked, this, &Form1::showHelp);
    connect(picture5, &QAbstractButton::clicked, this, [this] { endProgram(EXIT_SUCCESS); });

    // The directory list is set last, after the connection above, so the first folder also fills
    // the file list.
    dir1_->setDirectory(QDir::homePath());
}

Form1::~Form1() = default;

void Form1::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), kBlack);

    // A raised edge: light outer and inner lines on the top and left, shadows on the
    // bottom and right, and the face colour filling the rest of the border.
    const QRect outer = rect();
    // Each top line stops one pixel short, so the bottom-right colour owns the top-right corner.
    const auto edge = [&painter](const QRect& r, const QColor& topLeft, const QColor& bottomRight) {
        painter.setPen(topLeft);
        painter.drawLine(r.topLeft(), r.topRight() - QPoint(1, 0));
        painter.drawLine(r.topLeft(), r.bottomLeft() - QPoint(0, 1));
        painter.setPen(bottomRight);
        painter.drawLine(r.bottomLeft(), r.bottomRight());
        painter.drawLine(r.topRight(), r.bottomRight());
    };
    edge(outer, kFace, kDarkShadow);
    edge(outer.adjusted(1, 1, -1, -1), kWhite, kShadow);
    painter.setPen(kFace);
    // With a 1-pixel pen, drawRect covers one pixel past the rectangle's width and height.
    // Shrinking by 3 on the right and bottom therefore leaves a ring 2 pixels in on every side:
    // for 473 wide, x runs from 2 to 470.
    painter.drawRect(outer.adjusted(2, 2, -3, -3));
}

void Form1::closeEvent(QCloseEvent* event)
{
    // "Quit" is the way out, but a window manager may close the window anyway: a tool
    // window does not end the program by itself, so end it as "Quit" does.
    event->accept();
    endProgram(EXIT_SUCCESS);
}

void Form1::killGlixs()
{
    // The progress object lives on the stack for the whole synchronous pass and updates the bar
    // and the counter.
    WindowProgress progress(*picture4_, *label1_);
    // The folder and the level are turned into file-system bytes before reaching the engine.
    const PassResult result = run_repair_pass(QFile::encodeName(dir1_->directory()).toStdString(),
                                              QFile::encodeName(file1_->selectedName()).toStdString(),
                                              progress);
    if (result.ok())
        return;
    // The message is read as local 8-bit text. The default presenter blocks until the user closes
    // the box, and only then does the program end with EXIT_FAILURE.
    const std::unique_ptr<QMessageBox> box
        = makeFailureBox(QString::fromLocal8Bit(result.failure->message), this);
    presentFailure_(*box);
    endProgram(EXIT_FAILURE);
}

void Form1::showHelp()
{
    // The help window is made once and reused; raising and activating it bring it forward when it
    // is already open.
    if (form2_ == nullptr)
        form2_ = new Form2(this);
    form2_->show();
    form2_->raise();
    form2_->activateWindow();
}

void Form1::endProgram(int status)
{
    // Hidden at once so that clicks still queued from a long pass reach nothing.
    if (form2_ != nullptr)
        form2_->hide();
    hide();
    // exit makes the running event loop return with this status.
    QCoreApplication::exit(status);
}

} // namespace glix::ui
