// The two lists as people really use them: levels in hidden folders and in folders
// they may not read, names that are not valid text, files that come and go, long
// names, deep folders, and levels dropped from a file manager.
// Runs under the offscreen platform.

#include "list_delegate.hpp"
#include "main_window.hpp"
#include "window_use_support.hpp"

#include <QAbstractButton>
#include <QLabel>
#include <QMimeData>
#include <QToolTip>
#include <QUrl>

#include <sys/stat.h>

using glix::ui::ListDelegate;
using glix::ui::MainWindow;
using namespace glix::ui::test;

namespace {

// Root reads every folder; the folder's owner's rules are what is tried here.
class AsNobody final {
public:
    // When the test runs with effective uid 0, switches the effective group and then the effective
    // user to 65534, so that the folder's permission bits apply to the rest of the scope. The
    // group must go first: once the effective uid is no longer 0 the process may no longer change
    // its group id. Run by an ordinary user, it changes nothing and leaves nothing to undo.
    AsNobody()
    {
        if (::geteuid() == 0) {
            // The && short-circuits, so seteuid is only tried once setegid has succeeded; dropped_
            // is true only when both calls returned 0.
            dropped_ = ::setegid(65534) == 0 && ::seteuid(65534) == 0;
            QVERIFY(dropped_);
        }
    }
    // Restores in the reverse order of the constructor, user first and then group, because
    // setegid(0) is only allowed once the effective uid is back at 0.
    ~AsNobody()
    {
        if (dropped_) {
            QVERIFY(::seteuid(0) == 0);
            QVERIFY(::setegid(0) == 0);
        }
    }

private:
    // True only when the constructor actually switched ids, so a test run by an ordinary user
    // restores nothing on the way out.
    bool dropped_ = false;
};

// Counts the passes by the red bar's disappearances.

// Drops MIME on WINDOW as a source offering ACTIONS would; the action the window took,
// or IgnoreAction when it refused the drop.
Qt::DropAction dropOn(QWidget& window, QMimeData& mime, Qt::DropActions actions = Qt::CopyAction)
{
    // Every event goes to the window itself at its centre point, in the order a real drag
    // produces: enter, then move, then drop, all carrying the same MIME data and offered actions.
    const QPoint at = window.rect().center();
    QDragEnterEvent enter(at, actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    // A drag that is not accepted on enter never receives move or drop events, so the sequence
    // stops here as a real drag would.
    if (!enter.isAccepted())
        return Qt::IgnoreAction;
    QDragMoveEvent move(at, actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &move);
    // The move must be accepted and its proposed action must be among those offered. For example,
    // if the window proposes CopyAction while the source offers only MoveAction, testFlag fails
    // and the result is IgnoreAction without any drop being sent.
    if (!move.isAccepted() || !actions.testFlag(move.dropAction()))
        return Qt::IgnoreAction;
    // QDropEvent takes a QPointF position, unlike the enter and move events built above.
    QDropEvent drop(QPointF(at), actions, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &drop);
    // The drop's own accept state decides; the action returned is the one the window set on the
    // drop event, which the tests compare against what was offered.
    return drop.isAccepted() ? drop.dropAction() : Qt::IgnoreAction;
}

} // namespace

// Each slot writes its files under home_ before building a fresh MainWindow, so every window reads
// the folders as they stand at construction. raw_ is the byte form of the same folder, which lets
// names that are not valid text be made with writeRaw and plain POSIX calls.
class ListsTest final : public WindowTest {
    Q_OBJECT

private slots:
    void hiddenFoldersReachable()
    {
        // Writing the level also makes .wine and its subfolders, giving home a hidden folder with
        // a level three folders down.
        home_->write(QStringLiteral(".wine/drive_c/levels/lost.jed"), kGlix);
        home_->makeFolder(QStringLiteral("Games"));
        home_->makeFolder(QStringLiteral(".local"));
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        auto* directoryList = findNamed<QListWidget>(mainWindow, "Dir1");
        const auto* fileList = findNamed<QListWidget>(mainWindow, "File1");

        // Listed after the others, drawn apart from them, and as easy to read on the black.
        const QStringList all = texts(*directoryList);
        // The last three entries are home's own subfolders: the visible Games first, then the
        // hidden ones, .local before .wine. The path entries above them are left out, so the check
        // does not depend on where the test home lives.
        QCOMPARE(all.mid(all.size() - 3),
                 (QStringList{QStringLiteral("Games"), QStringLiteral(".local"), QStringLiteral(".wine")}));
        const QListWidgetItem* wine = itemNamed(*directoryList, QStringLiteral(".wine"));
        const QListWidgetItem* games = itemNamed(*directoryList, QStringLiteral("Games"));
        const QPalette palette = directoryList->palette();
        const QColor hidden = wine->foreground().color();
        // A hidden entry gets a brush of its own, while a visible one keeps none and so falls back
        // to the palette's Text colour.
        QVERIFY(wine->foreground().style() != Qt::NoBrush);
        QVERIFY(games->foreground().style() == Qt::NoBrush);
        QVERIFY(hidden != palette.color(QPalette::Text));
        QVERIFY(wine->font().italic());
        QVERIFY(!games->font().italic());
        // Hue 0 is red, so the hidden colour stays in the same family as the red list text while
        // differing from it.
        QCOMPARE(hidden.hue(), 0);
        const double hiddenContrast = contrast(hidden, palette.color(QPalette::Base));
        // Both the hidden colour and the normal text colour must reach a contrast ratio of at
        // least 4.5 against the list's Base colour; the measured ratio is printed on failure.
        QVERIFY2(hiddenContrast >= 4.5, qPrintable(QString::number(hiddenContrast)));
        QVERIFY(contrast(palette.color(QPalette::Text), palette.color(QPalette::Base)) >= 4.5);

        // Opened by typing its name and Enter, as the list's own keys do.
        directoryList->setFocus();
        // Typing goes through the view's keyboard search, which matches the start of an entry;
        // ".w" is enough to pick .wine over .local.
        QTest::keyClicks(directoryList, QStringLiteral(".w"));
        QCOMPARE(directoryList->currentItem()->text(), QStringLiteral(".wine"));
        // Enter opens the current folder, and afterwards the list keeps the opened folder as its
        // current entry.
        QTest::keyClick(directoryList, Qt::Key_Return);
        QCOMPARE(directoryList->currentItem()->text(), QStringLiteral(".wine"));
        // selectLevel takes a byte path; encodeName turns the QString path into the local 8-bit
        // form, so the level inside the hidden folder is reached by its full path.
        QVERIFY(mainWindow.selectLevel(
            QFile::encodeName(home_->file(QStringLiteral(".wine/drive_c/levels/lost.jed")))));
        // Only the one level is listed, because the opened folder holds nothing else with a level
        // name.
        QCOMPARE(texts(*fileList), QStringList{QStringLiteral("lost.jed")});
    }

