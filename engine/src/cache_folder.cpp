#include "cache_folder.hpp"

#include <string>
#include <utility>

namespace glix::detail {

namespace {

// Why the folder at PATH may not hold the user's files, when opening it failed
// with ERROR; not_said when the failure is of another kind.
UnsafeFolder unsafe_reason(const std::string& path, const files::FileError& error, std::string& owner)
{
    switch (error.code) {
    case files::FileErrc::link_refused:
    case files::FileErrc::not_directory:
        return UnsafeFolder::link_or_not_folder;
    case files::FileErrc::unsafe_access:
        return UnsafeFolder::others_may_write;
    case files::FileErrc::unsafe_owner:
    case files::FileErrc::access_denied:
        break;
    default:
        return UnsafeFolder::not_said;
    }
    const files::Result<files::Identity> status = files::identity_at(path);
    if (!status || status.value.owned_by_user)
        return error.code == files::FileErrc::access_denied ? UnsafeFolder::not_said
                                                            : UnsafeFolder::other_user;
    owner = status.value.owner;
    return UnsafeFolder::other_user_named;
}

// The failure for a folder of the cache that cannot be trusted; ROLE names it
// when it is not the cache folder itself.
PassFailure unsafe_folder(const std::string& path, UnsafeFolder why, std::string owner, std::string role = {})
{
    PassFailure failure(PassError::cache_folder_unsafe, path, std::error_code());
    failure.unsafe = why;
    failure.owner = std::move(owner);
    failure.text = std::move(role);
    return failure;
}

// The file above PATH that keeps it from being a folder (XDG_CACHE_HOME set
// to a plain file, say); empty when PATH itself is in the way or none is found.
std::string file_in_the_way(const std::string& path)
{
    for (std::string above = files::parent_of(path); !above.empty();) {
        if (const files::Result<files::Identity> status = files::identity_at(above); status)
            return status.value.kind == files::FileKind::directory ? std::string() : above;
        const std::string next = files::parent_of(above);
        if (next == above)
            break;
        above = next;
    }
    return {};
}

} // namespace

std::optional<PassFailure> CacheFolder::open()
{
    const files::Result<std::string> base = files::cache_base_path();
    path_ = files::app_cache_path(base.value);
    const auto cannot_use = [this](const files::FileError& error) {
        return PassFailure(PassError::cache_folder_unusable, path_, files::error_code_of(error));
    };
    if (!base)
        return cannot_use(base.error);
    const auto blocked = [this](const files::FileError& error) -> std::optional<PassFailure> {
        if (error.code != files::FileErrc::not_directory)
            return std::nullopt;
        std::string blocker = file_in_the_way(path_);
        if (blocker.empty())
            return std::nullopt;
        PassFailure failure = unsafe_folder(path_, UnsafeFolder::file_in_the_way, {});
        failure.other_path = std::move(blocker);
        return failure;
    };
    if (const files::FileError error = files::make_folder(base.value)) {
        if (auto failure = blocked(error))
            return failure;
        return cannot_use(error);
    }
    files::Result<files::Folder> opened = files::open_private_folder(path_);
    if (!opened) {
        if (auto failure = blocked(opened.error))
            return failure;
    }
    if (!opened) {
        std::string owner;
        const UnsafeFolder why = unsafe_reason(path_, opened.error, owner);
        if (why == UnsafeFolder::not_said)
            return cannot_use(opened.error);
        return unsafe_folder(path_, why, std::move(owner));
    }
    folder_ = std::move(opened.value);
    return std::nullopt;
}

std::optional<PassFailure> CacheFolder::open_subfolder(const std::string& name, const char* what,
                                                       files::Folder& folder) const
{
    const std::string path = files::join(path_, name);
    files::Result<files::Folder> opened = folder_.open_private_subfolder(name);
    if (!opened) {
        std::string owner;
        const UnsafeFolder why = unsafe_reason(path, opened.error, owner);
        if (why == UnsafeFolder::not_said)
            return PassFailure(PassError::cache_subfolder_failed, path, files::error_code_of(opened.error));
        return unsafe_folder(path, why, std::move(owner), what);
    }
    folder = std::move(opened.value);
    return std::nullopt;
}

} // namespace glix::detail
