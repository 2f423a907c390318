// The main window as people really use it: levels in hidden folders and in folders
// they may not read, names that are not valid text, files that come and go, drops from
// a file manager, impatient clicks, the keyboard alone and a screen reader.
// Runs under the offscreen platform.

#include "help_window.hpp"
#include "list_delegate.hpp"
#include "main_window.hpp"
#include "ui_test_support.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QTimer>
#include <QToolTip>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using glix::ui::HelpWindow;
using glix::ui::ListDelegate;
using glix::ui::MainWindow;
using namespace glix::ui::test;

namespace {

// A one-line level record that the tests write into level files. The other constants are built
// from it and from kFixed.
const QByteArray kGlix = "15metl3.mat 4 4 4 3 1 0 4 40 5 7 2 2\r\n";
// The form each kGlix line should take after a repair. Tests compare files against it after
// Picture6 has run.
const QByteArray kFixed = "15metl3.mat 0 0 0 3 1 0 4 40 5 7 2 2\r\n";
// Two records split by an end line, so one repair pass over this file should make Label1 read 2.
const QByteArray kTwoGlixs = kGlix + "end\r\n" + kGlix;
const QByteArray kTwoFixed = kFixed + "end\r\n" + kFixed;

// Gathers every row's text from top to bottom, so a whole list can be checked with one QCOMPARE.
// An empty list gives an empty QStringList.
QStringList texts(const QListWidget& list)
{
    QStringList result;
    for (int row = 0; row < list.count(); ++row)
        result << list.item(row)->text();
    return result;
}

// Returns the last exact match, or nullptr when there is none. Callers that dereference the result
// rely on the name being listed.
QListWidgetItem* itemNamed(const QListWidget& list, const QString& text)
{
    const QList<QListWidgetItem*> found = list.findItems(text, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.last();
}

// Files whose names are not valid text cannot go through QString; made with the bytes.
void writeRaw(const QByteArray& path, const QByteArray& bytes)
{
    // O_TRUNC empties an existing file first, so the file holds exactly the given bytes.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // In a helper, a failed QVERIFY returns only from writeRaw, not from the calling test.
    QVERIFY2(fd >= 0, path.constData());
    // A short write fails the test, so a partial file can't cause a misleading byte comparison
    // later.
    QCOMPARE(::write(fd, bytes.constData(), bytes.size()), bytes.size());
    ::close(fd);
}

QByteArray readRaw(const QByteArray& path)
{
    QByteArray bytes;
    // Returns a marker text instead of failing. A missing file then shows up as a QCOMPARE
    // mismatch with that text as the actual value.
    const int fd = ::open(path.constData(), O_RDONLY);
    if (fd < 0)
        return "<unreadable>";
    char buffer[4096];
    // Reads in 4096-byte chunks until read returns 0 at end of file or -1 on error. Either value
    // ends the loop, so an error yields the bytes read up to that point.
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, got);
    ::close(fd);
    return bytes;
}

// Root reads every folder; the folder's owner's rules are what is tried here.
class AsNobody final {
public:
    // Changes ids only when running as root. The group is switched before the user, because once
    // the user id is no longer root the process may not change its group.
    AsNobody()
    {
        if (::geteuid() == 0) {
            dropped_ = ::setegid(65534) == 0 && ::seteuid(65534) == 0;
            QVERIFY(dropped_);
        }
    }
    // Restores in the opposite order: the user id has to come back to 0 first to regain the right
    // to set the group back.
    ~AsNobody()
    {
        if (dropped_) {
            QVERIFY(::seteuid(0) == 0);
            QVERIFY(::setegid(0) == 0);
        }
    }

private:
    // Stays false when not running as root, so the destructor leaves the ids alone.
    bool dropped_ = false;
};

// Counts the passes by the red bar's disappearances.
class PassCounter final : public QObject {
public:
    // Filters every event sent to redBar from now on. Create it before the click whose passes it
    // should count.
    explicit PassCounter(QWidget& redBar) { redBar.installEventFilter(this); }
    int passes = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Only Hide events count. Show events and all other events add nothing.
        passes += event->type() == QEvent::Hide ? 1 : 0;
        // Returning false lets the bar handle every event as usual, so counting doesn't change how
        // the window behaves.
        return false;
    }
};

// Builds a left-button event at the widget's centre and hands ownership to the caller. The local
// point is mapped to the screen for the global position.
QMouseEvent* mouseEvent(QWidget* target, QEvent::Type type)
{
    const QPointF at = QRectF(target->rect()).center();
    // Press and double-click report the left button held. A release reports no buttons held,
    // because the button is up by then.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    return new QMouseEvent(type, at, target->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
}

