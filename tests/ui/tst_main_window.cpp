// The main window as the user meets it: layout, looks, the two lists, a repair
// started by a click, failures, and Quit. Runs under the offscreen platform.

#include "help_window.hpp"
#include "main_window.hpp"
#include "pictures.hpp"
#include "ui_test_support.hpp"
#include "window_slot.hpp"
#include "window_use_support.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTimer>

#include <optional>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using glix::ui::HelpWindow;
using glix::ui::MainWindow;
using namespace glix::ui::test;

namespace {

// A surface with adjoins, which is no GLIX (kGlix and kFixed are shared with the other window tests).
const QByteArray kSolid = "15metl3.mat 4 4 4 3 1 0 4 -1 -1 7 1 1\r\n";

// Joins lines, each followed by CRLF; for example {"a", "b"} gives "a\r\nb\r\n", and an empty list
// gives an empty array.
QByteArray crlf(const QList<QByteArray>& lines)
{
    QByteArray text;
    for (const QByteArray& line : lines)
        text += line + "\r\n";
    return text;
}

// Clicks the centre of the entry with this text; when there is no such entry, the failure is
// recorded and no click is made.
void clickItem(QListWidget& list, const QString& text)
{
    QListWidgetItem* item = itemNamed(list, text);
    QVERIFY2(item != nullptr, qPrintable(text));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(item).center());
}

// Counts exact colour matches only. Antialiased edges in other shades do not count, so the tests'
// thresholds are lower bounds on solid ink.
int pixelsOf(const QImage& image, const QColor& colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += image.pixelColor(x, y) == colour ? 1 : 0;
    return count;
}

// Records what a control went through, in order, with what the rest of the window
// showed at that moment.
class VisibilityLog final : public QObject {
public:
    // Installs itself as the event filter of watched. The snapshot runs at the moment of each Hide
    // or Show, so it records how the window and files stood as the control changed.
    VisibilityLog(QWidget& watched, std::function<QString()> snapshot) : snapshot_(std::move(snapshot))
    {
        watched.installEventFilter(this);
    }

    // One "hide " or "show " entry followed by the snapshot, in event order; tests clear it
    // between passes.
    QStringList entries;

protected:
    // Returns false, so the watched control still handles every event; only Hide and Show are
    // logged.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Hide)
            entries << QStringLiteral("hide ") + snapshot_();
        else if (event->type() == QEvent::Show)
            entries << QStringLiteral("show ") + snapshot_();
        return false;
    }

private:
    // Called during event delivery, so it must not change what it reports on.
    std::function<QString()> snapshot_;
};

} // namespace

class MainWindowTest final : public WindowTest {
    Q_OBJECT

private slots:
    // The test looks each control up by the row's tag, so the tags must stay the controls' object
    // names.
    void layout_data()
    {
        QTest::addColumn<QString>("parentName");
        QTest::addColumn<QRect>("geometry");
        // Positions inside the border, Label1's inside Frame1.
        QTest::newRow("Picture1") << "" << QRect(0, 0, 475, 83);
        QTest::newRow("Picture3") << "" << QRect(216, 72, 256, 33);
        QTest::newRow("Picture2") << "" << QRect(8, 88, 150, 34);
        QTest::newRow("Picture4") << "" << QRect(8, 128, 460, 25);
        QTest::newRow("Dir1") << "" << QRect(16, 168, 137, 182);
        QTest::newRow("File1") << "" << QRect(160, 168, 137, 173);
        QTest::newRow("Picture6") << "" << QRect(320, 160, 147, 30);
        QTest::newRow("Picture7") << "" << QRect(312, 200, 156, 34);
        QTest::newRow("Picture5") << "" << QRect(400, 240, 62, 39);
        QTest::newRow("Frame1") << "" << QRect(304, 280, 161, 65);
        QTest::newRow("Label1") << "Frame1" << QRect(8, 16, 145, 37);
    }

