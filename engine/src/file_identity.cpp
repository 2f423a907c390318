#include "file_identity.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <sys/xattr.h>
#include <unistd.h>

namespace glix::detail {

namespace {

std::vector<std::string> attribute_names(int fd, bool& ok)
{
    ok = true;
    std::vector<char> list;
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) {
            ok = errno == ENOTSUP;
            return {};
        }
        list.resize(static_cast<std::size_t>(size));
        const ssize_t got = size == 0 ? 0 : ::flistxattr(fd, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) {
            ok = false;
            return {};
        }
    }
    std::vector<std::string> names;
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end
            = std::find(list.begin() + static_cast<std::ptrdiff_t>(start), list.end(), '\0') - list.begin();
        if (end > start)
            names.emplace_back(list.data() + start, end - start);
        start = end + 1;
    }
    return names;
}

// Every extended attribute, access control lists included, and no others.
bool copy_attributes(int from, int to)
{
    bool ok = true;
    const std::vector<std::string> wanted = attribute_names(from, ok);
    if (!ok)
        return false;
    std::vector<char> value;
    for (const std::string& name : wanted) {
        const ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
        if (size < 0)
            return false;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = size == 0 ? 0 : ::fgetxattr(from, name.c_str(), value.data(), value.size());
        if (got != size || ::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0)
            return false;
    }
    const std::vector<std::string> present = attribute_names(to, ok);
    if (!ok)
        return false;
    for (const std::string& name : present) {
        if (std::find(wanted.begin(), wanted.end(), name) != wanted.end())
            continue;
        // Security labels are the system's to give; anything else inherited goes.
        if (::fremovexattr(to, name.c_str()) != 0 && name.rfind("security.", 0) != 0)
            return false;
    }
    return true;
}

} // namespace

// Gives TO the owner, group, attributes and mode of the level; false when any
// of them cannot be kept. The mode comes last: a change of owner clears
// setuid and setgid, and the mode's group bits set the ACL mask.
bool copy_identity(const struct stat& level, int from, int to)
{
    struct stat status {};
    if (::fstat(to, &status) != 0)
        return false;
    if ((status.st_uid != level.st_uid || status.st_gid != level.st_gid)
        && ::fchown(to, level.st_uid, level.st_gid) != 0)
        return false;
    if (!copy_attributes(from, to) || ::fchmod(to, level.st_mode & 07777) != 0)
        return false;
    if (::fstat(to, &status) != 0)
        return false;
    return status.st_uid == level.st_uid && status.st_gid == level.st_gid
           && (status.st_mode & 07777) == (level.st_mode & 07777);
}

} // namespace glix::detail
