#pragma once

#include "glix/repair_pass.hpp"

#include <optional>
#include <string_view>

namespace glix::detail {

// Puts the backup of the level at LEVEL_PATH back through the same
// write-back as a repair.
std::optional<PassFailure> restore_backup(std::string_view level_path);

} // namespace glix::detail
