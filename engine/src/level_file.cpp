#include "level_file.hpp"

#include "cache_folder.hpp"
#include "file_content.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace glix::detail {

std::string recovery_folder_path()
{
    return files::join(files::app_cache_path(files::cache_base_path().value), "recovery");
}

namespace {

WriteBackHook& installed_hook()
{
    static WriteBackHook installed;
    return installed;
}

void reached(WriteBackStep step)
{
    if (installed_hook())
        installed_hook()(step);
}

// On Windows nothing is renamed over a file that is open, even by handles
// that share deletion: the pass lets go of the level first.
#if defined(_WIN32)
constexpr bool kCloseBeforeRename = true;
#else
constexpr bool kCloseBeforeRename = false;
#endif

// One thread, kept for the life of the process, flushes the new files:
// starting a thread for each level of a pack costs a good part of a small
// level's flush. Flushes asked at once are taken in turn.
class Flusher {
public:
    // Never destroyed: the thread waits for work until the process ends,
    // and a forked child, which has the object but not the thread, must not
    // join it on exit. A pass waits for its flush, so none is cut short.
    static Flusher& instance()
    {
        static Flusher* const flusher = new Flusher;
        return *flusher;
    }

    // Throws std::system_error when the thread cannot start.
    std::future<files::FileError> flush(files::File& file)
    {
        std::packaged_task<files::FileError()> task([&file] { return file.flush(); });
        std::future<files::FileError> flushed = task.get_future();
        {
            const std::lock_guard lock(mutex_);
            if (!thread_.joinable())
                thread_ = std::thread([this] { run(); });
            queue_.push_back(std::move(task));
        }
        wake_.notify_one();
        return flushed;
    }

    bool owned_here() const { return owner_ == files::process_id(); }

private:
    Flusher() = default;

