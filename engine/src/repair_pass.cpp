#include "glix/repair_pass.hpp"

#include "backup_store.hpp"
#include "cache_folder.hpp"
#include "glix/surface_rule.hpp"
#include "level_file.hpp"
#include "line_scanner.hpp"
#include "pass_lock.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace glix {
namespace {

using namespace detail;

// A surface line is a few dozen bytes; one this long is not held to be repaired.
constexpr std::size_t kLongestSurfaceLine = std::size_t{1} << 20;
constexpr std::uint64_t kWritebackStep = std::uint64_t{1} << 20;
const std::string kTempName = "tmpglix.txt";

// Buffered output that goes to the temporary file and to the file that will
// replace the level at the same time. Remembers the
// first failure of each file so the caller can name the right one.
class Output final {
public:
    // TEMP: the temporary file, when this pass writes it.
    Output(files::File* temp, files::File* new_level) : temp_(temp), new_(new_level), buffer_(kBlockSize) {}

    bool append(std::string_view bytes)
    {
        if (bytes.size() > buffer_.size() - used_) {
            if (!flush())
                return false;
            if (bytes.size() >= buffer_.size() / 2)
                return write_through(std::string_view(bytes.data(), bytes.size()));
        }
        std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return true;
    }

    bool flush()
    {
        const std::size_t size = used_;
        used_ = 0;
        return size == 0 || write_through(std::string_view(buffer_.data(), size));
    }

    [[nodiscard]] const files::FileError& temp_error() const { return temp_error_; }
    [[nodiscard]] const files::FileError& new_error() const { return new_error_; }

private:
    bool write_through(std::string_view data)
    {
        if (temp_ != nullptr) {
            temp_error_ = temp_->write(data);
            if (temp_error_)
                return false;
        }
        if (new_ != nullptr) {
            new_error_ = new_->write(data);
            if (!new_error_)
                start_writeback(data.size());
        }
        return !new_error_;
    }

    // Hands the new level to the disk while the rest is still being made, so
    // that the final flush has little left to wait for. Failures show in that flush.
    void start_writeback(std::size_t size)
    {
        new_written_ += size;
        if (new_written_ - new_started_ >= kWritebackStep) {
            new_->start_writeback(new_started_, new_written_ - new_started_);
            new_started_ = new_written_;
        }
    }