    // What each entry is comes from the folder read; a link is what it points at, and
    // entries that are neither a folder nor a level are in neither list. Both lists
    // sort letter case aside, names that are not text among the others.
    void entriesListedAsWhatTheyAre()
    {
        // Folders, files and links are mixed in one folder, so the check covers how each kind is
        // sorted into the two lists.
        home_->makeFolder(QStringLiteral("maps"));
        home_->makeFolder(QStringLiteral("Boxes"));
        // A folder named like a level must appear among the folders and never among the levels.
        home_->makeFolder(QStringLiteral("folder.jed"));
        home_->write(QStringLiteral("b.jed"), kGlix);
        home_->write(QStringLiteral("A.JED"), kGlix);
        // notes.txt is neither a folder nor a level, so it must appear in neither list.
        home_->write(QStringLiteral("notes.txt"), kGlix);
        // writeRaw takes bytes, so this name holds the single Latin-1 byte 0xe9, which is not
        // valid UTF-8. The expected level list shows it decoded as Latin-1.
        writeRaw(raw_ + "/caf\xe9.jed", kGlix);
        // Each link target is relative, so it resolves from raw_: "linked maps" points at maps,
        // and "link to a link" reaches maps only through "linked maps".
        const auto link = [this](const QByteArray& target, const QByteArray& name) {
            QCOMPARE(::symlink(target.constData(), (raw_ + '/' + name).constData()), 0);
        };
        link("maps", "linked maps");
        link("linked maps", "link to a link");
        link("b.jed", "c.jed");
        // Both dangling links point at "gone", which is never created: one is named like a level
        // and one like a folder, and neither may be listed.
        link("gone", "dangling.jed");
        link("gone", "dangling");
        // A named pipe called pipe.jed is neither a regular file nor a folder; despite its name it
        // must not be listed as a level.
        QCOMPARE(::mkfifo((raw_ + "/pipe.jed").constData(), 0600), 0);

        // The window is never shown here; both lists are compared as filled at construction.
        MainWindow mainWindow;
        const auto* directoryList = findNamed<QListWidget>(mainWindow, "Dir1");
        const auto* fileList = findNamed<QListWidget>(mainWindow, "File1");
        QStringList folders = texts(*directoryList);
        // Drops the path entries up to and including home's own name, leaving only its subfolders;
        // the + 1 starts just after home.
        folders = folders.mid(folders.indexOf(QFileInfo(home_->path()).fileName()) + 1);
        // Removes any hidden entries, so the check does not depend on hidden folders the test home
        // may already hold.
        folders.removeIf([](const QString& name) { return name.startsWith(u'.'); });
        // Sorted with letter case ignored: Boxes, then folder.jed, then the two links, then maps.
        // Links to folders are listed as folders, including the one that takes two steps to reach
        // maps.
        QCOMPARE(folders, (QStringList{QStringLiteral("Boxes"), QStringLiteral("folder.jed"),
                                       QStringLiteral("link to a link"), QStringLiteral("linked maps"),
                                       QStringLiteral("maps")}));
        // Levels are also sorted ignoring case: A.JED, b.jed, then c.jed (a link to b.jed), then
        // the Latin-1 name placed by its decoded letters. notes.txt, the pipe and the dangling
        // link are absent.
        QCOMPARE(texts(*fileList),
                 (QStringList{QStringLiteral("A.JED"), QStringLiteral("b.jed"), QStringLiteral("c.jed"),
                              QString::fromLatin1("caf\xe9.jed")}));
    }

