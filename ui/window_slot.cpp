#include "window_slot.hpp"

#include <QFile>

namespace glix::ui {

WindowSlot::WindowSlot()
{
    const QByteArray folder = lockFolder();
    if (folder.isEmpty())
        return;
    for (int place = 0; place < kPlaces; ++place) {
        auto lock = std::make_unique<QLockFile>(QFile::decodeName(folder)
                                                + QStringLiteral("/glix-killer-window-%1.lock").arg(place));
        // Held by a program that still runs, however long: never taken over.
        lock->setStaleLockTime(0);
        if (lock->tryLock(0)) {
            lock_ = std::move(lock);
            place_ = place;
            return;
        }
    }
}

} // namespace glix::ui
