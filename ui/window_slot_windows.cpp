#include "window_slot.hpp"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QStandardPaths>

namespace glix::ui {

// The program's folder in the user's local application data, which Windows gives
// the user alone; apart from the engine's cache folder, whose checks it must not meet.
QByteArray lockFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return !folder.isEmpty() && QDir().mkpath(folder) ? QFile::encodeName(folder) : QByteArray();
}

std::shared_ptr<void> WindowSlot::lock(const QByteArray& file)
{
    auto held = std::make_shared<QLockFile>(QFile::decodeName(file));
    // Held by a program that still runs, however long: never taken over.
    held->setStaleLockTime(0);
    return held->tryLock(0) ? held : nullptr;
}

} // namespace glix::ui
