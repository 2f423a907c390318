#include "command_line.hpp"
#include "system.hpp"
#include "glix/version.hpp"
#include "main_window.hpp"
#include "pictures.hpp"
#include "window_slot.hpp"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char* argv[])
{
    glix::cli::open_standard_streams();
    // Read before any application object exists: every mode but the window
    // must work without a display.
    const std::vector<std::string> arguments = glix::cli::program_arguments(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments)
        pointers.push_back(argument.c_str());
    const glix::cli::Invocation invocation
        = glix::cli::parse_command_line(static_cast<int>(pointers.size()), pointers.data());
    if (invocation.mode != glix::cli::Invocation::Mode::window)
        return glix::cli::run(invocation);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("GLIX Killer"));
    QApplication::setApplicationVersion(QStringLiteral(GLIX_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("glix-killer"));
    // Fonts shipped beside the program, as the Windows installer does: the help
    // window's texts are set to fit DejaVu Sans Condensed, which Windows lacks.
    const QDir fonts(QCoreApplication::applicationDirPath() + QStringLiteral("/fonts"));
    for (const QString& font : fonts.entryList({QStringLiteral("*.ttf")}, QDir::Files))
        QFontDatabase::addApplicationFont(fonts.filePath(font));

    // Reading the window's pictures (and looking for the image readers, the first
    // time), and Fontconfig reading its configuration and every font's entry the
    // first time a text is measured, take a good part of the start: on the other core
    // meanwhile, the window is built without waiting for them. Both are safe to do on
    // any thread.
    const std::jthread warmUp(
        [pictures = glix::ui::MainWindow::pictures(), ratio = qApp->devicePixelRatio()] {
            glix::ui::readPicturesAhead(pictures, ratio);
            QFontDatabase::families();
        });

    const glix::ui::WindowSlot slot;
    glix::ui::MainWindow mainWindow;
    // Before the window is shown, which is when the system is given its icon.
    QApplication::setWindowIcon(glix::ui::programIcon());
    mainWindow.cascade(slot.place());
    if (!invocation.files.empty()) {
        const std::string& path = invocation.files.front();
        using Opened = glix::ui::MainWindow::Opened;
        if (mainWindow.openPath(QByteArray::fromStdString(path)) == Opened::folderOfFile)
            std::fprintf(stderr,
                         "glix-killer: %s: only *.jed level files (not hidden ones) are listed; "
                         "the window opens on its folder.\n",
                         path.c_str());
    }
    mainWindow.show();
    return QApplication::exec();
}