    void layout()
    {
        QFETCH(QString, parentName);
        QFETCH(QRect, geometry);
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));

        // The row tag doubles as the object name to find.
        const auto* control = findNamed(mainWindow, QTest::currentDataTag());
        QVERIFY(control != nullptr);
        QVERIFY(control->isVisible());
        if (parentName.isEmpty()) {
            // Top-level controls are measured from inside the window's border, kBorderWidth in
            // from the window edge.
            QCOMPARE(insideGeometry(mainWindow, *control, MainWindow::kBorderWidth), geometry);
        } else {
            QCOMPARE(control->parentWidget()->objectName(), parentName);
            QCOMPARE(control->geometry(), geometry);
        }
        // Fixed, whatever a style or a font would like.
        QCOMPARE(control->minimumSize(), geometry.size());
        QCOMPARE(control->maximumSize(), geometry.size());
    }

    void window()
    {
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));

        QCOMPARE(mainWindow.objectName(), QStringLiteral("Form1"));
        QCOMPARE(mainWindow.windowType(), Qt::Tool);
        QVERIFY(mainWindow.windowFlags().testFlag(Qt::FramelessWindowHint));
        // Named after what it shows (windowsToldApart), the program's name last.
        QVERIFY(mainWindow.windowTitle().endsWith(QStringLiteral(" \u2013 GLIX Killer")));
        // The frameless window's frame and client geometry coincide, at the fixed position 163,230
        // and size 473 by 356.
        QCOMPARE(mainWindow.frameGeometry(), QRect(163, 230, 473, 356));
        QCOMPARE(mainWindow.geometry(), QRect(163, 230, 473, 356));
        QCOMPARE(mainWindow.minimumSize(), QSize(473, 356));
        QCOMPARE(mainWindow.maximumSize(), QSize(473, 356));
        QCOMPARE(mainWindow.cursor().shape(), Qt::ArrowCursor);

        const QImage image = mainWindow.grab().toImage();
        const auto rgb = [&image](int x, int y) { return QColor(image.pixel(x, y)); };
        // The raised border: lit top-left, shadowed bottom-right, face colour inside.
        QCOMPARE(rgb(0, 0), QColor(192, 192, 192));
        QCOMPARE(rgb(1, 100), QColor(255, 255, 255));
        QCOMPARE(rgb(472, 355), QColor(64, 64, 64));
        QCOMPARE(rgb(471, 100), QColor(128, 128, 128));
        QCOMPARE(rgb(2, 100), QColor(192, 192, 192));
        // Black behind the controls, right inside the border.
        QCOMPARE(rgb(3, 160), QColor(0, 0, 0));
        // (203,115) lies in a gap between the pictures and the lists once the border is added, so
        // only the background shows there.
        QCOMPARE(rgb(200 + 3, 112 + 3), QColor(0, 0, 0));
    }

    // The window's pictures read ahead on another thread, as the program does while it
    // builds the window, are the pictures read directly, taken as they are done; one
    // asked at another size than read is made at that size.
    void picturesReadAheadAreThePictures()
    {
        // Each picture read directly at its natural size serves as the reference image.
        const QStringList pictures = MainWindow::pictures();
        QList<QImage> direct;
        for (const QString& picture : pictures)
            direct << glix::ui::loadPicture(picture, QImage(picture).size()).toImage();
        // The read-ahead runs on a second thread while this thread loads the same pictures, so a
        // load may meet a picture still being read; every result must still equal the direct
        // image.
        std::thread reader([&pictures] { glix::ui::readPicturesAhead(pictures, 1.0); });
        for (qsizetype i = 0; i < pictures.size(); ++i)
            QCOMPARE(glix::ui::loadPicture(pictures.at(i), direct.at(i).size()).toImage(), direct.at(i));
        // Joined before the checks below, so no read-ahead is still running when the title picture
        // is read ahead again.
        reader.join();

        const QString title = pictures.constFirst();
        // The title is read ahead at scale 1.0 and then asked for at 95 by 17; the result must
        // equal QIcon's own rendering at that size and fit within it.
        glix::ui::readPicturesAhead({title}, 1.0);
        const QPixmap smaller = glix::ui::loadPicture(title, QSize(95, 17));
        QCOMPARE(smaller.toImage(), QIcon(title).pixmap(QSize(95, 17)).toImage());
        QVERIFY(smaller.width() <= 95 && smaller.height() <= 17);
    }

    // The up-arrow cursor marks the controls the user can act on; the role is stored as an int,
    // and an empty name skips the name check.
    void controls_data()
    {
        QTest::addColumn<Qt::CursorShape>("cursor");
        QTest::addColumn<QString>("accessibleName");
        QTest::addColumn<int>("role");
        QTest::newRow("Picture1") << Qt::ArrowCursor << "GLIX Killer" << int(QAccessible::Graphic);
        QTest::newRow("Picture2") << Qt::ArrowCursor << "" << int(QAccessible::Graphic);
        QTest::newRow("Picture3") << Qt::ArrowCursor << "" << int(QAccessible::Graphic);
        QTest::newRow("Picture4") << Qt::ArrowCursor << "" << int(QAccessible::Graphic);
        QTest::newRow("Picture6") << Qt::UpArrowCursor << "Kill GLIXs" << int(QAccessible::Button);
        QTest::newRow("Picture7") << Qt::UpArrowCursor << "Help/About" << int(QAccessible::Button);
        QTest::newRow("Picture5") << Qt::UpArrowCursor << "Quit" << int(QAccessible::Button);
        QTest::newRow("Dir1") << Qt::UpArrowCursor << "Directories" << int(QAccessible::List);
        QTest::newRow("File1") << Qt::UpArrowCursor << "Level files" << int(QAccessible::List);
        QTest::newRow("Label1") << Qt::ArrowCursor << "GLIXs Killed: 0" << int(QAccessible::StaticText);
    }

    void controls()
    {
        QFETCH(Qt::CursorShape, cursor);
        QFETCH(QString, accessibleName);
        QFETCH(int, role);
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        auto* control = findNamed(mainWindow, QTest::currentDataTag());
        QVERIFY(control != nullptr);

        // Checks the cursor set on the control itself, as opposed to its viewport.
        QCOMPARE(control->cursor().shape(), cursor);
        // For lists the viewport's cursor is the one shown over the entries, so it must match as
        // well.
        if (auto* list = qobject_cast<QListWidget*>(control))
            QCOMPARE(list->viewport()->cursor().shape(), cursor);

        // The accessibility role comes from Qt's interface for the widget, so each control must be
        // a kind that reports the expected role.
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
        QVERIFY(accessible != nullptr);
        QCOMPARE(int(accessible->role()), role);
        if (!accessibleName.isEmpty())
            QCOMPARE(accessible->text(QAccessible::Name), accessibleName);

        // Pictures are drawn from the assets: something lit on the black.
        if (control->objectName().startsWith(QLatin1String("Picture"))) {
            // Converting to RGB32 means masking off the top byte leaves only colour; any pixel
            // that is not black counts as lit.
            const QImage image = control->grab().toImage().convertToFormat(QImage::Format_RGB32);
            bool lit = false;
            for (int y = 0; y < image.height() && !lit; ++y)
                for (int x = 0; x < image.width() && !lit; ++x)
                    lit = (image.pixel(x, y) & 0xffffff) != 0;
            QVERIFY2(lit, "the picture is all black");
        }
    }

    void colours()
    {
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        const QColor black(0, 0, 0), red(255, 0, 0), white(255, 255, 255);

        // Both lists use red text on black.
        for (const char* name : {"Dir1", "File1"}) {
            const auto* list = findNamed(mainWindow, name);
            QCOMPARE(list->palette().color(QPalette::Base), black);
            QCOMPARE(list->palette().color(QPalette::Text), red);
        }

        auto* frame = findNamed<QGroupBox>(mainWindow, "Frame1");
        QCOMPARE(frame->title(), QStringLiteral("GLIXs Killed"));
        QCOMPARE(frame->palette().color(QPalette::WindowText), red);
        // The top 14 rows of the frame hold its title; more than 10 exact red pixels show the
        // title is drawn in red.
        QVERIFY(pixelsOf(frame->grab(QRect(0, 0, frame->width(), 14)).toImage(), red) > 10);

        auto* counter = findNamed<QLabel>(mainWindow, "Label1");
        QCOMPARE(counter->text(), QStringLiteral("0"));
        QCOMPARE(counter->alignment(), Qt::AlignCenter);
        // The counter's 24-point size is what the fit check below depends on.
        QCOMPARE(counter->font().pointSize(), 24);
        QCOMPARE(counter->palette().color(QPalette::WindowText), white);
        QCOMPARE(counter->palette().color(QPalette::Window), black);
        // autoFillBackground makes the black Window colour actually paint behind the digits.
        QVERIFY(counter->autoFillBackground());
        QVERIFY(pixelsOf(counter->grab().toImage(), white) > 10);
        // Digits at 24 points fit the box: their ink touches neither its top nor its bottom.
        counter->setText(QStringLiteral("8675309"));
        const QImage digits = counter->grab().toImage();
        QCOMPARE(pixelsOf(digits.copy(0, 0, digits.width(), 1), white), 0);
        QCOMPARE(pixelsOf(digits.copy(0, digits.height() - 1, digits.width(), 1), white), 0);
        // Over 100 white pixels show the digits are actually drawn.
        QVERIFY(pixelsOf(digits, white) > 100);
    }

    // The window places come from lock files in XDG_RUNTIME_DIR, so the test points it at a folder
    // of its own.
    void windowsOpenedTogetherAllShow()
    {
        home_->makeFolder(QStringLiteral("runtime"));
        // Owner-only permissions make the runtime folder private, as the place locks need.
        QFile::setPermissions(home_->file(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home_->file(QStringLiteral("runtime"))));

        // Each program takes the lowest place still free, and gives it back as it ends.
        auto first = std::make_unique<glix::ui::WindowSlot>();
        auto second = std::make_unique<glix::ui::WindowSlot>();
        auto third = std::make_unique<glix::ui::WindowSlot>();
        QCOMPARE(first->place(), 0);
        QCOMPARE(second->place(), 1);
        QCOMPARE(third->place(), 2);
        second.reset();
        // With place 1 freed, it is the lowest free, so a new slot takes 1 even though 2 is still
        // held; the temporary slot gives it back at the end of the statement.
        QCOMPARE(glix::ui::WindowSlot().place(), 1);

        // Places 0 and 2 are used, so cascade is seen offsetting a window by its place.
        QList<QRect> shown;
        for (const int place : {first->place(), third->place()}) {
            auto window = std::make_unique<MainWindow>();
            window->cascade(place);
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window.get()));
            shown << window->frameGeometry();
        }
        QCOMPARE(shown.at(0), QRect(163, 230, 473, 356));
        // Place 2 lands 80 pixels right of and below place 0.
        QCOMPARE(shown.at(1), QRect(163 + 80, 230 + 80, 473, 356));

        // A program killed without a chance to clean up leaves its lock behind: its
        // place is free again, as its process is gone.
        first.reset();
        third.reset();
        const QString lockName = home_->file(QStringLiteral("runtime/glix-killer-window-0.lock"));
        QFile stale(lockName);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        // The planted lock holds a process id, the program's name and this machine's host name,
        // one per line; the id written is expected to belong to no running process.
        stale.write("2147483646\nglix-killer\n" + QSysInfo::machineHostName().toLocal8Bit() + "\n");
        stale.close();
        // The stale lock is taken over, so a new slot gets place 0.
        QCOMPARE(glix::ui::WindowSlot().place(), 0);
        qunsetenv("XDG_RUNTIME_DIR");
    }

    // Whatever is found at a lock's name, taking a place neither follows a link, nor
    // waits on a pipe, nor fails: a place that cannot be locked is passed over, and with
    // every place held the window opens at the first.
    void windowPlacesWithStrangeLockFiles_data()
    {
        // planted is what sits at place 0's lock name; place is where the first slot lands.
        QTest::addColumn<QString>("planted");
        QTest::addColumn<int>("place");
        // A dangling link at place 0 is passed over, so the first slot takes place 1.
        QTest::newRow("a link to a file not there") << QStringLiteral("link") << 1;
        // A pipe at place 0 still lets the first slot take place 0.
        QTest::newRow("a pipe") << QStringLiteral("pipe") << 0;
        // A folder at place 0 is passed over, so the first slot takes place 1.
        QTest::newRow("a folder") << QStringLiteral("folder") << 1;
    }

    void windowPlacesWithStrangeLockFiles()
    {
        QFETCH(QString, planted);
        QFETCH(int, place);
        home_->makeFolder(QStringLiteral("runtime"));
        const QByteArray runtime = QFile::encodeName(home_->file(QStringLiteral("runtime")));
        // 0700 keeps the runtime folder private, which the slots require before they use it.
        QCOMPARE(::chmod(runtime.constData(), 0700), 0);
        qputenv("XDG_RUNTIME_DIR", runtime);
        // The scope guard unsets the variable even when a check fails.
        const auto restore = qScopeGuard([] { qunsetenv("XDG_RUNTIME_DIR"); });
        const QByteArray lock = runtime + "/glix-killer-window-0.lock";
        // The link target lies in the test home and is never created.
        const QByteArray target = QFile::encodeName(home_->file(QStringLiteral("target")));
        if (planted == QStringLiteral("link"))
            QCOMPARE(::symlink(target.constData(), lock.constData()), 0);
        else if (planted == QStringLiteral("pipe"))
            QCOMPARE(::mkfifo(lock.constData(), 0600), 0);
        else
            QCOMPARE(::mkdir(lock.constData(), 0700), 0);

        std::vector<std::unique_ptr<glix::ui::WindowSlot>> held;
        held.push_back(std::make_unique<glix::ui::WindowSlot>());
        QCOMPARE(held.front()->place(), place);
        // Taking a place must not have created the link's target by writing through the link.
        QVERIFY(!QFileInfo::exists(QFile::decodeName(target)));
        // Filling every place and one more: with all kPlaces held, the extra slot falls back to
        // place 0.
        while (held.size() < glix::ui::WindowSlot::kPlaces + 1)
            held.push_back(std::make_unique<glix::ui::WindowSlot>());
        QCOMPARE(held.back()->place(), 0);
    }

    // The lock files are only kept in a folder no one else can write to: a runtime
    // folder others can write, or a link to a folder, is neither used nor changed.
    void windowPlacesIgnoreAnUnsafeRuntimeFolder_data()
    {
        // mode is an octal permission set, stored as an int.
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("link");
        QTest::addColumn<int>("mode");
        // Others can write to the folder, so it is not used.
        QTest::newRow("others can write") << QStringLiteral("shared") << false << 0777;
        // The group can write to the folder, so it is not used either.
        QTest::newRow("group can write") << QStringLiteral("group") << false << 0770;
        // The folder itself is private, but it is named through a link, and that is enough to pass
        // it over.
        QTest::newRow("a link to a private folder") << QStringLiteral("linked") << true << 0700;
    }

    void windowPlacesIgnoreAnUnsafeRuntimeFolder()
    {
        QFETCH(QString, folder);
        QFETCH(bool, link);
        QFETCH(int, mode);
        home_->makeFolder(folder);
        const QByteArray path = QFile::encodeName(home_->file(folder));
        QCOMPARE(::chmod(path.constData(), static_cast<mode_t>(mode)), 0);
        // For the link row the variable names a link to the private folder, while the checks below
        // look at the folder itself.
        QByteArray named = path;
        if (link) {
            named = QFile::encodeName(home_->file(folder + QStringLiteral("-link")));
            QCOMPARE(::symlink(path.constData(), named.constData()), 0);
        }
        // The places go to a folder of the user's own in the temporary folder instead:
        // here one inside the test's home, so that the run leaves nothing behind.
        home_->makeFolder(QStringLiteral("tmp"));
        const QByteArray temporary = QFile::encodeName(home_->file(QStringLiteral("tmp")));
        // TMPDIR's earlier value, or its absence, is put back by the guard along with unsetting
        // XDG_RUNTIME_DIR.
        const bool hadTemporary = qEnvironmentVariableIsSet("TMPDIR");
        const QByteArray previousTemporary = qgetenv("TMPDIR");
        const auto restore = qScopeGuard([&] {
            qunsetenv("XDG_RUNTIME_DIR");
            if (hadTemporary)
                qputenv("TMPDIR", previousTemporary);
            else
                qunsetenv("TMPDIR");
        });
        qputenv("TMPDIR", temporary);
        qputenv("XDG_RUNTIME_DIR", named);
        {
            const glix::ui::WindowSlot slot;
            // The refused folder is left empty, not even holding hidden entries.
            QVERIFY(QDir(QFile::decodeName(path))
                        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                        .isEmpty());
            struct stat status {};
            QCOMPARE(::stat(path.constData(), &status), 0);
            // Its mode is unchanged; for example 0777 still reads 0777 once st_mode is masked with
            // 07777.
            QCOMPARE(int(status.st_mode & 07777), mode);
            // The slot's folder is made in TMPDIR, named with the program's prefix and the
            // effective uid; for uid 1000 that is glix-killer-1000.
            QVERIFY(
                QFileInfo(QFile::decodeName(temporary + "/glix-killer-" + QByteArray::number(::geteuid())))
                    .isDir());
        }
    }

    void startsAtHome()
    {
        // Levels with names in mixed case, a backup copy, a text file, a hidden level and folders
        // named like levels test both lists' filters at once.
        home_->write(QStringLiteral("b.jed"), kGlix);
        home_->write(QStringLiteral("LEVEL.JED"), kGlix);
        home_->write(QStringLiteral("a.Jed"), kGlix);
        home_->write(QStringLiteral("notes.txt"), "x\r\n");
        home_->write(QStringLiteral("b.jed.bak"), "x\r\n");
        home_->write(QStringLiteral(".hidden.jed"), "x\r\n");
        home_->makeFolder(QStringLiteral("folder.jed"));
        home_->makeFolder(QStringLiteral("levels"));
        home_->makeFolder(QStringLiteral("Art"));
        home_->makeFolder(QStringLiteral(".config"));

        // The window is not shown; both lists are filled at construction.
        MainWindow mainWindow;
        const auto* directoryList = findNamed<QListWidget>(mainWindow, "Dir1");
        const auto* fileList = findNamed<QListWidget>(mainWindow, "File1");

        // The path from the root down to home, then home's subfolders, hidden ones last.
        QStringList expected{QStringLiteral("/")};
        expected << home_->path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        const QString homeName = expected.last();
        expected << QStringLiteral("Art") << QStringLiteral("folder.jed") << QStringLiteral("levels")
                 << QStringLiteral(".config");
        QCOMPARE(texts(*directoryList), expected);
        QCOMPARE(directoryList->currentItem()->text(), homeName);

        // Levels match .jed in any letter case and are sorted ignoring case; b.jed.bak, notes.txt,
        // the hidden level and the folder folder.jed are left out.
        QCOMPARE(texts(*fileList), (QStringList{QStringLiteral("a.Jed"), QStringLiteral("b.jed"),
                                                QStringLiteral("LEVEL.JED")}));
        // At start nothing is selected, the counter reads 0 and no help window exists.
        QVERIFY(fileList->selectedItems().isEmpty());
        QCOMPARE(findNamed<QLabel>(mainWindow, "Label1")->text(), QStringLiteral("0"));
        QVERIFY(mainWindow.findChild<HelpWindow*>() == nullptr);
    }

    void directoryNavigation()
    {
        home_->write(QStringLiteral("home.jed"), kGlix);
        home_->write(QStringLiteral("levels/deep.JED"), kGlix);
        home_->makeFolder(QStringLiteral("levels/empty"));
        home_->makeFolder(QStringLiteral("gone"));

        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        auto* directoryList = findNamed<QListWidget>(mainWindow, "Dir1");
        const auto* fileList = findNamed<QListWidget>(mainWindow, "File1");
        const QString homeName = QFileInfo(home_->path()).fileName();

        // Down by double-click.
        QListWidgetItem* levels = itemNamed(*directoryList, QStringLiteral("levels"));
        QVERIFY(levels != nullptr);
        // As the system delivers it: a click, then a second press that makes it a double-click.
        const QPoint levelsAt = directoryList->visualItemRect(levels).center();
        QTest::mouseClick(directoryList->viewport(), Qt::LeftButton, {}, levelsAt);
        QTest::mouseDClick(directoryList->viewport(), Qt::LeftButton, {}, levelsAt);
        // The double-click opens levels, whose one level replaces home's in the level list.
        QCOMPARE(directoryList->currentItem()->text(), QStringLiteral("levels"));
        QCOMPARE(texts(*fileList), QStringList{QStringLiteral("deep.JED")});

        // Further down by Enter, into a folder without levels.
        directoryList->setFocus();
        // empty holds no levels, so after opening it the level list is empty.
        directoryList->setCurrentItem(itemNamed(*directoryList, QStringLiteral("empty")));
        QTest::keyClick(directoryList, Qt::Key_Return);
        QCOMPARE(directoryList->currentItem()->text(), QStringLiteral("empty"));
        QVERIFY(texts(*fileList).isEmpty());

        // Back up two steps at once through the path part of the list.
        directoryList->setCurrentItem(itemNamed(*directoryList, homeName));
        QTest::keyClick(directoryList, Qt::Key_Enter);
        QCOMPARE(directoryList->currentItem()->text(), homeName);
        QCOMPARE(texts(*fileList), QStringList{QStringLiteral("home.jed")});

        // A folder removed behind the list's back is dropped, and the list stays put.
        QVERIFY(QDir(home_->file(QStringLiteral("gone"))).removeRecursively());
        directoryList->setCurrentItem(itemNamed(*directoryList, QStringLiteral("gone")));
        QTest::keyClick(directoryList, Qt::Key_Return);
        QCOMPARE(texts(*fileList), QStringList{QStringLiteral("home.jed")});
        QVERIFY(itemNamed(*directoryList, QStringLiteral("gone")) == nullptr);
        QCOMPARE(directoryList->currentItem()->text(), homeName);
    }

    void killGlixs_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("level");
        QTest::addColumn<QByteArray>("repaired");
        QTest::addColumn<QString>("count");
        // Two GLIXs sit among a surface line with adjoins and a vertex line; only the two GLIX
        // lines change, so the count is 2.
        QTest::newRow("two GLIXs among walls")
            << "walls.jed"
            << "SECTION: GEORESOURCE\r\n" + kGlix + kSolid + "vertex 1 2 3\r\n" + kGlix + "end\r\n"
            << "SECTION: GEORESOURCE\r\n" + kFixed + kSolid + "vertex 1 2 3\r\n" + kFixed + "end\r\n"
            << "2";
        // Nothing to repair: the file keeps its bytes and the count is 0.
        QTest::newRow("upper-case name, no GLIX") << "CLEAN.JED" << kSolid + "end\r\n"
                                                  << kSolid + "end\r\n"
                                                  << "0";
        // chopped(2) drops the final CRLF of the GLIX line, so the level ends without a line end;
        // the expected result is the repaired line as the shared repaired constant holds it.
        QTest::newRow("one GLIX, no final line end") << "tail.jed"
                                                     << "x\r\n" + kGlix.chopped(2) << "x\r\n" + kFixed << "1";
    }

    void killGlixs()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, level);
        QFETCH(QByteArray, repaired);
        QFETCH(QString, count);
        home_->write(name, level);
        // other.jed holds a GLIX but is not selected, so it must come through the repair
        // unchanged.
        home_->write(QStringLiteral("other.jed"), kGlix);

        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        auto* fileList = findNamed<QListWidget>(mainWindow, "File1");
        auto* redBar = findNamed(mainWindow, "Picture4");
        const auto* counter = findNamed<QLabel>(mainWindow, "Label1");
        auto* kill = findNamed<QAbstractButton>(mainWindow, "Picture6");

        // Selecting by a mouse click, as a user would.
        clickItem(*fileList, name);
        QCOMPARE(fileList->selectedItems().size(), 1);

        // The red bar goes before the level changes and comes back with the count shown.
        VisibilityLog log(*redBar, [&] {
            return QStringLiteral("%1 level %2")
                .arg(counter->text(),
                     home_->read(name) == level ? QStringLiteral("as before") : QStringLiteral("rewritten"));
        });
        QTest::mouseClick(kill, Qt::LeftButton);
        // For CLEAN.JED the level and its repaired form are equal, so the file still reads "as
        // before" once the pass is done.
        const QString after = level == repaired ? QStringLiteral("as before") : QStringLiteral("rewritten");
        // Exactly one hide and then one show: the hide with the old count and an untouched file,
        // the show with the new count and the file as the repair left it.
        QCOMPARE(log.entries, (QStringList{QStringLiteral("hide 0 level as before"),
                                           QStringLiteral("show %1 level %2").arg(count, after)}));
        QCOMPARE(counter->text(), count);
        QVERIFY(redBar->isVisible());
        QCOMPARE(home_->read(name), repaired);
        QCOMPARE(home_->read(QStringLiteral("other.jed")), kGlix);
        QVERIFY(mainWindow.isVisible());

        // Nothing is left to repair the second time.
        log.entries.clear();
        // A second pass finds nothing to repair: the count reads 0, yet the bar still hides and
        // shows once, and the file keeps its repaired bytes.
        QTest::mouseClick(kill, Qt::LeftButton);
        QCOMPARE(counter->text(), QStringLiteral("0"));
        QCOMPARE(log.entries.size(), 2);
        QVERIFY(redBar->isVisible());
        QCOMPARE(home_->read(name), repaired);
    }

    // Ctrl+Z (or the file list's menu) puts the selected level back as the engine's
    // restore does, once the user has confirmed; the version it replaces is kept.
    void putBack_data()
    {
        // Steps run in order: kill repairs, edit overwrites the level with kSolid, undo presses
        // Ctrl+Z and confirms, cancel presses it and declines, menu triggers the action directly.
        // ends is the level's final content; said is part of the last information message.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QByteArray>("ends");
        QTest::addColumn<QString>("said");
        QTest::newRow("after a repair") << QStringList{"kill", "undo"} << kTwoGlixs << "is back as it was";
        // A second undo puts back the version the first one replaced, that is the repaired level.
        QTest::newRow("put back twice")
            << QStringList{"kill", "undo", "undo"} << kTwoFixed << "is back as it was";
        // An edit made after the repair is put back over all the same, and the message says the
        // level was edited since.
        QTest::newRow("edited since the repair")
            << QStringList{"kill", "edit", "undo"} << kTwoGlixs << "edited since GLIX Killer wrote the level";
        // Undoing again brings the edit back, since the first undo kept it as the newest backup.
        QTest::newRow("then the edit back")
            << QStringList{"kill", "edit", "undo", "undo"} << kSolid << "is back as it was";
        // Declining leaves the repaired content; with said empty, the message checks pass whatever
        // was shown.
        QTest::newRow("cancelled") << QStringList{"kill", "cancel"} << kTwoFixed << "";
        // With no repair done, there is nothing to put back, and the message says so.
        QTest::newRow("never repaired") << QStringList{"undo"} << kTwoGlixs << "has no backup";
        QTest::newRow("from the list's menu")
            << QStringList{"kill", "menu"} << kTwoGlixs << "is back as it was";
    }

    void putBack()
    {
        QFETCH(QStringList, steps);
        QFETCH(QByteArray, ends);
        QFETCH(QString, said);
        home_->write(QStringLiteral("level.jed"), kTwoGlixs);
        home_->write(QStringLiteral("other.jed"), kGlix);
        // asked collects the questions shown, lastSaid the latest information message, and confirm
        // decides which button the handler clicks.
        QStringList asked;
        QString lastSaid;
        bool confirm = true;
        // The window hands each message box it would show to this callback, which answers it; here
        // every box is either a question or an information message.
        MainWindow mainWindow([&](QMessageBox& box) {
            if (box.icon() == QMessageBox::Question) {
                asked << box.text() + QLatin1Char(' ') + box.informativeText();
                // Enter alone does not put back.
                QCOMPARE(static_cast<QAbstractButton*>(box.defaultButton()), box.button(QMessageBox::Cancel));
                const QList<QAbstractButton*> buttons = box.buttons();
                // When confirm is true, Put back is clicked; when it is false, the other buttons
                // are clicked instead, which declines.
                for (QAbstractButton* button : buttons)
                    if ((button->text() == QLatin1String("Put back")) == confirm)
                        button->click();
                return;
            }
            QCOMPARE(box.icon(), QMessageBox::Information);
            lastSaid = box.text();
        });
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        // Made active, so the Ctrl+Z shortcut reaches the list in the active window.
        mainWindow.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&mainWindow));
        auto* fileList = findNamed<QListWidget>(mainWindow, "File1");
        auto* undo = mainWindow.findChild<QAction*>(QStringLiteral("undoRepair"));
        QVERIFY(undo != nullptr);
        // Findable: in the list's menu, told by the list's tooltip, and off while no level is chosen.
        QVERIFY(fileList->actions().contains(undo));
        QCOMPARE(fileList->contextMenuPolicy(), Qt::ActionsContextMenu);
        QVERIFY2(fileList->toolTip().contains(QStringLiteral("back as it was before its last repair")),
                 qPrintable(fileList->toolTip()));
        // The action stays off until a level is chosen and turns on once selectLevel succeeds.
        QVERIFY(!undo->isEnabled());
        QVERIFY(mainWindow.selectLevel(raw_ + "/level.jed"));
        QVERIFY(undo->isEnabled());

        const QString level = home_->file(QStringLiteral("level.jed"));
        for (const QString& step : steps) {
            // Cleared before each step, so lastSaid ends up holding only the final step's message.
            lastSaid.clear();
            if (step == QLatin1String("kill")) {
                QTest::mouseClick(findNamed<QAbstractButton>(mainWindow, "Picture6"), Qt::LeftButton);
            } else if (step == QLatin1String("edit")) {
                home_->write(QStringLiteral("level.jed"), kSolid);
            } else if (step == QLatin1String("menu")) {
                undo->trigger();
            } else {
                // confirm is set before the key press so that the handler answers this step's
                // question.
                confirm = step != QLatin1String("cancel");
                fileList->setFocus();
                QTest::keyClick(fileList, Qt::Key_Z, Qt::ControlModifier);
                // The question names the level's full path and says the current version becomes
                // the newest backup.
                QVERIFY2(asked.last().startsWith(
                             QStringLiteral("Put %1 back as it was before its last repair?").arg(level)),
                         qPrintable(asked.last()));
                QVERIFY2(asked.last().contains(QStringLiteral("becomes the level's newest backup")),
                         qPrintable(asked.last()));
            }
        }
        // Only the selected level changes; other.jed keeps its GLIX throughout.
        QCOMPARE(home_->read(QStringLiteral("level.jed")), ends);
        QCOMPARE(home_->read(QStringLiteral("other.jed")), kGlix);
        QVERIFY2(lastSaid.contains(said), qPrintable(lastSaid));
        // Every message that is checked starts with the level's full path.
        if (!said.isEmpty())
            QVERIFY2(lastSaid.startsWith(level), qPrintable(lastSaid));
        QVERIFY(mainWindow.isVisible());
    }

    // Each window is named after what it shows; with other windows of the program
    // open, the failure box says which window ends.
    void windowsToldApart_data()
    {
        // The two rows differ only in whether another program's window holds a place.
        QTest::addColumn<bool>("othersOpen");
        QTest::newRow("alone") << false;
        QTest::newRow("with another window open") << true;
    }

    void windowsToldApart()
    {
        QFETCH(bool, othersOpen);
        home_->write(QStringLiteral("episode/01narsh.jed"), kGlix);
        // The level is made read-only for its owner, so repairing it fails and the program ends
        // with status 1.
        QVERIFY(QFile::setPermissions(home_->file(QStringLiteral("episode/01narsh.jed")),
                                      QFileDevice::ReadOwner));
        // Another program's window, holding the first place.
        std::optional<glix::ui::WindowSlot> other;
        // other, when present, takes a place first, so slot is not the only window and othersOpen
        // can report another.
        if (othersOpen)
            other.emplace();
        const glix::ui::WindowSlot slot;
        QMessageBox* seen = nullptr;
        QString informative;
        MainWindow mainWindow([&](QMessageBox& box) {
            seen = &box;
            informative = box.informativeText();
            QCOMPARE(box.windowTitle(), QStringLiteral("GLIX Killer"));
        });
        // The window gets a callback that asks this slot whether other windows of the program are
        // open.
        mainWindow.setOthersOpen([&slot] { return slot.othersOpen(); });
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        const QString home = QFileInfo(home_->path()).fileName();
        // The title follows what is shown: home's name at start, then the opened folder, then the
        // selected level.
        QCOMPARE(mainWindow.windowTitle(), home + QStringLiteral(" \u2013 GLIX Killer"));
        QVERIFY(mainWindow.openPath(raw_ + "/episode") == MainWindow::Opened::folder);
        QCOMPARE(mainWindow.windowTitle(), QStringLiteral("episode \u2013 GLIX Killer"));
        QVERIFY(mainWindow.selectLevel(raw_ + "/episode/01narsh.jed"));
        QCOMPARE(mainWindow.windowTitle(), QStringLiteral("01narsh.jed \u2013 GLIX Killer"));
        // The window's accessible name is its title, so assistive tools tell windows apart the
        // same way.
        QCOMPARE(QAccessible::queryAccessibleInterface(&mainWindow)->text(QAccessible::Name),
                 mainWindow.windowTitle());

        const ExecGuard guard;
        // The click is queued, so it runs inside exec(); the failure then ends the event loop with
        // status 1.
        QTimer::singleShot(0, &mainWindow, [&mainWindow] {
            QTest::mouseClick(findNamed<QAbstractButton>(mainWindow, "Picture6"), Qt::LeftButton);
        });
        QCOMPARE(QCoreApplication::exec(), 1);
        // The handler must have seen the failure box before exec returned.
        QVERIFY(seen != nullptr);
        if (othersOpen)
            QCOMPARE(informative,
                     QStringLiteral("This window of GLIX Killer, on 01narsh.jed, ends when you click "
                                    "OK; the other windows stay open."));
        else
            QCOMPARE(informative, QStringLiteral("GLIX Killer ends when you click OK."));
    }

    // Several levels chosen as in a file manager are repaired in one click, in the
    // list's order, as one pass: the red bar hidden throughout, the counter the total,
    // a backup for every level changed; a failure names its level and what was done.
    void wholePack_data()
    {
        // how is the way all five levels get selected; readOnly names the level made read-only, or
        // none.
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("readOnly");
        QTest::newRow("Ctrl+A") << "ctrl+a" << QString();
        QTest::newRow("click, Shift+click") << "shift" << QString();
        QTest::newRow("Ctrl+clicks") << "ctrl" << QString();
        QTest::newRow("Home, Shift+End") << "keys" << QString();
        // c.jed has nothing to repair, yet being read-only it is still the level that fails, with
        // two levels before it and two after.
        QTest::newRow("a read-only level in the middle") << "ctrl+a"
                                                         << "c.jed";
        // With a.jed read-only, the failure comes first: none before it, four after.
        QTest::newRow("the first level read-only") << "ctrl+a"
                                                   << "a.jed";
    }

    void wholePack()
    {
        QFETCH(QString, how);
        QFETCH(QString, readOnly);
        // By index: a has two GLIXs, c has none, and the rest have one each; fixed holds each
        // file's repaired form, with c staying kSolid.
        const QStringList names{"a.jed", "b.jed", "c.jed", "d.jed", "e.jed"};
        const QList<QByteArray> levels{kTwoGlixs, kGlix, kSolid, kGlix, kGlix};
        const QList<QByteArray> fixed{kTwoFixed, kFixed, kSolid, kFixed, kFixed};
        for (int at = 0; at < names.size(); ++at)
            home_->write(names.at(at), levels.at(at));
        if (!readOnly.isEmpty())
            QVERIFY(QFile::setPermissions(home_->file(readOnly), QFileDevice::ReadOwner));
        QString boxText;
        QString boxDetails;
        // Captures the text and details of any failure box.
        MainWindow mainWindow([&](QMessageBox& box) {
            boxText = box.text();
            boxDetails = box.detailedText();
        });
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        auto* fileList = findNamed<QListWidget>(mainWindow, "File1");
        const auto* counter = findNamed<QLabel>(mainWindow, "Label1");
        auto* kill = findNamed<QAbstractButton>(mainWindow, "Picture6");

        if (how == QLatin1String("ctrl+a")) {
            // Clicking c.jed first gives the list focus and a current entry; Ctrl+A then selects
            // all five.
            clickItem(*fileList, QStringLiteral("c.jed"));
            QTest::keyClick(fileList, Qt::Key_A, Qt::ControlModifier);
        } else if (how == QLatin1String("shift")) {
            // A click on the first entry and a Shift+click on the last select the range between
            // them.
            clickItem(*fileList, QStringLiteral("a.jed"));
            const QRect last = fileList->visualItemRect(itemNamed(*fileList, QStringLiteral("e.jed")));
            QTest::mouseClick(fileList->viewport(), Qt::LeftButton, Qt::ShiftModifier, last.center());
        } else if (how == QLatin1String("ctrl")) {
            // Chosen out of order: repaired in the list's.
            for (const char* name : {"e.jed", "b.jed", "a.jed", "d.jed", "c.jed"}) {
                const QRect entry = fileList->visualItemRect(itemNamed(*fileList, QString::fromLatin1(name)));
                QTest::mouseClick(fileList->viewport(), Qt::LeftButton, Qt::ControlModifier, entry.center());
            }
        } else {
            // Home moves to the first entry, and Shift+End extends the selection to the last.
            fileList->setFocus();
            QTest::keyClick(fileList, Qt::Key_Home);
            QTest::keyClick(fileList, Qt::Key_End, Qt::ShiftModifier);
        }
        // All five are selected, and the list's accessible description gives the count.
        QCOMPARE(fileList->selectedItems().size(), names.size());
        QCOMPARE(QAccessible::queryAccessibleInterface(fileList)->text(QAccessible::Description),
                 QStringLiteral("5 levels selected"));

        auto* redBar = findNamed(mainWindow, "Picture4");
        // The snapshot holds one character per level: "+" once its bytes differ from what was
        // written, "-" while unchanged. After a full pass with c.jed untouched it reads "++-++".
        VisibilityLog log(*redBar, [&] {
            QStringList changed;
            for (int at = 0; at < names.size(); ++at)
                changed << (home_->read(names.at(at)) == levels.at(at) ? QStringLiteral("-")
                                                                       : QStringLiteral("+"));
            return changed.join(QString());
        });
        // A read-only level ends the program, so the click is queued to run inside exec(), which
        // must then return 1.
        if (readOnly.isEmpty()) {
            QTest::mouseClick(kill, Qt::LeftButton);
        } else {
            const ExecGuard guard;
            QTimer::singleShot(0, kill, [kill] { QTest::mouseClick(kill, Qt::LeftButton); });
            QCOMPARE(QCoreApplication::exec(), 1);
        }

        // The bar goes before the first level changes and comes back after the last.
        QStringList expected{QStringLiteral("hide -----")};
        QString after;
        // In the expected show entry, the read-only level and any level with nothing to change are
        // "-"; for example, c.jed read-only gives "++-++", and a.jed read-only gives "-+-++".
        for (int at = 0; at < names.size(); ++at)
            after += names.at(at) == readOnly || levels.at(at) == fixed.at(at) ? QLatin1Char('-')
                                                                               : QLatin1Char('+');
        expected << QStringLiteral("show ") + after;
        // (A failure then hides the whole window.)
        QCOMPARE(log.entries.mid(0, 2), expected);
        int total = 0;
        int backups = 0;
        // A level changes only when it is writable and has something to repair; total adds how
        // often "4 4 4" occurs in each changed level as written.
        for (int at = 0; at < names.size(); ++at) {
            const bool changes = names.at(at) != readOnly && levels.at(at) != fixed.at(at);
            QCOMPARE(home_->read(names.at(at)), changes ? fixed.at(at) : levels.at(at));
            total += changes ? int(levels.at(at).count("4 4 4")) : 0;
            backups += changes ? 1 : 0;
        }
        QCOMPARE(counter->text(), QString::number(total));
        // Each level changed has its own backup, which --restore would put back.
        const QStringList records = QDir(home_->file(QStringLiteral(".cache/glix-killer/backups")))
                                        .entryList({QStringLiteral("*.record")}, QDir::Files);
        QCOMPARE(records.size(), backups);

        if (readOnly.isEmpty()) {
            QCOMPARE(boxText, QString());
            QVERIFY(mainWindow.isVisible());
            // After a full pass, the repair button's accessible description sums up the last pass.
            QCOMPARE(QAccessible::queryAccessibleInterface(kill)->text(QAccessible::Description),
                     QStringLiteral("Last 5 levels: %1 GLIXs killed").arg(total));
            return;
        }
        // The read-only level's index equals how many levels were repaired ahead of it: 2 for
        // c.jed, 0 for a.jed.
        const int before = int(names.indexOf(readOnly));
        QVERIFY2(boxText.contains(home_->file(readOnly)), qPrintable(boxText));
        QVERIFY2(
            boxText.contains(QStringLiteral("Repaired before it: %1 of the 5 levels selected.").arg(before)),
            qPrintable(boxText));
        // The levels after it number 5 - before - 1, so 2 for c.jed and 4 for a.jed, all repaired.
        QVERIFY2(boxText.contains(QStringLiteral("After it, %1 more were repaired and 0 could not be.")
                                      .arg(names.size() - before - 1)),
                 qPrintable(boxText));
        QCOMPARE(boxDetails, QString());
    }

    // Every picture that is not a button, plus the counter's frame and label, must ignore clicks.
    void passiveControls_data()
    {
        QTest::addColumn<QString>("control");
        for (const char* name : {"Picture1", "Picture2", "Picture3", "Picture4", "Frame1", "Label1"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    void passiveControls()
    {
        QFETCH(QString, control);
        home_->write(QStringLiteral("level.jed"), kGlix);
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        // A selected level makes any repair set off by mistake show up in the file.
        clickItem(*findNamed<QListWidget>(mainWindow, "File1"), QStringLiteral("level.jed"));

        // The click must neither repair the level, nor open help, nor close the window.
        QTest::mouseClick(findNamed(mainWindow, qPrintable(control)), Qt::LeftButton);
        QCOMPARE(findNamed<QLabel>(mainWindow, "Label1")->text(), QStringLiteral("0"));
        QCOMPARE(home_->read(QStringLiteral("level.jed")), kGlix);
        QVERIFY(mainWindow.findChild<HelpWindow*>() == nullptr);
        QVERIFY(mainWindow.isVisible());
    }

    // select and openFolder set the state before the repair click; messagePart must appear in the
    // failure text, with "HOME" filled in by the test.
    void failureEndsProgram_data()
    {
        QTest::addColumn<QString>("select");
        QTest::addColumn<QString>("openFolder");
        QTest::addColumn<QString>("messagePart");
        QTest::newRow("nothing selected") << ""
                                          << ""
                                          << "No level file is selected";
        // Opening a folder with no levels leaves nothing to select.
        QTest::newRow("folder without levels") << ""
                                               << "empty"
                                               << "No level file is selected";
        QTest::newRow("empty level") << "empty.jed"
                                     << ""
                                     << "is empty";
        // A field made by a space nobody sees is named, and control bytes are shown.
        QTest::newRow("a space at the end")
            << "trailing.jed"
            << ""
            << "Line 2 of \"HOME/trailing.jed\" has 13 fields after its material name, more "
               "than the 12 of a surface line; field 13 is empty because the line ends with a space "
               "(column 34):\n\"wall.mat 4 4 4 3 1 0 4 40 5 7 2 2 \"\nThe level file was not changed.";
        // The second space falls between "3" and "1" at columns 17 and 18, so field 5 is empty; 12
        // numbers plus the empty field make 13.
        QTest::newRow("two spaces in a row") << "double.jed"
                                             << ""
                                             << "has 13 fields after its material name, more than the 12 "
                                                "of a surface line; field 5 is empty "
                                                "because of two spaces in a row (columns 17 and "
                                                "18):\n\"wall.mat 4 4 4 3  1 0 4 40 5 7 2 2\"";
        // Thirteen numbers follow the material name here, and the leading tab is shown as \t in
        // the quoted line.
        QTest::newRow("a tab at the start")
            << "tab.jed"
            << ""
            << "has 13 fields after its material name, more than the 12 of a surface line:\n"
               "\"\\twall.mat 4 4 4 3 1 0 4 40 5 7 2 2 9\"";
    }

    void failureEndsProgram()
    {
        QFETCH(QString, select);
        QFETCH(QString, openFolder);
        QFETCH(QString, messagePart);
        // Fills in the test home's path, so the expected message can quote the level's full path.
        messagePart.replace(QStringLiteral("HOME"), home_->path());
        home_->write(QStringLiteral("empty.jed"), QByteArray());
        home_->write(QStringLiteral("level.jed"), kGlix);
        home_->write(QStringLiteral("trailing.jed"), kGlix + crlf({"wall.mat 4 4 4 3 1 0 4 40 5 7 2 2 "}));
        home_->write(QStringLiteral("double.jed"), crlf({"wall.mat 4 4 4 3  1 0 4 40 5 7 2 2"}) + kGlix);
        home_->write(QStringLiteral("tab.jed"), crlf({"\twall.mat 4 4 4 3 1 0 4 40 5 7 2 2 9"}));
        home_->makeFolder(QStringLiteral("empty"));

        QStringList seen;
        // QPointer becomes null once the box is destroyed, which lets the test check the box does
        // not outlive the failure.
        QPointer<QMessageBox> seenBox;
        MainWindow mainWindow([&](QMessageBox& box) {
            seenBox = &box;
            seen << box.windowTitle() << box.text();
            // Polishing applies the style's palette before readable() checks it.
            box.ensurePolished();
            QVERIFY(box.isModal());
            QVERIFY(box.isWindow());
            QCOMPARE(box.icon(), QMessageBox::Critical);
            // It says what OK does, and does not send the user back to a window that ends.
            QVERIFY2(box.informativeText().contains(QStringLiteral("ends when you click OK")),
                     qPrintable(box.informativeText()));
            QVERIFY2(!box.text().contains(QStringLiteral("again")), qPrintable(box.text()));
            // Readable whatever the main window looks like.
            QVERIFY(readable(box.palette()));
            // qt_msgbox_label is the object name QMessageBox gives the label holding its main
            // text.
            const auto* text = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
            QVERIFY(text != nullptr);
            QVERIFY(readable(text->palette()));
        });
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        auto* directoryList = findNamed<QListWidget>(mainWindow, "Dir1");
        // Opening the empty folder by keyboard leaves the level list with no entries.
        if (!openFolder.isEmpty()) {
            directoryList->setCurrentItem(itemNamed(*directoryList, openFolder));
            directoryList->setFocus();
            QTest::keyClick(directoryList, Qt::Key_Return);
            QVERIFY(findNamed<QListWidget>(mainWindow, "File1")->count() == 0);
        }
        if (!select.isEmpty())
            clickItem(*findNamed<QListWidget>(mainWindow, "File1"), select);

        const ExecGuard guard;
        // The click is queued, so the failure runs inside exec() and its status is what exec
        // returns.
        QTimer::singleShot(0, &mainWindow, [&mainWindow] {
            QTest::mouseClick(findNamed<QAbstractButton>(mainWindow, "Picture6"), Qt::LeftButton);
        });
        const int status = QCoreApplication::exec();

        // The program ends with a failure status, one that is neither 0 nor 99.
        QVERIFY2(status != 0 && status != 99, qPrintable(QString::number(status)));
        // The handler saw exactly one box: its title and then its text.
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen.at(0), QStringLiteral("GLIX Killer"));
        QVERIFY2(seen.at(1).contains(messagePart), qPrintable(seen.at(1)));
        // By the time exec returns, the box has been destroyed.
        QVERIFY(seenBox.isNull());
        QVERIFY(!mainWindow.isVisible());
        // The levels are as the engine left them: untouched.
        QCOMPARE(home_->read(QStringLiteral("empty.jed")), QByteArray());
        QCOMPARE(home_->read(QStringLiteral("level.jed")), kGlix);
    }

    void quitEndsProgram_data()
    {
        // The two rows end the program in different ways: the Quit button, or closing the window.
        QTest::addColumn<bool>("byQuit");
        QTest::newRow("Quit") << true;
        QTest::newRow("closed by the window manager") << false;
    }

    void quitEndsProgram()
    {
        QFETCH(bool, byQuit);
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        // Picture7 opens the help window first, so the test can check that ending the program
        // closes it too.
        QTest::mouseClick(findNamed<QAbstractButton>(mainWindow, "Picture7"), Qt::LeftButton);
        auto* help = mainWindow.findChild<HelpWindow*>();
        QVERIFY(help != nullptr);
        QVERIFY(help->isVisible());

        const ExecGuard guard;
        // Queued, so the click or the close runs inside exec(); either way the loop must end with
        // status 0.
        QTimer::singleShot(0, &mainWindow, [&mainWindow, byQuit] {
            if (byQuit)
                QTest::mouseClick(findNamed<QAbstractButton>(mainWindow, "Picture5"), Qt::LeftButton);
            else
                mainWindow.close();
        });
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(!mainWindow.isVisible());
        // The help window goes along with the main one.
        QVERIFY(!help->isVisible());
    }
};

GLIX_UI_TEST_MAIN(MainWindowTest)
#include "tst_main_window.moc"
