// The main window's input as people really give it: impatient clicks, the keyboard
// alone, a screen reader, and where the other windows open.
// Runs under the offscreen platform.

#include "help_window.hpp"
#include "main_window.hpp"
#include "window_use_support.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformintegration.h>

using glix::ui::HelpWindow;
using glix::ui::MainWindow;
using namespace glix::ui::test;

namespace {

// Counts passes by watching a widget for Hide events. The tests give it Picture4, which a pass
// hides while it runs, so each Hide is one pass.
class PassCounter final : public QObject {
public:
    // Installs itself as the widget's event filter; Qt drops the filter when this object is
    // destroyed.
    explicit PassCounter(QWidget& redBar) { redBar.installEventFilter(this); }
    int passes = 0;

protected:
    // Returns false so the widget still gets every event, Hide included; the filter only counts.
    bool eventFilter(QObject*, QEvent* event) override
    {
        passes += event->type() == QEvent::Hide ? 1 : 0;
        return false;
    }
};

// Makes a heap-allocated left-button event at the centre of TARGET, owned by the caller. A release
// reports no button held; every other type reports the left button held.
QMouseEvent* mouseEvent(QWidget* target, QEvent::Type type)
{
    const QPointF at = QRectF(target->rect()).center();
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    return new QMouseEvent(type, at, target->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
}

// Posting only queues the event. It reaches TARGET when the event loop runs or posted events are
// sent.
void postMouse(QWidget* target, QEvent::Type type)
{
    QCoreApplication::postEvent(target, mouseEvent(target, type));
}

// The events of a quick series of CLICKS (2: a double-click) as the system delivers
// them, each handled before the next, a few milliseconds apart.
void multiClick(QWidget* target, int clicks)
{
    // The whole series is listed first, then sent. Three clicks give press, release, press,
    // double-click, release, press, release: only even-numbered clicks add a double-click, so
    // click 2 does and click 3 does not.
    QList<QEvent::Type> types{QEvent::MouseButtonPress, QEvent::MouseButtonRelease};
    for (int click = 2; click <= clicks; ++click) {
        types += QEvent::MouseButtonPress;
        // The system reports every other press of the series as a double-click.
        if (click % 2 == 0)
            types += QEvent::MouseButtonDblClick;
        types += QEvent::MouseButtonRelease;
    }
    for (const QEvent::Type type : types) {
        // Sent, not posted, so each event is handled, a whole pass included, before the next one
        // is made.
        const std::unique_ptr<QMouseEvent> event(mouseEvent(target, type));
        // Each event is stamped 40 ms after the last on QTest's own mouse clock, which QTest's
        // later clicks also read.
        QTest::lastMouseTimestamp += 40;
        event->setTimestamp(QTest::lastMouseTimestamp);
        QCoreApplication::sendEvent(target, event.get());
    }
    // Moving the clock on by a whole double-click interval keeps the next QTest click from joining
    // this series.
    QTest::lastMouseTimestamp += QTest::mouseDoubleClickInterval;
}

// Posts a press and a release of KEY, both carrying a space as their text, to be handled in turn
// with the rest of the queue.
void postKey(QWidget* target, Qt::Key key)
{
    QCoreApplication::postEvent(target,
                                new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, QStringLiteral(" ")));
    QCoreApplication::postEvent(target,
                                new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, QStringLiteral(" ")));
}

// Pure red pixels down the left edge: the dotted focus frame, which the pictures lack.

int redOnEdge(const QImage& image)
{
    // Counts the pixels in column 0 that are exactly (255, 0, 0); any other shade does not count.
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        count += image.pixelColor(0, y) == QColor(255, 0, 0) ? 1 : 0;
    return count;
}

// What a screen reader would be told, recorded by an accessibility update handler:
// "TYPE NAME[#CHILD] TEXT" for the events a reader acts on.
class HeardEvents final {
public:
    // Clears what an earlier instance heard, turns on the platform's accessibility as a reader
    // would, then installs record while keeping the handler it replaces.
    HeardEvents()
    {
        heard().clear();
        // As when a screen reader asks: without it, the window sends no events.
        platform_ = QGuiApplicationPrivate::platformIntegration()->accessibility();
        QVERIFY(platform_ != nullptr);
        platform_->setActive(true);
        previous_ = QAccessible::installUpdateHandler(record);
    }
    ~HeardEvents()
    {
        // Puts the replaced handler back before turning accessibility off again.
        QAccessible::installUpdateHandler(previous_);
        if (platform_ != nullptr)
            platform_->setActive(false);
    }
    HeardEvents(const HeardEvents&) = delete;
    HeardEvents& operator=(const HeardEvents&) = delete;

