#include "window_slot.hpp"

namespace glix::ui {

WindowSlot::WindowSlot()
{
    const QByteArray folder = lockFolder();
    if (folder.isEmpty())
        return;
    for (int place = 0; place < kPlaces; ++place) {
        lock_ = lock(folder + "/glix-killer-window-" + QByteArray::number(place) + ".lock");
        if (lock_) {
            place_ = place;
            return;
        }
    }
}

} // namespace glix::ui
