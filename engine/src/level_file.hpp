#pragma once

#include "glix/repair_pass.hpp"
#include "posix_file.hpp"

#include <functional>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace glix::detail {

// The level a pass rewrites: the file opened at the start, the file that
// receives the new content, and the replacement that keeps the level's
// identity. Use: open, write the new content to output_fd(), replace.
class LevelFile final {
public:
    LevelFile() = default;
    LevelFile(const LevelFile&) = delete;
    LevelFile& operator=(const LevelFile&) = delete;
    ~LevelFile();

    // Opens PATH for reading; it must be a regular file.
    std::optional<PassFailure> open(const std::string& path);

    // Makes sure the level may be replaced: it has a write bit, the runner may
    // write it, and no unfinished in-place write-back of it waits in the
    // recovery folder.
    std::optional<PassFailure> check_replaceable();

    // Creates the file the new content goes to: a new file in the level's
    // folder when renaming it over the level keeps everything the level has,
    // otherwise a recovery copy that is later written back in place.
    std::optional<PassFailure> create_output();

    // Replaces the level with the output's content, after checking that no one
    // else changed the level meanwhile and keeping a backup of it. Content equal
    // to the level's leaves the level untouched.
    // READ_THROUGH: the caller read the level to its end through read_fd().
    std::optional<PassFailure> replace(bool read_through = true);

    [[nodiscard]] int read_fd() const { return read_.get(); }
    [[nodiscard]] int output_fd() const { return output_.get(); }
    [[nodiscard]] const struct stat& status() const { return opened_; }
    [[nodiscard]] const std::string& target_path() const { return target_; }
    [[nodiscard]] bool in_place() const { return in_place_; }
    // Set once the level itself may be written: the complete result is there.
    [[nodiscard]] const std::string& recovery_path() const { return recovery_path_; }

private:
    std::optional<PassFailure> check_unchanged(bool read_through) const;
    std::optional<PassFailure> create_new_file();
    std::optional<PassFailure> create_recovery_copy();
    std::optional<PassFailure> keep_backup();
    std::optional<PassFailure> rename_over(bool read_through);
    std::optional<PassFailure> write_in_place(bool read_through);
    static void prune_backups(int dir_fd);

    std::string path_;   // as given
    std::string target_; // the real path, which a symbolic link resolves to
    struct stat opened_ {};
    Fd read_;
    Fd write_; // the same file, for the in-place write-back
    Fd output_;
    bool in_place_ = false;
    bool unnamed_ = false;    // output_ has no name until just before the rename
    std::string output_path_; // removed by the destructor unless it took the level's place
    std::string recovery_path_;
};

// Where a later pass finds the complete result of an in-place write-back
// that did not finish, and the backups of replaced levels.
std::string recovery_folder_path();

// Lets tests act at the moments where another program or a kill could strike.
enum class WriteBackStep {
    level_opened,        // the level is open for reading; nothing else is checked yet
    backup_kept,         // the replaced version is in the backup folder; the level is not yet touched
    in_place_copy_begun, // the first block of an in-place write-back is in the level
};
// The hook holds whatever state it needs; an empty one removes it.
using WriteBackHook = std::function<void(WriteBackStep)>;
void set_write_back_hook(WriteBackHook hook);

// Copies SIZE bytes from the start of FROM to the start of TO; calls
// AFTER_FIRST_BLOCK once the first block is written.
int copy_content(int from, int to, off_t size, WriteBackStep* after_first_block = nullptr);

} // namespace glix::detail
