#include "command_line.hpp"
#include "glix/version.hpp"
#include "main_window.hpp"
#include "pictures.hpp"

#include <QApplication>

int main(int argc, char* argv[])
{
    glix::cli::open_standard_streams();
    // Read before any application object exists: every mode but the window
    // must work without a display.
    const glix::cli::Invocation invocation = glix::cli::parse_command_line(argc, argv);
    if (invocation.mode != glix::cli::Invocation::Mode::window)
        return glix::cli::run(invocation);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("GLIX Killer"));
    QApplication::setApplicationVersion(QStringLiteral(GLIX_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("glix-killer"));
    QApplication::setWindowIcon(glix::ui::programIcon());

    glix::ui::MainWindow mainWindow;
    if (!invocation.files.empty())
        mainWindow.selectLevel(QByteArray::fromStdString(invocation.files.front()));
    mainWindow.show();
    return QApplication::exec();
}
