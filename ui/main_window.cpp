#include "main_window.hpp"

#include "caption_frame.hpp"
#include "colours.hpp"
#include "directory_list.hpp"
#include "file_list.hpp"
#include "folder.hpp"
#include "help_window.hpp"
#include "pictures.hpp"
#include "window_progress.hpp"

#include "glix/failure_words.hpp"
#include "glix/repair_pass.hpp"

#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyleHints>
#include <QUrl>

#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace glix::ui {
namespace {

template <typename List>
List* makeList(const QString& name, const QString& accessibleName, const QRect& geometry, QWidget* parent)
{
    auto* list = new List(parent);
    list->setObjectName(name);
    list->setAccessibleName(accessibleName);
    list->setGeometry(geometry);
    list->setFixedSize(geometry.size());
    list->setCursor(Qt::UpArrowCursor);
    return list;
}

QFont counterFont()
{
    QFont font(QStringLiteral("MS Sans Serif"), 24);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QString counterName(const QString& count) { return MainWindow::tr("GLIXs Killed: %1").arg(count); }

QString glixCount(const QString& count)
{
    return count == QLatin1String("1") ? MainWindow::tr("1 GLIX") : MainWindow::tr("%1 GLIXs").arg(count);
}

// The one level a drop carries, as the file system's bytes; empty for anything else.
QByteArray droppedLevel(const QMimeData* mime)
{
    if (mime == nullptr || !mime->hasUrls() || mime->urls().size() != 1)
        return {};
    const QByteArray path = localPathOf(mime->urls().constFirst());
    return !path.isEmpty() && isSelectableLevel(path) ? path : QByteArray();
}

// A level is only ever taken as a copy or a link: a source told that its level was
// moved may delete it.
bool acceptLevelDrop(QDropEvent* event)
{
    if (droppedLevel(event->mimeData()).isEmpty())
        return false;
    if (event->possibleActions().testFlag(Qt::CopyAction))
        event->setDropAction(Qt::CopyAction);
    else if (event->possibleActions().testFlag(Qt::LinkAction))
        event->setDropAction(Qt::LinkAction);
    else
        return false;
    event->accept();
    return true;
}

// How long a window manager may take to report where it put the window.
constexpr std::chrono::milliseconds kSettleTime{1500};

bool isKillInput(const QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        return true;
    default:
        return false;
    }
}

// Both windows are plain widgets, which screen readers would meet as nameless panes.
QAccessibleInterface* windowAccessibility(const QString& className, QObject* object)
{
    if (className == QLatin1String(MainWindow::staticMetaObject.className())
        || className == QLatin1String(HelpWindow::staticMetaObject.className()))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    return nullptr;
}

// Whether a window may put itself where it wants on this platform: everywhere but
// under Wayland, where only the compositor places windows.
bool placesItself() { return !QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

// RECT moved as little as needed to lie within AREA (its top left kept when it is too big).
QRect movedInto(QRect rect, const QRect& area)
{
    rect.moveLeft(std::max(area.left(), std::min(rect.left(), area.right() + 1 - rect.width())));
    rect.moveTop(std::max(area.top(), std::min(rect.top(), area.bottom() + 1 - rect.height())));
    return rect;
}

} // namespace

MainWindow::MainWindow(FailurePresenter presentFailure, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint)
    , presentFailure_(std::move(presentFailure))
{
    setUpWindow();
    // The controls are placed relative to the inside of the border and clipped by it.
    inside_ = new QWidget(this);
    inside_->setGeometry(rect().adjusted(kBorderWidth, kBorderWidth, -kBorderWidth, -kBorderWidth));
    addPictures();
    addLists();
    addButtons();
    addCounter();
    addUndo();
}

void MainWindow::setUpWindow()
{
    static const bool rolesInstalled = [] {
        QAccessible::installFactory(windowAccessibility);
        return true;
    }();
    (void)rolesInstalled;
    setObjectName(QStringLiteral("Form1"));
    setGeometry(kGeometry);
    setFixedSize(kGeometry.size());
    placeOnScreen();
    setCursor(Qt::ArrowCursor);
    setAcceptDrops(true);
    // A cut name's tooltip is wanted while the user looks at a file manager beside it.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    QPalette black = palette();
    black.setColor(QPalette::Window, kBlack);
    black.setColor(QPalette::WindowText, kRed);
    setPalette(black);
}

void MainWindow::addPictures()
{
    const auto picture
        = [this](const char* name, const char* resource, const QString& words, const QRect& geometry) {
              auto* label = new PictureLabel(QString::fromLatin1(resource), geometry, inside_);
              label->setObjectName(QString::fromLatin1(name));
              label->setAccessibleName(words);
              return label;
          };
    // The files pictures() names.
    picture("Picture1", ":/assets/title.png", QStringLiteral("GLIX Killer"), {0, 0, 475, 83});
    picture("Picture3", ":/assets/tagline.png", QStringLiteral("solid walls for every level"),
            {216, 72, 256, 33});
    picture("Picture2", ":/assets/author.png", QStringLiteral("by the GLIX Killer team"), {8, 88, 150, 34});
    redBar_ = picture("Picture4", ":/assets/redbar.png", QStringLiteral("Red bar"), {8, 128, 460, 25});
    redBar_->setAccessibleDescription(QStringLiteral("Hidden while a level is being repaired"));
}

void MainWindow::addLists()
{
    directoryList_ = makeList<DirectoryList>(QStringLiteral("Dir1"), QStringLiteral("Directories"),
                                             {16, 168, 137, 182}, inside_);
    fileList_ = makeList<FileList>(QStringLiteral("File1"), QStringLiteral("Level files"),
                                   {160, 168, 137, 173}, inside_);
    connect(directoryList_, &DirectoryList::directoryChanged, fileList_,
            [this](const QByteArray& folder) { fileList_->setDirectory(folder, directoryList_->listing()); });
    // The level list only watches the folder once given that read: what changed in
    // between, the folder list saw.
    connect(directoryList_, &DirectoryList::listingChanged, fileList_,
            [this] { fileList_->setDirectory(directoryList_->directory(), directoryList_->listing()); });
    // Listed before any text is measured (the frame's caption is the first): at
    // start-up the fonts are still being looked up on another thread meanwhile.
    directoryList_->setDirectory(startFolder());
    connect(directoryList_, &DirectoryList::directoryChanged, this, &MainWindow::updateTitle);
    connect(fileList_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &MainWindow::updateTitle);
    updateTitle();
}

void MainWindow::addButtons()
{
    const auto button = [this](const char* name, const char* resource, const QString& words,
                               const QRect& geometry) {
        auto* pictureButton = new PictureButton(QString::fromLatin1(resource), words, geometry, inside_);
        pictureButton->setObjectName(QString::fromLatin1(name));
        return pictureButton;
    };
    killButton_ = button("Picture6", ":/assets/kill.png", QStringLiteral("Kill GLIXs"), {320, 160, 147, 30});
    helpButton_ = button("Picture7", ":/assets/help.png", QStringLiteral("Help/About"), {312, 200, 156, 34});
    quitButton_ = button("Picture5", ":/assets/quit.png", QStringLiteral("Quit"), {400, 240, 62, 39});
    connect(killButton_, &QAbstractButton::clicked, this, &MainWindow::killGlixs);
    connect(helpButton_, &QAbstractButton::clicked, this, &MainWindow::showHelp);
    connect(quitButton_, &QAbstractButton::clicked, this, [this] { endProgram(EXIT_SUCCESS); });
    killButton_->installEventFilter(this);
}

void MainWindow::addCounter()
{
    auto* frame = new CaptionFrame(QStringLiteral("GLIXs Killed"), inside_);
    frame->setObjectName(QStringLiteral("Frame1"));
    frame->setAccessibleName(QStringLiteral("GLIXs Killed"));
    frame->setGeometry(304, 280, 161, 65);
    frame->setFixedSize(frame->size());
    QPalette framePalette = frame->palette();
    framePalette.setColor(QPalette::Window, kBlack);
    framePalette.setColor(QPalette::WindowText, kRed);
    framePalette.setColor(QPalette::Light, kWhite);
    framePalette.setColor(QPalette::Dark, kShadow);
    frame->setPalette(framePalette);

    counter_ = new QLabel(QStringLiteral("0"), frame);
    counter_->setObjectName(QStringLiteral("Label1"));
    counter_->setAccessibleName(counterName(counter_->text()));
    counter_->setGeometry(8, 16, 145, 37);
    counter_->setFixedSize(counter_->size());
    counter_->setAlignment(Qt::AlignCenter);
    counter_->setTextFormat(Qt::PlainText);
    counter_->setFont(counterFont());
    counter_->setAutoFillBackground(true);
    QPalette counterPalette = counter_->palette();
    counterPalette.setColor(QPalette::Window, kBlack);
    counterPalette.setColor(QPalette::WindowText, kWhite);
    counter_->setPalette(counterPalette);
}

void MainWindow::addUndo()
{
    // Findable where the levels are: the file list's own menu and its tooltip, and the
    // same keys in the whole window.
    undoAction_ = new QAction(tr("Put back the version before the last repair"), this);
    undoAction_->setObjectName(QStringLiteral("undoRepair"));
    undoAction_->setShortcut(QKeySequence::Undo);
    undoAction_->setShortcutContext(Qt::WindowShortcut);
    undoAction_->setToolTip(tr("Put the selected level back as it was before its last repair (%1)")
                                .arg(undoAction_->shortcut().toString(QKeySequence::NativeText)));
    addAction(undoAction_);
    fileList_->addAction(undoAction_);
    fileList_->setContextMenuPolicy(Qt::ActionsContextMenu);
    fileList_->setToolTip(undoAction_->toolTip());
    const auto oneLevel = [this] { undoAction_->setEnabled(fileList_->selectedNames().size() == 1); };
    connect(fileList_->selectionModel(), &QItemSelectionModel::selectionChanged, undoAction_, oneLevel);
    oneLevel();
    connect(undoAction_, &QAction::triggered, this, &MainWindow::putBack);
}

MainWindow::~MainWindow() = default;

QStringList MainWindow::pictures()
{
    return {QStringLiteral(":/assets/title.png"),  QStringLiteral(":/assets/tagline.png"),
            QStringLiteral(":/assets/author.png"), QStringLiteral(":/assets/redbar.png"),
            QStringLiteral(":/assets/kill.png"),   QStringLiteral(":/assets/help.png"),
            QStringLiteral(":/assets/quit.png")};
}

bool MainWindow::selectLevel(const QByteArray& localPath)
{
    // The folder is asked of the system, so that a namesake level is never chosen.
    const QByteArray path = systemPath(localPath);
    if (path.isEmpty() || !isSelectableLevel(path))
        return false;
    const QByteArray folder = parentOf(path);
    if (directoryList_->directory() == folder)
        fileList_->setDirectory(folder); // it may have come after the list was last read
    else
        directoryList_->setDirectory(folder);
    return fileList_->selectName(lastNameOf(path));
}

MainWindow::Opened MainWindow::openPath(const QByteArray& localPath)
{
    if (selectLevel(localPath))
        return Opened::level;
    const QByteArray path = systemPath(localPath);
    if (path.isEmpty())
        return Opened::nothing;
    if (isFolder(path)) {
        directoryList_->setDirectory(path);
        return Opened::folder;
    }
    if (!isRegularFile(path))
        return Opened::nothing;
    directoryList_->setDirectory(parentOf(path));
    return Opened::folderOfFile;
}

void MainWindow::cascade(int place)
{
    move(kGeometry.topLeft() + place * kCascadeStep);
    placeOnScreen();
}

void MainWindow::placeOnScreen()
{
    QScreen* screen = QGuiApplication::screenAt(geometry().center());
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    if (screen != nullptr)
        setGeometry(movedInto(geometry(), screen->availableGeometry()));
}

void MainWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), kBlack);

    // A raised edge: light outer and inner lines on the top and left, shadows on the
    // bottom and right, and the face colour filling the rest of the border.
    const QRect outer = rect();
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
    painter.drawRect(outer.adjusted(2, 2, -3, -3));
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // "Quit" is the way out, but a window manager may close the window anyway: a tool
    // window does not end the program by itself, so end it as "Quit" does.
    event->accept();
    endProgram(EXIT_SUCCESS);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event)
{
    if (!acceptLevelDrop(event))
        event->ignore();
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event)
{
    if (!acceptLevelDrop(event))
        event->ignore();
}