void postMouse(QWidget* target, QEvent::Type type)
{
    // Posted rather than sent, so events pile up in the queue and none is handled until the queue
    // is drained.
    QCoreApplication::postEvent(target, mouseEvent(target, type));
}

// The events of a double-click as the system delivers them, each handled before the next.
void doubleClick(QWidget* target)
{
    // sendEvent handles each event right away. A pass started by the first release therefore ends
    // before the second press is delivered.
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                                    QEvent::MouseButtonPress, QEvent::MouseButtonDblClick,
                                    QEvent::MouseButtonRelease}) {
        // sendEvent does not take ownership, so the unique_ptr frees each event once it is
        // handled.
        const std::unique_ptr<QMouseEvent> event(mouseEvent(target, type));
        QCoreApplication::sendEvent(target, event.get());
    }
}

void postKey(QWidget* target, Qt::Key key)
{
    // Press and release are posted as a pair, so the button sees a whole keystroke when the queue
    // is drained. Qt deletes posted events after delivery.
    QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, QStringLiteral(" ")));
    QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, QStringLiteral(" ")));
}

// Pure red pixels down the left edge: the dotted focus frame, which the pictures lack.
int redOnEdge(const QImage& image)
{
    // Only column 0 is checked. An image with zero height gives 0.
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        count += image.pixelColor(0, y) == QColor(255, 0, 0) ? 1 : 0;
    return count;
}

bool dropOn(QWidget& window, QMimeData& mime)
{
    const QPoint at = window.rect().center();
    // As with a real drag, a refused enter returns false without any drop being sent.
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    if (!enter.isAccepted())
        return false;
    // The same point and mime data are used. Whether the window accepts this event is the
    // function's result.
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &drop);
    return drop.isAccepted();
}

// Stops an exec() that would otherwise wait forever when the window fails to end it.
class ExecGuard final {
public:
    // If the window never ends the loop, the single-shot timer exits it after ten seconds with
    // code 99. Tests treat 99 as a hang.
    ExecGuard()
    {
        timer_.setSingleShot(true);
        // The lambda captures nothing. The connection ends when timer_ is destroyed.
        QObject::connect(&timer_, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        timer_.start(10000);
    }

private:
    // Held by value, so leaving the guard's scope destroys the timer and cancels the pending exit.
    // The guard covers only the exec() inside its scope.
    QTimer timer_;
};

} // namespace

class WindowUseTest final : public QObject {
    Q_OBJECT

private slots:
    // Each test function gets a new FreshHome. raw_ keeps its path in file-system encoding so byte
    // names can be appended to it.
    void init()
    {
        home_ = std::make_unique<FreshHome>();
        QVERIFY(home_->isValid());
        raw_ = QFile::encodeName(home_->path());
    }

    // Releases the home before the next init makes another.
    void cleanup() { home_.reset(); }

    void hiddenFoldersReachable()
    {
        // The level sits three folders deep inside a hidden folder, so .wine appears in Dir1 next
        // to the visible folders.
        home_->write(QStringLiteral(".wine/drive_c/levels/lost.jed"), kGlix);
        home_->makeFolder(QStringLiteral("Games"));
        home_->makeFolder(QStringLiteral(".local"));
        MainWindow form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        auto* dir1 = findNamed<QListWidget>(form, "Dir1");
        const auto* file1 = findNamed<QListWidget>(form, "File1");

        // Listed after the others, and dimmer.
        const QStringList all = texts(*dir1);
        // Checks the last three rows: Games comes before .local and .wine. Ordinary folders come
        // first, then hidden ones in name order.
        QCOMPARE(all.mid(all.size() - 3),
                 (QStringList{QStringLiteral("Games"), QStringLiteral(".local"), QStringLiteral(".wine")}));
        const QColor hidden = itemNamed(*dir1, QStringLiteral(".wine"))->foreground().color();
        QVERIFY(hidden.isValid());
        // Dimmer means lower lightness than the palette's text colour.
        QVERIFY(hidden.lightness() < dir1->palette().color(QPalette::Text).lightness());
        // QColor gives hue -1 for greys, so hue 0 also requires a red tint rather than plain grey.
        QCOMPARE(hidden.hue(), 0);

        // Opened by typing its name and Enter, as the list's own keys do.
        dir1->setFocus();
        // Typing ".w" uses the list's own keyboard search to land on .wine.
        QTest::keyClicks(dir1, QStringLiteral(".w"));
        QCOMPARE(dir1->currentItem()->text(), QStringLiteral(".wine"));
        QTest::keyClick(dir1, Qt::Key_Return);
        QCOMPARE(dir1->currentItem()->text(), QStringLiteral(".wine"));
        // selectLevel takes the path as bytes and returns true when it finds the level. File1
        // should then list that folder's levels.
        QVERIFY(form.selectLevel(QFile::encodeName(home_->file(QStringLiteral(".wine/drive_c/levels/lost.jed")))));
        QCOMPARE(texts(*file1), QStringList{QStringLiteral("lost.jed")});
    }

