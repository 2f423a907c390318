// The main window's input as people really give it: impatient clicks, the keyboard
// alone, a screen reader, and where the other windows open.
// Runs under the offscreen platform.

#include "help_window.hpp"
#include "main_window.hpp"
#include "window_use_support.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>

using glix::ui::HelpWindow;
using glix::ui::MainWindow;
using namespace glix::ui::test;

namespace {

class PassCounter final : public QObject {
public:
    explicit PassCounter(QWidget& redBar) { redBar.installEventFilter(this); }
    int passes = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        passes += event->type() == QEvent::Hide ? 1 : 0;
        return false;
    }
};

QMouseEvent* mouseEvent(QWidget* target, QEvent::Type type)
{
    const QPointF at = QRectF(target->rect()).center();
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    return new QMouseEvent(type, at, target->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
}

void postMouse(QWidget* target, QEvent::Type type)
{
    QCoreApplication::postEvent(target, mouseEvent(target, type));
}

// The events of a quick series of CLICKS (2: a double-click) as the system delivers
// them, each handled before the next, a few milliseconds apart.
void multiClick(QWidget* target, int clicks)
{
    QList<QEvent::Type> types{QEvent::MouseButtonPress, QEvent::MouseButtonRelease};
    for (int click = 2; click <= clicks; ++click) {
        types += QEvent::MouseButtonPress;
        // The system reports every other press of the series as a double-click.
        if (click % 2 == 0)
            types += QEvent::MouseButtonDblClick;
        types += QEvent::MouseButtonRelease;
    }
    for (const QEvent::Type type : types) {
        const std::unique_ptr<QMouseEvent> event(mouseEvent(target, type));
        QTest::lastMouseTimestamp += 40;
        event->setTimestamp(QTest::lastMouseTimestamp);
        QCoreApplication::sendEvent(target, event.get());
    }
    QTest::lastMouseTimestamp += QTest::mouseDoubleClickInterval;
}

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
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        count += image.pixelColor(0, y) == QColor(255, 0, 0) ? 1 : 0;
    return count;
}

} // namespace

class InputTest final : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        home_ = std::make_unique<FreshHome>();
        QVERIFY(home_->isValid());
        raw_ = QFile::encodeName(home_->path());
    }

    void cleanup() { home_.reset(); }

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
        QCoreApplication::sendPostedEvents();

        QCOMPARE(log.passes, 1);
        QCOMPARE(counter->text(), QStringLiteral("2"));
        QCOMPARE(home_->read(QStringLiteral("level.jed")), kTwoFixed);
        const auto* helpWindow = mainWindow.findChild<HelpWindow*>();
        QCOMPARE(helpWindow != nullptr && helpWindow->isVisible(), helpShown);
        QVERIFY(!kill->isDown());

        // A click after the pass is a new request.
        QTest::mouseClick(kill, Qt::LeftButton);
        QCOMPARE(log.passes, 2);
        QCOMPARE(counter->text(), QStringLiteral("0"));
    }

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
        QCOMPARE(log.passes, 1);
        QCOMPARE(findNamed<QLabel>(mainWindow, "Label1")->text(), QStringLiteral("2"));
        QVERIFY(!kill->isDown());

        QTest::mouseClick(kill, Qt::LeftButton);
        QCOMPARE(log.passes, 2);
    }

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
        QTest::keyClick(fileList, Qt::Key_Home);
        QTest::keyClick(fileList, Qt::Key_Space);
        QCOMPARE(fileList->selectedItems().size(), 1);
        const QStringList order{QStringLiteral("File1"), QStringLiteral("Picture6"),
                                QStringLiteral("Picture7"), QStringLiteral("Picture5")};
        for (int step = 1; step < tabs; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(), order.at(step));
        }
        auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        QVERIFY(button != nullptr);

        // The focus mark: the focused picture is drawn with a red frame it lacks otherwise.
        QVERIFY(redOnEdge(button->grab().toImage()) > button->height() / 4);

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

        for (QWidget* window : {static_cast<QWidget*>(&mainWindow), static_cast<QWidget*>(helpWindow)}) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(window);
            QVERIFY(accessible != nullptr);
            QCOMPARE(accessible->role(), QAccessible::Window);
            QVERIFY2(accessible->text(QAccessible::Name).startsWith(QStringLiteral("GLIX Killer")),
                     qPrintable(window->objectName()));
            for (QWidget* control : window->findChildren<QWidget*>()) {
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
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        QVERIFY(mainWindow.selectLevel(raw_ + "/level.jed"));
        auto* counter = findNamed<QLabel>(mainWindow, "Label1");
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(counter);
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("GLIXs Killed: 0"));

        QTest::mouseClick(findNamed<QAbstractButton>(mainWindow, "Picture6"), Qt::LeftButton);
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("GLIXs Killed: 2"));
    }

    void openOverTheMainWindow()
    {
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
        QTest::mouseClick(findNamed<QAbstractButton>(mainWindow, "Picture7"), Qt::LeftButton);
        const auto* helpWindow = mainWindow.findChild<HelpWindow*>();
        QCOMPARE(helpWindow->pos() - mainWindow.pos(), QPoint(2, 0));

        const ExecGuard guard;
        QTimer::singleShot(0, &mainWindow, [&mainWindow] {
            QTest::mouseClick(findNamed<QAbstractButton>(mainWindow, "Picture6"), Qt::LeftButton);
        });
        QVERIFY(QCoreApplication::exec() != 99);
    }

private:
    std::unique_ptr<FreshHome> home_;
    QByteArray raw_;
};

GLIX_UI_TEST_MAIN(InputTest)
#include "tst_input.moc"
