// The help window: made once by "Help/About", its texts, and the clicks that hide it.

#include "help_window.hpp"
#include "main_window.hpp"
#include "ui_test_support.hpp"

#include <QAbstractButton>
#include <QLabel>

using glix::ui::HelpWindow;
using glix::ui::MainWindow;
using namespace glix::ui::test;

// Checks the help window on its own, for its texts and layout, and as opened from the main window:
// how many get made, how it looks, and which clicks hide it.
class HelpWindowTest final : public WindowTest {
    Q_OBJECT

private slots:
    // Each row names a label, how its words must match (start, end, within, or anything else for
    // the whole text) and the words themselves.
    void texts_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("words");
        // The contact address comes from the same constant the window uses, so these rows never
        // hold its value themselves.
        const QString address = QString::fromLatin1(glix::ui::kContactAddress);

        QTest::newRow("usage opening")
            << "Label2"
            << "start"
            << "To use GLIX Killer, just select the directory and filename and click Kill GLIXs. "
               "Click it only once (rapidly clicking may corrupt your file!).";
        QTest::newRow("usage bug reports")
            << "Label2"
            << "within"
            << "Please report any bugs to me via email at " + address + " so I can fix them.";
        QTest::newRow("usage note")
            << "Label2"
            << "end"
            << "(Note: While the GLIX Killer is processing the jed file, the red bar will disappear)";
        QTest::newRow("glix question") << "Label3"
                                       << "start"
                                       << "What are GLIXs?";
        QTest::newRow("glix answer")
            << "Label3"
            << "end"
            << "they are also surfaces that appear solid (although you can walk right through "
               "them) in levels. They are glitches triggered by cleaving, and are hard to detect "
               "without playing the level or going through the whole level in 3D preview in Jed. "
               "Even then, they are annoying to fix, as you need to set the +GEO, Surface Flags, "
               "and Face Flags to 0 to reset. A lot of novice editors probably don't even know how "
               "to do this anyway.";
        QTest::newRow("history opening")
            << "Label4"
            << "start"
            << "I've been meaning to write this program for about a year now, but hadn't figured "
               "out quite how to do it. After some brief tests, I found out what numbers were what "
               "in the surface lines in the .jed files. After writing a script to check for these "
               "GLIXs, I debugged it";
        QTest::newRow("history DOS") << "Label4"
                                     << "within"
                                     << "DOS";
        QTest::newRow("history ending") << "Label4"
                                        << "end"
                                        << "so it's much easier to use, and voila - here it is.";
        QTest::newRow("contact opening")
            << "Label5"
            << "start"
            << "I find programming these utilities fun, and if any of you using this have an idea "
               "for another utility, lemme know. I better put my skills to work. Also, I'm willing "
               "to help with cogs, 3dos, levels, mats, etc. so gimme a mail at "
                   + address;
        QTest::newRow("contact ending")
            << "Label5"
            << "end"
            << "Feel free to send comments as well. If you want a copy of the source code for "
               "this prog, email me and I can send you a copy if you are curious how it all works "
               "or whatever.";
        QTest::newRow("footer") << "Label1"
                                << "whole"
                                << "GLIX Killer";
    }

    void texts()
    {
        QFETCH(QString, label);
        QFETCH(QString, where);
        QFETCH(QString, words);
        // A window that is only constructed, never shown, already holds all its label texts.
        const HelpWindow help;
        const auto* block = findNamed<QLabel>(help, qPrintable(label));
        QVERIFY(block != nullptr);
        const QString text = block->text();
        // The where column picks the check. "whole" matches none of the three modes, so it falls
        // through to an exact comparison.
        if (where == QLatin1String("start"))
            QVERIFY2(text.startsWith(words), qPrintable(text));
        else if (where == QLatin1String("end"))
            QVERIFY2(text.endsWith(words), qPrintable(text));
        else if (where == QLatin1String("within"))
            QVERIFY2(text.contains(words), qPrintable(text));
        else
            QCOMPARE(text, words);
    }

    // The address must contain an '@' and start with "glixkiller@".
    void contactIsAProjectAddress()
    {
        const QString address = QString::fromLatin1(glix::ui::kContactAddress);
        QVERIFY(address.contains(QLatin1Char('@')));
        QVERIFY(address.startsWith(QLatin1String("glixkiller@")));
        const HelpWindow help;
        // One address, and the only one anywhere in the window.
        for (const QLabel* block : help.findChildren<QLabel*>())
            QCOMPARE(block->text().count(QLatin1Char('@')), block->text().contains(address) ? 1 : 0);
    }

    // The row tag is also the label's object name, which layout() looks up through
    // currentDataTag().
    void layout_data()
    {
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("Label2") << QRect(24, 16, 409, 57) << QColor(255, 255, 255);
        QTest::newRow("Label3") << QRect(24, 80, 409, 81) << QColor(255, 255, 255);
        QTest::newRow("Label4") << QRect(24, 168, 409, 81) << QColor(255, 255, 255);
        QTest::newRow("Label5") << QRect(32, 256, 409, 65) << QColor(255, 255, 255);
        QTest::newRow("Label1") << QRect(128, 336, 233, 17) << QColor(255, 0, 0);
    }

    void layout()
    {
        QFETCH(QRect, geometry);
        QFETCH(QColor, colour);
        HelpWindow help;
        // The window is shown and exposed first, so geometry and palette are those of the laid-out
        // window.
        help.show();
        QVERIFY(QTest::qWaitForWindowExposed(&help));
        // The label is found by the current row's tag.
        const auto* block = findNamed<QLabel>(help, QTest::currentDataTag());
        QVERIFY(block != nullptr);

        QCOMPARE(block->geometry(), geometry);
        QCOMPARE(block->palette().color(QPalette::WindowText), colour);
        QVERIFY(block->wordWrap());
        QVERIFY(block->alignment().testFlag(Qt::AlignHCenter));
        QVERIFY(!block->autoFillBackground());
        // All of the text shows: nothing is cut off at the bottom of its block.
        QVERIFY2(block->heightForWidth(block->width()) <= block->height(),
                 qPrintable(QStringLiteral("needs %1 px").arg(block->heightForWidth(block->width()))));
    }

    void window()
    {
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        // No help window exists until Help/About is clicked for the first time.
        QVERIFY(mainWindow.findChild<HelpWindow*>() == nullptr);

        auto* helpAbout = findNamed<QAbstractButton>(mainWindow, "Picture7");
        QTest::mouseClick(helpAbout, Qt::LeftButton);
        // A second click reuses the window made by the first. There is one HelpWindow child of the
        // main window, and one top-level widget named Form2.
        QTest::mouseClick(helpAbout, Qt::LeftButton);
        QCOMPARE(mainWindow.findChildren<HelpWindow*>().size(), 1);
        int helpWindows = 0;
        // Counting top-level widgets by name as well catches a second help window that is not a
        // child of the main window.
        for (const QWidget* top : QApplication::topLevelWidgets())
            helpWindows += top->objectName() == QLatin1String("Form2") ? 1 : 0;
        QCOMPARE(helpWindows, 1);

        auto* help = mainWindow.findChild<HelpWindow*>();
        QVERIFY(QTest::qWaitForWindowExposed(help));
        // The window is not modal, is of Tool type, has no frame and sits at a fixed place.
        QVERIFY(!help->isModal());
        QCOMPARE(help->windowType(), Qt::Tool);
        QVERIFY(help->windowFlags().testFlag(Qt::FramelessWindowHint));
        // The frame geometry is always (165, 230), 470 by 355.
        QCOMPARE(help->frameGeometry(), QRect(165, 230, 470, 355));
        QCOMPARE(help->palette().color(QPalette::Window), QColor(0, 0, 0));
        // The grabbed pixel at (5, 5) shows that the black is actually painted, not only set in
        // the palette.
        QCOMPARE(help->grab().toImage().pixelColor(5, 5), QColor(0, 0, 0));
        // The main window stays usable beside it.
        QVERIFY(mainWindow.isVisible());
        QVERIFY(mainWindow.isEnabled());
    }

    // Each row names the label clicked, or an empty target for the window background at (5, 5),
    // and whether that click hides the window.
    void clicks_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("hides");
        QTest::newRow("usage") << "Label2" << true;
        QTest::newRow("what a GLIX is") << "Label3" << true;
        QTest::newRow("history") << "Label4" << true;
        QTest::newRow("contact") << "Label5" << true;
        QTest::newRow("footer") << "Label1" << false;
        QTest::newRow("background") << "" << false;
    }

    void clicks()
    {
        QFETCH(QString, target);
        QFETCH(bool, hides);
        MainWindow mainWindow;
        mainWindow.show();
        auto* helpAbout = findNamed<QAbstractButton>(mainWindow, "Picture7");
        QTest::mouseClick(helpAbout, Qt::LeftButton);
        // Held through a QPointer, which becomes null if the click destroys the window instead of
        // hiding it.
        QPointer<HelpWindow> help = mainWindow.findChild<HelpWindow*>();
        QVERIFY(QTest::qWaitForWindowExposed(help));
        // Kept to compare with the text shown once the window is opened again.
        const QString usage = findNamed<QLabel>(*help, "Label2")->text();

        if (target.isEmpty())
            QTest::mouseClick(help, Qt::LeftButton, {}, QPoint(5, 5));
        else
            QTest::mouseClick(findNamed(*help, qPrintable(target)), Qt::LeftButton);
        // A click on a body label hides the window. The footer and the background leave it shown,
        // and the main window stays visible either way.
        QCOMPARE(help->isVisible(), !hides);
        QVERIFY(!help.isNull());
        QVERIFY(mainWindow.isVisible());

        // Shown again, it is the same window, at the same place, saying the same.
        QTest::mouseClick(helpAbout, Qt::LeftButton);
        QVERIFY(help->isVisible());
        QCOMPARE(mainWindow.findChild<HelpWindow*>(), help.data());
        QCOMPARE(help->frameGeometry(), QRect(165, 230, 470, 355));
        QCOMPARE(findNamed<QLabel>(*help, "Label2")->text(), usage);
    }
};

GLIX_UI_TEST_MAIN(HelpWindowTest)
#include "tst_help_window.moc"