    // A function-local list shared by every instance and by record. As a plain update handler,
    // record has no object to write into.
    static QStringList& heard()
    {
        static QStringList events;
        return events;
    }

private:
    // Keeps focus, name, description and selection events; every other type returns before
    // anything is recorded. Selection and SelectionAdd are both recorded as "selection".
    static void record(QAccessibleEvent* event)
    {
        const char* type = nullptr;
        switch (event->type()) {
        case QAccessible::Focus:
            type = "focus";
            break;
        case QAccessible::NameChanged:
            type = "name";
            break;
        case QAccessible::DescriptionChanged:
            type = "description";
            break;
        case QAccessible::Selection:
        case QAccessible::SelectionAdd:
            type = "selection";
            break;
        default:
            return;
        }
        // "?" stands for an event that has no object.
        QString where = event->object() != nullptr ? event->object()->objectName() : QStringLiteral("?");
        QString text;
        if (QAccessibleInterface* target = event->accessibleInterface()) {
            // A description change records the new description; the other kinds record the name.
            text = target->text(event->type() == QAccessible::DescriptionChanged ? QAccessible::Description
                                                                                 : QAccessible::Name);
        }
        // An event about a child gets its index appended, as in "focus File1#0 a.jed".
        if (event->child() >= 0)
            where += QLatin1Char('#') + QString::number(event->child());
        heard() << QStringLiteral("%1 %2 %3").arg(QLatin1String(type), where, text);
    }

    QPlatformAccessibility* platform_ = nullptr;
    QAccessible::UpdateHandler previous_ = nullptr;
};

// The colour at the middle of each edge of RECT in IMAGE.
QList<QColor> edgeColours(const QImage& image, const QRect& rect)
{
    // Returns the top, bottom, left and right samples in that order, so first() is the top edge.
    const QPoint centre = rect.center();
    return {image.pixelColor(centre.x(), rect.top()), image.pixelColor(centre.x(), rect.bottom()),
            image.pixelColor(rect.left(), centre.y()), image.pixelColor(rect.right(), centre.y())};
}

} // namespace

// Drives the main window as people do, with posted or sent mouse and key events, a screen-reader
// recorder and drags. It checks the passes run, the focus marks, what is heard and where windows
// open.
class InputTest final : public WindowTest {
    Q_OBJECT

private slots:
    // Each row lists what reaches the window after the first click on Kill GLIXs, while the pass
    // runs, and whether the help window must be shown afterward.
    void clicksDuringAPass_data()
    {
        QTest::addColumn<QStringList>("queued");
        QTest::addColumn<bool>("helpShown");
        QTest::newRow("double-click") << QStringList{QStringLiteral("second press")} << false;
        QTest::newRow("three clicks")
            << QStringList{QStringLiteral("click"), QStringLiteral("click")} << false;
        QTest::newRow("Space and Enter")
            << QStringList{QStringLiteral("space"), QStringLiteral("enter")} << false;
        QTest::newRow("Help/About still handled") << QStringList{QStringLiteral("help")} << true;
    }

