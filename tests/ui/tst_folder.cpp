// The path text the folder list works with, on this system's syntax: roots,
// parents, cleaning, and what a path names on disk.

#include "folder.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace glix::ui;

// Runs the path helpers against a table of rows for this platform, then checks relative paths, the
// system's roots, and real files and folders made in a temporary directory.
class FolderTest final : public QObject {
    Q_OBJECT

private slots:
    // Each row gives an input path, the absolute clean form it must become, that form's parent and
    // the length of its root. The rows differ by platform because each system writes its roots its
    // own way.
    void paths_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("clean");  // absoluteCleanPath
        QTest::addColumn<QByteArray>("parent"); // parentOf(clean)
        QTest::addColumn<int>("root");          // rootLength(clean)
#ifdef Q_OS_WIN
        QTest::newRow("drive root") << QByteArray("C:/") << QByteArray("C:/") << QByteArray("C:/") << 3;
        QTest::newRow("drive without slash")
            << QByteArray("D:") << QByteArray("D:/") << QByteArray("D:/") << 3;
        QTest::newRow("backslashes") << QByteArray("C:\\Games\\Jed\\..\\levels")
                                     << QByteArray("C:/Games/levels") << QByteArray("C:/Games") << 3;
        QTest::newRow("first level") << QByteArray("C:/x.jed") << QByteArray("C:/x.jed") << QByteArray("C:/")
                                     << 3;
        QTest::newRow("above the root")
            << QByteArray("C:/../../a") << QByteArray("C:/a") << QByteArray("C:/") << 3;
        // The root of a share takes in the server and share names: "//server/share/" is 2 + 6 + 1
        // + 5 + 1 = 15 bytes.
        QTest::newRow("share") << QByteArray("//server/share/levels/a.jed")
                               << QByteArray("//server/share/levels/a.jed")
                               << QByteArray("//server/share/levels") << 15;
#else
        QTest::newRow("root") << QByteArray("/") << QByteArray("/") << QByteArray("/") << 1;
        QTest::newRow("first level") << QByteArray("/x.jed") << QByteArray("/x.jed") << QByteArray("/") << 1;
        QTest::newRow("dots and doubled slashes")
            << QByteArray("//home/./a//b/../c/") << QByteArray("/home/a/c") << QByteArray("/home/a") << 1;
        QTest::newRow("above the root") << QByteArray("/../../a") << QByteArray("/a") << QByteArray("/") << 1;
        // Paths are handled as raw bytes. Names that are not valid text must come through cleaning
        // byte for byte, and ".." still removes the part before it.
        QTest::newRow("name not valid text") << QByteArray("/tmp/d\xe9j\xe0/../caf\xe9")
                                             << QByteArray("/tmp/caf\xe9") << QByteArray("/tmp") << 1;
#endif
    }

    void paths()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, clean);
        QFETCH(QByteArray, parent);
        QFETCH(int, root);
        QCOMPARE(absoluteCleanPath(path), clean);
        QCOMPARE(parentOf(clean), parent);
        QCOMPARE(rootLength(clean), root);
        // A root is its own parent, so climbing never leaves it. For "/home/a/c", a root length of
        // 1 gives "/", and parentOf("/") is "/" again.
        QCOMPARE(parentOf(clean.left(root)), clean.left(root));
    }

    void relativePathsFollowTheWorkingFolder()
    {
        const QByteArray here = currentFolder();
        QVERIFY(rootLength(here) > 0);
        // A relative path is taken from the working folder and then cleaned, so "levels/../a.jed"
        // becomes the working folder joined with "a.jed".
        QCOMPARE(absoluteCleanPath("levels/../a.jed"), joinPath(here, "a.jed"));
    }

    void rootsReadAsTheSystemWritesThem()
    {
        // Each drive root, plus the root of the start folder, must be displayed with native
        // separators. On Windows "C:/" reads "C:\"; elsewhere "/" stays "/".
        QList<QByteArray> roots = driveRoots();
        roots.append(startFolder().left(rootLength(startFolder())));
        for (const QByteArray& root : roots)
            QCOMPARE(displayName(root), QDir::toNativeSeparators(QString::fromUtf8(root)));
    }

    void kindsOnDisk()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray base = QFile::encodeName(dir.path());
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        QFile level(dir.filePath(QStringLiteral("sub/a.jed")));
        QVERIFY(level.open(QIODevice::WriteOnly));
        level.close();

        QCOMPARE(kindOf(base + "/sub"), PathKind::folder);
        QCOMPARE(kindOf(base + "/sub/a.jed"), PathKind::regular);
        QCOMPARE(kindOf(base + "/gone"), PathKind::missing);
        QVERIFY(isSelectableLevel(base + "/sub/a.jed"));
        // The search climbs past every part that is missing or is not a folder, so a path running
        // through the regular file a.jed also ends at sub.
        QCOMPARE(nearestExistingFolder(base + "/sub/gone/deeper"), base + "/sub");
        QCOMPARE(nearestExistingFolder(base + "/sub/a.jed/x"), base + "/sub");

        const FolderListing listing = readFolder(base + "/sub");
        QVERIFY(listing.failure.isEmpty());
        QCOMPARE(listing.entries.size(), 1);
        QCOMPARE(listing.entries.first().name, QByteArray("a.jed"));
        QVERIFY(listing.entries.first().isRegular);
        QVERIFY(!listing.entries.first().isHidden);
        // A folder that cannot be read gives a failure text rather than an empty listing.
        QVERIFY(!readFolder(base + "/gone").failure.isEmpty());

        // A hidden level is neither listed as one nor selectable.
        QFile hidden(dir.filePath(QStringLiteral("sub/.b.jed")));
        QVERIFY(hidden.open(QIODevice::WriteOnly));
        hidden.close();
        // Only the dot-named entry carries the hidden flag; a.jed still does not.
        for (const FolderEntry& entry : readFolder(base + "/sub").entries)
            QCOMPARE(entry.isHidden, entry.name == ".b.jed");
        QVERIFY(isHidden(base + "/sub/.b.jed"));
        QVERIFY(!isSelectableLevel(base + "/sub/.b.jed"));
    }
};

QTEST_GUILESS_MAIN(FolderTest)
#include "tst_folder.moc"
