#pragma once

#include "file_layer.hpp"
#include "glix/repair_pass.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glix::detail {

class CacheFolder;

// A name of the backups folder, and what the name says: read once for each
// listing, since every pass looks at every name several times.
struct ListedName {
    enum class Kind : unsigned char { other, record, pending, copy };
    std::string name;
    std::uint64_t number = 0;   // of the file it names; 0 when not known
    std::uint64_t sequence = 0; // the backup it belongs to; 0 for another name
    Kind kind = Kind::other;
};

// A file as a pass saw it: which file, and its size and modification time
// (nanoseconds since 1970).
struct Snapshot {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime = 0;

    [[nodiscard]] bool same_file(const Snapshot& other) const { return dev == other.dev && ino == other.ino; }
    [[nodiscard]] bool same_state(const Snapshot& other) const
    {
        return same_file(other) && size == other.size && mtime == other.mtime;
    }
};
Snapshot snapshot_of(const files::Identity& identity);

// One backup: the version of a level that a pass replaced, and how it was
// replaced. A generation is "pending" from just before the level is replaced
// until the replaced version is safely in the folder; then it is "kept".
struct BackupRecord {
    std::uint64_t sequence = 0; // orders the backups; no clock moves it
    std::string level;          // the level's real path
    std::string content;        // the copy's file name in the backups folder
    std::int64_t made = 0;      // seconds since the epoch, for the age rule only
    std::string maker;          // the process that made it
    bool by_restore = false;
    std::uint64_t restores = 0; // by_restore: the generation put back
    bool in_place = false;      // the level was rewritten in place (else renamed over)
    Snapshot replaced;          // the level before the pass
    Snapshot result;            // the file that took the level's place (the same one in place)
    std::string aside;          // renamed over: the replaced file's name in the level's folder
                                // between the exchange and its move here
    std::int64_t size = 0;      // of the copy
    bool has_after = false;
    Snapshot after; // the level just after it was replaced, to tell a later edit
};

// The backups folder, reached only through the checked cache folder. Every
// call runs under the pass lock, so no other pass of the user is in the folder.
class BackupStore final {
public:
    std::optional<PassFailure> open(const CacheFolder& cache);
    [[nodiscard]] bool is_open() const { return dir_.is_open(); }
    [[nodiscard]] const files::Folder& folder() const { return dir_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string path_of(const std::string& name) const { return files::join(path_, name); }

    // A new record for the level at LEVEL, numbered after every name of the
    // folder that starts with a number; a folder that cannot be listed gives
    // no number (its error). FileErrc::invalid_name when no number is left
    // after the highest one there, whose name HIGHEST then tells.
    files::Result<BackupRecord> new_record(const std::string& level, std::string* highest = nullptr) const;

    // The kept (or pending) backups of LEVEL, oldest first.
    files::Result<std::vector<BackupRecord>> records_of(const std::string& level, bool pending) const;

    // Opens the copy a record names, for reading, when it is a plain file of
    // the size recorded, with no other name; a file that is not open otherwise.
    files::File open_content(const BackupRecord& record) const;
    [[nodiscard]] bool has_content(const BackupRecord& record) const;

    // Copies SIZE bytes of FROM into a new file of the folder named after
    // RECORD, flushed to disk before it gets its name.
    files::FileError write_copy(const BackupRecord& record, const files::File& from, std::int64_t size);
    // Moves the replaced file, named ASIDE in LEVEL_FOLDER, into the folder as
    // RECORD's copy, when it is still the file HELD (else copies it: from
    // SOURCE when given, or from ASIDE once it shows to be HELD unchanged).
    // A file of someone else's found under ASIDE is never removed: moved back,
    // or, when that fails, left in the backups under a name of its own, which
    // LEFT_HERE tells.
    files::FileError adopt(const BackupRecord& record, const files::Folder* level_folder,
                           const std::string& aside, const files::Identity& held, const files::File* source,
                           std::string& left_here);

    // Writes RECORD as pending, flushed before it is named, and flushes the folder.
    files::FileError write_pending(const BackupRecord& record);
    // The same in two steps, so that work which may share the record's flush
    // (the new level's own) starts between them: name_pending writes and names
    // the record, flush_pending flushes it and the folder.
    files::Result<files::NewFile> name_pending(const BackupRecord& record);
    files::FileError flush_pending(files::NewFile& named);
    // Makes RECORD a kept backup. DROP_RESTORED: the level holds what the
    // restore that made RECORD put back, so that backup goes. REWRITE: RECORD
    // says more than its pending record (else that is renamed).
    files::FileError commit(const BackupRecord& record, bool drop_restored, bool rewrite);
    // Forgets a pending record and its copy: the level was not replaced.
    void discard(const BackupRecord& record);

    // Keeps the folder's listing in common with the other stores that share
    // it: every level of a pack, under one pass lock, lists the folder once.
    void share_listing(const BackupStore& other) { listed_ = other.listed_; }

    // The backup of LEVEL in the layout from before records were numbered,
    // when there is one.
    std::optional<BackupRecord> earlier_layout_backup(const std::string& level) const;

    // Removes the backups beyond the bounds (see kBackupLimit); never those
    // of a process that still runs, nor the pending ones. Names what it removed.
    std::vector<RemovedBackup> prune();

private:
    files::FileError write_record(const BackupRecord& record, const std::string& name);
    static std::string pending_name(const BackupRecord& record);
    // Removes NAME and forgets what was known of it.
    files::FileError remove(const std::string& name) const;
    // COPIES: the generation's copies, when known (else the folder's listing tells).
    bool remove_generation(std::uint64_t sequence, const std::string& key,
                           const std::vector<std::string>* copies = nullptr);

    // The folder's names, listed once and then kept up to date with every
    // change this object makes: all of a pass's changes to the folder go
    // through it, and no other pass of the user runs meanwhile.
    using Listing = std::vector<ListedName>;
    files::Result<const Listing*> listing() const;
    // Whether NAME may be in the folder: listed, or the folder not known.
    bool may_hold(const std::string& name) const;
    // After a change: GONE left the folder, NAMED came or took another file.
    // What was read under either name is forgotten; a failed change leaves
    // the folder unknown, to be listed again.
    void changed(const files::FileError& error, const std::string& gone, const std::string& named) const;

    files::Folder dir_;
    std::string path_;
    std::optional<Listing>& listed() const { return *listed_; }
    std::shared_ptr<std::optional<Listing>> listed_ = std::make_shared<std::optional<Listing>>();
};

// The 16 hex digits that stand for a level's path in file names.
std::string path_key(std::string_view path);

// Opens NAME of DIR for reading without following a link or waiting on a
// FIFO, and only when it is a regular file; IDENTITY tells what it is.
files::File open_plain(const files::Folder& dir, const std::string& name, files::Identity& identity);

} // namespace glix::detail
