// The restore: puts a level's newest backup back through the same write-back
// as a repair. It stands above the level's write-back (LevelFile) and the
// backups folder (BackupStore), which do not call each other.

#include "backup_store.hpp"
#include "cache_folder.hpp"
#include "file_content.hpp"
#include "glix/repair_pass.hpp"
#include "level_file.hpp"
#include "pass_lock.hpp"

#include <new>
#include <string>
#include <utility>
#include <vector>

namespace glix {
namespace {

using namespace detail;

// Puts the backup of the level at LEVEL_PATH back. The cache folder is open
// and the pass lock held.
PassResult restore_backup(std::string_view level_path, const CacheFolder& cache)
{
    PassResult result;
    const auto failed = [&result](PassFailure failure) {
        failure.restore = true;
        result.failure = std::move(failure);
        return std::move(result);
    };
    const auto failure_at
        = [level_path](PassError error, const std::string& other, const files::FileError& system = {}) {
              PassFailure failure(error, std::string(level_path), files::error_code_of(system));
              failure.other_path = other;
              return failure;
          };
    if (level_path.empty())
        return failed(failure_at(PassError::no_file_selected, {}));
    LevelFile level(LevelFile::Purpose::restore);
    level.use_cache(cache);
    if (auto failure = level.open(std::string(level_path)))
        return failed(std::move(*failure));
    if (auto failure = level.check_replaceable())
        return failed(std::move(*failure));
    if (level.finished_earlier_restore()) {
        result.restore.finished_earlier = true;
        result.restore.replaced_backup = level.kept_backup();
        return result;
    }

    BackupStore& store = level.backups();
    files::Result<std::vector<BackupRecord>> listed = store.records_of(level.target_path(), false);
    if (!listed) {
        PassFailure unreadable = failure_at(PassError::backup_failed, {}, listed.error);
        unreadable.backups = store.path();
        return failed(std::move(unreadable));
    }
    std::vector<BackupRecord>& kept = listed.value;
    if (kept.empty()) {
        if (auto earlier = store.earlier_layout_backup(level.target_path()))
            kept.push_back(std::move(*earlier));
    }
    if (kept.empty()) {
        PassFailure none = failure_at(PassError::no_backup, {});
        none.backups = store.path();
        return failed(std::move(none));
    }
    const BackupRecord& newest = kept.back();
    // Checked before a byte goes to the level's folder.
    const files::File backup = store.open_content(newest);
    if (!backup.is_open()) {
        return failed(failure_at(PassError::backup_unusable, store.path_of(newest.content)));
    }
    if (auto failure = level.create_output())
        return failed(std::move(*failure));
    if (const files::FileError error
        = copy_content(backup, level.output(), static_cast<std::uint64_t>(newest.size))) {
        return failed(failure_at(PassError::backup_copy_failed, store.path_of(newest.content), error));
    }
    // A backup of the earlier layout (sequence 0) does not say what the level was after it.
    result.restore.replaced_was_edited
        = newest.sequence != 0
          && (!newest.has_after || !newest.after.same_state(snapshot_of(level.status())));
    auto failure = level.replace(false, newest.sequence);
    result.removed_backups = level.removed_backups();
    if (failure)
        return failed(std::move(*failure));
    if (level.kept_backup().empty()) {
        result.restore.already_there = true;
        result.restore.replaced_was_edited = false;
    }
    result.restore.replaced_backup = level.kept_backup();
    return result;
}

} // namespace

PassResult restore_level(std::string_view level_path, std::chrono::milliseconds lock_wait)
{
    try {
        // A restore replaces a level too, so it waits for the pass lock like a pass.
        const auto not_locked = [](PassFailure failure) {
            PassResult result;
            result.failure = std::move(failure);
            return result;
        };
        CacheFolder cache;
        if (auto failure = cache.open())
            return not_locked(std::move(*failure));
        PassLock lock;
        if (auto failure = lock.take(cache, lock_wait))
            return not_locked(std::move(*failure));
        return restore_backup(level_path, cache);
    } catch (const std::bad_alloc&) {
        PassFailure failed(PassError::out_of_memory, std::string(level_path), {});
        failed.restore = true;
        PassResult result;
        result.failure = std::move(failed);
        return result;
    }
}

} // namespace glix
