// Checks the committed pictures as the window sees them: through the resource
// system, at the sizes the layout expects, and with the @2x files picked up on
// HiDPI screens. Runs once at scale 1 and once with QT_SCALE_FACTOR=2.

#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QtTest>

namespace {

// Glow or lettering that reaches the edge shows up as a hard cut in the window.
QString firstLitEdgePixel(const QImage& image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    const int w = rgb.width();
    const int h = rgb.height();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (x != 0 && y != 0 && x != w - 1 && y != h - 1)
                continue;
            if ((rgb.pixel(x, y) & 0xffffff) != 0)
                return QStringLiteral("(%1,%2) is #%3")
                    .arg(x)
                    .arg(y)
                    .arg(rgb.pixel(x, y) & 0xffffff, 6, 16, QLatin1Char('0'));
        }
    return {};
}

} // namespace

class AssetsTest : public QObject {
    Q_OBJECT

private slots:
    void pictures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("size");
        QTest::newRow("title") << "title" << QSize(475, 83);
        QTest::newRow("tagline") << "tagline" << QSize(256, 33);
        QTest::newRow("author") << "author" << QSize(150, 34);
        QTest::newRow("redbar") << "redbar" << QSize(460, 25);
        QTest::newRow("kill") << "kill" << QSize(147, 30);
        QTest::newRow("help") << "help" << QSize(156, 34);
        QTest::newRow("quit") << "quit" << QSize(62, 39);
    }

    void pictures()
    {
        QFETCH(QString, name);
        QFETCH(QSize, size);
        const QString path = QStringLiteral(":/assets/%1.png").arg(name);

        // A plain QPixmap never looks for @2x files; QIcon does, which is how
        // the window gets sharp pictures on HiDPI screens.
        const qreal dpr = qApp->devicePixelRatio();
        const QPixmap pixmap = QIcon(path).pixmap(size, dpr);
        QVERIFY2(!pixmap.isNull(), qPrintable(path));
        QCOMPARE(pixmap.deviceIndependentSize().toSize(), size);
        QCOMPARE(pixmap.size(), size * dpr);

        for (int scale : {1, 2}) {
            const QString file = scale == 1 ? path : QStringLiteral(":/assets/%1@2x.png").arg(name);
            const QImage image(file);
            QVERIFY2(!image.isNull(), qPrintable(file));
            QCOMPARE(image.size(), size * scale);
            QCOMPARE(image.devicePixelRatio(), qreal(scale));
            const QString lit = firstLitEdgePixel(image);
            QVERIFY2(lit.isEmpty(), qPrintable(file + QStringLiteral(": edge pixel ") + lit));
        }
    }

    void icons_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("16") << 16;
        QTest::newRow("32") << 32;
        QTest::newRow("64") << 64;
    }

    void icons()
    {
        QFETCH(int, size);
        const QImage icon(QStringLiteral(":/assets/icon-%1.png").arg(size));
        QCOMPARE(icon.size(), QSize(size, size));
        QVERIFY(icon.hasAlphaChannel());
        // Transparent around the monitor's stand, solid in the middle of its screen.
        QCOMPARE(qAlpha(icon.pixel(0, size - 1)), 0);
        QCOMPARE(qAlpha(icon.pixel(size - 1, size - 1)), 0);
        QCOMPARE(qAlpha(icon.pixel(size / 2, size / 3)), 255);
    }

    // The main window's border covers the title picture's last 8 columns (it is 475
    // wide, the inside 467): no letter may reach under it, at any scale.
    void titleClearOfTheBorder()
    {
        for (int scale : {1, 2}) {
            const QString file
                = scale == 1 ? QStringLiteral(":/assets/title.png") : QStringLiteral(":/assets/title@2x.png");
            const QImage title = QImage(file).convertToFormat(QImage::Format_RGB32);
            for (int x = (467 - 4) * scale; x < title.width(); ++x)
                for (int y = 0; y < title.height(); ++y)
                    QVERIFY2((title.pixel(x, y) & 0xffffff) == 0,
                             qPrintable(QStringLiteral("%1: (%2,%3) is lit").arg(file).arg(x).arg(y)));
        }
    }

    // The level file type's icon, installed for file managers.
    void levelIcons_data()
    {
        QTest::addColumn<int>("size");
        for (int size : {16, 32, 64, 128, 256})
            QTest::newRow(qPrintable(QString::number(size))) << size;
    }

    void levelIcons()
    {
        QFETCH(int, size);
        const QString file = QStringLiteral(GLIX_ASSETS_DIR "/level-icon-%1.png").arg(size);
        const QImage icon(file);
        QVERIFY2(!icon.isNull(), qPrintable(file));
        QCOMPARE(icon.size(), QSize(size, size));
        // A page: transparent at its sides, white paper and a red wall on it.
        QCOMPARE(qAlpha(icon.pixel(0, size / 2)), 0);
        QCOMPARE(QColor(icon.pixel(size * 6 / 32, size / 2)), QColor(Qt::white));
        QCOMPARE(QColor(icon.pixel(size * 8 / 32, size * 18 / 32)), QColor(Qt::red));
    }
};

QTEST_MAIN(AssetsTest)
#include "tst_assets.moc"
