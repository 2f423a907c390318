#pragma once

#include "file_layer.hpp"
#include "glix/repair_pass.hpp"

#include <optional>
#include <string>

namespace glix::detail {

// The per-user folder glix-killer in the user's cache ($XDG_CACHE_HOME or
// ~/.cache; %LOCALAPPDATA% on Windows), opened once and checked (the user's
// own, writable by nobody else, not a link). Being the user's alone, names in
// it lead where they say.
class CacheFolder final {
public:
    // Opens the folder, creating it when missing.
    std::optional<PassFailure> open();

    [[nodiscard]] bool is_open() const { return folder_.is_open(); }
    [[nodiscard]] const files::Folder& folder() const { return folder_; }
    [[nodiscard]] const std::string& path() const { return path_; }

    // Opens the subfolder NAME (created when missing) into FOLDER, checked like
    // the cache folder; on failure gives a message about WHAT (e.g. "backup
    // folder") that says what to do.
    std::optional<PassFailure> open_subfolder(const std::string& name, const char* what,
                                              files::Folder& folder) const;

private:
    std::string path_;
    files::Folder folder_;
};

} // namespace glix::detail