    files::File* temp_;
    files::File* new_;
    PassBuffer buffer_;
    std::size_t used_ = 0;
    files::FileError temp_error_;
    files::FileError new_error_;
    std::uint64_t new_written_ = 0;
    std::uint64_t new_started_ = 0; // the new level's bytes already handed to the disk
};

// How much of a line at fault a failure keeps, for its message.
constexpr std::size_t kKeptLine = 256;

// A line with more fields than a surface has. Fields are cut at every single
// space after the material name, so a space at the end or two in a row make an
// empty field that nobody sees: the first such one is recorded.
void count_extra_fields(std::string_view line, PassFailure& failure)
{
    const auto names_material = [line](std::size_t space) {
        const std::string_view end = line.substr(space - 4, 4);
        return end[0] == '.' && (end[1] | 0x20) == 'm' && (end[2] | 0x20) == 'a' && (end[3] | 0x20) == 't';
    };
    std::vector<std::size_t> spaces; // the one after the material name, then every later one
    for (std::size_t at = 4; at < line.size(); ++at) {
        if (line[at] != ' ')
            continue;
        if (names_material(at))
            spaces.clear();
        spaces.push_back(at);
    }
    const std::size_t fields = spaces.size();
    failure.number = fields;
    for (std::size_t field = 1; field <= fields; ++field) {
        const std::size_t column = spaces[field - 1] + 1; // of the space before the field, from 1
        if ((field == fields && column == line.size())
            || (field < fields && spaces[field] == spaces[field - 1] + 1)) {
            failure.empty_field = field;
            failure.column = column;
            return;
        }
    }
}

// One pass over one level. The members are the files it owns for its duration.
class Pass final {
public:
    Pass(std::string_view directory, std::string_view file_name, ProgressObserver& observer, PassMode mode,
         std::chrono::milliseconds lock_wait)
        : directory_(directory)
        , file_name_(file_name)
        , observer_(observer)
        , mode_(mode)
        , lock_wait_(lock_wait)
    {
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    PassResult run()
    {
        observer_.busy();
        try {
            if (mode_ == PassMode::repair) {
                if (auto failure = lock_pass())
                    return fail(std::move(*failure));
            }
            if (auto failure = open_files())
                return fail(std::move(*failure));
            if (auto failure = stream())
                return fail(std::move(*failure));
            if (mode_ == PassMode::repair) {
                replacing_ = true;
                if (auto failure = finish())
                    return fail(std::move(*failure));
            }
        } catch (const std::bad_alloc&) {
            return fail(out_of_memory());
        }
        observer_.no_longer_busy();
        PassResult result;
        result.repaired = count_;
        result.removed_backups = level_.removed_backups();
        return result;
    }

    // A level of a pack run by repair_levels, which holds the pass lock and
    // the cache folder: only the pack's last level writes the temporary
    // file; GROUPED, its flushes are made with the other levels' of its group.
    void join_pack(CacheFolder& cache, const BackupStore& listing, bool writes_temp, bool grouped)
    {
        cache_ = &cache;
        pack_listing_ = &listing;
        writes_temp_ = writes_temp;
        grouped_ = grouped;
    }

    // A level of a pack, up to its flush: the result when it is already
    // final (failed, nothing to repair, or replaced on its own), else nothing.
    std::optional<PassResult> prepare()
    {
        observer_.busy();
        try {
            if (auto failure = open_files())
                return fail(std::move(*failure));
            if (auto failure = stream())
                return fail(std::move(*failure));
            replacing_ = true;
            if (const files::FileError error = temp_.close())
                return fail(temp_write_failure(error));
            if (count_ == 0)
                return done();
            if (!grouped_ || level_.in_place()) {
                if (auto failure = level_.replace(true, 0, true))
                    return fail(std::move(*failure));
                return done();
            }
            if (auto failure = level_.stage(true))
                return fail(std::move(*failure));
        } catch (const std::bad_alloc&) {
            return fail(out_of_memory());
        }
        return std::nullopt;
    }

    [[nodiscard]] LevelFile& level() { return level_; }

    // After the group's flush: replaces the level; its folder is flushed by the caller.
    PassResult complete()
    {
        try {
            if (auto failure = level_.complete(true))
                return fail(std::move(*failure));
        } catch (const std::bad_alloc&) {
            return fail(out_of_memory());
        }
        return done();
    }

    PassResult done()
    {
        observer_.no_longer_busy();
        PassResult result;
        result.repaired = count_;
        result.removed_backups = level_.removed_backups();
        return result;
    }

    PassResult fail(PassFailure failure)
    {
        // The temporary file of a failed pass is not the level's new content:
        // emptied, it keeps no room on a full disk. Lines before one with too
        // many fields stay, to show where the pass stopped.
        if (temp_opened_ && failure.error != PassError::field_table_full) {
            if (const files::FileError error = empty_temporary()) {
                failure.temp_not_emptied = files::error_code_of(error);
                failure.temp_path = temp_path_;
            }
        }
        PassResult result;
        result.repaired = count_;
        result.failure = std::move(failure);
        result.removed_backups = level_.removed_backups();
        return result;
    }

    // The group's flush of the level's folder failed after the level was replaced.
    PassResult folder_not_flushed(const files::FileError& error)
    {
        return fail(PassFailure(PassError::level_folder_flush_failed, level_.target_path(),
                                files::error_code_of(error)));
    }

private:
    // Empties the temporary file this pass wrote. A file that took its name
    // since is someone else's: left alone.
    files::FileError empty_temporary()
    {
        if (temp_.is_open())
            return temp_.truncate(0);
        const files::Result<files::Identity> named = cache_->folder().identity(kTempName);
        if (!named)
            return named.error.code == files::FileErrc::not_found ? files::FileError{} : named.error;
        if (!named.value.same_file(temp_identity_))
            return {};
        files::Result<files::File> temp = cache_->folder().open(kTempName, files::OpenMode::read);
        if (!temp)
            return temp.error.code == files::FileErrc::not_found ? files::FileError{} : temp.error;
        const files::Result<files::Identity> opened = temp.value.identity();
        if (!opened)
            return opened.error;
        if (!opened.value.same_file(temp_identity_))
            return {};
        // Opened for reading to create nothing; emptied through a handle that may write.
        files::Result<files::File> writable = cache_->folder().open(kTempName, files::OpenMode::read_write);
        if (!writable)
            return writable.error;
        const files::Result<files::Identity> again = writable.value.identity();
        if (!again)
            return again.error;
        if (!again.value.same_file(temp_identity_))
            return {};
        return writable.value.truncate(0);
    }

    PassFailure out_of_memory() const
    {
        if (!replacing_)
            return failure(PassError::out_of_memory, level_path_);
        PassFailure failed = failure(PassError::out_of_memory_replacing, level_.target_path());
        failed.other_path = level_.recovery_path();
        return failed;
    }

    // Level texts are single-byte text. A byte order mark of a wider encoding
    // means every other byte would be read as a character and written back mangled.
    std::optional<PassFailure> refuse_wide_text() const
    {
        unsigned char start[4] = {};
        const files::Result<std::size_t> n
            = level_.level().read_at(0, reinterpret_cast<char*>(start), sizeof start);
        if (!n)
            return failure(PassError::read_failed, level_path_, n.error);
        const auto starts_with = [&](std::initializer_list<unsigned char> mark) {
            return n.value >= mark.size() && std::equal(mark.begin(), mark.end(), start);
        };
        const char* encoding = nullptr;
        if (starts_with({0xFF, 0xFE, 0x00, 0x00}))
            encoding = "UTF-32 (little-endian)";
        else if (starts_with({0x00, 0x00, 0xFE, 0xFF}))
            encoding = "UTF-32 (big-endian)";
        else if (starts_with({0xFF, 0xFE}))
            encoding = "UTF-16 (little-endian)";
        else if (starts_with({0xFE, 0xFF}))
            encoding = "UTF-16 (big-endian)";
        if (encoding == nullptr)
            return std::nullopt;
        PassFailure failed = failure(PassError::not_level_text, level_path_);
        failed.text = encoding;
        return failed;
    }

    static PassFailure failure(PassError error, const std::string& path, const files::FileError& system = {})
    {
        return PassFailure(error, path, files::error_code_of(system));
    }

    // A failure at line NUMBER of the level, which starts with TEXT.
    PassFailure line_failure(PassError error, std::uint64_t number, std::string_view text) const
    {
        PassFailure failed = failure(error, level_path_);
        failed.line = number;
        failed.text.assign(text.substr(0, kKeptLine));
        return failed;
    }

    std::optional<PassFailure> open_files()
    {
        if (file_name_.empty()) {
            return failure(PassError::no_file_selected, {});
        }
        level_path_ = files::join(directory_, file_name_);
        if (auto failure = level_.open(level_path_))
            return failure;
        if (auto failure = refuse_wide_text())
            return failure;
        if (mode_ == PassMode::check)
            return std::nullopt;
        level_.use_cache(*cache_);
        if (pack_listing_ != nullptr)
            level_.backups().share_listing(*pack_listing_);
        if (grouped_)
            level_.set_grouped();
        if (auto failure = level_.check_replaceable())
            return failure;

        if (writes_temp_) {
            if (auto failure = open_temporary())
                return failure;
        }
        return level_.create_output();
    }

    // One pass at a time per user (see PassLock).
    std::optional<PassFailure> lock_pass()
    {
        if (auto failure = cache_->open())
            return failure;
        return lock_.take(*cache_, lock_wait_);
    }

    std::optional<PassFailure> open_temporary()
    {
        temp_path_ = temporary_file_path();
        const auto cannot_create = [this](const files::FileError& error) {
            return failure(PassError::temp_create_failed, temp_path_, error);
        };
        // Truncate only after making sure the temporary file is not the level itself.
        files::Result<files::File> temp = cache_->folder().open(kTempName, files::OpenMode::read_write);
        if (!temp && temp.error.code == files::FileErrc::link_refused)
            return failure(PassError::temp_is_link, temp_path_);
        if (!temp && temp.error.code == files::FileErrc::not_regular)
            return failure(PassError::temp_not_regular, temp_path_);
        if (!temp)
            return cannot_create(temp.error);
        temp_ = std::move(temp.value);
        const files::Result<files::Identity> status = temp_.identity();
        if (!status)
            return cannot_create(status.error);
        if (status.value.same_file(level_.status()))
            return failure(PassError::temp_is_level, level_path_);
        if (status.value.kind != files::FileKind::regular)
            return failure(PassError::temp_not_regular, temp_path_);
        // Written over from its start and cut where this pass ends, not
        // emptied first: freeing its blocks only to claim them again costs
        // more than the rest of a small level's pass.
        temp_opened_ = true;
        temp_identity_ = status.value;
        return std::nullopt;
    }

    PassFailure temp_write_failure(const files::FileError& error) const
    {
        return failure(PassError::temp_write_failed, temp_path_, error);
    }

    PassFailure output_failure(const Output& out) const
    {
        if (out.temp_error())
            return temp_write_failure(out.temp_error());
        return failure(PassError::new_level_write_failed, level_.target_path(), out.new_error());
    }

    std::optional<PassFailure> stream()
    {
        Output out(temp_.is_open() ? &temp_ : nullptr,
                   mode_ == PassMode::repair ? &level_.output() : nullptr);
        LineScanner scanner(level_.level(), kBlockSize, kLongestSurfaceLine);
        std::string rebuilt;
        std::string overfull_line;
        std::uint64_t line_number = 0;

        const auto on_line = [&](const ScannedLine& line) {
            ++line_number;
            const RuleOutcome outcome
                = line.maybe_surface ? apply_rule(line.text, rebuilt) : RuleOutcome::unchanged;
            if (outcome == RuleOutcome::field_table_full) {
                overfull_line.assign(line.text);
                return LineAction::stop;
            }
            if (outcome == RuleOutcome::repaired) {
                ++count_;
                observer_.glix_found(line_number, line.text);
            }
            observer_.show_count(count_);
            return outcome == RuleOutcome::repaired ? LineAction::replace : LineAction::keep;
        };
        const bool writes = mode_ == PassMode::repair;
        const auto emit = [&out, writes](std::string_view bytes) { return !writes || out.append(bytes); };

        const ScanResult result = scanner.run(on_line, rebuilt, emit);
        switch (result.status) {
        case ScanStatus::done:
            break;
        case ScanStatus::read_error:
            return failure(PassError::read_failed, level_path_, result.read_failure);
        case ScanStatus::empty: {
            // The file told a size when it was opened, yet gave nothing.
            PassFailure failed = failure(PassError::level_empty, level_path_);
            failed.number = level_.status().size;
            return failed;
        }
        case ScanStatus::stopped: {
            // The temporary file keeps the lines before the one that does not fit.
            if (!out.flush())
                return output_failure(out);
            if (auto failure = cut_temporary())
                return failure;
            PassFailure failed = line_failure(PassError::field_table_full, line_number, overfull_line);
            count_extra_fields(overfull_line, failed);
            return failed;
        }
        case ScanStatus::line_too_long: {
            PassFailure failed = line_failure(PassError::line_too_long, line_number + 1, result.stopped_line);
            failed.number = kLongestSurfaceLine;
            return failed;
        }
        case ScanStatus::write_error:
            return output_failure(out);
        }
        if (!out.flush())
            return output_failure(out);
        return cut_temporary();
    }

    // Cuts off what is left in the temporary file of a longer level written before.
    std::optional<PassFailure> cut_temporary()
    {
        if (!temp_.is_open())
            return std::nullopt;
        if (const files::FileError error = temp_.truncate(temp_.position()))
            return temp_write_failure(error);
        return std::nullopt;
    }

    std::optional<PassFailure> finish()
    {
        if (const files::FileError error = temp_.close())
            return temp_write_failure(error);
        // No GLIX, nothing to mend: line ends alone are no reason to rewrite a
        // file that may not even be a level (a wide text, a binary).
        if (count_ == 0)
            return std::nullopt;
        // A repaired line reads 0 where the level's read 4: no need to
        // compare the whole level with the result to know they differ.
        return level_.replace(true, 0, true);
    }

    std::string directory_;
    std::string file_name_;
    ProgressObserver& observer_;
    PassMode mode_;
    std::chrono::milliseconds lock_wait_;
    std::uint64_t count_ = 0;

    std::string level_path_;
    std::string temp_path_;
    CacheFolder own_cache_;                     // the per-user cache folder, checked to be the user's own
    CacheFolder* cache_ = &own_cache_;          // a pack's levels share theirs
    PassLock lock_;                             // held until the pass ends (a pack holds its own)
    const BackupStore* pack_listing_ = nullptr; // a level of a pack: the listing it shares
    bool writes_temp_ = true;
    bool grouped_ = false;
    LevelFile level_;
    files::File temp_;
    bool temp_opened_ = false;
    files::Identity temp_identity_;
    bool replacing_ = false; // the level itself may already be written
};

} // namespace

namespace {

using namespace detail;

// A pack is repaired in groups: the levels of a group are each read, scanned
// and written to a new file with their pending records; then every new file,
// record and the backups folder are flushed together; then each level is
// exchanged and its replaced file moved to the backups; then each level's
// folder is flushed once, and only then are the group's levels reported.
// A kill loses at most one group's progress, and memory stays small.
constexpr std::size_t kGroupLevels = 16;
constexpr std::uint64_t kGroupBytes = std::uint64_t{64} << 20;
constexpr std::size_t kFlushThreads = 8;

// Flushes every file of FILES (and FOLDER, when given) at once; the errors
// in the same order, the folder's last.
std::vector<files::FileError> flush_together(const std::vector<files::File*>& files,
                                             const files::Folder* folder)
{
    const std::size_t count = files.size() + (folder != nullptr ? 1 : 0);
    std::vector<files::FileError> errors(count);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < count; i = next++)
            errors[i] = i < files.size() ? files[i]->flush() : folder->flush();
    };
    std::vector<std::thread> threads;
    try {
        for (std::size_t t = 1; t < std::min(count, kFlushThreads); ++t)
            threads.emplace_back(work);
    } catch (const std::system_error&) {
        // fewer threads: this one takes the rest
    }
    work();
    for (std::thread& thread : threads)
        thread.join();
    return errors;
}

