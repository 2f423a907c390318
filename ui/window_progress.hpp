#pragma once

#include "glix/repair_pass.hpp"

#include <QElapsedTimer>
#include <cstdint>
#include <optional>

class QLabel;
class QWidget;

namespace glix::ui {

// How a repair pass shows itself in the main window: the red bar disappears while
// the pass runs and the counter follows the number of repaired surfaces.
class WindowProgress final : public glix::ProgressObserver {
public:
    WindowProgress(QWidget& redBar, QLabel& counter);

    void busy() override;
    void no_longer_busy() override;
    void show_count(std::uint64_t count) override;

private:
    void paintLatest();

    QWidget& redBar_;
    QLabel& counter_;
    std::optional<std::uint64_t> latest_;
    QElapsedTimer sincePainted_;
};

} // namespace glix::ui
