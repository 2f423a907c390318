// The least a Qt Widgets program does to show a window: what glix-bench
// measures the start-up of GLIX Killer against.

#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(640, 480);
    window.show();
    return QApplication::exec();
}
