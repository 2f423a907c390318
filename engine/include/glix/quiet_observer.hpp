#pragma once

#include "glix/repair_pass.hpp"

#include <cstdint>

namespace glix {

// For a pass nobody watches: a restore, the headless driver and the benchmarks.
class QuietObserver final : public ProgressObserver {
public:
    void busy() override {}
    void no_longer_busy() override {}
    void show_count(std::uint64_t) override {}
};

} // namespace glix