    // The folder becomes unreadable at the moment the user opens it, and the level list must say
    // so rather than show nothing.
    void unreadableFolderSaysSo()
    {
        home_->write(QStringLiteral("locked/secret.jed"), kGlix);
        // Home is opened to others, so that after the switch of identity the folder list can still
        // reach "locked" inside it.
        QVERIFY(::chmod(raw_.constData(), 0755) == 0);
        // 0700 lets only the owner in. When the test runs as root, the switch to another uid below
        // is what makes this mode enough to refuse.
        QVERIFY(::chmod((raw_ + "/locked").constData(), 0700) == 0);
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        auto* directoryList = findNamed<QListWidget>(mainWindow, "Dir1");
        const auto* fileList = findNamed<QListWidget>(mainWindow, "File1");
        // An ordinary user owns the folder and could still read it at 0700; taking away every bit
        // is what makes opening it fail for them.
        if (::geteuid() != 0)
            QVERIFY(::chmod((raw_ + "/locked").constData(), 0) == 0);
        {
            // Scoped so that the original ids are back before chmod below restores access, which
            // needs the owner or root rather than the switched identity.
            const AsNobody nobody;
            directoryList->setFocus();
            // The folder is opened while access is denied; the list must still move onto "locked"
            // rather than stay where it was.
            directoryList->setCurrentItem(itemNamed(*directoryList, QStringLiteral("locked")));
            QTest::keyClick(directoryList, Qt::Key_Return);
        }
        ::chmod((raw_ + "/locked").constData(), 0700);

        QCOMPARE(directoryList->currentItem()->text(), QStringLiteral("locked"));
        // In place of levels, the level list explains the failure in two lines.
        QCOMPARE(texts(*fileList),
                 (QStringList{QStringLiteral("Cannot read folder:"), QStringLiteral("Permission denied")}));
        // Each explanation line is inert: with no flags it can be neither selected nor activated,
        // and it is drawn in grey (128, 128, 128).
        for (int row = 0; row < fileList->count(); ++row) {
            const QListWidgetItem* line = fileList->item(row);
            QCOMPARE(line->flags(), Qt::NoItemFlags);
            QCOMPARE(line->foreground().color(), QColor(128, 128, 128));
        }
        // Nothing there to repair by mistake.
        QVERIFY(fileList->selectedItems().isEmpty());
    }

    // Files added and removed after the window is built must show up in the level list without any
    // action by the user.
    void listFollowsTheFolder()
    {
        home_->write(QStringLiteral("first.jed"), kGlix);
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        auto* fileList = findNamed<QListWidget>(mainWindow, "File1");
        // Selecting first.jed gives the refresh a selection it has to keep.
        QVERIFY(mainWindow.selectLevel(raw_ + "/first.jed"));

        // A new level and a non-level arrive after the window is built; only the level should
        // appear, through the folder watch.
        home_->write(QStringLiteral("second.JED"), kGlix);
        home_->write(QStringLiteral("notes.txt"), "x");
        // QTRY_COMPARE keeps running the event loop until the lists match or its timeout passes,
        // which gives the watcher time to deliver.
        QTRY_COMPARE(texts(*fileList),
                     (QStringList{QStringLiteral("first.jed"), QStringLiteral("second.JED")}));
        // The user's choice survives the refresh.
        QCOMPARE(fileList->selectedItems().size(), 1);
        QCOMPARE(fileList->selectedItems().first()->text(), QStringLiteral("first.jed"));

        // Removing the selected level both drops it from the list and clears the selection, since
        // there is nothing left to keep.
        QVERIFY(QFile::remove(home_->file(QStringLiteral("first.jed"))));
        QTRY_COMPARE(texts(*fileList), QStringList{QStringLiteral("second.JED")});
        QVERIFY(fileList->selectedItems().isEmpty());
    }

    // A level saved into a folder just as it opens, after the folder was read for both
    // lists but before the level list watched it, still comes into the level list.
    void levelWrittenAsTheFolderOpensIsListed()
    {
        // Maps exists before the window is built, so it is listed and can be opened by path.
        home_->makeFolder(QStringLiteral("Maps"));
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        auto* directoryList = findNamed<QListWidget>(mainWindow, "Dir1");
        const auto* fileList = findNamed<QListWidget>(mainWindow, "File1");
        // The flag guards the slot: currentItemChanged may fire more than once while the lists are
        // rebuilt, and the level must be written just once, the first time Maps becomes current.
        bool written = false;
        // The folder list makes its current entry once it has read the folder.
        connect(directoryList, &QListWidget::currentItemChanged, this, [&](const QListWidgetItem* current) {
            if (!written && current != nullptr && current->text() == QStringLiteral("Maps")) {
                written = true;
                home_->write(QStringLiteral("Maps/late.jed"), kGlix);
            }
        });
        // openPath reports what it opened; a folder path gives Opened::folder.
        QCOMPARE(mainWindow.openPath(raw_ + "/Maps"), MainWindow::Opened::folder);
        // Proves the write happened during openPath, not after it returned.
        QVERIFY(written);
        // The level is only seen if the level list notices a change made after the folder was
        // read; polling allows for a notification that arrives late.
        QTRY_COMPARE(texts(*fileList), QStringList{QStringLiteral("late.jed")});
    }