    void unreadableFolderSaysSo()
    {
        home_->write(QStringLiteral("locked/secret.jed"), kGlix);
        // The home gets 0755, so only the locked folder's own mode decides access.
        QVERIFY(::chmod(raw_.constData(), 0755) == 0);
        // 0700 while the window is built, so its owner can still list the folder.
        QVERIFY(::chmod((raw_ + "/locked").constData(), 0700) == 0);
        MainWindow form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        auto* dir1 = findNamed<QListWidget>(form, "Dir1");
        const auto* file1 = findNamed<QListWidget>(form, "File1");
        // A normal user is locked out by mode 0. Root keeps 0700, which is owned by root, and is
        // shut out below by taking on another user id.
        if (::geteuid() != 0)
            QVERIFY(::chmod((raw_ + "/locked").constData(), 0) == 0);
        {
            // Scoped so the ids are restored right after Enter and before chmod puts the mode
            // back. Until then, a non-root process could not change a root-owned folder's mode.
            const AsNobody nobody;
            dir1->setFocus();
            dir1->setCurrentItem(itemNamed(*dir1, QStringLiteral("locked")));
            QTest::keyClick(dir1, Qt::Key_Return);
        }
        ::chmod((raw_ + "/locked").constData(), 0700);

        QCOMPARE(dir1->currentItem()->text(), QStringLiteral("locked"));
        // The failure shows as two lines in File1, the second being the system's text for EACCES.
        QCOMPARE(texts(*file1), (QStringList{QStringLiteral("Cannot read folder:"),
                                             QStringLiteral("Permission denied")}));
        for (int row = 0; row < file1->count(); ++row) {
            const QListWidgetItem* line = file1->item(row);
            // NoItemFlags makes each line unselectable and inactive, so neither can be picked as a
            // level.
            QCOMPARE(line->flags(), Qt::NoItemFlags);
            QCOMPARE(line->foreground().color(), QColor(128, 128, 128));
        }
        // Nothing there to repair by mistake.
        QVERIFY(file1->selectedItems().isEmpty());
    }

    void listFollowsTheFolder()
    {
        home_->write(QStringLiteral("first.jed"), kGlix);
        MainWindow form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        auto* file1 = findNamed<QListWidget>(form, "File1");
        // Selects first.jed, so there is a choice for the refresh below to keep.
        QVERIFY(form.selectLevel(raw_ + "/first.jed"));

        // Files are added while the window is open. QTRY_COMPARE keeps running the event loop
        // until the list matches or its timeout passes.
        home_->write(QStringLiteral("second.JED"), kGlix);
        home_->write(QStringLiteral("notes.txt"), "x");
        // .jed files are listed whatever the case of the suffix, and notes.txt is left out.
        QTRY_COMPARE(texts(*file1), (QStringList{QStringLiteral("first.jed"), QStringLiteral("second.JED")}));
        // The user's choice survives the refresh.
        QCOMPARE(file1->selectedItems().size(), 1);
        QCOMPARE(file1->selectedItems().first()->text(), QStringLiteral("first.jed"));

        // Deleting the selected file must clear the selection, not move it to the remaining level.
        QVERIFY(QFile::remove(home_->file(QStringLiteral("first.jed"))));
        QTRY_COMPARE(texts(*file1), QStringList{QStringLiteral("second.JED")});
        QVERIFY(file1->selectedItems().isEmpty());
    }