    void clicksDuringAPass()
    {
        QFETCH(QStringList, queued);
        QFETCH(bool, helpShown);
        // kTwoGlixs holds two GLIXs, so one pass sets the counter to 2 and leaves the level equal
        // to kTwoFixed.
        home_->write(QStringLiteral("level.jed"), kTwoGlixs);
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        QVERIFY(mainWindow.selectLevel(raw_ + "/level.jed"));
        auto* kill = findNamed<QAbstractButton>(mainWindow, "Picture6");
        auto* help = findNamed<QAbstractButton>(mainWindow, "Picture7");
        const auto* counter = findNamed<QLabel>(mainWindow, "Label1");
        PassCounter log(*findNamed(mainWindow, "Picture4"));

        // Everything is queued before the first click is handled: what follows it
        // reaches the window while the pass runs, as on a real display.
        postMouse(kill, QEvent::MouseButtonPress);
        postMouse(kill, QEvent::MouseButtonRelease);
        for (const QString& step : queued) {
            if (step == QLatin1String("second press")) {
                postMouse(kill, QEvent::MouseButtonPress);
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
        // Delivers the whole queue in order. The first release starts the pass, and everything
        // posted after it is still waiting.
        QCoreApplication::sendPostedEvents();

        // However much was queued, the pass ran only once, while a queued Help/About click is
        // still acted on.
        QCOMPARE(log.passes, 1);
        QCOMPARE(counter->text(), QStringLiteral("2"));
        QCOMPARE(home_->read(QStringLiteral("level.jed")), kTwoFixed);
        const auto* helpWindow = mainWindow.findChild<HelpWindow*>();
        QCOMPARE(helpWindow != nullptr && helpWindow->isVisible(), helpShown);
        // No queued press leaves the button held down.
        QVERIFY(!kill->isDown());

        // A click after the pass is a new request.
        QTest::mouseClick(kill, Qt::LeftButton);
        QCOMPARE(log.passes, 2);
        // The second pass finds the level already repaired, so the counter reads 0.
        QCOMPARE(counter->text(), QStringLiteral("0"));
    }

    // Each row is the length of a quick series of clicks.
    void clicksAfterAQuickPass_data()
    {
        QTest::addColumn<int>("clicks");
        QTest::newRow("double-click") << 2;
        QTest::newRow("triple-click") << 3;
        QTest::newRow("four clicks") << 4;
    }

    void clicksAfterAQuickPass()
    {
        QFETCH(int, clicks);
        home_->write(QStringLiteral("level.jed"), kTwoGlixs);
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        QVERIFY(mainWindow.selectLevel(raw_ + "/level.jed"));
        auto* kill = findNamed<QAbstractButton>(mainWindow, "Picture6");
        PassCounter log(*findNamed(mainWindow, "Picture4"));

        // The pass is over before the second click comes: a quick series is still one request.
        multiClick(kill, clicks);
        // The later clicks of a quick series start no further pass, even though the first pass has
        // already ended; a single click afterward does.
        QCOMPARE(log.passes, 1);
        QCOMPARE(findNamed<QLabel>(mainWindow, "Label1")->text(), QStringLiteral("2"));
        QVERIFY(!kill->isDown());

        QTest::mouseClick(kill, Qt::LeftButton);
        QCOMPARE(log.passes, 2);
    }

    void keyboardOnly_data()
    {
        // tabs counts Tab presses from Dir1. The first reaches File1, and tabs 2, 3 and 4 end on
        // Picture6, Picture7 and Picture5, named Kill GLIXs, Help/About and Quit in the rows.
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
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        mainWindow.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&mainWindow));
        auto* directoryList = findNamed<QListWidget>(mainWindow, "Dir1");
        auto* fileList = findNamed<QListWidget>(mainWindow, "File1");
        directoryList->setFocus();

        // Choose the level with the list's own keys, then Tab on to the button.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), fileList);
        // Home goes to the first entry and Space selects it, so exactly one level is chosen.
        QTest::keyClick(fileList, Qt::Key_Home);
        QTest::keyClick(fileList, Qt::Key_Space);
        QCOMPARE(fileList->selectedItems().size(), 1);
        const QStringList order{QStringLiteral("File1"), QStringLiteral("Picture6"),
                                QStringLiteral("Picture7"), QStringLiteral("Picture5")};
        // order[step] is the widget the step-th further Tab must reach. For tabs 4 the loop runs
        // steps 1 to 3 and ends on Picture5.
        for (int step = 1; step < tabs; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(), order.at(step));
        }
        auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        QVERIFY(button != nullptr);

        // The focus mark: the focused picture is drawn with a red frame it lacks otherwise.
        QVERIFY(redOnEdge(button->grab().toImage()) > button->height() / 4);

