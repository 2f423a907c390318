#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace glix {

// What the window hands to a pass so the user can follow it.
class ProgressObserver {
public:
    virtual ~ProgressObserver() = default;
    virtual void busy() = 0;
    virtual void no_longer_busy() = 0;
    // Called after every line with the number of surfaces repaired so far.
    virtual void show_count(std::uint64_t count) = 0;
    // Called for every GLIX surface, in file order and before that line's
    // show_count, with its line number (from 1) and the line as read, without
    // its terminator.
    virtual void glix_found(std::uint64_t line_number, std::string_view line)
    {
        (void)line_number;
        (void)line;
    }
};

enum class PassMode {
    repair, // repair the GLIXs and replace the level
    check,  // find and report the GLIXs; nothing is written, not even the temporary file
};

enum class PassError {
    no_file_selected,
    level_open_failed,
    not_regular_file,
    level_not_writable,
    temp_create_failed,
    level_empty,
    field_table_full,
    read_failed,
    temp_write_failed,
    write_back_failed,
    in_place_write_back_failed,
    pass_in_progress,    // another pass of the same user still ran after the wait
    cache_folder_unsafe, // the cache folder or the temporary file could be redirected
    line_too_long,       // a line that names a material is too long to hold
    out_of_memory,
    not_level_text,   // the level starts with a UTF-16 or UTF-32 byte order mark
    level_changed,    // another program replaced or changed the level during the pass
    recovery_pending, // an earlier in-place write-back of the level did not finish
    backup_failed,
    no_backup, // restore: there is no backup of the level
};

struct PassFailure {
    PassFailure(PassError error_, std::string message_) : error(error_), message(std::move(message_)) {}

    PassError error;
    std::string message; // names the failure and the file, ready to show
    // For a failure at one line of the level: its number (from 1), and what is wrong
    // with it in one line that names neither the file nor the line number.
    std::uint64_t line = 0;
    std::string line_problem;
};

struct PassResult {
    std::uint64_t repaired = 0;
    std::optional<PassFailure> failure;

    [[nodiscard]] bool ok() const { return !failure.has_value(); }
};

// Repairs every GLIX surface of DIRECTORY/FILE_NAME and replaces the level
// with the result. On failure the level is left byte-identical (except for the
// documented in-place fallback) and the observer is not told "no longer busy".
PassResult run_repair_pass(std::string_view directory, std::string_view file_name, ProgressObserver& observer,
                           PassMode mode = PassMode::repair);

// The per-user temporary file every pass rewrites and leaves on disk:
// $XDG_CACHE_HOME/glix-killer/tmpglix.txt, by default ~/.cache/glix-killer/.
std::string temporary_file_path();

// Before a level is replaced, the version being replaced is kept in the backup
// folder, one backup per level path, for the most recent kBackupLimit levels.
inline constexpr std::size_t kBackupLimit = 32;

// $XDG_CACHE_HOME/glix-killer/backups, by default ~/.cache/glix-killer/backups.
std::string backup_folder_path();

// Puts the level at LEVEL_PATH back as it was before its last replacement,
// through the same safe write-back as a repair. `repaired` stays 0.
PassResult restore_level(std::string_view level_path);

} // namespace glix