void MainWindow::dropEvent(QDropEvent* event)
{
    if (!acceptLevelDrop(event) || !selectLevel(droppedLevel(event->mimeData())))
        event->ignore();
}

void MainWindow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Without a title bar, the background is where the window is taken to move it.
    // Nothing moves before the pointer does with the button still held: a press and
    // release with no time between them (a touchpad's tap) is no move at all.
    event->accept();
    dragOffset_ = event->globalPosition().toPoint() - pos();
}
void MainWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    placedAt_ = pos();
    // Moves after that are the user's own.
    QTimer::singleShot(kSettleTime, this, [this] { placedAt_.reset(); });
}

void MainWindow::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    // Some X11 window managers (openbox) report the window at their frame's first place,
    // the screen's corner, while they take it in, and never correct that: Help would open
    // there. Asking once more for the place it was put gets a true report back.
    if (placedAt_ && !dragOffset_ && event->pos() != *placedAt_) {
        QTimer::singleShot(0, this, [this, placed = *placedAt_] { move(placed); });
        placedAt_.reset();
    }
}

void MainWindow::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragOffset_ || !event->buttons().testFlag(Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    // Where a window may not place itself (Wayland), the compositor moves it, and
    // ends the move when the button is up. Elsewhere the window follows the pointer
    // itself, for as long as it sees the button held: a window manager's move, asked
    // for just as the button goes up, would miss the release and leave the window
    // following the pointer with no button held (openbox; Windows under Wine, where
    // the arrow keys then move the window).
    if (!placesItself()) {
        dragOffset_.reset();
        if (windowHandle() != nullptr)
            windowHandle()->startSystemMove();
        return;
    }
    move(event->globalPosition().toPoint() - *dragOffset_);
}