struct GroupLevel {
    std::size_t index = 0;
    std::unique_ptr<Pass> pass;
    std::optional<PassResult> result; // final once set
    std::string folder;               // grouped: the level's folder, flushed once for the group
    bool exchanged = false;           // the level may have been replaced: its folder is flushed
};

void run_group(std::vector<GroupLevel>& group, const BackupStore& listing,
               std::map<std::string, files::Folder>& folders)
{
    // Every new file and pending record, and the backups folder that names them.
    std::vector<files::File*> files;
    std::vector<std::size_t> owner;
    for (std::size_t g = 0; g < group.size(); ++g) {
        if (group[g].result)
            continue;
        for (files::File* file : group[g].pass->level().unflushed()) {
            files.push_back(file);
            owner.push_back(g);
        }
    }
    if (files.empty())
        return;
    const std::vector<files::FileError> errors = flush_together(files, &listing.folder());
    const files::FileError& folder_error = errors.back();
    for (std::size_t f = 0; f < files.size(); ++f) {
        GroupLevel& level = group[owner[f]];
        if (errors[f] && !level.result)
            level.result = level.pass->fail(PassFailure(PassError::write_back_failed,
                                                        level.pass->level().target_path(),
                                                        files::error_code_of(errors[f])));
    }
    for (GroupLevel& level : group) {
        if (level.result)
            continue;
        if (folder_error) {
            PassFailure failure(PassError::backup_failed, level.pass->level().target_path(),
                                files::error_code_of(folder_error));
            failure.backups = listing.path();
            level.result = level.pass->fail(std::move(failure));
            continue;
        }
        level.exchanged = true;
        level.result = level.pass->complete();
    }
    // The levels' folders, each once: a level is counted once its new name is on disk.
    std::map<std::string, files::FileError> flushed;
    for (const GroupLevel& level : group)
        if (level.exchanged)
            flushed.emplace(level.folder, files::FileError{});
    for (auto& [path, error] : flushed)
        error = folders.at(path).flush();
    for (GroupLevel& level : group) {
        if (!level.exchanged || !level.result->ok())
            continue;
        if (const auto it = flushed.find(level.folder); it != flushed.end() && it->second)
            level.result = level.pass->folder_not_flushed(it->second);
    }
}

} // namespace

