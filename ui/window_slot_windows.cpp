#include "window_slot.hpp"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace glix::ui {

// The program's folder in the user's local application data, which Windows gives
// the user alone; apart from the engine's cache folder, whose checks it must not meet.
QByteArray lockFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return !folder.isEmpty() && QDir().mkpath(folder) ? QFile::encodeName(folder) : QByteArray();
}

} // namespace glix::ui