    // tooltip says whether the name is expected to be too long for its row, and so shown whole in
    // a tooltip.
    void cutNamesShowWhole_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("tooltip");
        QTest::newRow("long level name") << "File1" << "the-very-long-name-of-level-seven.jed" << true;
        QTest::newRow("short level name") << "File1" << "a.jed" << false;
        QTest::newRow("long folder name") << "Dir1" << "a-folder-with-a-really-long-name" << true;
    }

    void cutNamesShowWhole()
    {
        QFETCH(QString, list);
        QFETCH(QString, name);
        QFETCH(bool, tooltip);
        // A level name becomes a file in the home and a folder name becomes a folder, so each
        // lands in its own list.
        if (list == QLatin1String("File1"))
            home_->write(name, kGlix);
        else
            home_->makeFolder(name);
        MainWindow form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        auto* view = findNamed<QListWidget>(form, qPrintable(list));
        QListWidgetItem* item = itemNamed(*view, name);
        QVERIFY(item != nullptr);
        // Scrolled into view so that visualItemRect gives a point inside the viewport.
        view->scrollToItem(item);

        // Clears any tooltip left from an earlier step, so only this event's result is seen.
        QToolTip::hideText();
        const QPoint at = view->visualItemRect(item).center();
        // The same ToolTip help event that hovering would send, delivered to the viewport, where
        // item views handle it.
        QHelpEvent help(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(view->viewport(), &help);
        // A long name must bring up a tooltip with the full text. A short, fully visible name must
        // bring up none.
        if (tooltip)
            QTRY_COMPARE(QToolTip::text(), name);
        else
            QVERIFY(!QToolTip::isVisible());
    }

    void deepFolderNameStaysInView()
    {
        QString deep;
        // 24 nested folders plus bottom make a tree in Dir1 that would push the current row far to
        // the right if each level added a full indent.
        for (int level = 0; level < 24; ++level)
            deep += QStringLiteral("step%1/").arg(level);
        deep += QStringLiteral("bottom");
        home_->write(deep + QStringLiteral("/deep.jed"), kGlix);
        MainWindow form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(form.selectLevel(QFile::encodeName(home_->file(deep + QStringLiteral("/deep.jed")))));

        auto* dir1 = findNamed<QListWidget>(form, "Dir1");
        const QListWidgetItem* current = dir1->currentItem();
        QCOMPARE(current->text(), QStringLiteral("bottom"));
        const auto* delegate = qobject_cast<ListDelegate*>(dir1->itemDelegate());
        QVERIFY(delegate != nullptr);
        // The delegate indents each row by its depth times indentStep, so the text start is
        // computed the same way here.
        const int depth = current->data(ListDelegate::kDepthRole).toInt();
        const int textStarts = dir1->visualItemRect(current).left() + depth * delegate->indentStep();
        // The text must start within the left half of the viewport, so the current folder's name
        // stays in view.
        QVERIFY2(textStarts >= 0 && textStarts < dir1->viewport()->width() / 2,
                 qPrintable(QString::number(textStarts)));
    }

    // Names are raw bytes that are not valid UTF-8. byClick picks the row in File1 with the mouse;
    // otherwise selectLevel picks it.
    void rawNamesRepaired_data()
    {
        QTest::addColumn<QByteArray>("folder");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("byClick");
        QTest::newRow("Latin-1 level name") << QByteArray() << QByteArray("caf\xe9.jed") << true;
        QTest::newRow("Latin-1 folder name") << QByteArray("d\xe9j\xe0") << QByteArray("level.jed") << false;
        QTest::newRow("stray byte in both") << QByteArray("old\xff") << QByteArray("x\x80y.JED") << false;
    }

    void rawNamesRepaired()
    {
        QFETCH(QByteArray, folder);
        QFETCH(QByteArray, name);
        QFETCH(bool, byClick);
        // An empty folder means the level goes straight into the home.
        const QByteArray dir = folder.isEmpty() ? raw_ : raw_ + '/' + folder;
        // mkdir runs only when a folder is given; the || skips it otherwise.
        QVERIFY(folder.isEmpty() || ::mkdir(dir.constData(), 0755) == 0);
        // The odd name holds two records and plain.jed holds one. Only the selected file may
        // change.
        writeRaw(dir + '/' + name, kTwoGlixs);
        writeRaw(dir + "/plain.jed", kGlix);

        MainWindow form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        auto* file1 = findNamed<QListWidget>(form, "File1");
        if (byClick) {
            // Two rows: the odd name and plain.jed. Here the odd name sorts first, and its text is
            // its bytes read as Latin-1.
            QCOMPARE(file1->count(), 2);
            QListWidgetItem* item = file1->item(0);
            QCOMPARE(item->text(), QString::fromLatin1(name));
            QTest::mouseClick(file1->viewport(), Qt::LeftButton, {}, file1->visualItemRect(item).center());
        } else {
            // selectLevel gets the raw bytes, so the folder and file are found by their names on
            // disk.
            QVERIFY(form.selectLevel(dir + '/' + name));
        }
        QCOMPARE(file1->selectedItems().size(), 1);

        // Picture6 starts the repair. The window must still be visible afterwards, so the odd name
        // did not make it close.
        QTest::mouseClick(findNamed<QAbstractButton>(form, "Picture6"), Qt::LeftButton);
        QVERIFY(form.isVisible());
        QCOMPARE(findNamed<QLabel>(form, "Label1")->text(), QStringLiteral("2"));
        // The file is read back by its raw name. A repair written under a re-encoded name would
        // leave this file unchanged and fail here.
        QCOMPARE(readRaw(dir + '/' + name), kTwoFixed);
        QCOMPARE(readRaw(dir + "/plain.jed"), kGlix);
    }

    // Entries without ':' are paths under the home. selected is the text File1 should show as
    // selected after an accepted drop.
    void drops_data()
    {
        QTest::addColumn<QByteArrayList>("urls");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("selected");
        QTest::newRow("a level in a subfolder") << QByteArrayList{"levels/two.jed"} << true << "two.jed";
        QTest::newRow("upper-case name") << QByteArrayList{"levels/THREE.JED"} << true << "THREE.JED";
        // %E9 stands for the single raw byte in the file name. The row text should be the Unicode
        // form given here.
        QTest::newRow("name not valid text") << QByteArrayList{"levels/caf%E9.jed"} << true
                                             << QStringLiteral("caf\u00e9.jed");
        QTest::newRow("not a level") << QByteArrayList{"levels/notes.txt"} << false << "";
        // folder.jed is a directory and must be refused despite its suffix.
        QTest::newRow("a folder called like a level") << QByteArrayList{"folder.jed"} << false << "";
        QTest::newRow("a level that is not there") << QByteArrayList{"levels/gone.jed"} << false << "";
        // A drop that carries more than one level is refused as a whole.
        QTest::newRow("two levels at once")
            << QByteArrayList{"levels/two.jed", "levels/THREE.JED"} << false << "";
        // Only local file URLs are taken.
        QTest::newRow("not a local file") << QByteArrayList{"https://example.org/two.jed"} << false << "";
    }

    void drops()
    {
        QFETCH(QByteArrayList, urls);
        QFETCH(bool, accepted);
        QFETCH(QString, selected);
        home_->write(QStringLiteral("home.jed"), kGlix);
        home_->write(QStringLiteral("levels/two.jed"), kGlix);
        home_->write(QStringLiteral("levels/THREE.JED"), kGlix);
        home_->write(QStringLiteral("levels/notes.txt"), "x");
        // Written as raw bytes so the name on disk matches the %E9 in the URL.
        writeRaw(raw_ + "/levels/caf\xe9.jed", kGlix);
        home_->makeFolder(QStringLiteral("folder.jed"));

        MainWindow form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        const auto* dir1 = findNamed<QListWidget>(form, "Dir1");
        const auto* file1 = findNamed<QListWidget>(form, "File1");
        // The home folder's own name, which Dir1 shows as current while nothing has changed.
        const QString homeName = QFileInfo(home_->path()).fileName();

        QList<QUrl> dropped;
        for (const QByteArray& url : urls)
            dropped << (url.contains(':') ? QUrl::fromEncoded(url)
                                          : QUrl::fromEncoded("file://" + raw_.toPercentEncoding("/") + '/' + url));
        QMimeData mime;
        mime.setUrls(dropped);
        // dropOn reports acceptance only when both the enter event and the drop were accepted.
        QCOMPARE(dropOn(form, mime), accepted);

        if (accepted) {
            QCOMPARE(dir1->currentItem()->text(), QStringLiteral("levels"));
            QCOMPARE(file1->selectedItems().size(), 1);
            QCOMPARE(file1->selectedItems().first()->text(), selected);
        } else {
            QCOMPARE(dir1->currentItem()->text(), homeName);
            QCOMPARE(texts(*file1), QStringList{QStringLiteral("home.jed")});
            QVERIFY(file1->selectedItems().isEmpty());
        }
    }

    void selectLevelRefusesWithoutChange_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("a folder") << QByteArray("levels");
        QTest::newRow("hidden level") << QByteArray("levels/.hidden.jed");
        QTest::newRow("missing") << QByteArray("levels/none.jed");
    }

    void selectLevelRefusesWithoutChange()
    {
        QFETCH(QByteArray, path);
        home_->write(QStringLiteral("levels/.hidden.jed"), kGlix);
        home_->write(QStringLiteral("home.jed"), kGlix);
        // Never shown: selectLevel has to work on a window that was never exposed.
        MainWindow form;
        const auto* file1 = findNamed<QListWidget>(form, "File1");
        // An empty path is passed as it is. The others are made absolute under the home.
        QVERIFY(!form.selectLevel(path.isEmpty() ? path : raw_ + '/' + path));
        QCOMPARE(findNamed<QListWidget>(form, "Dir1")->currentItem()->text(), QFileInfo(home_->path()).fileName());
        QCOMPARE(texts(*file1), QStringList{QStringLiteral("home.jed")});

        // A relative path is taken from the working folder.
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(home_->path()));
        // ".." must be resolved: this path reaches home.jed by way of the levels folder.
        QVERIFY(form.selectLevel("levels/../home.jed"));
        QVERIFY(QDir::setCurrent(before));
        QCOMPARE(file1->selectedItems().size(), 1);
    }

    // queued is the input that arrives after the first click on Kill. Only a queued Help/About
    // click may have any effect.
    void clicksDuringAPass_data()
    {
        QTest::addColumn<QStringList>("queued");
        QTest::addColumn<bool>("helpShown");
        QTest::newRow("double-click") << QStringList{QStringLiteral("second press")} << false;
        QTest::newRow("three clicks") << QStringList{QStringLiteral("click"), QStringLiteral("click")} << false;
        QTest::newRow("Space and Enter") << QStringList{QStringLiteral("space"), QStringLiteral("enter")} << false;
        QTest::newRow("Help/About still handled") << QStringList{QStringLiteral("help")} << true;
    }

    void clicksDuringAPass()
    {
        QFETCH(QStringList, queued);
        QFETCH(bool, helpShown);
        home_->write(QStringLiteral("level.jed"), kTwoGlixs);
        MainWindow form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(form.selectLevel(raw_ + "/level.jed"));
        auto* kill = findNamed<QAbstractButton>(form, "Picture6");
        auto* help = findNamed<QAbstractButton>(form, "Picture7");
        const auto* counter = findNamed<QLabel>(form, "Label1");
        // Picture4 is the red bar. Each time it is hidden counts as one finished pass.
        PassCounter log(*findNamed(form, "Picture4"));

        // Everything is queued before the first click is handled: what follows it
        // reaches the window while the pass runs, as on a real display.
        postMouse(kill, QEvent::MouseButtonPress);
        postMouse(kill, QEvent::MouseButtonRelease);
        for (const QString& step : queued) {
            if (step == QLatin1String("second press")) {
                postMouse(kill, QEvent::MouseButtonPress);
                // A real double-click adds press, double-click and release after the first
                // release.
                postMouse(kill, QEvent::MouseButtonDblClick);
                postMouse(kill, QEvent::MouseButtonRelease);
            } else if (step == QLatin1String("click")) {
                postMouse(kill, QEvent::MouseButtonPress);
                postMouse(kill, QEvent::MouseButtonRelease);
            } else if (step == QLatin1String("space")) {
                postKey(kill, Qt::Key_Space);
            } else if (step == QLatin1String("enter")) {
                postKey(kill, Qt::Key_Return);
            } else {
                postMouse(help, QEvent::MouseButtonPress);
                postMouse(help, QEvent::MouseButtonRelease);
            }
        }
        // Delivers everything queued, starting with the first press and release. How the window
        // treats the later events is checked below.
        QCoreApplication::sendPostedEvents();

        // Exactly one pass for all the queued input on Kill.
        QCOMPARE(log.passes, 1);
        // One pass over the two-record file gives 2. A second pass would find them fixed and give
        // 0, as the click at the end shows.
        QCOMPARE(counter->text(), QStringLiteral("2"));
        QCOMPARE(home_->read(QStringLiteral("level.jed")), kTwoFixed);
        const auto* helpWindow = form.findChild<HelpWindow*>();
        // Help must open exactly when it was queued, so it isn't swallowed with the extra Kill
        // input.
        QCOMPARE(helpWindow != nullptr && helpWindow->isVisible(), helpShown);
        // The button must not be left drawn as pressed because a release was dropped.
        QVERIFY(!kill->isDown());

        // A click after the pass is a new request.
        QTest::mouseClick(kill, Qt::LeftButton);
        // The second pass finds the file already repaired, so the count is 0.
        QCOMPARE(log.passes, 2);
        QCOMPARE(counter->text(), QStringLiteral("0"));
    }

    void doubleClickAfterAQuickPass()
    {
        home_->write(QStringLiteral("level.jed"), kTwoGlixs);
        MainWindow form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(form.selectLevel(raw_ + "/level.jed"));
        auto* kill = findNamed<QAbstractButton>(form, "Picture6");
        PassCounter log(*findNamed(form, "Picture4"));

        // The pass is over before the second click comes: a double-click is still one request.
        doubleClick(kill);
        // doubleClick delivers each event at once, so the first pass has ended before the second
        // press arrives.
        QCOMPARE(log.passes, 1);
        QCOMPARE(findNamed<QLabel>(form, "Label1")->text(), QStringLiteral("2"));
        QVERIFY(!kill->isDown());

        // A later single click is a new request and a second pass.
        QTest::mouseClick(kill, Qt::LeftButton);
        QCOMPARE(log.passes, 2);
    }

    // tabs counts Tab presses from Dir1, the first landing on File1. key is pressed on the button
    // reached.
    void keyboardOnly_data()
    {
        QTest::addColumn<int>("tabs");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("expect");
        QTest::newRow("Space on Kill GLIXs") << 2 << int(Qt::Key_Space) << "repaired";
        QTest::newRow("Enter on Kill GLIXs") << 2 << int(Qt::Key_Return) << "repaired";
        QTest::newRow("keypad Enter on Kill GLIXs") << 2 << int(Qt::Key_Enter) << "repaired";
        QTest::newRow("Space on Help/About") << 3 << int(Qt::Key_Space) << "help";
        QTest::newRow("Enter on Help/About") << 3 << int(Qt::Key_Return) << "help";
        QTest::newRow("Enter on Quit") << 4 << int(Qt::Key_Return) << "ended";
    }

    void keyboardOnly()
    {
        QFETCH(int, tabs);
        QFETCH(int, key);
        QFETCH(QString, expect);
        home_->write(QStringLiteral("level.jed"), kTwoGlixs);
        MainWindow form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // The window has to be active for keyboard focus and Tab to move between its widgets.
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        auto* dir1 = findNamed<QListWidget>(form, "Dir1");
        auto* file1 = findNamed<QListWidget>(form, "File1");
        dir1->setFocus();

        // Choose the level with the list's own keys, then Tab on to the button.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), file1);
        // Home moves to the first row and Space selects it, using the list's own keys.
        QTest::keyClick(file1, Qt::Key_Home);
        QTest::keyClick(file1, Qt::Key_Space);
        QCOMPARE(file1->selectedItems().size(), 1);
        const QStringList order{QStringLiteral("File1"), QStringLiteral("Picture6"),
                                QStringLiteral("Picture7"), QStringLiteral("Picture5")};
        // step starts at 1 because File1 is already reached: tabs 2 stops on Picture6, 3 on
        // Picture7, 4 on Picture5.
        for (int step = 1; step < tabs; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(), order.at(step));
        }
        auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        QVERIFY(button != nullptr);

        // The focus mark: the focused picture is drawn with a red frame it lacks otherwise.
        QVERIFY(redOnEdge(button->grab().toImage()) > button->height() / 4);

        if (expect == QLatin1String("ended")) {
            // Quitting ends the application's loop, so the key is sent from inside exec(). A hang
            // turns into exit code 99 and fails the comparison with 0.
            const ExecGuard guard;
            // A zero-delay single shot runs once exec() has started its loop.
            QTimer::singleShot(0, button, [button, key] { QTest::keyClick(button, Qt::Key(key)); });
            QCOMPARE(QCoreApplication::exec(), 0);
            QVERIFY(!form.isVisible());
            return;
        }
        QTest::keyClick(button, Qt::Key(key));
        if (expect == QLatin1String("repaired")) {
            QCOMPARE(findNamed<QLabel>(form, "Label1")->text(), QStringLiteral("2"));
            QCOMPARE(home_->read(QStringLiteral("level.jed")), kTwoFixed);
            return;
        }
        auto* helpWindow = form.findChild<HelpWindow*>();
        QVERIFY(helpWindow != nullptr);
        QVERIFY(helpWindow->isVisible());
        // Escape must close the help window but leave the main window open.
        QTest::keyClick(helpWindow, Qt::Key_Escape);
        QVERIFY(!helpWindow->isVisible());
        QVERIFY(form.isVisible());
    }

    void unfocusedButtonsHaveNoMark()
    {
        MainWindow form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        for (const char* name : {"Picture6", "Picture7", "Picture5"}) {
            auto* button = findNamed<QAbstractButton>(form, name);
            // Tab-only focus: a mouse click does not give these buttons focus, so after one none
            // of them shows the mark.
            QCOMPARE(button->focusPolicy(), Qt::TabFocus);
            QVERIFY2(redOnEdge(button->grab().toImage()) == 0, name);
        }
    }

    void accessibleNames()
    {
        MainWindow form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // Clicking Help/About creates the HelpWindow child, so both windows can be checked.
        QTest::mouseClick(findNamed<QAbstractButton>(form, "Picture7"), Qt::LeftButton);
        auto* helpWindow = form.findChild<HelpWindow*>();
        QVERIFY(helpWindow != nullptr);

        for (QWidget* window : {static_cast<QWidget*>(&form), static_cast<QWidget*>(helpWindow)}) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(window);
            QVERIFY(accessible != nullptr);
            QCOMPARE(accessible->role(), QAccessible::Window);
            QVERIFY2(accessible->text(QAccessible::Name).startsWith(QStringLiteral("GLIX Killer")),
                     qPrintable(window->objectName()));
            for (QWidget* control : window->findChildren<QWidget*>()) {
                // Windows, unnamed widgets and Qt's internal qt_ children are skipped. Every other
                // named control needs a real role and a non-empty name.
                if (control->isWindow() || control->objectName().isEmpty()
                    || control->objectName().startsWith(QLatin1String("qt_")))
                    continue;
                QAccessibleInterface* part = QAccessible::queryAccessibleInterface(control);
                QVERIFY(part != nullptr);
                // Client is the generic role of a plain widget, so a control left without a
                // specific role fails.
                QVERIFY2(part->role() != QAccessible::NoRole && part->role() != QAccessible::Client,
                         qPrintable(control->objectName()));
                QVERIFY2(!part->text(QAccessible::Name).isEmpty(), qPrintable(control->objectName()));
            }
        }
    }

    void counterIsHeard()
    {
        home_->write(QStringLiteral("level.jed"), kTwoGlixs);
        MainWindow form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(form.selectLevel(raw_ + "/level.jed"));
        auto* counter = findNamed<QLabel>(form, "Label1");
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(counter);
        // The accessible name gives the count with its wording, not just the bare number the label
        // shows.
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("GLIXs Killed: 0"));

        QTest::mouseClick(findNamed<QAbstractButton>(form, "Picture6"), Qt::LeftButton);
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("GLIXs Killed: 2"));
    }

    void openOverTheMainWindow()
    {
        // The constructor takes a callback that receives a QMessageBox. This one shows the box,
        // checks it is centred on the main window, and hides it so nothing waits for a user.
        MainWindow form([&form](QMessageBox& box) {
            box.show();
            QVERIFY(QTest::qWaitForWindowExposed(&box));
            // Frame centres are compared, so window decorations don't skew the result. An offset
            // of (1,1) has Manhattan length 2 and passes.
            const QPoint offset = box.frameGeometry().center() - form.frameGeometry().center();
            QVERIFY2(offset.manhattanLength() <= 2,
                     qPrintable(QStringLiteral("%1,%2").arg(offset.x()).arg(offset.y())));
            box.hide();
        });
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTest::mouseClick(findNamed<QAbstractButton>(form, "Picture7"), Qt::LeftButton);
        const auto* helpWindow = form.findChild<HelpWindow*>();
        // The help window opens 2 pixels to the right of the main window's position, at the same
        // height.
        QCOMPARE(helpWindow->pos() - form.pos(), QPoint(2, 0));

        // The click runs inside exec(). The test passes only if the window ends the loop itself,
        // with any code but 99, before the guard fires.
        const ExecGuard guard;
        QTimer::singleShot(0, &form, [&form] {
            QTest::mouseClick(findNamed<QAbstractButton>(form, "Picture6"), Qt::LeftButton);
        });
        QVERIFY(QCoreApplication::exec() != 99);
    }

private:
    // Recreated in init for every test function.
    std::unique_ptr<FreshHome> home_;
    // The home path as file-system bytes, for tests that need names that are not valid text.
    QByteArray raw_;
};

GLIX_UI_TEST_MAIN(WindowUseTest)
#include "tst_window_use.moc"