        // Quit ends the application's event loop. The key is therefore sent from inside exec(),
        // which then returns 0, and the window is no longer visible.
        if (expect == QLatin1String("ended")) {
            const ExecGuard guard;
            QTimer::singleShot(0, button, [button, key] { QTest::keyClick(button, Qt::Key(key)); });
            QCOMPARE(QCoreApplication::exec(), 0);
            QVERIFY(!mainWindow.isVisible());
            return;
        }
        QTest::keyClick(button, Qt::Key(key));
        if (expect == QLatin1String("repaired")) {
            QCOMPARE(findNamed<QLabel>(mainWindow, "Label1")->text(), QStringLiteral("2"));
            QCOMPARE(home_->read(QStringLiteral("level.jed")), kTwoFixed);
            return;
        }
        auto* helpWindow = mainWindow.findChild<HelpWindow*>();
        QVERIFY(helpWindow != nullptr);
        QVERIFY(helpWindow->isVisible());
        // Escape hides the help window and leaves the main window shown.
        QTest::keyClick(helpWindow, Qt::Key_Escape);
        QVERIFY(!helpWindow->isVisible());
        QVERIFY(mainWindow.isVisible());
    }

    void unfocusedButtonsHaveNoMark()
    {
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        for (const char* name : {"Picture6", "Picture7", "Picture5"}) {
            auto* button = findNamed<QAbstractButton>(mainWindow, name);
            // Each button takes Tab focus only: Tab reaches it, but a click does not focus it.
            // Without focus, its left edge shows no red.
            QCOMPARE(button->focusPolicy(), Qt::TabFocus);
            QVERIFY2(redOnEdge(button->grab().toImage()) == 0, name);
        }
    }

    void accessibleNames()
    {
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        QTest::mouseClick(findNamed<QAbstractButton>(mainWindow, "Picture7"), Qt::LeftButton);
        auto* helpWindow = mainWindow.findChild<HelpWindow*>();
        QVERIFY(helpWindow != nullptr);

        // Both windows must be read as windows whose names contain "GLIX Killer".
        for (QWidget* window : {static_cast<QWidget*>(&mainWindow), static_cast<QWidget*>(helpWindow)}) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(window);
            QVERIFY(accessible != nullptr);
            QCOMPARE(accessible->role(), QAccessible::Window);
            QVERIFY2(accessible->text(QAccessible::Name).contains(QStringLiteral("GLIX Killer")),
                     qPrintable(window->objectName()));
            for (QWidget* control : window->findChildren<QWidget*>()) {
                // Nested windows, unnamed widgets and Qt's own "qt_" parts are skipped. Every
                // other named control needs a real role, not NoRole or Client, and a name that is
                // not empty.
                if (control->isWindow() || control->objectName().isEmpty()
                    || control->objectName().startsWith(QLatin1String("qt_")))
                    continue;
                QAccessibleInterface* part = QAccessible::queryAccessibleInterface(control);
                QVERIFY(part != nullptr);
                QVERIFY2(part->role() != QAccessible::NoRole && part->role() != QAccessible::Client,
                         qPrintable(control->objectName()));
                QVERIFY2(!part->text(QAccessible::Name).isEmpty(), qPrintable(control->objectName()));
            }
        }
    }

    void counterIsHeard()
    {
        home_->write(QStringLiteral("level.jed"), kTwoGlixs);
        // other.jed holds a single GLIX, for the singular wording checked at the end.
        home_->write(QStringLiteral("other.jed"), kGlix);
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        mainWindow.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&mainWindow));
        QVERIFY(mainWindow.selectLevel(raw_ + "/level.jed"));
        auto* counter = findNamed<QLabel>(mainWindow, "Label1");
        auto* kill = findNamed<QAbstractButton>(mainWindow, "Picture6");
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(counter);
        // Before any pass, the counter's name gives 0.
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("GLIXs Killed: 0"));
        kill->setFocus();

        // Recording starts only here, so the list holds just what the pass made heard.
        const HeardEvents events;
        QTest::keyClick(kill, Qt::Key_Space);
        // The level was replaced in its folder: the file list hears of it too.
        QTest::qWait(300);
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("GLIXs Killed: 2"));
        // The count is said, and nothing takes the reader away from it: the focus
        // stays on the button, which tells the count too.
        QCOMPARE(HeardEvents::heard(),
                 (QStringList{QStringLiteral("name Label1 GLIXs Killed: 2"),
                              QStringLiteral("description Picture6 Last level: 2 GLIXs killed")}));
        QCOMPARE(QApplication::focusWidget(), kill);

        // One GLIX is one GLIX.
        QVERIFY(mainWindow.selectLevel(raw_ + "/other.jed"));
        kill->setFocus();
        QTest::keyClick(kill, Qt::Key_Space);
        // A count of one is worded in the singular.
        QCOMPARE(QAccessible::queryAccessibleInterface(kill)->text(QAccessible::Description),
                 QStringLiteral("Last level: 1 GLIX killed"));
    }

    void folderListNesting()
    {
        home_->makeFolder(QStringLiteral("levels/maps"));
        // A dot-named folder is still listed and read out like any other.
        home_->makeFolder(QStringLiteral("levels/.wine"));
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        QVERIFY(mainWindow.openPath(raw_ + "/levels") == MainWindow::Opened::folder);
        auto* directoryList = findNamed<QListWidget>(mainWindow, "Dir1");
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(directoryList);
        QVERIFY(list != nullptr);

        // Each entry says where it stands: above the folder shown, the folder, or in it.
        QStringList said;
        for (int index = 0; index < list->childCount(); ++index) {
            QAccessibleInterface* entry = list->child(index);
            said << entry->text(QAccessible::Name) + QStringLiteral(": ")
                        + entry->text(QAccessible::Description);
        }
        // Dir1 lists every folder from the root down to levels, then levels' two subfolders, so
        // count - 2 is how deep levels stands. With levels at /tmp/x/levels the list is "/", tmp,
        // x, levels, maps, .wine: depth is 4, and levels is said as level 4.
        const int depth = directoryList->count() - 2;
        QCOMPARE(said.first(), QStringLiteral("/: folder above, level 1"));
        QCOMPARE(said.at(depth - 1), QStringLiteral("levels: current folder, level %1").arg(depth));
        // The subfolders follow one level deeper, maps before .wine.
        QCOMPARE(said.mid(depth), (QStringList{QStringLiteral("maps: in levels, level %1").arg(depth + 1),
                                               QStringLiteral(".wine: in levels, level %1").arg(depth + 1)}));
    }

    void focusIsSeen_data()
    {
        // Each row names the list to focus and whether a level is selected first.
        QTest::addColumn<QString>("list");
        QTest::addColumn<bool>("levelSelected");
        QTest::newRow("Dir1") << "Dir1" << true;
        QTest::newRow("File1, nothing selected") << "File1" << false;
        QTest::newRow("File1, a level selected") << "File1" << true;
    }

    void focusIsSeen()
    {
        QFETCH(QString, list);
        QFETCH(bool, levelSelected);
        home_->write(QStringLiteral("a.jed"), kGlix);
        home_->write(QStringLiteral("b.jed"), kGlix);
        home_->makeFolder(QStringLiteral("maps"));
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        mainWindow.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&mainWindow));
        if (levelSelected)
            QVERIFY(mainWindow.selectLevel(raw_ + "/a.jed"));
        auto* view = findNamed<QListWidget>(mainWindow, qPrintable(list));
        auto* other = findNamed<QListWidget>(mainWindow, list == QLatin1String("Dir1") ? "File1" : "Dir1");
        const QPalette palette = view->palette();
        const QColor base = palette.color(QPalette::Base);
        const QColor around = mainWindow.palette().color(QPalette::Window);

        // Focus goes to the other list first, so the grab below shows this list without focus.
        other->setFocus();
        const QImage unfocused = view->grab().toImage();
        view->setFocus();
        QVERIFY(view->hasFocus());
        // Dir1 always gets a current entry once it is focused; File1 only has one when a level was
        // selected.
        const bool framed = levelSelected || list == QLatin1String("Dir1");
        if (framed)
            QTRY_VERIFY(view->currentItem() != nullptr);
        const QImage focused = view->grab().toImage();

        // A ring inside the frame, seen against the list and the window around it,
        // where the list without the focus shows its own black.
        const QRect ring = view->contentsRect();
        // Each sampled edge of the ring must have contrast() of at least 3 against the list's
        // base, the window around it, and the top edge of the unfocused list.
        for (const QColor& colour : edgeColours(focused, ring)) {
            QVERIFY2(contrast(colour, base) >= 3 && contrast(colour, around) >= 3, qPrintable(colour.name()));
            QVERIFY2(contrast(colour, edgeColours(unfocused, ring).first()) >= 3, qPrintable(colour.name()));
        }
        // Without focus, every edge sample is the plain base colour.
        for (const QColor& colour : edgeColours(unfocused, ring))
            QCOMPARE(colour, base);

        if (!framed) {
            // Nothing chosen: no entry is marked as if it were.
            QCOMPARE(view->currentItem(), nullptr);
            // The viewport's area must hold no pure white pixel at all.
            const QImage entries = focused.copy(view->viewport()->geometry());
            int white = 0;
            for (int y = 0; y < entries.height(); ++y)
                for (int x = 0; x < entries.width(); ++x)
                    white += entries.pixelColor(x, y) == QColor(Qt::white) ? 1 : 0;
            QCOMPARE(white, 0);
            return;
        }
        // The current entry's frame, seen against the list and against a selection.
        QListWidgetItem* current = view->currentItem();
        // visualItemRect() is in viewport coordinates; adding the viewport's position places it in
        // the grab of the whole list.
        const QRect entry = view->visualItemRect(current).translated(view->viewport()->pos());
        // A selected current entry sits on the highlight colour; an unselected one sits on the
        // base.
        const QColor behind = current->isSelected() ? palette.color(QPalette::Highlight) : base;
        // Sampled at the middle of the entry's top edge, where its frame runs.
        const QColor mark = focused.pixelColor(entry.center().x(), entry.top());
        QVERIFY2(contrast(mark, base) >= 3, qPrintable(mark.name()));
        QVERIFY2(contrast(mark, behind) >= 3, qPrintable(mark.name()));
        QVERIFY2(contrast(mark, unfocused.pixelColor(entry.center().x(), entry.top())) >= 3,
                 qPrintable(mark.name()));
    }

    // Whatever the keyboard does in the file list, an entry marked current (framed, and
    // focused for a screen reader) is a selected one, and Kill GLIXs repairs what is
    // selected; with nothing selected, nothing is marked and the list says so.
    void whatLooksChosenIsChosen_data()
    {
        // Each row gives the steps taken after tabbing into the file list, and the level that must
        // end up chosen, or empty for none.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("Tab into the list") << QStringList{} << QString();
        QTest::newRow("then Down") << QStringList{QStringLiteral("down")} << "a.jed";
        QTest::newRow("then End") << QStringList{QStringLiteral("end")} << "c.jed";
        QTest::newRow("the chosen level goes away")
            << QStringList{QStringLiteral("down"), QStringLiteral("remove a.jed")} << QString();
        QTest::newRow("another level goes away")
            << QStringList{QStringLiteral("down"), QStringLiteral("remove b.jed")} << "a.jed";
    }

    void whatLooksChosenIsChosen()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, chosen);
        for (const char* name : {"a.jed", "b.jed", "c.jed"})
            home_->write(QString::fromLatin1(name), kGlix);
        const HeardEvents events;
        QString boxText;
        // The window hands each message box it would show to this callback, which records the
        // box's text.
        MainWindow mainWindow([&boxText](QMessageBox& box) { boxText = box.text(); });
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        mainWindow.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&mainWindow));
        auto* fileList = findNamed<QListWidget>(mainWindow, "File1");
        findNamed(mainWindow, "Dir1")->setFocus();
        // Events from the window's start are dropped, keeping only those from the Tab onward.
        HeardEvents::heard().clear();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), fileList);
        for (const QString& step : steps) {
            if (step == QLatin1String("down"))
                QTest::keyClick(fileList, Qt::Key_Down);
            else if (step == QLatin1String("end"))
                QTest::keyClick(fileList, Qt::Key_End);
            else
                QVERIFY(QFile::remove(home_->file(step.section(QLatin1Char(' '), 1))));
        }
        if (steps.size() > 1)
            QTRY_COMPARE(fileList->count(), 2);

        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(fileList);
        const QStringList heard = HeardEvents::heard();
        if (chosen.isEmpty()) {
            QCOMPARE(fileList->currentItem(), nullptr);
            QVERIFY(fileList->selectedItems().isEmpty());
            // With nothing chosen, the list's description says no level is selected.
            QCOMPARE(accessible->text(QAccessible::Description), QStringLiteral("No level selected"));
            // With no steps, the only thing heard is focus on the list itself, under its name
            // "Level files".
            if (steps.isEmpty()) {
                // The reader is on the list, not on an entry it would read as chosen.
                QCOMPARE(heard, QStringList{QStringLiteral("focus File1 Level files")});
            }
        } else {
            QVERIFY(fileList->currentItem() != nullptr);
            QCOMPARE(fileList->currentItem()->text(), chosen);
            QCOMPARE(fileList->selectedItems(), QList<QListWidgetItem*>{fileList->currentItem()});
            // A chosen entry clears the description.
            QCOMPARE(accessible->text(QAccessible::Description), QString());
            // The reader was moved onto the entry itself. For "then Down", that means "focus
            // File1#0 a.jed".
            QVERIFY2(heard.contains(QStringLiteral("focus File1#%1 %2")
                                        .arg(fileList->row(fileList->currentItem()))
                                        .arg(chosen)),
                     qPrintable(heard.join(QLatin1Char('|'))));
        }

        // One more Tab reaches Kill GLIXs, and Return is then pressed from inside exec().
        QTest::keyClick(fileList, Qt::Key_Tab);
        const ExecGuard guard;
        QTimer::singleShot(0, &mainWindow,
                           [] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); });
        if (chosen.isEmpty()) {
            // With nothing selected, Return brings a box starting "No level file is selected", and
            // exec() returns 1.
            QCOMPARE(QCoreApplication::exec(), 1);
            QVERIFY(boxText.startsWith(QStringLiteral("No level file is selected")));
            return;
        }
        // With a level chosen, the Return is handled here and no box is shown. The chosen level is
        // repaired, and every other level that still exists holds kGlix unchanged.
        QCoreApplication::processEvents();
        QCOMPARE(boxText, QString());
        QCOMPARE(home_->read(chosen), kFixed);
        for (const char* name : {"a.jed", "b.jed", "c.jed"})
            if (QLatin1String(name) != chosen && QFile::exists(home_->file(QString::fromLatin1(name))))
                QCOMPARE(home_->read(QString::fromLatin1(name)), kGlix);
    }

    void firstArrowChoosesTheFirstLevel_data()
    {
        // Both arrows are tried on a list where nothing is selected yet.
        QTest::addColumn<int>("key");
        QTest::newRow("Down") << int(Qt::Key_Down);
        QTest::newRow("Up") << int(Qt::Key_Up);
    }

    void firstArrowChoosesTheFirstLevel()
    {
        QFETCH(int, key);
        home_->write(QStringLiteral("a.jed"), kGlix);
        home_->write(QStringLiteral("b.jed"), kGlix);
        home_->write(QStringLiteral("c.jed"), kGlix);
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        mainWindow.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&mainWindow));
        auto* directoryList = findNamed<QListWidget>(mainWindow, "Dir1");
        auto* fileList = findNamed<QListWidget>(mainWindow, "File1");
        directoryList->setFocus();
        QTest::keyClick(directoryList, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), fileList);
        QVERIFY(fileList->selectedItems().isEmpty());

        // The first arrow, Up as well as Down, selects the first level, a.jed; Down then moves on
        // to b.jed.
        QTest::keyClick(fileList, Qt::Key(key));
        QCOMPARE(fileList->selectedItems().size(), 1);
        QCOMPARE(fileList->selectedItems().first()->text(), QStringLiteral("a.jed"));
        QTest::keyClick(fileList, Qt::Key_Down);
        QCOMPARE(fileList->selectedItems().first()->text(), QStringLiteral("b.jed"));
    }

    void openOverTheMainWindow_data()
    {
        // grab names the widget pressed, or is empty for the window's background; a null drag
        // means no drag at all.
        QTest::addColumn<QString>("grab");
        QTest::addColumn<QPoint>("drag");
        QTest::newRow("where it opened") << QString() << QPoint();
        QTest::newRow("dragged by the title") << "Picture1" << QPoint(150, 60);
        QTest::newRow("dragged by the background") << "" << QPoint(-120, -90);
        QTest::newRow("dragged by the counter") << "Label1" << QPoint(40, -200);
    }

    void openOverTheMainWindow()
    {
        QFETCH(QString, grab);
        QFETCH(QPoint, drag);
        // Every message box the window shows must be centred on it, within 2 pixels in all.
        MainWindow mainWindow([&mainWindow](QMessageBox& box) {
            box.show();
            QVERIFY(QTest::qWaitForWindowExposed(&box));
            const QPoint offset = box.frameGeometry().center() - mainWindow.frameGeometry().center();
            QVERIFY2(offset.manhattanLength() <= 2,
                     qPrintable(QStringLiteral("%1,%2").arg(offset.x()).arg(offset.y())));
            box.hide();
        });
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        const QPoint opened = mainWindow.pos();

        if (!drag.isNull()) {
            // Without a title bar the window is taken by what does nothing on a click.
            QWidget* held = grab.isEmpty() ? &mainWindow : findNamed(mainWindow, qPrintable(grab));
            // The background is pressed at (203, 115); a named widget is pressed at its centre.
            const QPoint at = grab.isEmpty() ? QPoint(200 + 3, 112 + 3) : held->rect().center();
            QTest::mousePress(held, Qt::LeftButton, {}, at);
            QTest::mouseMove(held, at + drag);
            QTest::mouseRelease(held, Qt::LeftButton, {}, at + drag);
            // The window moves by exactly the drag.
            QCOMPARE(mainWindow.pos(), opened + drag);
        }

        QTest::mouseClick(findNamed<QAbstractButton>(mainWindow, "Picture7"), Qt::LeftButton);
        const auto* helpWindow = mainWindow.findChild<HelpWindow*>();
        // The help window opens 2 pixels right of the main window's position, wherever that window
        // was dragged.
        QCOMPARE(helpWindow->pos() - mainWindow.pos(), QPoint(2, 0));
        QTest::keyClick(const_cast<HelpWindow*>(helpWindow), Qt::Key_Escape);

        const ExecGuard guard;
        // Kill GLIXs is clicked from inside exec() with no level selected, so any box it raises
        // goes through the centring check above.
        QTimer::singleShot(0, &mainWindow, [&mainWindow] {
            QTest::mouseClick(findNamed<QAbstractButton>(mainWindow, "Picture6"), Qt::LeftButton);
        });
        QVERIFY(QCoreApplication::exec() != 99);
    }

    // The window moves only while the button is held on its background, in whatever
    // order the system hands over the press, the moves and the release.
    void aClickNeverGluesTheWindow_data()
    {
        // Each row is a sequence of mouse events sent to the window's background, and how far the
        // window must end up moved.
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QPoint>("moved");
        // A tap: the release comes before any move, even one that still claims the button.
        QTest::newRow("press, release, move")
            << QStringList{"press", "release", "move held", "move"} << QPoint();
        QTest::newRow("press, move without the button")
            << QStringList{"press", "move", "release", "move held"} << QPoint();
        QTest::newRow("press, move, release, move")
            << QStringList{"press", "move held", "release", "move held", "move"} << QPoint(30, 20);
        QTest::newRow("a second press after a tap")
            << QStringList{"press", "release", "press", "move held", "release", "move held"}
            << QPoint(30, 20);
    }

    void aClickNeverGluesTheWindow()
    {
        QFETCH(QStringList, events);
        QFETCH(QPoint, moved);
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        const QPoint opened = mainWindow.pos();
        const QPointF at(200 + 3, 112 + 3);
        QPointF pointer = at;
        for (const QString& type : events) {
            // By default an event is a move with no button held.
            QEvent::Type kind = QEvent::MouseMove;
            Qt::MouseButtons held = Qt::NoButton;
            Qt::MouseButton button = Qt::NoButton;
            if (type == QLatin1String("press")) {
                kind = QEvent::MouseButtonPress;
                held = button = Qt::LeftButton;
            } else if (type == QLatin1String("release")) {
                kind = QEvent::MouseButtonRelease;
                button = Qt::LeftButton;
            } else {
                // Each move steps the pointer by (30, 20). In "press, move, release, move" only
                // the first move comes with the button held after a press, so the window ends up
                // (30, 20) away.
                pointer += QPointF(30, 20);
                held = type == QLatin1String("move held") ? Qt::LeftButton : Qt::NoButton;
            }
            // Where the pointer is on the screen, wherever the window went meanwhile.
            const QPointF global
                = mainWindow.mapToGlobal(QPointF()) - QPointF(mainWindow.pos() - opened) + pointer;
            QMouseEvent event(kind, mainWindow.mapFromGlobal(global), global, button, held, Qt::NoModifier);
            QCoreApplication::sendEvent(&mainWindow, &event);
        }
        QCOMPARE(mainWindow.pos(), opened + moved);
    }

    // A window dragged partly off the screen still gets a box the user can reach.
    void failureBoxStaysOnTheScreen_data()
    {
        // Each row says past which edges of the screen the window is dragged.
        QTest::addColumn<QPoint>("past");
        QTest::newRow("off the right and bottom") << QPoint(1, 1);
        QTest::newRow("off the left and top") << QPoint(-1, -1);
    }

    void failureBoxStaysOnTheScreen()
    {
        QFETCH(QPoint, past);
        QRect screenArea;
        QRect boxArea;
        MainWindow mainWindow([&](QMessageBox& box) {
            box.show();
            QVERIFY(QTest::qWaitForWindowExposed(&box));
            boxArea = box.frameGeometry();
            box.hide();
        });
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        screenArea = mainWindow.screen()->availableGeometry();
        // Only a sliver of the window, 60 pixels of it, is left on the screen.
        const QPoint to
            = past.x() > 0 ? screenArea.bottomRight() - QPoint(60, 60)
                           : screenArea.topLeft() - QPoint(mainWindow.width() - 60, mainWindow.height() - 60);
        const QPoint at(200 + 3, 112 + 3);
        QTest::mousePress(&mainWindow, Qt::LeftButton, {}, at);
        const QPoint by = to - mainWindow.pos();
        QTest::mouseMove(&mainWindow, at + by);
        QTest::mouseRelease(&mainWindow, Qt::LeftButton, {}, at + by);
        // The drag lands the window exactly at that place.
        QCOMPARE(mainWindow.pos(), to);

        const ExecGuard guard;
        // Kill GLIXs is clicked from inside exec(), and the callback records the frame of any box
        // it raises.
        QTimer::singleShot(0, &mainWindow, [&mainWindow] {
            QTest::mouseClick(findNamed<QAbstractButton>(mainWindow, "Picture6"), Qt::LeftButton);
        });
        QVERIFY(QCoreApplication::exec() != 99);
        // The recorded box must lie wholly inside the screen's available area.
        QVERIFY2(screenArea.contains(boxArea), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                              .arg(boxArea.x())
                                                              .arg(boxArea.y())
                                                              .arg(boxArea.width())
                                                              .arg(boxArea.height())));
    }
};

GLIX_UI_TEST_MAIN(InputTest)
#include "tst_input.moc"
