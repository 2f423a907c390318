#include "command_line.hpp"
#include "form1.hpp"
#include "pictures.hpp"

#include <QApplication>

int main(int argc, char* argv[])
{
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

    glix::ui::Form1 form1;
    form1.show();
    // LEVEL-SELECT: open the level's folder and select it once the main window can.
    // if (!invocation.files.empty()) form1.selectLevel(QByteArray::fromStdString(invocation.files.front()));
    return QApplication::exec();
}
