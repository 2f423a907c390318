#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A backup that a pass removed to keep the backups within their bounds.
struct RemovedBackup {
    std::string level;     // the level it was a backup of
    std::string file;      // the copy that was removed
    std::int64_t made = 0; // when it was made, in seconds since the epoch
    bool too_old = false;  // older than kBackupDays; otherwise beyond kBackupBudget
};

// What a restore did besides putting the backup back.
struct RestoreReport {
    // An earlier restore of the level was stopped after the level had been
    // replaced; this one completed it instead of restoring again.
    bool finished_earlier = false;
    bool already_there = false; // the level already held the backup's content; nothing was changed
    // The version the restore replaced had been changed since a pass last
    // wrote the level (it was edited after the repair).
    bool replaced_was_edited = false;
    std::string replaced_backup; // the file that now keeps the version the restore replaced
};

struct PassResult {
    std::uint64_t repaired = 0;
    std::optional<PassFailure> failure;
    std::vector<RemovedBackup> removed_backups; // even when the pass failed afterwards
    RestoreReport restore;

    [[nodiscard]] bool ok() const { return !failure.has_value(); }
};

// How long a repair or a restore waits for another pass of the same user to
// end before it gives up and changes nothing.
inline constexpr std::chrono::milliseconds kLockWait = std::chrono::seconds(10);

// Repairs every GLIX surface of DIRECTORY/FILE_NAME and replaces the level
// with the result. On failure the level is left byte-identical (except for the
// documented in-place fallback) and the observer is not told "no longer busy".
PassResult run_repair_pass(std::string_view directory, std::string_view file_name, ProgressObserver& observer,
                           PassMode mode = PassMode::repair, std::chrono::milliseconds lock_wait = kLockWait);

// The per-user temporary file every pass rewrites and leaves on disk:
// $XDG_CACHE_HOME/glix-killer/tmpglix.txt, by default ~/.cache/glix-killer/.
std::string temporary_file_path();

// Before a level is replaced, the version being replaced is kept in the backup
// folder. The backups of the kBackupLimit levels replaced last are always
// kept; older ones while they are less than kBackupDays old and all backups
// together take at most kBackupBudget bytes, the oldest going first. Nothing
// made by a process that still runs is removed.
inline constexpr std::size_t kBackupLimit = 32;
inline constexpr int kBackupDays = 30;
inline constexpr std::uint64_t kBackupBudget = std::uint64_t{512} << 20;

// $XDG_CACHE_HOME/glix-killer/backups, by default ~/.cache/glix-killer/backups.
std::string backup_folder_path();

// Puts the level at LEVEL_PATH back as it was before its last replacement,
// through the same safe write-back as a repair; the version it replaces
// becomes the newest backup. `repaired` stays 0.
PassResult restore_level(std::string_view level_path, std::chrono::milliseconds lock_wait = kLockWait);

} // namespace glix
