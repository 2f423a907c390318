#pragma once

#include "file_layer.hpp"

#include <cstdint>
#include <functional>

namespace glix::detail {

// Copies SIZE bytes from the start of FROM to the start of TO; calls
// AFTER_FIRST_BLOCK, when given, once the first block is written.
files::FileError copy_content(const files::File& from, files::File& to, std::uint64_t size,
                              const std::function<void()>& after_first_block = {});

// Whether A and B hold the same SIZE bytes; B's own size is checked by the caller.
bool same_content(const files::File& a, const files::File& b, std::uint64_t size);

} // namespace glix::detail
