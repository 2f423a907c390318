#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

// What failed. Codes up to no_backup keep their numbers; later ones follow.
// glix::describe (glix/failure_words.hpp) says each in words.
enum class PassError {
    no_file_selected,
    level_open_failed,
    not_regular_file,
    level_not_writable, // read-only (no system error), or the runner may not write it
    temp_create_failed,
    level_empty,
    field_table_full,
    read_failed,
    temp_write_failed,
    write_back_failed, // the new level could not take the level's place
    in_place_write_back_failed,
    pass_in_progress,    // another pass of the same user still ran after the wait
    cache_folder_unsafe, // the cache folder or one of its folders could be redirected
    line_too_long,       // a line that names a material is too long to hold
    out_of_memory,
    not_level_text,     // the level starts with a UTF-16 or UTF-32 byte order mark
    level_changed,      // another program replaced or changed the level during the pass
    recovery_pending,   // an earlier in-place write-back of the level did not finish
    backup_failed,      // no backup of the level could be kept before it changed
    no_backup,          // restore: there is no backup of the level
    backup_unusable,    // restore: the backup is missing, has other links or another size
    backup_copy_failed, // restore: the backup could not be copied into the new level
    pass_lock_open_failed,
    pass_lock_failed, // the pass lock could not be taken
    pass_lock_is_link,
    temp_is_link,
    temp_is_level, // the level named is the temporary file itself
    temp_not_regular,
    level_swapped,           // another file took the level's name while it was being opened
    level_in_cache,          // the level is a backup or a recovery copy
    new_level_create_failed, // no new file could be made in the level's folder
    new_level_write_failed,  // the new file beside the level could not be written
    identity_failed,         // the new file could not be given the level's owner, mode, attributes
    recovery_create_failed,
    recovery_flush_failed,
    recovery_read_failed,
    recovery_name_failed,
    recovery_folder_flush_failed,
    no_room,                   // the blocks of an in-place write-back could not be claimed
    level_folder_flush_failed, // replaced, but the rename may not be on disk yet
    backup_not_moved,          // replaced, but the replaced version is still beside the level
    backup_not_recorded,       // replaced, but its backup's record could not be written
    out_of_memory_replacing,   // while the level was being replaced
    mode_not_restored,         // written back in place, but its setuid or setgid could not be set again
    recovery_not_removed,      // written back in place, but the recovery copy is still there
    level_held_open,           // another program holds the level open and lets no one replace it
    foreign_file_in_backups, // replaced; another program's file, moved to the backups by mistake, stays there
    cache_folder_unusable,   // the cache folder could not be made or opened
    cache_subfolder_failed,  // a folder in the cache folder could not be made or opened
    link_of_another_user, // the level is reached through a symbolic link (other_path) of owner's, not root's
    backup_numbers_used_up, // a file in the backups (other_path) has the highest number a backup can have
};

// A failure as data: what failed and everything its sentence names. Which
// fields a code fills is said by the words table (engine/src/failure_words.cpp).
// Why a folder of the cache cannot hold the user's files.
enum class UnsafeFolder {
    not_said,
    link_or_not_folder,
    others_may_write,
    other_user,       // another user's, who could not be named
    other_user_named, // another user's: PassFailure::owner
    file_in_the_way,  // a file above it (other_path) is no folder, so it cannot be made
};

struct PassFailure {
    PassFailure(PassError error_, std::string path_, std::error_code system_)
        : error(error_)
        , path(std::move(path_))
        , system(system_)
    {
    }

    PassError error;
    bool restore = false;   // a restore failed, not a repair
    std::string path;       // the level, or the file or folder that failed
    std::string other_path; // a second file: the recovery copy, a backup, the replaced version
    std::string backups;    // the backups folder, where the sentence names it
    std::error_code system; // what the system said, where it said something
    std::uint64_t line = 0; // a failure at one line of the level: its number, from 1
    std::uint64_t number
        = 0; // a count the sentence gives: the line's fields, a wait in milliseconds, the level's size
    std::uint64_t empty_field = 0; // field_table_full: the first empty field, when there is one
    std::uint64_t column = 0;      // ... and the column of the space before it, from 1
    bool replaced = false;         // level_changed: another file took its name (else its content changed)
    std::string text;              // the line as read (its start only), or the wide encoding's name
    // The temporary file of the failed pass could not be emptied.
    std::error_code temp_not_emptied;
    std::string temp_path;
    // cache_folder_unsafe: why the folder (path; text names it when it is one of
    // the cache folder's own) cannot be trusted, and its owner where that is why.
    UnsafeFolder unsafe = UnsafeFolder::not_said;
    std::string owner; // also link_of_another_user: the link's owner, "NAME (user id N)" or "user id N"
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

// Repairs the levels at PATHS (each a path to a level file) as
// run_repair_pass would one after the other, with the same promises for each
// level, but in groups whose flushes are made together, under one pass lock
// for the whole pack. DONE is called for each level, in order, with its
// result once it is final: a level's count only once its new bytes are on
// disk. Only the last level writes the temporary file. The backups are
// pruned once, after the last level: what that removed is returned.
std::vector<RemovedBackup> repair_levels(const std::vector<std::string>& paths, ProgressObserver& observer,
                                         const std::function<void(std::size_t, const PassResult&)>& done,
                                         std::chrono::milliseconds lock_wait = kLockWait);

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
// becomes the newest backup. `repaired` stays 0. Without PRUNE the backups
// beyond the bounds stay, for prune_backups() once a command's last level is
// restored: a restore never removes the backup another level of the same
// command is still to put back.
PassResult restore_level(std::string_view level_path, std::chrono::milliseconds lock_wait = kLockWait,
                         bool prune = true);

// Removes the backups beyond the bounds, under the pass lock; what it removed.
std::vector<RemovedBackup> prune_backups(std::chrono::milliseconds lock_wait = kLockWait);

} // namespace glix
