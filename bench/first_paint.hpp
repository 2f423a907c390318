#pragma once

// Start-up to the window on screen, seen from outside the program: a private
// X server (Xvfb), and an X client that tells when a program first draws into
// a top-level window it has mapped. Nothing in the program is asked to help.

#include "child.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace glix_bench {

// Xvfb on a display of its own choosing, and a session bus beside it.
class PrivateDisplay {
public:
    // Throws when Xvfb cannot be started; a missing dbus-daemon only leaves
    // bus_address() empty.
    explicit PrivateDisplay(const std::string& folder);
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    const std::string& name() const { return name_; } // ":N"
    const std::string& bus_address() const { return bus_address_; }

private:
    std::unique_ptr<Child> xvfb_;
    std::unique_ptr<Child> bus_;
    std::string name_;
    std::string bus_address_;
};

// Watches a display for the first drawing into a top-level window mapped
// after it was made: a damage object on every new top-level window (the
// X DAMAGE extension), reported once the window is mapped.
class FirstPaintWatch {
public:
    explicit FirstPaintWatch(const std::string& display); // throws without X or DAMAGE
    ~FirstPaintWatch();
    FirstPaintWatch(const FirstPaintWatch&) = delete;
    FirstPaintWatch& operator=(const FirstPaintWatch&) = delete;

    // Forgets the windows of earlier programs; call before starting the next.
    void clear();
    // Waits for that drawing; seconds from START. Throws after TIMEOUT seconds
    // or when CHILD ends first.
    double wait(std::chrono::steady_clock::time_point start, double timeout, Child& child);

private:
    struct State;
    State* state_;
};

} // namespace glix_bench
