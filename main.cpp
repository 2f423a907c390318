#include "main_window.hpp"
#include "pictures.hpp"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("GLIX Killer"));
    QApplication::setApplicationVersion(QStringLiteral("1.00"));
    QApplication::setDesktopFileName(QStringLiteral("glix-killer"));
    QApplication::setWindowIcon(glix::ui::programIcon());

    glix::ui::MainWindow mainWindow;
    mainWindow.show();
    return QApplication::exec();
}
