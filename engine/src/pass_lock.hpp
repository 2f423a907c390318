#pragma once

#include "file_layer.hpp"
#include "glix/repair_pass.hpp"

#include <chrono>
#include <optional>

namespace glix::detail {

class CacheFolder;

// One repair or restore at a time per user: passes share the temporary file
// and the backups, and the one that waits must not touch them while the other
// still works. Held from take() until the object goes.
class PassLock final {
public:
    // Takes the lock file of the open cache folder CACHE, waiting up to WAIT
    // for another pass to let go of it.
    std::optional<PassFailure> take(const CacheFolder& cache, std::chrono::milliseconds wait);

private:
    files::File file_;
};

} // namespace glix::detail
