#pragma once

#include <QByteArray>

#include <memory>

namespace glix::ui {

// The place of this program's window among the windows of GLIX Killer open at the
// same time, so that levels opened together from a file manager do not hide each
// other: the first window takes place 0, the next the lowest place still free. A
// place is held by a lock file in the user's runtime folder for as long as this
// object lives, and is free again when its program ends, however it ends.
class WindowSlot final {
public:
    static constexpr int kPlaces = 8;

    WindowSlot();
    WindowSlot(const WindowSlot&) = delete;
    WindowSlot& operator=(const WindowSlot&) = delete;

    // 0 when every place is taken.
    [[nodiscard]] int place() const { return place_; }

    // Whether another program's window holds a place now.
    [[nodiscard]] bool othersOpen() const;

private:
    // Holds the lock of FILE until released, by whatever each system locks with
    // (window_slot_posix.cpp, window_slot_windows.cpp); null when another program holds it.
    static std::shared_ptr<void> lock(const QByteArray& file);

    std::shared_ptr<void> lock_;
    int place_ = 0;
};

// The folder the places' lock files live in, private to the user (window_slot_posix.cpp,
// window_slot_windows.cpp); empty when there is none that fits.
QByteArray lockFolder();

} // namespace glix::ui