    void folderListFollowsTheFolder()
    {
        home_->makeFolder(QStringLiteral("Maps"));
        home_->makeFolder(QStringLiteral("Zeta"));
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        auto* directoryList = findNamed<QListWidget>(mainWindow, "Dir1");
        // Home's own name is the entry the list falls back to once the current subfolder
        // disappears.
        const QString homeName = QFileInfo(home_->path()).fileName();
        // Everything except the two subfolders is the path from the root down to home; it is kept
        // to build the expected lists below.
        const QStringList path = texts(*directoryList).mid(0, directoryList->count() - 2);
        // The user has moved to a subfolder without opening it.
        directoryList->setCurrentItem(itemNamed(*directoryList, QStringLiteral("Zeta")));

        // One visible folder, one hidden folder and a level arrive after the window is built; the
        // level must not enter the folder list.
        home_->makeFolder(QStringLiteral("New"));
        home_->makeFolder(QStringLiteral(".hidden"));
        home_->write(QStringLiteral("level.jed"), kGlix);
        // Expected order: visible folders sorted by name, then hidden ones after them.
        const QStringList added{QStringLiteral("Maps"), QStringLiteral("New"), QStringLiteral("Zeta"),
                                QStringLiteral(".hidden")};
        QTRY_COMPARE(texts(*directoryList), path + added);
        // The refresh keeps the user's current entry, even though it is not the opened folder.
        QCOMPARE(directoryList->currentItem()->text(), QStringLiteral("Zeta"));
        QVERIFY(itemNamed(*directoryList, QStringLiteral(".hidden"))->font().italic());

        // The entry the user was on goes away: back on the folder shown.
        QVERIFY(QDir(home_->file(QStringLiteral("Zeta"))).removeRecursively());
        const QStringList left{QStringLiteral("Maps"), QStringLiteral("New"), QStringLiteral(".hidden")};
        // Without Zeta, the current entry falls back to home, the folder the level list shows, and
        // it is the only entry selected.
        QTRY_COMPARE(texts(*directoryList), path + left);
        QCOMPARE(directoryList->currentItem()->text(), homeName);
        QCOMPARE(directoryList->selectedItems().size(), 1);
    }

    // Each row sets HOME to a path under the test home that does not name a usable folder. shown
    // is the nearest folder that exists, relative to the test home, where empty means the test
    // home itself.
    void missingHomeStartsWhereItCan_data()
    {
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("shown");
        // gone does not exist, so the window must start in the test home itself.
        QTest::newRow("home gone") << QStringLiteral("gone") << QString();
        // Only kept exists, made when here.jed is written into it; gone and deeper do not.
        QTest::newRow("several levels gone") << QStringLiteral("kept/gone/deeper") << QStringLiteral("kept");
        // plain.txt is a file, so the folder holding it, kept, is where the window starts.
        QTest::newRow("a file where the folder was")
            << QStringLiteral("kept/plain.txt") << QStringLiteral("kept");
    }

    void missingHomeStartsWhereItCan()
    {
        QFETCH(QString, home);
        QFETCH(QString, shown);
        // The level goes into the folder the window should open; for the empty row that is the
        // test home itself.
        home_->write(QDir(shown).filePath(QStringLiteral("here.jed")), kGlix);
        // Only the file row ends in .txt, and writing it makes kept/plain.txt a plain file where
        // HOME points.
        if (home.endsWith(QStringLiteral(".txt")))
            home_->write(home, "x");
        // The folder the window should open, as bytes, so its last part can be compared with the
        // current entry.
        const QByteArray nearest = shown.isEmpty() ? raw_ : raw_ + '/' + QFile::encodeName(shown);
        // HOME is set before the window is built, since the window picks its starting folder as it
        // is constructed.
        qputenv("HOME", raw_ + '/' + QFile::encodeName(home));
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        const auto* directoryList = findNamed<QListWidget>(mainWindow, "Dir1");
        const auto* fileList = findNamed<QListWidget>(mainWindow, "File1");

        // The current entry shows the last part of nearest; for example raw_ + "/kept" gives
        // "kept", and the empty row gives the test home's own name.
        QCOMPARE(directoryList->currentItem()->text(),
                 QFile::decodeName(nearest.mid(nearest.lastIndexOf('/') + 1)));
        QCOMPARE(texts(*fileList), QStringList{QStringLiteral("here.jed")});
        // selectLevel succeeding at nearest confirms the level list is the one for that folder.
        QVERIFY(mainWindow.selectLevel(nearest + "/here.jed"));
    }

    // change names what happens to outer/inner while it is shown; shown is where the window ends
    // up, relative to home; files is what the level list then holds.
    void shownFolderGoesAway_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QStringList>("files");
        // With inner deleted, the window falls back to its parent outer and outer's level.
        QTest::newRow("deleted") << QStringLiteral("delete inner") << QStringLiteral("outer")
                                 << QStringList{QStringLiteral("outer.jed")};
        // A rename looks like removal from the shown folder's point of view, so it lands in outer
        // as well.
        QTest::newRow("renamed away") << QStringLiteral("rename inner") << QStringLiteral("outer")
                                      << QStringList{QStringLiteral("outer.jed")};
        // With outer gone too, the nearest existing folder is home.
        QTest::newRow("whole branch deleted")
            << QStringLiteral("delete outer") << QString() << QStringList{QStringLiteral("home.jed")};
        // Still there: the list says why it is empty rather than leaving the folder.
        QTest::newRow("made unreadable")
            << QStringLiteral("lock inner") << QStringLiteral("outer/inner")
            << QStringList{QStringLiteral("Cannot read folder:"), QStringLiteral("Permission denied")};
    }

