#pragma once

#include "backup_store.hpp"
#include "file_layer.hpp"
#include "glix/repair_pass.hpp"
#include "pass_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace glix::detail {

inline constexpr std::size_t kBlockSize = kPassBlock;

class CacheFolder;

// The level a pass rewrites: the file opened at the start, the file that
// receives the new content, and the replacement that keeps the level's
// identity. Use: open, write the new content to output(), replace.
// Errors: every step that can fail returns std::optional<PassFailure>; the
// file layer and the backups return a files::FileError, which the step turns
// into the failure's error_code.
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
    // READ_THROUGH: the caller read the level to its end through level().
    // RESTORES: the backup a restore puts back, which goes once the level holds it.
    // DIFFERS: the caller knows the content differs, so it is not compared.
    std::optional<PassFailure> replace(bool read_through = true, std::uint64_t restores = 0,
                                       bool differs = false);

    // The same replacement in two halves, for a level of a pack whose
    // flushes are made together with the other levels' (grouped()): stage
    // checks the level, gives the new file the level's identity and writes
    // its pending record, flushing nothing; the caller then flushes
    // unflushed() and the backups folder; complete checks the level once
    // more, exchanges it and moves the replaced file to the backups, leaving
    // the level's folder to be flushed by the caller. A level rewritten in
    // place goes through replace() alone.
    std::optional<PassFailure> stage(bool read_through);
    [[nodiscard]] std::vector<files::File*> unflushed();
    std::optional<PassFailure> complete(bool read_through);
    // A level of a pack: its folder is flushed and the backups pruned by the caller.
    void set_grouped() { grouped_ = true; }
    [[nodiscard]] bool staged() const { return staged_.has_value(); }

    [[nodiscard]] files::File& level() { return read_; }
    [[nodiscard]] const files::File& level() const { return read_; }
    [[nodiscard]] files::File& output() { return in_place_ ? output_ : new_file_.file(); }
    [[nodiscard]] const files::Identity& status() const { return opened_; }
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
    std::optional<PassFailure> drop_second_name(const std::string& name);
    std::optional<PassFailure> keep_level_identity();
    std::optional<PassFailure> stage_backup(std::uint64_t restores);
    std::optional<PassFailure> write_pending_with_new_file(const BackupRecord& record);
    std::optional<PassFailure> keep_staged_backup();
    std::optional<PassFailure> rename_over(bool read_through);
    std::optional<PassFailure> write_in_place(bool read_through);
    PassFailure backup_failure(const files::FileError& error) const;
    PassFailure failure_of(PassError error, const std::string& path,
                           const files::FileError& system = {}) const;
    std::string recovery_key() const;
    files::Result<std::string> pending_recovery_copy() const;
    void close_level();

    Purpose purpose_;
    const CacheFolder* cache_ = nullptr;
    std::string path_;   // as given
    std::string target_; // the real path, which a symbolic link resolves to
    files::Identity opened_;
    files::File read_;
    files::File write_;       // the same file, for the in-place write-back
    files::File output_;      // in place: the recovery copy being written
    files::NewFile new_file_; // renamed over: the file that takes the level's place
    bool in_place_ = false;
    std::string output_name_; // the recovery copy's ".part" name, removed by the destructor
    std::string recovery_path_;
    files::Folder recovery_dir_;
    files::Folder level_folder_; // not open when the level's folder cannot be searched

    BackupStore backups_;
    std::optional<BackupRecord> staged_; // pending until the level is replaced
    bool level_touched_ = false;         // from here a kill may leave the level replaced
    std::string kept_backup_;
    std::vector<RemovedBackup> removed_;
    bool finished_restore_ = false;
    bool grouped_ = false;
    files::NewFile record_file_; // grouped: the pending record, until the caller flushes it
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

} // namespace glix::detail