std::vector<RemovedBackup> repair_levels(const std::vector<std::string>& paths, ProgressObserver& observer,
                                         const std::function<void(std::size_t, const PassResult&)>& done,
                                         std::chrono::milliseconds lock_wait)
{
    CacheFolder cache;
    PassLock lock;       // held for the whole pack
    BackupStore listing; // the backups folder, listed once for the whole pack
    std::size_t reported = 0;
    const auto fail_rest = [&](const PassFailure& failure) {
        for (; reported < paths.size(); ++reported) {
            PassResult result;
            result.failure = failure;
            done(reported, result);
        }
    };
    try {
        if (auto failure = cache.open()) {
            fail_rest(*failure);
            return {};
        }
        if (auto failure = lock.take(cache, lock_wait)) {
            fail_rest(*failure);
            return {};
        }
        if (auto failure = listing.open(cache)) {
            fail_rest(*failure);
            return {};
        }
        // The folders of the levels, opened once to be flushed once per group.
        std::map<std::string, files::Folder> folders;
        std::size_t next = 0;
        while (next < paths.size()) {
            std::vector<GroupLevel> group;
            std::vector<files::Identity> members;
            std::uint64_t bytes = 0;
            for (; next < paths.size() && group.size() < kGroupLevels; ++next) {
                const std::string& path = paths[next];
                // A level named twice, or by two names, waits for the next group.
                const files::Result<files::Identity> seen = files::identity_at(path);
                if (seen) {
                    if (std::any_of(members.begin(), members.end(),
                                    [&seen](const files::Identity& m) { return m.same_file(seen.value); }))
                        break;
                    if (!group.empty() && bytes + seen.value.size > kGroupBytes)
                        break;
                    members.push_back(seen.value);
                    bytes += seen.value.size;
                }
                GroupLevel level;
                level.index = next;
                // A level whose folder cannot be opened to be flushed is replaced on its own.
                if (const files::Result<std::string> real = files::real_path(path)) {
                    const std::string folder = files::parent_of(real.value);
                    if (!folders.contains(folder))
                        if (files::Result<files::Folder> opened = files::open_folder(folder))
                            folders.emplace(folder, std::move(opened.value));
                    if (folders.contains(folder))
                        level.folder = folder;
                }
                level.pass = std::make_unique<Pass>(files::parent_of(path), files::name_of(path), observer,
                                                    PassMode::repair, lock_wait);
                level.pass->join_pack(cache, listing, next + 1 == paths.size(), !level.folder.empty());
                level.result = level.pass->prepare();
                group.push_back(std::move(level));
            }
            run_group(group, listing, folders);
            for (GroupLevel& level : group) {
                done(level.index, *level.result);
                reported = level.index + 1;
            }
        }
        // Pruned once, after the last group.
        return listing.prune();
    } catch (const std::bad_alloc&) {
        fail_rest(PassFailure(PassError::out_of_memory, std::string(), std::error_code()));
        return {};
    }
}

std::string temporary_file_path()
{
    return files::join(files::app_cache_path(files::cache_base_path().value), kTempName);
}

std::string backup_folder_path()
{
    return files::join(files::app_cache_path(files::cache_base_path().value), "backups");
}

PassResult run_repair_pass(std::string_view directory, std::string_view file_name, ProgressObserver& observer,
                           PassMode mode, std::chrono::milliseconds lock_wait)
{
    try {
        Pass pass(directory, file_name, observer, mode, lock_wait);
        return pass.run();
    } catch (const std::bad_alloc&) {
        PassResult result;
        result.failure = PassFailure(PassError::out_of_memory, std::string(), std::error_code());
        return result;
    }
}

} // namespace glix