    void run()
    {
        for (;;) {
            std::packaged_task<files::FileError()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    const std::uint64_t owner_ = files::process_id();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<files::FileError()>> queue_;
    std::thread thread_;
};

// FILE's flush on another thread; on this one when no thread can start.
std::future<files::FileError> flush_in_background(files::File& file)
{
    try {
        if (Flusher& flusher = Flusher::instance(); flusher.owned_here())
            return flusher.flush(file);
        return std::async(std::launch::async, [&file] { return file.flush(); });
    } catch (const std::system_error&) {
        std::promise<files::FileError> flushed;
        flushed.set_value(file.flush());
        return flushed.get_future();
    }
}

PassFailure with_other(PassFailure failure, const std::string& other)
{
    failure.other_path = other;
    return failure;
}

PassFailure with_backups(PassFailure failure, const std::string& backups)
{
    failure.backups = backups;
    return failure;
}

// A pass that dies leaves its unfinished recovery copies behind. They are
// never needed: a copy gets the name later passes look for before its level
// is touched. Passes of a user take turns under the pass lock, so a ".part"
// that a pass finds holding the lock is one no pass still writes, whatever
// its maker's process id says in whichever namespace.
// Recovery copies being written are named "...-PID-XXXXXX.part"; returns PID,
// or 0 when NAME is not one.
std::uint64_t leftover_pid(std::string_view name)
{
    constexpr std::string_view suffix = ".part";
    if (!name.ends_with(suffix))
        return 0;
    name.remove_suffix(suffix.size());
    if (name.size() < 8 || name[name.size() - 7] != '-')
        return 0;
    for (const char c : name.substr(name.size() - 6))
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return 0;
    name.remove_suffix(7);
    std::size_t digits = 0;
    while (digits < name.size() && digits < 10
           && std::isdigit(static_cast<unsigned char>(name[name.size() - 1 - digits])))
        ++digits;
    if (digits == 0 || name.size() < digits + 1 || name[name.size() - digits - 1] != '-')
        return 0;
    return std::strtoull(std::string(name.substr(name.size() - digits)).c_str(), nullptr, 10);
}

// Best effort: a leftover that stays is tried again by the next pass. Called
// with the pass lock held, before this pass makes a copy of its own.
void remove_leftovers(const files::Folder& folder)
{
    const files::Result<std::vector<files::FolderEntry>> entries = folder.entries();
    if (!entries)
        return;
    for (const files::FolderEntry& entry : entries.value) {
        if (entry.name.starts_with(".") || leftover_pid(entry.name) == 0
            || entry.kind != files::FileKind::regular || entry.link || !entry.owned_by_user)
            continue;
        (void)folder.remove(entry.name);
    }
}

} // namespace

void set_write_back_hook(WriteBackHook hook) { installed_hook() = std::move(hook); }

LevelFile::~LevelFile()
{
    // A pass that stopped before touching the level leaves its backups as they were.
    if (staged_ && !level_touched_)
        backups_.discard(*staged_);
    // Best effort: the level is as it was. A recovery ".part" that stays is
    // swept by a later pass. The new file beside the level goes with new_file_.
    if (!output_name_.empty())
        (void)recovery_dir_.remove(output_name_);
}

PassFailure LevelFile::failure_of(PassError error, const std::string& path,
                                  const files::FileError& system) const
{
    if (system.code == files::FileErrc::held_open)
        error = PassError::level_held_open;
    PassFailure failure(error, path, files::error_code_of(system));
    failure.restore = purpose_ == Purpose::restore;
    return failure;
}

std::optional<PassFailure> LevelFile::open(const std::string& path)
{
    path_ = path;
    // A link of another user's may lead to any file, one of the runner's own
    // (root's system files, say) among them: whoever runs the pass, the level
    // is only reached through links of the runner's or root's.
    const files::Result<files::LinkWalk> walk = files::walk_links(path_);
    if (walk && !walk.value.foreign_link.empty()) {
        PassFailure failure = failure_of(PassError::link_of_another_user, path_);
        failure.other_path = walk.value.foreign_link;
        const std::string id = "user id " + std::to_string(walk.value.link_owner);
        failure.owner
            = walk.value.link_owner_name.empty() ? id : walk.value.link_owner_name + " (" + id + ")";
        return failure;
    }
    // A FIFO is refused instead of waiting for a writer, and a device or
    // system file never holds the pass.
    files::Result<files::File> opened = files::open_for_reading(path_);
    if (!opened && opened.error.code == files::FileErrc::not_regular)
        return failure_of(PassError::not_regular_file, path_);
    if (!opened)
        return failure_of(PassError::level_open_failed, path_, opened.error);
    read_ = std::move(opened.value);
    const files::Result<files::Identity> status = read_.identity();
    if (!status)
        return failure_of(PassError::level_open_failed, path_, status.error);
    // Opened by name, it must be the file the walk reached through trusted links.
    if (!walk)
        return failure_of(PassError::level_open_failed, path_, walk.error);
    if (!status.value.same_file(walk.value.reached))
        return failure_of(PassError::level_swapped, path_);
    opened_ = status.value;
    reached(WriteBackStep::level_opened);
    if (opened_.kind != files::FileKind::regular)
        return failure_of(PassError::not_regular_file, path_);
    // A system file (in /proc, say) tells no size and may block a read; an
    // empty level has nothing to repair. A restore may fill an emptied level.
    if (opened_.size == 0 && purpose_ == Purpose::repair)
        return failure_of(PassError::level_empty, path_);
    return std::nullopt;
}

// The recovery copy of a level is named after the level's device, file number
// and birth: the number alone may be given to a new file once the level is
// deleted, and that file is not the one the copy can mend. Where the system
// keeps no birth, the path stands in.
std::string LevelFile::recovery_key() const
{
    const files::Result<std::string> birth = read_.birth_key();
    return std::to_string(static_cast<unsigned long long>(opened_.device)) + "-"
           + std::to_string(static_cast<unsigned long long>(opened_.file)) + "-"
           + (birth ? birth.value : "p" + path_key(target_)) + "-";
}

files::Result<std::string> LevelFile::pending_recovery_copy() const
{
    const std::string key = recovery_key();
    const files::Result<std::vector<std::string>> names = recovery_dir_.names();
    if (!names)
        return {{}, names.error};
    for (const std::string& name : names.value)
        if (name.starts_with(key) && !name.ends_with(".part"))
            return {files::join(recovery_folder_path(), name), {}};
    return {{}, {}};
}

std::optional<PassFailure> LevelFile::check_replaceable()
{
    const auto cannot_open = [this](const files::FileError& error) {
        return failure_of(PassError::level_open_failed, path_, error);
    };
    const auto replaced = [this] { return failure_of(PassError::level_swapped, path_); };
    // Root may write anything; a level marked read-only is still left alone.
    if (!opened_.writable)
        return failure_of(PassError::level_not_writable, path_);
    // Refuse a level we may not rewrite before writing anything at all. The path
    // is opened again, so it must still be the same file; a FIFO put in its
    // place is refused without blocking.
    files::Result<files::File> written = files::open_for_writing(path_);
    if (!written) {
        if (written.error.code == files::FileErrc::not_found
            || written.error.code == files::FileErrc::not_regular)
            return replaced();
        return failure_of(PassError::level_not_writable, path_, written.error);
    }
    write_ = std::move(written.value);
    const files::Result<files::Identity> status = write_.identity();
    if (!status)
        return cannot_open(status.error);
    if (!status.value.same_file(opened_))
        return replaced();

    // A symbolic link stays a link: its target is what gets replaced.
    const files::Result<std::string> resolved = files::real_path(path_);
    if (!resolved)
        return cannot_open(resolved.error);
    target_ = resolved.value;
    // The real path is read again by name: it must still lead to the level opened.
    if (const files::Result<files::Identity> real = files::identity_at(target_);
        !real || !real.value.same_file(opened_))
        return replaced();
    // A folder that may be written but not read is still a level's folder:
    // what needs it open is then done by copying.
    if (files::Result<files::Folder> folder = files::open_folder_for_names(files::parent_of(target_)))
        level_folder_ = std::move(folder.value);

    if (auto failure = cache_->open_subfolder("recovery", "recovery folder", recovery_dir_))
        return failure;
    remove_leftovers(recovery_dir_);
    if (auto failure = backups_.open(*cache_))
        return failure;
    // A backup or a recovery copy is not a level to replace: the pass would
    // rewrite its own records' files.
    const files::Result<files::Identity> folder = files::identity_at(files::parent_of(target_));
    if (!folder)
        return cannot_open(folder.error);
    for (const files::Result<files::Identity>& own :
         {files::identity_at(cache_->path()), cache_->folder().identity("backups"),
          cache_->folder().identity("recovery")}) {
        if (own && own.value.same_file(folder.value))
            return failure_of(PassError::level_in_cache, path_);
    }
    const files::Result<std::string> pending = pending_recovery_copy();
    if (!pending)
        return failure_of(PassError::recovery_create_failed, recovery_folder_path(), pending.error);
    if (!pending.value.empty())
        return with_other(failure_of(PassError::recovery_pending, path_), pending.value);
    return finish_pending_backups();
}

// A pass killed while replacing the level left its backup pending. The level
// tells how far it got: still the file it replaced means it never did, and
// the pending backup goes; otherwise the replaced version is kept as if the
// pass had finished.
std::optional<PassFailure> LevelFile::finish_pending_backups()
{
    const Snapshot now = snapshot_of(opened_);
    files::Result<std::vector<BackupRecord>> pending = backups_.records_of(target_, true);
    if (!pending)
        return backup_failure(pending.error);
    for (BackupRecord& record : pending.value) {
        bool holds_restored = false;
        if (record.in_place) {
            const files::File copy = backups_.open_content(record);
            if (!copy.is_open()) {
                backups_.discard(record);
                continue;
            }
            if (record.size == static_cast<std::int64_t>(opened_.size)
                && same_content(read_, copy, opened_.size)) {
                backups_.discard(record);
                continue;
            }
            if (record.by_restore) {
                files::Result<std::vector<BackupRecord>> kept = backups_.records_of(target_, false);
                if (!kept)
                    return backup_failure(kept.error);
                for (const BackupRecord& earlier : kept.value) {
                    if (earlier.sequence != record.restores)
                        continue;
                    const files::File restored = backups_.open_content(earlier);
                    holds_restored = restored.is_open()
                                     && earlier.size == static_cast<std::int64_t>(opened_.size)
                                     && same_content(read_, restored, opened_.size);
                }
            }
            record.has_after = true;
            record.after = now;
        } else {
            const bool has_aside = !record.aside.empty() && level_folder_.is_open();
            files::Result<files::Identity> aside
                = has_aside ? level_folder_.identity(record.aside)
                            : files::Result<files::Identity>{{}, {files::FileErrc::not_found, 0}};
            if (now.same_file(record.replaced)) {
                // Never renamed: the file named aside, if any, is the unused new level.
                if (aside && snapshot_of(aside.value).same_file(record.result))
                    (void)level_folder_.remove(
                        record.aside); // best effort: an unused result, never the level
                // Or the level's own second name, given just before a move that
                // never came (Windows): taken off, or the level keeps it for good.
                if (aside && aside.value.same_file(opened_) && opened_.links > 1)
                    if (auto failure = drop_second_name(record.aside))
                        return failure;
                backups_.discard(record);
                continue;
            }
            if (!backups_.has_content(record)) {
                if (!aside || aside.value.kind != files::FileKind::regular
                    || !snapshot_of(aside.value).same_state(record.replaced)) {
                    backups_.discard(record); // the replaced version is gone; nothing to keep
                    continue;
                }
                std::string left_here;
                if (const files::FileError error
                    = backups_.adopt(record, &level_folder_, record.aside, aside.value, nullptr, left_here))
                    return backup_failure(error);
            } else if (aside && snapshot_of(aside.value).same_state(record.replaced)
                       && !backups_.folder().flush()) {
                // Copied to the backups before a kill; the copy is kept.
                (void)level_folder_.remove(record.aside);
            }
            holds_restored = now.same_file(record.result);
        }
        if (const files::FileError error = backups_.commit(record, holds_restored, record.in_place))
            return backup_failure(error);
        kept_backup_ = backups_.path_of(record.content);
        finished_restore_ = finished_restore_ || (record.by_restore && holds_restored);
    }
    return std::nullopt;
}

// Taking a name off changes the level's change time and link count, nothing
// else: the level as opened is looked at again, and any other change is a save.
std::optional<PassFailure> LevelFile::drop_second_name(const std::string& name)
{
    if (level_folder_.remove(name))
        return std::nullopt; // best effort: the level is rewritten in place instead
    const files::Result<files::Identity> now = read_.identity();
    if (!now)
        return failure_of(PassError::level_open_failed, path_, now.error);
    if (!now.value.same_file(opened_) || now.value.size != opened_.size
        || now.value.modified != opened_.modified)
        return failure_of(PassError::level_changed, path_);
    opened_ = now.value;
    return std::nullopt;
}

PassFailure LevelFile::backup_failure(const files::FileError& error) const
{
    return with_backups(failure_of(PassError::backup_failed, target_, error), backups_.path());
}

std::optional<PassFailure> LevelFile::create_output()
{
    // Hidden files a dead pass left in the level's folder are not swept: one
    // may be the only copy of a version (a replaced level whose record is in
    // another user's or another cache's backups, or an editor's save that
    // landed just before the exchange). The pass that recorded one moves it.
    // A rename would split hard links: those levels are rewritten in place.
    if (opened_.links > 1)
        return create_recovery_copy();
    if (auto failure = create_new_file())
        return failure;
    if (in_place_)
        return create_recovery_copy();
    if (keep_level_identity()) {
        new_file_ = files::NewFile(); // an empty file nothing refers to
        return create_recovery_copy();
    }
    return std::nullopt;
}

std::optional<PassFailure> LevelFile::create_new_file()
{
    files::Result<files::NewFile> made = files::create_beside(target_);
    if (!made) {
        // A folder that takes no new file, around a level we may write: rewrite in place.
        if (made.error.code == files::FileErrc::access_denied
            || made.error.code == files::FileErrc::read_only_file_system) {
            in_place_ = true;
            return std::nullopt;
        }
        return failure_of(PassError::new_level_create_failed, files::parent_of(target_), made.error);
    }
    new_file_ = std::move(made.value);
    return std::nullopt;
}

// Gives the new file what a rename would not keep of the level, as the level
// was when the pass opened it: a level changed since is no longer the one
// whose identity the copy may take.
std::optional<PassFailure> LevelFile::keep_level_identity()
{
    const files::Result<files::Identity> now = read_.identity();
    if (!now)
        return failure_of(PassError::identity_failed, target_, now.error);
    if (now.value.owner != opened_.owner || now.value.mode != opened_.mode)
        return failure_of(PassError::identity_failed, target_);
    if (const files::FileError error = files::keep_identity(read_, new_file_.file()))
        return failure_of(PassError::identity_failed, target_, error);
    return std::nullopt;
}

std::optional<PassFailure> LevelFile::create_recovery_copy()
{
    in_place_ = true;
    const std::string folder = recovery_folder_path();
    files::Result<std::pair<files::File, std::string>> made
        = recovery_dir_.create_unique(recovery_key() + std::to_string(files::process_id()) + "-", ".part");
    if (!made)
        return failure_of(PassError::recovery_create_failed, folder, made.error);
    output_ = std::move(made.value.first);
    output_name_ = std::move(made.value.second);
    return std::nullopt;
}

std::optional<PassFailure> LevelFile::check_unchanged(bool read_through) const
{
    const auto changed = [this](bool replaced) {
        PassFailure failure = failure_of(PassError::level_changed, path_);
        failure.replaced = replaced;
        return failure;
    };
    const files::Result<files::Identity> named = files::identity_at(target_);
    if (!named && named.error.code != files::FileErrc::not_found)
        return failure_of(PassError::level_open_failed, target_, named.error);
    if (!named || !named.value.same_file(opened_))
        return changed(true);
    // Where the pass has let go of the level (on Windows, before its rename),
    // its name tells as much as the open file would.
    const files::Result<files::Identity> now = read_.is_open() ? read_.identity() : named;
    if (!now)
        return failure_of(PassError::read_failed, path_, now.error);
    if (!now.value.unchanged(opened_))
        return changed(false);
    // Read to the end, the position is the size it had: fewer bytes read means
    // a part of the level was never seen.
    if (read_through && read_.is_open() && read_.position() != opened_.size)
        return changed(false);
    return std::nullopt;
}

std::optional<PassFailure> LevelFile::replace(bool read_through, std::uint64_t restores, bool differs)
{
    kept_backup_.clear(); // from here, the backup of this replacement
    if (auto failure = check_unchanged(read_through))
        return failure;
    files::File& result = output();
    const files::Result<files::Identity> made = result.identity();
    if (!made)
        return failure_of(PassError::write_back_failed, target_, made.error);
    if (!differs && made.value.size == opened_.size && same_content(read_, result, opened_.size)) {
        // Nothing to change: the level keeps its file, times and links.
        output_ = files::File();
        new_file_ = files::NewFile();
        return std::nullopt;
    }
    // Writing may have cleared setuid, setgid or file capabilities: set them again.
    if (!in_place_)
        if (auto failure = keep_level_identity())
            return failure;
    if (auto failure = stage_backup(restores))
        return failure;
    reached(WriteBackStep::backup_kept);
    // Comparing and keeping the backup took time; a save meanwhile wins.
    if (auto failure = check_unchanged(read_through))
        return failure;
    return in_place_ ? write_in_place(read_through) : rename_over(read_through);
}

std::optional<PassFailure> LevelFile::stage(bool read_through)
{
    kept_backup_.clear();
    if (auto failure = check_unchanged(read_through))
        return failure;
    if (auto failure = keep_level_identity())
        return failure;
    return stage_backup(0);
}

std::vector<files::File*> LevelFile::unflushed()
{
    std::vector<files::File*> files;
    if (staged_ && !in_place_) {
        files.push_back(&new_file_.file());
        if (record_file_.file().is_open())
            files.push_back(&record_file_.file());
    }
    return files;
}

std::optional<PassFailure> LevelFile::complete(bool read_through)
{
    (void)record_file_.file().close(); // flushed by the caller
    reached(WriteBackStep::backup_kept);
    if (auto failure = check_unchanged(read_through))
        return failure;
    return rename_over(read_through);
}

// Before the level changes, the backup is recorded as pending, so that a
// later pass can finish or forget it whatever instant a kill strikes.
// Renamed over, the replaced file itself becomes the backup once it has left
// the level's name; rewritten in place, the level is copied first.
std::optional<PassFailure> LevelFile::stage_backup(std::uint64_t restores)
{
    std::string highest;
    files::Result<BackupRecord> made = backups_.new_record(target_, &highest);
    if (!made && !highest.empty()) {
        return with_other(
            with_backups(failure_of(PassError::backup_numbers_used_up, target_), backups_.path()),
            backups_.path_of(highest));
    }
    if (!made)
        return backup_failure(made.error);
    BackupRecord& record = made.value;
    record.by_restore = purpose_ == Purpose::restore;
    record.restores = restores;
    record.in_place = in_place_;
    record.replaced = snapshot_of(opened_);
    record.size = static_cast<std::int64_t>(opened_.size);
    if (in_place_) {
        record.result = record.replaced;
        if (const files::FileError error = backups_.write_copy(record, read_, record.size))
            return backup_failure(error);
    } else {
        const files::Result<files::Identity> output = new_file_.file().identity();
        if (!output)
            return backup_failure(output.error);
        record.result = snapshot_of(output.value);
        record.has_after = true;
        record.after = record.result;
        // The names are picked now, for the record; the new file gets its
        // own in the level's folder only just before the exchange.
        if (const files::FileError error = files::give_name(new_file_, target_))
            return failure_of(PassError::write_back_failed, target_, error);
        record.aside = new_file_.aside();
    }
    if (grouped_) {
        // The pack flushes the record, the new file and the folder with its other levels'.
        files::Result<files::NewFile> named = backups_.name_pending(record);
        if (!named) {
            backups_.discard(record);
            return backup_failure(named.error);
        }
        record_file_ = std::move(named.value);
    } else if (auto failure = write_pending_with_new_file(record)) {
        backups_.discard(record);
        return failure;
    }
    staged_ = std::move(record);
    return std::nullopt;
}

// Both the new file and the backup's pending record must be on disk before
// the exchange, in no order between them. The new file's flush starts once
// the record is named, so that one journal commit can take both. A failure
// of the new file's flush is told before one of the record's.
std::optional<PassFailure> LevelFile::write_pending_with_new_file(const BackupRecord& record)
{
    files::Result<files::NewFile> named = backups_.name_pending(record);
    if (!named)
        return backup_failure(named.error);
    std::future<files::FileError> flushed;
    if (!in_place_)
        flushed = flush_in_background(new_file_.file());
    // Whatever way this returns, the new file is not closed while it is flushed.
    const struct FlushJoin {
        std::future<files::FileError>& flush;
        ~FlushJoin()
        {
            if (flush.valid())
                flush.wait();
        }
    } flush_join{flushed};
    const files::FileError record_error = backups_.flush_pending(named.value);
    if (flushed.valid()) {
        if (const files::FileError error = flushed.get())
            return failure_of(PassError::write_back_failed, target_, error);
    }
    if (record_error)
        return backup_failure(record_error);
    return std::nullopt;
}

// The level has been replaced: its backup becomes a kept one, and the
// backups beyond the bounds go. A failure to prune never fails the pass.
std::optional<PassFailure> LevelFile::keep_staged_backup()
{
    BackupRecord record = *staged_;
    if (record.in_place && read_.is_open()) {
        if (const files::Result<files::Identity> now = read_.identity()) {
            record.has_after = true;
            record.after = snapshot_of(now.value);
        }
    }
    if (const files::FileError error = backups_.commit(record, true, record.in_place)) {
        return with_other(
            with_backups(failure_of(PassError::backup_not_recorded, target_, error), backups_.path()),
            backups_.path_of(record.content));
    }
    kept_backup_ = backups_.path_of(record.content);
    staged_.reset();
    if (!grouped_ && prune_)
        removed_ = backups_.prune();
    return std::nullopt;
}

void LevelFile::close_level()
{
    // Best effort: nothing was written through these handles on this route.
    (void)read_.close();
    (void)write_.close();
}

std::optional<PassFailure> LevelFile::rename_over(bool read_through)
{
    const auto cannot_replace = [this](const files::FileError& error) {
        return failure_of(PassError::write_back_failed, target_, error);
    };
    // The last look comes just before the rename, and again before each retry.
    std::optional<PassFailure> changed;
    const auto still_current = [this, read_through, &changed] {
        changed = check_unchanged(read_through);
        return !changed;
    };
    // Exchanged, the replaced file keeps a name (the new file's) until it is
    // moved to the backups, so no instant loses it, and it never shares its
    // file with the level.
    if (kCloseBeforeRename) {
        // The position tells only while the level is open: looked at once more here.
        if (auto failure = check_unchanged(read_through))
            return failure;
        close_level();
    }
    level_touched_ = true;
    bool exchanged = false;
    files::FileError error = files::exchange(new_file_, target_, still_current, !grouped_);
    for (int attempt = 0; error.code == files::FileErrc::exists && attempt < 100; ++attempt) {
        // The level's second name was taken meanwhile: another one, recorded first.
        level_touched_ = false;
        if (const files::FileError named = files::give_name(new_file_, target_))
            return cannot_replace(named);
        staged_->aside = new_file_.aside();
        if (const files::FileError written = backups_.write_pending(*staged_))
            return backup_failure(written);
        level_touched_ = true;
        error = files::exchange(new_file_, target_, still_current, !grouped_);
    }
    if (!error || error.code == files::FileErrc::interrupted) {
        exchanged = true;
    } else if (error.code == files::FileErrc::unsupported) {
        // A file system without exchange: the backup is a copy made before the rename.
        level_touched_ = false;
        files::File reopened;
        const files::File* level = &read_;
        if (!read_.is_open()) {
            files::Result<files::File> again = files::open_for_reading(target_);
            if (!again)
                return failure_of(PassError::level_open_failed, path_, again.error);
            reopened = std::move(again.value);
            // The copy is the backup: it must be of the level as the pass read it.
            const files::Result<files::Identity> now = reopened.identity();
            if (!now || !now.value.unchanged(opened_))
                return failure_of(PassError::level_changed, path_);
            level = &reopened;
        }
        if (const files::FileError copied = backups_.write_copy(*staged_, *level, staged_->size))
            return backup_failure(copied);
        reopened = files::File();
        level_touched_ = true;
        error = files::replace(new_file_, target_, still_current);
        if (error && error.code != files::FileErrc::interrupted) {
            level_touched_ = false;
            if (changed)
                return std::move(*changed);
            return cannot_replace(error);
        }
    } else {
        // A second name the level could not lose again (Windows, the level
        // held open meanwhile) keeps its record: the next pass takes it off.
        const files::Result<files::Identity> aside
            = level_folder_.is_open() && !new_file_.aside().empty()
                  ? level_folder_.identity(new_file_.aside())
                  : files::Result<files::Identity>{{}, {files::FileErrc::not_found, 0}};
        level_touched_ = aside && aside.value.same_file(opened_);
        if (changed)
            return std::move(*changed);
        return cannot_replace(error);
    }
    reached(WriteBackStep::level_replaced);

    std::string left_here;
    if (exchanged) {
        const std::string aside = new_file_.aside();
        if (const files::FileError moved
            = backups_.adopt(*staged_, level_folder_.is_open() ? &level_folder_ : nullptr, aside, opened_,
                             read_.is_open() ? &read_ : nullptr, left_here)) {
            return with_other(
                with_backups(failure_of(PassError::backup_not_moved, target_, moved), backups_.path()),
                files::join(files::parent_of(target_), aside));
        }
    }
    if (auto failure = keep_staged_backup())
        return failure;
    if (!left_here.empty())
        return with_other(failure_of(PassError::foreign_file_in_backups, target_), left_here);
    if (error.code == files::FileErrc::interrupted)
        return failure_of(PassError::level_folder_flush_failed, target_, {files::FileErrc::io, error.system});
    return std::nullopt;
}

// Used when a rename cannot keep the level's identity. The complete result is
// on disk in the recovery copy, under a name later passes look for, before
// the level is touched; it goes only once the level itself is on disk.
std::optional<PassFailure> LevelFile::write_in_place(bool read_through)
{
    const std::string folder = recovery_folder_path();
    const std::string part_path = files::join(folder, output_name_);
    if (const files::FileError error = output_.flush())
        return failure_of(PassError::recovery_flush_failed, part_path, error);
    // Flushing a big recovery copy takes a while: look again before the level is touched.
    if (auto failure = check_unchanged(read_through))
        return failure;
    const files::Result<files::Identity> result = output_.identity();
    if (!result)
        return failure_of(PassError::recovery_read_failed, part_path, result.error);
    // Every block the write-back will fill is claimed while the level is still
    // whole: a longer result needs more, and a sparse level needs its holes.
    if (result.value.size > 0) {
        if (const files::FileError error = write_.reserve(result.value.size);
            error && error.code != files::FileErrc::unsupported)
            return failure_of(PassError::no_room, target_, error);
    }
    const std::string named
        = output_name_.substr(0, output_name_.size() - 5) + "-" + files::name_of(target_, 100);
    if (const files::FileError error = recovery_dir_.rename(output_name_, named))
        return failure_of(PassError::recovery_name_failed, files::join(folder, named), error);
    output_name_.clear();
    recovery_path_ = files::join(folder, named);
    if (const files::FileError error = recovery_dir_.flush()) {
        // The level is untouched: a copy that stays only makes the next pass
        // name it (and the user may delete it).
        (void)recovery_dir_.remove(named);
        recovery_path_.clear();
        return failure_of(PassError::recovery_folder_flush_failed, folder, error);
    }

    const auto failed = [this](const files::FileError& error) {
        return with_other(failure_of(PassError::in_place_write_back_failed, target_, error), recovery_path_);
    };
    level_touched_ = true;
    if (const files::FileError error = copy_content(output_, write_, result.value.size,
                                                    [] { reached(WriteBackStep::in_place_copy_begun); }))
        return failed(error);
    if (const files::FileError error = write_.truncate(result.value.size))
        return failed(error);
    if (const files::FileError error = write_.flush())
        return failed(error);
    // Writing as someone without the right to keep them drops setuid and setgid;
    // the owner may put them back. The level is whole by now: a mode that
    // cannot be put back is told once its backup is kept.
    files::FileError mode_error;
    if (const files::Result<files::Identity> written = write_.identity(); !written)
        mode_error = written.error;
    else if (written.value.mode != opened_.mode && written.value.owned_by_user)
        mode_error = write_.set_mode(opened_.mode);
    if (mode_error.code == files::FileErrc::unsupported)
        mode_error = {}; // Windows: no mode bits, nothing dropped
    if (const files::FileError error = write_.close())
        return failed(error);

    // A recovery copy left behind makes every later pass of the level refuse:
    // one that cannot be removed is named.
    const files::FileError kept_copy_error = recovery_dir_.remove(named);
    if (!kept_copy_error)
        recovery_path_.clear();
    output_ = files::File();
    reached(WriteBackStep::in_place_written);
    if (auto failure = keep_staged_backup())
        return failure;
    if (mode_error)
        return failure_of(PassError::mode_not_restored, target_, mode_error);
    if (kept_copy_error) {
        PassFailure failure = failure_of(PassError::recovery_not_removed, target_, kept_copy_error);
        failure.other_path = std::exchange(recovery_path_, {});
        return failure;
    }
    return std::nullopt;
}

} // namespace glix::detail
