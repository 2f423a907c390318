#pragma once

#include "glix/repair_pass.hpp"
#include "posix_file.hpp"

#include <optional>
#include <string>

namespace glix::detail {

// The per-user folder $XDG_CACHE_HOME/glix-killer, opened once and checked
// (the user's own, writable by nobody else, not a link). Everything in it is
// reached relative to that open folder, so that swapping a name for a link at
// any instant redirects nothing.
class CacheFolder final {
public:
    // Opens the folder, creating it when missing.
    std::optional<PassFailure> open();

    [[nodiscard]] bool is_open() const { return fd_.valid(); }
    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] const std::string& path() const { return path_; }

    // Opens the subfolder NAME (created when missing) into FOLDER, checked like
    // the cache folder; on failure gives a message about WHAT (e.g. "backup
    // folder") that says what to do.
    std::optional<PassFailure> open_subfolder(const std::string& name, const char* what, Fd& folder) const;

private:
    std::string path_;
    Fd fd_;
};

// Why the folder FD (reached as PATH) may not hold the user's files, or empty
// when it may: a folder of the user's own that nobody else may write.
std::string unsafe_folder_reason(int fd);

} // namespace glix::detail