void MainWindow::mouseReleaseEvent(QMouseEvent* event)
{
    dragOffset_.reset();
    QWidget::mouseReleaseEvent(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != killButton_)
        return QWidget::eventFilter(watched, event);
    if (droppingKillInput_ && isKillInput(event))
        return true;
    // The second click of a double-click asks again for the repair just done; a pass
    // on the repaired level would only replace the count with 0. So do the clicks that
    // follow it as quickly (a triple-click): the system starts its count again after
    // a double-click and reports the third press as a new one.
    if (event->type() == QEvent::MouseButtonDblClick || event->type() == QEvent::MouseButtonPress) {
        const quint64 at = static_cast<const QInputEvent*>(event)->timestamp();
        const bool quick
            = at >= lastKillPressAt_
              && at - lastKillPressAt_ <= quint64(QGuiApplication::styleHints()->mouseDoubleClickInterval());
        inKillClickSeries_ = event->type() == QEvent::MouseButtonDblClick || (inKillClickSeries_ && quick);
        lastKillPressAt_ = at;
        if (inKillClickSeries_) {
            dropNextKillRelease_ = true;
            return true;
        }
    }
    if (event->type() == QEvent::MouseButtonRelease && dropNextKillRelease_) {
        dropNextKillRelease_ = false;
        killButton_->setDown(false);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

namespace {

// The engine's words for a failure, but the window's own for what the user
// did in the window.
QString failureText(const PassFailure& failure)
{
    if (failure.error == PassError::no_file_selected)
        return MainWindow::tr("No level file is selected: a .jed file must be chosen in the file list before "
                              "Kill GLIXs is clicked.");
    // Paths in the words are the file system's bytes: UTF-8 on Windows and on
    // every Linux system Qt 6 supports.
    return QString::fromUtf8(describe(failure));
}

// No backup goes silently, from the window either.
void reportRemoved(const std::vector<RemovedBackup>& removed)
{
    for (const RemovedBackup& backup : removed)
        std::fprintf(stderr, "glix-killer: removed the backup of \"%s\" (%s): %s.\n", backup.level.c_str(),
                     backup.file.c_str(),
                     backup.too_old ? "it was older than the days backups are kept"
                                    : "the backups took more than their budget");
}

// A pack shown as one pass: the red bar hidden from its first level to its last,
// the counter adding the levels' counts up.
class PackProgress final : public ProgressObserver {
public:
    explicit PackProgress(WindowProgress& window) : window_(window) {}

    void busy() override
    {
        // Each level tells when it starts.
        if (!started_)
            window_.busy();
        started_ = true;
        before_ += current_;
        current_ = 0;
    }
    void no_longer_busy() override {}
    void show_count(std::uint64_t count) override
    {
        current_ = count;
        window_.show_count(before_ + count);
    }

    // TOTAL: what the levels that were replaced repaired.
    void finish(std::uint64_t total)
    {
        if (!started_)
            window_.busy();
        window_.show_count(total);
        window_.no_longer_busy();
    }

private:
    WindowProgress& window_;
    bool started_ = false;
    std::uint64_t before_ = 0;
    std::uint64_t current_ = 0;
};

} // namespace

std::optional<MainWindow::Failure> MainWindow::repairLevel(const QByteArray& name)
{
    WindowProgress progress(*redBar_, *counter_);
    const PassResult result
        = run_repair_pass(directoryList_->directory().toStdString(), name.toStdString(), progress);
    reportRemoved(result.removed_backups);
    if (!result.ok())
        return Failure{failureText(*result.failure), {}};
    return std::nullopt;
}

std::optional<MainWindow::Failure> MainWindow::repairPack(const QList<QByteArray>& names)
{
    std::vector<std::string> paths;
    paths.reserve(std::size_t(names.size()));
    for (const QByteArray& name : names)
        paths.push_back(joinPath(directoryList_->directory(), name).toStdString());
    WindowProgress window(*redBar_, *counter_);
    PackProgress progress(window);
    std::uint64_t total = 0;
    std::optional<std::size_t> firstFailed;
    QString firstText;
    std::size_t repairedAfter = 0;
    QStringList failedAfter;
    // The engine's own pack repair, as glix-killer --repair of several levels runs
    // it: each level is repaired as alone, with its backup, and a failed one stops
    // none of the others.
    reportRemoved(repair_levels(paths, progress, [&](std::size_t level, const PassResult& result) {
        reportRemoved(result.removed_backups);
        if (result.ok()) {
            total += result.repaired;
            repairedAfter += firstFailed ? 1 : 0;
        } else if (!firstFailed) {
            firstFailed = level;
            firstText = failureText(*result.failure);
        } else {
            failedAfter << failureText(*result.failure);
        }
    }));
    progress.finish(total);
    if (!firstFailed)
        return std::nullopt;
    QString text
        = firstText + QStringLiteral("\n\n")
          + tr("Repaired before it: %1 of the %2 levels selected.").arg(*firstFailed).arg(paths.size());
    if (*firstFailed + 1 < paths.size()) {
        text += QLatin1Char(' ')
                + tr("After it, %1 more were repaired and %2 could not be.")
                      .arg(repairedAfter)
                      .arg(failedAfter.size());
    }
    return Failure{text, failedAfter.join(QStringLiteral("\n\n"))};
}

void MainWindow::killGlixs()
{
    const QList<QByteArray> names = fileList_->selectedNames();
    const std::optional<Failure> failure = names.size() > 1 ? repairPack(names) : repairLevel(names.value(0));
    if (failure) {
        presentFailureBox(failure->text, failure->details);
        endProgram(EXIT_FAILURE);
        return;
    }
    counter_->setAccessibleName(counterName(counter_->text()));
    // The count is told where the screen reader is: on the focused button.
    killButton_->setAccessibleDescription(
        names.size() > 1
            ? tr("Last %n levels: %1 killed", "", int(names.size())).arg(glixCount(counter_->text()))
            : tr("Last level: %1 killed").arg(glixCount(counter_->text())));

    // The window did not respond during the pass. What the user did meanwhile is
    // handled now, in order, except that a click on "Kill GLIXs" made during the pass
    // would repair the repaired level and replace the count with 0: it is dropped.
    droppingKillInput_ = true;
    QCoreApplication::processEvents();
    droppingKillInput_ = false;
}

void MainWindow::putBack()
{
    const QList<QByteArray> names = fileList_->selectedNames();
    if (names.size() != 1)
        return;
    const QByteArray path = joinPath(directoryList_->directory(), names.constFirst());
    const QString level = displayName(path);
    {
        QMessageBox question(QMessageBox::Question, QStringLiteral("GLIX Killer"),
                             tr("Put %1 back as it was before its last repair?").arg(level),
                             QMessageBox::NoButton, this);
        question.setInformativeText(tr(
            "The version it has now, with any change made since, is not lost: it becomes the level's newest "
            "backup, and putting back again restores it."));
        const QAbstractButton* yes = question.addButton(tr("Put back"), QMessageBox::AcceptRole);
        question.addButton(QMessageBox::Cancel);
        question.setDefaultButton(QMessageBox::Cancel);
        question.setPalette(QApplication::palette());
        presentFailure_(question);
        if (question.clickedButton() != yes)
            return;
    }
    // The engine's restore, as glix-killer --restore runs it.
    const PassResult result = restore_level(path.toStdString());
    reportRemoved(result.removed_backups);
    if (!result.ok() && result.failure->error != PassError::no_backup) {
        presentFailureBox(failureText(*result.failure));
        endProgram(EXIT_FAILURE);
        return;
    }
    QString said;
    if (!result.ok())
        said = tr("%1 has no backup: GLIX Killer has not changed it, or its backups were removed since. "
                  "Nothing was changed.")
                   .arg(level);
    else if (result.restore.already_there)
        said = tr("%1 is already as it was before its last repair. Nothing was changed.").arg(level);
    else if (result.restore.replaced_was_edited)
        said = tr("%1 is back as it was before its last repair. The version it replaced, edited since GLIX "
                  "Killer wrote the level, is now its newest backup: putting back again restores it.")
                   .arg(level);
    else
        said = tr("%1 is back as it was before its last repair. The version it replaced is now its newest "
                  "backup: putting back again restores it.")
                   .arg(level);
    QMessageBox done(QMessageBox::Information, QStringLiteral("GLIX Killer"), said, QMessageBox::Ok, this);
    done.setPalette(QApplication::palette());
    presentFailure_(done);
}

QString MainWindow::shownWhat() const
{
    const QList<QByteArray> levels = fileList_->selectedNames();
    const QByteArray folder = directoryList_->directory();
    const QString folderName = displayName(folder.size() == rootLength(folder) ? folder : lastNameOf(folder));
    if (levels.size() == 1)
        return displayName(levels.constFirst());
    if (levels.size() > 1)
        return tr("%n levels in %1", "", int(levels.size())).arg(folderName);
    return folderName;
}

void MainWindow::updateTitle()
{
    // Told apart from the other windows of the program by what it shows, in the
    // window list, Alt+Tab and a screen reader alike.
    const QString title = tr("%1 \u2013 GLIX Killer").arg(shownWhat());
    setWindowTitle(title);
    setAccessibleName(title);
}

void MainWindow::presentFailureBox(const QString& text, const QString& details)
{
    const std::unique_ptr<QMessageBox> box = makeFailureBox(text, this);
    if (!details.isEmpty())
        box->setDetailedText(details);
    if (othersOpen_ && othersOpen_())
        box->setInformativeText(tr("This window of GLIX Killer, on %1, ends when you click OK; the other "
                                   "windows stay open.")
                                    .arg(shownWhat()));
    presentFailure_(*box);
}

void MainWindow::showHelp()
{
    if (helpWindow_ == nullptr)
        helpWindow_ = new HelpWindow(this);
    // Over the main window, wherever it is now.
    const QRect over(pos() + HelpWindow::kGeometry.topLeft() - kGeometry.topLeft(),
                     HelpWindow::kGeometry.size());
    QScreen* screen = this->screen();
    helpWindow_->move(screen != nullptr ? movedInto(over, screen->availableGeometry()).topLeft()
                                        : over.topLeft());
    helpWindow_->show();
    helpWindow_->raise();
    helpWindow_->activateWindow();
}

void MainWindow::endProgram(int status)
{
    // Hidden at once so that clicks still queued from a long pass reach nothing.
    if (helpWindow_ != nullptr)
        helpWindow_->hide();
    hide();
    QCoreApplication::exit(status);
}

} // namespace glix::ui
