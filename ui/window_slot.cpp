#include "window_slot.hpp"

#include <QFile>

namespace glix::ui {

namespace {

QByteArray placeFile(const QByteArray& folder, int place)
{
    return folder + "/glix-killer-window-" + QByteArray::number(place) + ".lock";
}

} // namespace

WindowSlot::WindowSlot()
{
    const QByteArray folder = lockFolder();
    if (folder.isEmpty())
        return;
    for (int place = 0; place < kPlaces; ++place) {
        lock_ = lock(placeFile(folder, place));
        if (lock_) {
            place_ = place;
            return;
        }
    }
}

bool WindowSlot::othersOpen() const
{
    const QByteArray folder = lockFolder();
    if (folder.isEmpty() || !lock_)
        return false;
    for (int place = 0; place < kPlaces; ++place) {
        // A place whose lock this program cannot take is another window's; one it
        // can is let go of at once.
        if (place != place_ && QFile::exists(QFile::decodeName(placeFile(folder, place)))
            && !lock(placeFile(folder, place)))
            return true;
    }
    return false;
}

} // namespace glix::ui