    // The folder shown in the level list disappears or becomes unreadable after the window opened
    // it, and the window must settle somewhere sensible.
    void shownFolderGoesAway()
    {
        QFETCH(QString, change);
        QFETCH(QString, shown);
        QFETCH(QStringList, files);
        // Three levels, one at each depth, so each fallback folder is told apart by its level
        // list.
        home_->write(QStringLiteral("home.jed"), kGlix);
        home_->write(QStringLiteral("outer/outer.jed"), kGlix);
        home_->write(QStringLiteral("outer/inner/inner.jed"), kGlix);
        // Home and outer are opened to others, so that the switched identity can still reach
        // inner's parent and see that only inner itself is locked.
        QVERIFY(::chmod(raw_.constData(), 0755) == 0);
        QVERIFY(::chmod((raw_ + "/outer").constData(), 0755) == 0);
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        const auto* directoryList = findNamed<QListWidget>(mainWindow, "Dir1");
        const auto* fileList = findNamed<QListWidget>(mainWindow, "File1");
        // Selecting inner.jed opens outer/inner and shows its level.
        QVERIFY(mainWindow.selectLevel(raw_ + "/outer/inner/inner.jed"));

        const QByteArray inner = raw_ + "/outer/inner";
        if (change == QStringLiteral("delete inner"))
            QVERIFY(QDir(QFile::decodeName(inner)).removeRecursively());
        else if (change == QStringLiteral("delete outer"))
            QVERIFY(QDir(QFile::decodeName(raw_ + "/outer")).removeRecursively());
        else if (change == QStringLiteral("rename inner"))
            QVERIFY(::rename(inner.constData(), (raw_ + "/outer/moved").constData()) == 0);
        else
            QVERIFY(::chmod(inner.constData(), 0) == 0);

        // The folder the window should end in, as bytes; empty means home itself.
        const QByteArray expected = shown.isEmpty() ? raw_ : raw_ + '/' + QFile::encodeName(shown);
        {
            // The poll runs under the switched identity, so that when root runs the test the
            // rescan of the locked row is still refused as it would be for an ordinary user.
            const AsNobody nobody;
            QTRY_COMPARE(texts(*fileList), files);
        }
        ::chmod(inner.constData(), 0700);
        // The current entry is the last part of expected: outer for the delete and rename rows,
        // home's name for the whole branch, and inner when it is locked.
        QCOMPARE(directoryList->currentItem()->text(),
                 QFile::decodeName(expected.mid(expected.lastIndexOf('/') + 1)));
        // inner stays in the folder list only while it still exists, that is on the lock row;
        // after delete or rename it must be gone.
        QCOMPARE(itemNamed(*directoryList, QStringLiteral("inner")) != nullptr,
                 change == QStringLiteral("lock inner"));
    }

