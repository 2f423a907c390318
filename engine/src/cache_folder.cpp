#include "cache_folder.hpp"

#include <string>
#include <utility>

namespace glix::detail {

namespace {

PassFailure failure(PassError error, std::string message) { return PassFailure{error, std::move(message)}; }

std::string in_quotes(std::string_view path) { return "\"" + std::string(path) + "\""; }

// Why the folder at PATH may not hold the user's files, and what to do, when
// opening it failed with ERROR; empty when the failure is of another kind.
std::pair<std::string, std::string> unsafe_reason(const std::string& path, const files::FileError& error)
{
    switch (error.code) {
    case files::FileErrc::link_refused:
    case files::FileErrc::not_directory:
        return {"is a symbolic link or not a folder",
                " Remove it (GLIX Killer makes a new one) or make it a folder of your own."};
    case files::FileErrc::unsafe_access:
        return {"may be written by other users",
                " Remove it (GLIX Killer makes a new one) or make it a folder of your own that only you may "
                "write."};
    case files::FileErrc::unsafe_owner:
    case files::FileErrc::access_denied:
        break;
    default:
        return {};
    }
    const files::Result<files::Identity> status = files::identity_at(path);
    if (!status || status.value.owned_by_user) {
        if (error.code == files::FileErrc::access_denied)
            return {};
        return {"belongs to another user", " Remove it as that user; GLIX Killer makes a new one."};
    }
    // A pass run by another user (root, say) left it; only that user can remove it.
#if defined(_WIN32)
    return {"belongs to another user (" + status.value.owner + ")",
            " It was probably made by a pass run as that user: remove it as that user or as an administrator; "
            "GLIX Killer makes a new one."};
#else
    return {"belongs to another user (user id " + status.value.owner + ")",
            " It was probably made by a pass run as user id " + status.value.owner
                + ": remove it as that user (for root: sudo rm -r " + in_quotes(path)
                + "); GLIX Killer makes a new one."};
#endif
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
    if (const files::FileError error = files::make_folder(base.value))
        return cannot_use(error);
    files::Result<files::Folder> opened = files::open_private_folder(path_);
    if (!opened) {
        const auto [why, advice] = unsafe_reason(path_, opened.error);
        if (why.empty())
            return cannot_use(opened.error);
        return failure(PassError::cache_folder_unsafe,
                       "The cache folder " + in_quotes(path_) + " " + why
                           + ", so the temporary file, the backups and the recovery copies cannot be kept "
                             "there safely."
                           + advice + " The level file was not changed.");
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
        const auto [why, advice] = unsafe_reason(path, opened.error);
        if (why.empty())
            return PassFailure(PassError::cache_subfolder_failed, path, files::error_code_of(opened.error));
        return failure(PassError::cache_folder_unsafe, "The " + std::string(what) + " " + in_quotes(path) + " " + why
                                                           + "." + advice + " The level file was not changed.");
    }
    folder = std::move(opened.value);
    return std::nullopt;
}

} // namespace glix::detail
