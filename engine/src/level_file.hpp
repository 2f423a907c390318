#pragma once

#include "backup_store.hpp"
#include "glix/repair_pass.hpp"
#include "posix_file.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace glix::detail {

// The level a pass rewrites: the file opened at the start, the file that
// receives the new content, and the replacement that keeps the level's
// identity. Use: open, write the new content to output_fd(), replace.
// Errors: every step that can fail returns std::optional<PassFailure>; the
// system-call helpers it uses (BackupStore, copy_content, posix_file.hpp)
// return the errno value (0 for none), which the step turns into the failure.
class LevelFile final {
public:
    // What the new content is, for the messages.
    enum class Purpose { repair, restore };

    explicit LevelFile(Purpose purpose = Purpose::repair) : purpose_(purpose) {}
    LevelFile(const LevelFile&) = delete;
    LevelFile& operator=(const LevelFile&) = delete;
    ~LevelFile();

    // The checked cache folder that holds the backups and recovery copies;
    // needed before check_replaceable.
    void use_cache(const CacheFolder& cache) { cache_ = &cache; }

    // Opens PATH for reading; it must be a regular file with data.
    std::optional<PassFailure> open(const std::string& path);

    // Makes sure the level may be replaced: it has a write bit, the runner may
    // write it, and no unfinished in-place write-back of it waits in the
    // recovery folder. Finishes what a killed pass left of the level's backups.
    std::optional<PassFailure> check_replaceable();

    // Creates the file the new content goes to: a new file in the level's
    // folder when renaming it over the level keeps everything the level has,
    // otherwise a recovery copy that is later written back in place.
    std::optional<PassFailure> create_output();

    // Replaces the level with the output's content, after checking that no one
    // else changed the level meanwhile and keeping a backup of it. Content equal
    // to the level's leaves the level untouched.
    // READ_THROUGH: the caller read the level to its end through read_fd().
    // RESTORES: the backup a restore puts back, which goes once the level holds it.
    std::optional<PassFailure> replace(bool read_through = true, std::uint64_t restores = 0);

    [[nodiscard]] int read_fd() const { return read_.get(); }
    [[nodiscard]] int output_fd() const { return output_.get(); }
    [[nodiscard]] const struct stat& status() const { return opened_; }
    [[nodiscard]] const std::string& target_path() const { return target_; }
    [[nodiscard]] bool in_place() const { return in_place_; }
    // Set once the level itself may be written: the complete result is there.
    [[nodiscard]] const std::string& recovery_path() const { return recovery_path_; }

    [[nodiscard]] BackupStore& backups() { return backups_; }
    // The backup this pass kept of the version it replaced; empty when none.
    [[nodiscard]] const std::string& kept_backup() const { return kept_backup_; }
    // Older backups removed to keep within the bounds once the level was replaced.
    [[nodiscard]] const std::vector<RemovedBackup>& removed_backups() const { return removed_; }
    // check_replaceable found a restore of this level that a kill stopped after
    // the level was replaced, and completed it.
    [[nodiscard]] bool finished_earlier_restore() const { return finished_restore_; }

private:
    std::optional<PassFailure> check_unchanged(bool read_through) const;
    std::optional<PassFailure> create_new_file();
    std::optional<PassFailure> create_recovery_copy();
    std::optional<PassFailure> finish_pending_backups();
    std::optional<PassFailure> prepare_rename();
    std::optional<PassFailure> name_output();
    std::optional<PassFailure> stage_backup(std::uint64_t restores);
    std::optional<PassFailure> keep_staged_backup();
    std::optional<PassFailure> rename_over(bool read_through);
    std::optional<PassFailure> write_in_place(bool read_through);
    PassFailure backup_failure(int error) const;
    // SYSTEM: the errno value behind the failure, or 0.
    PassFailure failure_of(PassError error, const std::string& path, int system = 0) const;
    std::string recovery_key() const;
    std::string pending_recovery_copy();

    Purpose purpose_;
    const CacheFolder* cache_ = nullptr;
    std::string path_;   // as given
    std::string target_; // the real path, which a symbolic link resolves to
    struct stat opened_ {};
    Fd read_;
    Fd write_; // the same file, for the in-place write-back
    Fd output_;
    bool in_place_ = false;
    bool unnamed_ = false;    // output_ has no name until just before the rename
    std::string output_path_; // removed by the destructor unless it took the level's place
    bool output_in_recovery_ = false; // output_path_ names a recovery copy still being written
    std::string recovery_path_;
    Fd recovery_dir_;

    BackupStore backups_;
    std::optional<BackupRecord> staged_; // pending until the level is replaced
    bool level_touched_ = false;         // from here a kill may leave the level replaced
    std::string kept_backup_;
    std::vector<RemovedBackup> removed_;
    bool finished_restore_ = false;
};

// Where a later pass finds the complete result of an in-place write-back
// that did not finish.
std::string recovery_folder_path();

// Lets tests act at the moments where another program or a kill could strike.
enum class WriteBackStep {
    level_opened,        // the level is open for reading; nothing else is checked yet
    backup_kept,         // the backup is pending (in place: its copy is made); the level is not yet touched
    level_replaced,      // renamed over: the level is the new file; its backup is not yet kept
    in_place_copy_begun, // the first block of an in-place write-back is in the level
    in_place_written,    // the in-place write-back is on disk; its backup is not yet kept
};
// The hook holds whatever state it needs; an empty one removes it.
using WriteBackHook = std::function<void(WriteBackStep)>;
void set_write_back_hook(WriteBackHook hook);

// Copies SIZE bytes from the start of FROM to the start of TO; calls
// AFTER_FIRST_BLOCK once the first block is written.
int copy_content(int from, int to, off_t size, WriteBackStep* after_first_block = nullptr);

} // namespace glix::detail