    // The names are long enough, or short enough, to be cut or not at the lists' fixed widths;
    // tooltip says whether the entry's full name is expected as its tooltip.
    void cutNamesShowWhole_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("tooltip");
        QTest::newRow("long level name") << "File1"
                                         << "the-very-long-name-of-level-seven.jed" << true;
        QTest::newRow("short level name") << "File1"
                                          << "a.jed" << false;
        QTest::newRow("long folder name") << "Dir1"
                                          << "a-folder-with-a-really-long-name" << true;
    }

    void cutNamesShowWhole()
    {
        QFETCH(QString, list);
        QFETCH(QString, name);
        QFETCH(bool, tooltip);
        // A level name becomes a file, and a folder name becomes a folder in home.
        if (list == QLatin1String("File1"))
            home_->write(name, kGlix);
        else
            home_->makeFolder(name);
        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        // qPrintable turns the row's object name into the char pointer findNamed takes.
        auto* view = findNamed<QListWidget>(mainWindow, qPrintable(list));
        QListWidgetItem* item = itemNamed(*view, name);
        QVERIFY(item != nullptr);
        // Scrolling makes sure the entry has a visible rect to point at.
        view->scrollToItem(item);

        // Hiding any earlier tooltip keeps a tip left from a previous row from being read as this
        // one's.
        QToolTip::hideText();
        // A ToolTip help event at the entry's centre goes to the viewport, which is where item
        // views receive tooltip requests for their entries.
        const QPoint at = view->visualItemRect(item).center();
        QHelpEvent help(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(view->viewport(), &help);
        // A name that shows whole gets the list's own tooltip, where the list has one.
        if (tooltip)
            QTRY_COMPARE(QToolTip::text(), name);
        else if (view->toolTip().isEmpty())
            QVERIFY(!QToolTip::isVisible());
        else
            QTRY_COMPARE(QToolTip::text(), view->toolTip());
    }

    // Both rows end with the same deep level selected; they differ in whether the selection
    // happens before the widgets have their final size.
    void deepFolderNameStaysInView_data()
    {
        QTest::addColumn<bool>("openedBeforeShown");
        QTest::newRow("opened in the shown window") << false;
        QTest::newRow("opened before the window shows") << true; // a level given on the command line
    }

    // A folder far below home must still show its name at the bottom of the folder list rather
    // than pushed off to the right.
    void deepFolderNameStaysInView()
    {
        QFETCH(bool, openedBeforeShown);
        QString deep;
        // Twenty-four nested folders, step0 to step23, above "bottom", so the folder list holds a
        // long chain of path entries, each one deeper than the last.
        for (int level = 0; level < 24; ++level)
            deep += QStringLiteral("step%1/").arg(level);
        deep += QStringLiteral("bottom");
        home_->write(deep + QStringLiteral("/deep.jed"), kGlix);
        // The level's full path as bytes, as selectLevel takes it.
        const QByteArray level = QFile::encodeName(home_->file(deep + QStringLiteral("/deep.jed")));
        MainWindow mainWindow;
        // Selecting before show covers a level given on the command line, when the list has not
        // been laid out yet.
        if (openedBeforeShown)
            QVERIFY(mainWindow.selectLevel(level));
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        if (!openedBeforeShown)
            QVERIFY(mainWindow.selectLevel(level));

        auto* directoryList = findNamed<QListWidget>(mainWindow, "Dir1");
        const QListWidgetItem* current = directoryList->currentItem();
        QCOMPARE(current->text(), QStringLiteral("bottom"));
        // The indent for depth is drawn by the delegate, so its step is fetched to work out where
        // the text begins.
        const auto* delegate = qobject_cast<ListDelegate*>(directoryList->itemDelegate());
        QVERIFY(delegate != nullptr);
        const int depth = current->data(ListDelegate::kDepthRole).toInt();
        // Where the text starts: the entry's left edge plus depth times the delegate's indentStep;
        // for example, a step of 8 at depth 10 puts the text 80 pixels past the entry's left edge.
        const int textStarts = directoryList->visualItemRect(current).left() + depth * delegate->indentStep();
        // The text must start inside the left half of the viewport, which leaves room for the
        // name; the computed value is printed on failure.
        QVERIFY2(textStarts >= 0 && textStarts < directoryList->viewport()->width() / 2,
                 qPrintable(QString::number(textStarts)));
        // Scrolled down to it, below the two dozen folders above it.
        QVERIFY(directoryList->viewport()->rect().contains(directoryList->visualItemRect(current)));
    }

    // An empty folder means the level sits in home itself; byClick chooses a mouse click in the
    // level list instead of selectLevel.
    void rawNamesRepaired_data()
    {
        QTest::addColumn<QByteArray>("folder");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("byClick");
        QTest::newRow("Latin-1 level name") << QByteArray() << QByteArray("caf\xe9.jed") << true;
        QTest::newRow("Latin-1 folder name") << QByteArray("d\xe9j\xe0") << QByteArray("level.jed") << false;
        // 0xff and 0x80 cannot start a UTF-8 sequence, so both the folder name and the level name
        // are invalid text.
        QTest::newRow("stray byte in both") << QByteArray("old\xff") << QByteArray("x\x80y.JED") << false;
    }

    void rawNamesRepaired()
    {
        QFETCH(QByteArray, folder);
        QFETCH(QByteArray, name);
        QFETCH(bool, byClick);
        // The folder holding the levels, as bytes; for the empty row it is home.
        const QByteArray dir = folder.isEmpty() ? raw_ : raw_ + '/' + folder;
        // mkdir only runs when a folder is named; the || skips it for home.
        QVERIFY(folder.isEmpty() || ::mkdir(dir.constData(), 0755) == 0);
        // The raw-named level has two GLIXs; plain.jed, with one, must stay untouched because only
        // the raw-named level is selected.
        writeRaw(dir + '/' + name, kTwoGlixs);
        writeRaw(dir + "/plain.jed", kGlix);

        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        auto* fileList = findNamed<QListWidget>(mainWindow, "File1");
        // Only the first row clicks. Its list holds plain.jed and the Latin-1 name, which sorts
        // first ("caf" before "plain").
        if (byClick) {
            QCOMPARE(fileList->count(), 2);
            QListWidgetItem* item = fileList->item(0);
            // The entry's text is the name's bytes read as Latin-1.
            QCOMPARE(item->text(), QString::fromLatin1(name));
            QTest::mouseClick(fileList->viewport(), Qt::LeftButton, {},
                              fileList->visualItemRect(item).center());
        } else {
            // selectLevel takes the raw bytes, so the name reaches the window without being
            // decoded.
            QVERIFY(mainWindow.selectLevel(dir + '/' + name));
        }
        QCOMPARE(fileList->selectedItems().size(), 1);

        // Picture6 starts the repair of the selected level.
        QTest::mouseClick(findNamed<QAbstractButton>(mainWindow, "Picture6"), Qt::LeftButton);
        // The window stays open and counts two GLIXs. readRaw by the original bytes finds the
        // repaired content, so the write went to the same raw name, and the other level kept its
        // bytes.
        QVERIFY(mainWindow.isVisible());
        QCOMPARE(findNamed<QLabel>(mainWindow, "Label1")->text(), QStringLiteral("2"));
        QCOMPARE(readRaw(dir + '/' + name), kTwoFixed);
        QCOMPARE(readRaw(dir + "/plain.jed"), kGlix);
    }

    // URLs without ':' are made relative to raw_ in drops(); accepted says whether the drop is
    // taken as a copy; selected is the level chosen afterwards.
    void drops_data()
    {
        QTest::addColumn<QByteArrayList>("urls");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("selected");
        QTest::newRow("a level in a subfolder") << QByteArrayList{"levels/two.jed"} << true << "two.jed";
        QTest::newRow("upper-case name") << QByteArrayList{"levels/THREE.JED"} << true << "THREE.JED";
        // %E9 is the percent-encoded Latin-1 byte, reaching the file writeRaw makes below; the
        // list shows it decoded as é.
        QTest::newRow("name not valid text")
            << QByteArrayList{"levels/caf%E9.jed"} << true << QStringLiteral("caf\u00e9.jed");
        QTest::newRow("not a level") << QByteArrayList{"levels/notes.txt"} << false << "";
        // folder.jed sits in home and is a folder, so its name alone must not make it a level.
        QTest::newRow("a folder called like a level") << QByteArrayList{"folder.jed"} << false << "";
        QTest::newRow("a level that is not there") << QByteArrayList{"levels/gone.jed"} << false << "";
        // Two URLs at once are refused, even though both are real levels.
        QTest::newRow("two levels at once")
            << QByteArrayList{"levels/two.jed", "levels/THREE.JED"} << false << "";
        QTest::newRow("not a local file") << QByteArrayList{"https://example.org/two.jed"} << false << "";
    }

    void drops()
    {
        QFETCH(QByteArrayList, urls);
        QFETCH(bool, accepted);
        QFETCH(QString, selected);
        // home.jed gives the refused case something to check: the list still shows home's one
        // level.
        home_->write(QStringLiteral("home.jed"), kGlix);
        home_->write(QStringLiteral("levels/two.jed"), kGlix);
        home_->write(QStringLiteral("levels/THREE.JED"), kGlix);
        home_->write(QStringLiteral("levels/notes.txt"), "x");
        // The Latin-1 name can only be made through bytes, as home_->write takes text.
        writeRaw(raw_ + "/levels/caf\xe9.jed", kGlix);
        home_->makeFolder(QStringLiteral("folder.jed"));

        MainWindow mainWindow;
        mainWindow.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
        const auto* directoryList = findNamed<QListWidget>(mainWindow, "Dir1");
        const auto* fileList = findNamed<QListWidget>(mainWindow, "File1");
        const QString homeName = QFileInfo(home_->path()).fileName();

        // Relative entries become file URLs: raw_ is percent-encoded with '/' left as is, so a
        // space or any byte outside plain ASCII in the path is escaped rather than breaking the
        // URL.
        QList<QUrl> dropped;
        for (const QByteArray& url : urls)
            dropped << (url.contains(':')
                            ? QUrl::fromEncoded(url)
                            : QUrl::fromEncoded("file://" + raw_.toPercentEncoding("/") + '/' + url));
        QMimeData mime;
        mime.setUrls(dropped);
        // dropOn offers CopyAction only, so an accepted drop returns exactly CopyAction, and
        // anything else counts as refused.
        QCOMPARE(dropOn(mainWindow, mime) == Qt::CopyAction, accepted);

        // An accepted drop opens the level's folder and selects the dropped level there.
        if (accepted) {
            QCOMPARE(directoryList->currentItem()->text(), QStringLiteral("levels"));
            QCOMPARE(fileList->selectedItems().size(), 1);
            QCOMPARE(fileList->selectedItems().first()->text(), selected);
        } else {
            // A refused drop changes nothing: the window is still at home, with its one level
            // unselected.
            QCOMPARE(directoryList->currentItem()->text(), homeName);
            QCOMPARE(texts(*fileList), QStringList{QStringLiteral("home.jed")});
            QVERIFY(fileList->selectedItems().isEmpty());
        }
    }

    // The offered set of actions and the one the window should take: copy whenever it is offered,
    // link when copy is not, and never move.
    void dropIsNeverAMove_data()
    {
        QTest::addColumn<int>("offered");
        QTest::addColumn<int>("taken");
        QTest::newRow("copy or move: copied") << int(Qt::CopyAction | Qt::MoveAction) << int(Qt::CopyAction);
        QTest::newRow("anything: copied")
            << int(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction) << int(Qt::CopyAction);
        QTest::newRow("link or move: linked") << int(Qt::LinkAction | Qt::MoveAction) << int(Qt::LinkAction);
        // With only a move offered, the drop is refused outright.
        QTest::newRow("move only: refused") << int(Qt::MoveAction) << int(Qt::IgnoreAction);
    }

    void dropIsNeverAMove()
    {
        QFETCH(int, offered);
        QFETCH(int, taken);
        home_->write(QStringLiteral("levels/two.jed"), kGlix);
        MainWindow mainWindow;
        // The window is not shown: the drag events are sent straight to the widget, so it need not
        // be exposed.
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(home_->file(QStringLiteral("levels/two.jed")))});
        QCOMPARE(int(dropOn(mainWindow, mime, Qt::DropActions(offered))), taken);
        // A taken drop selects the level; a refused one leaves nothing selected.
        QCOMPARE(findNamed<QListWidget>(mainWindow, "File1")->selectedItems().size(),
                 taken == Qt::IgnoreAction ? 0 : 1);
        // Whatever action was taken, the dropped file is still there with its bytes unchanged.
        QCOMPARE(home_->read(QStringLiteral("levels/two.jed")), kGlix);
    }

    // Each row is a path selectLevel must refuse: empty, a folder, a hidden level, and a level
    // that does not exist.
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
        MainWindow mainWindow;
        const auto* fileList = findNamed<QListWidget>(mainWindow, "File1");
        // The empty row passes the empty path as it is, rather than raw_ + '/', which would name
        // home itself.
        QVERIFY(!mainWindow.selectLevel(path.isEmpty() ? path : raw_ + '/' + path));
        // After a refusal the window is still at home, with home's one level listed.
        QCOMPARE(findNamed<QListWidget>(mainWindow, "Dir1")->currentItem()->text(),
                 QFileInfo(home_->path()).fileName());
        QCOMPARE(texts(*fileList), QStringList{QStringLiteral("home.jed")});

        // A relative path is taken from the working folder.
        const QString before = QDir::currentPath();
        // "levels/../home.jed" is resolved against the working folder, here home, through the
        // levels folder that exists; the working folder is restored right after.
        QVERIFY(QDir::setCurrent(home_->path()));
        QVERIFY(mainWindow.selectLevel("levels/../home.jed"));
        QVERIFY(QDir::setCurrent(before));
        QCOMPARE(fileList->selectedItems().size(), 1);
    }

    // folder is the current entry expected afterwards, with "HOME" standing for the test home's
    // own name; selected is the chosen level, empty for none.
    void opensWhatItIsGiven_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("opened");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("selected");
        using Opened = MainWindow::Opened;
        QTest::newRow("a level") << QByteArray("levels/two.jed") << int(Opened::level) << "levels"
                                 << "two.jed";
        QTest::newRow("a folder") << QByteArray("levels") << int(Opened::folder) << "levels"
                                  << "";
        // A trailing slash still names the folder.
        QTest::newRow("a folder, with a slash") << QByteArray("levels/") << int(Opened::folder) << "levels"
                                                << "";
        // A file that is not a level opens the folder holding it, with nothing selected.
        QTest::newRow("a file that is no level")
            << QByteArray("levels/notes.txt") << int(Opened::folderOfFile) << "levels"
            << "";
        // A hidden level is treated like a file that is not a level: its folder opens and nothing
        // is chosen.
        QTest::newRow("a hidden level")
            << QByteArray("levels/.old.jed") << int(Opened::folderOfFile) << "levels"
            << "";
        // Nothing there: the window stays at home and reports Opened::nothing.
        QTest::newRow("nothing there") << QByteArray("levels/gone.jed") << int(Opened::nothing) << "HOME"
                                       << "";
    }

    void opensWhatItIsGiven()
    {
        QFETCH(QByteArray, path);
        QFETCH(int, opened);
        QFETCH(QString, folder);
        QFETCH(QString, selected);
        // .old.jed and notes.txt sit beside the one real level to cover the rows for a hidden
        // level and a file that is not a level.
        home_->write(QStringLiteral("levels/two.jed"), kGlix);
        home_->write(QStringLiteral("levels/.old.jed"), kGlix);
        home_->write(QStringLiteral("levels/notes.txt"), "x");
        MainWindow mainWindow;
        // openPath returns an Opened value, compared as int because the data column holds an int.
        QCOMPARE(int(mainWindow.openPath(raw_ + '/' + path)), opened);
        // The placeholder is filled in here, since the data rows cannot know the test home's name.
        if (folder == QLatin1String("HOME"))
            folder = QFileInfo(home_->path()).fileName();
        QCOMPARE(findNamed<QListWidget>(mainWindow, "Dir1")->currentItem()->text(), folder);
        const auto* fileList = findNamed<QListWidget>(mainWindow, "File1");
        // An empty selection compares as an empty string, matching the rows that choose nothing.
        QCOMPARE(fileList->selectedItems().isEmpty() ? QString() : fileList->selectedItems().first()->text(),
                 selected);
    }

    void dotDotAfterALinkIsTheSystems()
    {
        // "link/.." is the folder above the link's target, not the folder holding the
        // link: the level the user named is the one the system opens, never a namesake.
        home_->write(QStringLiteral("games/maps/level.jed"), kGlix);
        // A namesake level in home, which collapsing "link/.." as text would reach instead of the
        // real one.
        home_->write(QStringLiteral("level.jed"), kGlix);
        home_->makeFolder(QStringLiteral("games/maps/sub"));
        // link, in home, points at games/maps/sub, so by the system's rules link/.. is games/maps.
        QVERIFY(
            QFile::link(home_->file(QStringLiteral("games/maps/sub")), home_->file(QStringLiteral("link"))));
        MainWindow mainWindow;
        QVERIFY(mainWindow.selectLevel(raw_ + "/link/../level.jed"));
        // The opened folder is maps, the parent of the link's target, with its level selected.
        QCOMPARE(findNamed<QListWidget>(mainWindow, "Dir1")->currentItem()->text(), QStringLiteral("maps"));
        QCOMPARE(findNamed<QListWidget>(mainWindow, "File1")->selectedItems().size(), 1);
    }
};

GLIX_UI_TEST_MAIN(ListsTest)
#include "tst_lists.moc"
