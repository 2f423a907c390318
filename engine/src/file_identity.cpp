#include "file_identity.hpp"

#include "file_layer.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace glix::detail {

// The layer keeps the identity; the descriptors stay the caller's. LEVEL is
// what FROM showed when the pass opened it: a level changed since is no
// longer the one whose identity the copy may take.
bool copy_identity(const struct stat& level, int from, int to)
{
    files::File source = files::File::adopt(::fcntl(from, F_DUPFD_CLOEXEC, 0));
    files::File copy = files::File::adopt(::fcntl(to, F_DUPFD_CLOEXEC, 0));
    if (!source.is_open() || !copy.is_open())
        return false;
    const files::Result<files::Identity> now = source.identity();
    if (!now || now.value.owner != std::to_string(level.st_uid) || now.value.mode != (level.st_mode & 07777u))
        return false;
    return !files::keep_identity(source, copy);
}

} // namespace glix::detail
