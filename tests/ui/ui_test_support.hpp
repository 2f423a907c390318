#pragma once

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace glix::ui::test {

// Removes PATH and everything in it by the file system's bytes: QTemporaryDir's own
// removal goes through text and leaves names that are not UTF-8 behind.
inline void removeTree(const QByteArray& path)
{
    ::chmod(path.constData(), 0700);
    if (DIR* folder = ::opendir(path.constData())) {
        while (const dirent* entry = ::readdir(folder)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            const QByteArray child = path + '/' + name;
            struct stat status {};
            if (::lstat(child.constData(), &status) == 0 && S_ISDIR(status.st_mode))
                removeTree(child);
            else
                ::unlink(child.constData());
        }
        ::closedir(folder);
    }
    ::rmdir(path.constData());
}

// A home folder of the test's own, made fresh for each test function, so Dir1 starts
// somewhere known and the engine's temporary file stays out of the real home. The
// runtime folder is the test's own too: without one, a window keeps its place's lock
// in a folder of the system's temporary folder that outlives the run.
class FreshHome final {
public:
    FreshHome()
    {
        qputenv("HOME", QFile::encodeName(dir_.path()));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(QDir(dir_.path()).filePath(QStringLiteral(".cache"))));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
    }
    ~FreshHome()
    {
        removeTree(QFile::encodeName(dir_.path()));
        removeTree(QFile::encodeName(runtime_.path()));
    }
    FreshHome(const FreshHome&) = delete;
    FreshHome& operator=(const FreshHome&) = delete;

    [[nodiscard]] bool isValid() const { return dir_.isValid() && runtime_.isValid(); }
    [[nodiscard]] QString path() const { return QDir(dir_.path()).canonicalPath(); }
    [[nodiscard]] QString file(const QString& relative) const { return QDir(path()).filePath(relative); }

    void makeFolder(const QString& relative) const { QDir(path()).mkpath(relative); }

    void write(const QString& relative, const QByteArray& bytes) const
    {
        QFile out(file(relative));
        QDir().mkpath(QFileInfo(out).absolutePath());
        QVERIFY2(out.open(QIODevice::WriteOnly), qPrintable(out.fileName()));
        QCOMPARE(out.write(bytes), bytes.size());
    }

    [[nodiscard]] QByteArray read(const QString& relative) const
    {
        QFile in(file(relative));
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("<unreadable>");
    }

private:
    QTemporaryDir dir_;
    QTemporaryDir runtime_; // made with mode 0700, as a runtime folder must be
};

// What every window test starts from: a fresh home for each test function, and its
// path as the file system's bytes.
class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        home_ = std::make_unique<FreshHome>();
        QVERIFY(home_->isValid());
        raw_ = QFile::encodeName(home_->path());
    }

    void cleanup() { home_.reset(); }

protected:
    std::unique_ptr<FreshHome> home_;
    QByteArray raw_;
};

template <typename T = QWidget> T* findNamed(const QObject& root, const char* name)
{
    return root.findChild<T*>(QString::fromLatin1(name));
}

inline QStringList texts(const QListWidget& list)
{
    QStringList result;
    for (int row = 0; row < list.count(); ++row)
        result << list.item(row)->text();
    return result;
}

inline QListWidgetItem* itemNamed(const QListWidget& list, const QString& text)
{
    const QList<QListWidgetItem*> found = list.findItems(text, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.last();
}

// Where a control sits inside its window's border (the window draws a border of its own).
inline QRect insideGeometry(const QWidget& window, const QWidget& control, int border)
{
    return {control.mapTo(&window, QPoint(0, 0)) - QPoint(border, border), control.size()};
}

// The contrast ratio of two colours as WCAG defines it: from 1 (none) to 21.
inline double contrast(const QColor& a, const QColor& b)
{
    const auto luminance = [](const QColor& colour) {
        const auto linear = [](double value) {
            return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF())
               + 0.0722 * linear(colour.blueF());
    };
    const double x = luminance(a);
    const double y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// Black text on a black box is the fault this guards against.
inline bool readable(const QPalette& palette)
{
    const int text = palette.color(QPalette::WindowText).lightness();
    const int back = palette.color(QPalette::Window).lightness();
    return std::abs(text - back) >= 100;
}

// Stops an exec() that would otherwise wait forever when the window fails to end it.
class ExecGuard final {
public:
    ExecGuard()
    {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        timer_.start(10000);
    }

private:
    QTimer timer_;
};

} // namespace glix::ui::test

// Points HOME somewhere harmless before Qt (and fontconfig) first look at it, and
// uses the offscreen platform unless the caller chose one.
#define GLIX_UI_TEST_MAIN(TestClass)                                                                         \
    int main(int argc, char* argv[])                                                                         \
    {                                                                                                        \
        const glix::ui::test::FreshHome processHome;                                                         \
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))                                                   \
            qputenv("QT_QPA_PLATFORM", "offscreen");                                                         \
        QApplication app(argc, argv);                                                                        \
        TestClass test;                                                                                      \
        return QTest::qExec(&test, argc, argv);                                                              \
    }
