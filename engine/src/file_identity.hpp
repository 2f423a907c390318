#pragma once

#include <sys/stat.h>

namespace glix::detail {

// Gives TO the owner, group, attributes and mode of the level; false when any
// of them cannot be kept.
bool copy_identity(const struct stat& level, int from, int to);

} // namespace glix::detail
