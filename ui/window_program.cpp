#include "window_program.hpp"

#include "glix/version.hpp"
#include "main_window.hpp"
#include "pictures.hpp"
#include "window_slot.hpp"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace glix::ui {

namespace {

QtMessageHandler toolkit_handler = nullptr;

// Without a display the toolkit gives up with a fatal message and abort(): said
// in one line as every failure is, and ended with status 2, not a crash.
void on_start_message(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        if (toolkit_handler != nullptr)
            toolkit_handler(type, context, message);
        return;
    }
    std::fflush(stdout);
    // The toolkit's own words for a missing display ("no Qt platform plugin could
    // be initialized. Reinstalling the application may fix this problem") send the
    // user the wrong way: nothing is missing but the display.
    if (message.contains(QLatin1String("platform plugin"))) {
        std::fprintf(stderr, "glix-killer: the window cannot be opened: no display was found (DISPLAY and "
                             "WAYLAND_DISPLAY name none that answers). glix-killer --check, --repair and "
                             "--restore work without one.\n");
    } else {
        const QString first_line = message.section(QLatin1Char('\n'), 0, 0).trimmed();
        std::fprintf(stderr, "glix-killer: the window cannot be opened: %s\n",
                     first_line.toLocal8Bit().constData());
    }
    std::fflush(stderr);
    std::_Exit(2);
}

} // namespace

int run_window(int& argc, char** argv, const char* path)
{
    // The command line is read already: the toolkit gets none of it, or it would
    // take a name given after "--" (-style=x, -platformpluginpath) for its own option.
    static char fallback_name[] = "glix-killer";
    char* toolkit_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallback_name, nullptr};
    int toolkit_argc = 1;
    toolkit_handler = qInstallMessageHandler(on_start_message);
    QApplication app(toolkit_argc, toolkit_argv);
    qInstallMessageHandler(toolkit_handler);
    QApplication::setApplicationName(QStringLiteral("GLIX Killer"));
    QApplication::setApplicationVersion(QStringLiteral(GLIX_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("glix-killer"));
#if defined(_WIN32)
    // Fonts shipped beside the program, as the Windows installer does: the help
    // window's texts are set to fit DejaVu Sans Condensed, which Windows lacks.
    // Elsewhere the system has them, and a program copied into a shared folder
    // must not read fonts another user put beside it.
    const QDir fonts(QCoreApplication::applicationDirPath() + QStringLiteral("/fonts"));
    for (const QString& font : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files))
        QFontDatabase::addApplicationFont(fonts.filePath(font));
#endif

    // Reading the window's pictures (and looking for the image readers, the first
    // time), and Fontconfig reading its configuration and every font's entry the
    // first time a text is measured, take a good part of the start: on the other core
    // meanwhile, the window is built without waiting for them. Both are safe to do on
    // any thread.
    const std::jthread warmUp([pictures = MainWindow::pictures(), ratio = qApp->devicePixelRatio()] {
        readPicturesAhead(pictures, ratio);
        QFontDatabase::families();
    });

    const WindowSlot slot;
    MainWindow mainWindow;
    mainWindow.setOthersOpen([&slot] { return slot.othersOpen(); });
    // Before the window is shown, which is when the system is given its icon.
    QApplication::setWindowIcon(programIcon());
    mainWindow.cascade(slot.place());
    if (path != nullptr) {
        if (mainWindow.openPath(QByteArray(path)) == MainWindow::Opened::folderOfFile)
            std::fprintf(stderr,
                         "glix-killer: %s: only *.jed level files (not hidden ones) are listed; "
                         "the window opens on its folder.\n",
                         path);
    }
    mainWindow.show();
    return QApplication::exec();
}

} // namespace glix::ui
