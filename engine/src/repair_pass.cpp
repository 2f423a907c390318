#include "glix/repair_pass.hpp"

#include "backup_store.hpp"
#include "cache_folder.hpp"
#include "glix/quiet_observer.hpp"
#include "glix/surface_rule.hpp"
#include "level_file.hpp"
#include "line_scanner.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace glix {
namespace {

using namespace detail;

// A surface line is a few dozen bytes; one this long is not held to be repaired.
constexpr std::size_t kLongestSurfaceLine = kBlockSize;
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

std::string duration_text(std::chrono::milliseconds wait)
{
    if (wait.count() % 1000 == 0)
        return std::to_string(wait.count() / 1000) + " seconds";
    return std::to_string(wait.count()) + " milliseconds";
}

// Buffered output that goes to the temporary file and to the file that will
// replace the level at the same time. Remembers the
// first failure of each file so the caller can name the right one.
class Output final {
public:
    Output(int temp_fd, int new_fd) : temp_fd_(temp_fd), new_fd_(new_fd), buffer_(kBlockSize) {}

    bool append(std::string_view bytes)
    {
        if (bytes.size() > buffer_.size() - used_) {
            if (!flush())
                return false;
            if (bytes.size() >= buffer_.size() / 2)
                return write_through(bytes.data(), bytes.size());
        }
        std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return true;
    }

    bool flush()
    {
        const std::size_t size = used_;
        used_ = 0;
        return size == 0 || write_through(buffer_.data(), size);
    }

    [[nodiscard]] int temp_error() const { return temp_error_; }
    [[nodiscard]] int new_error() const { return new_error_; }

private:
    bool write_through(const char* data, std::size_t size)
    {
        temp_error_ = write_all(temp_fd_, data, size);
        if (temp_error_ != 0)
            return false;
        if (new_fd_ >= 0) {
            new_error_ = write_all(new_fd_, data, size);
            if (new_error_ == 0)
                start_writeback(size);
        }
        return new_error_ == 0;
    }

    // Hands the new level to the disk while the rest is still being made, so
    // that the final flush has little left to wait for. Failures show in that flush.
    void start_writeback(std::size_t size)
    {
#if defined(SYNC_FILE_RANGE_WRITE)
        new_written_ += size;
        if (new_written_ - new_started_ >= kWritebackStep) {
            ::sync_file_range(new_fd_, static_cast<off_t>(new_started_),
                              static_cast<off_t>(new_written_ - new_started_), SYNC_FILE_RANGE_WRITE);
            new_started_ = new_written_;
        }
#else
        (void)size;
#endif
    }

    int temp_fd_;
    int new_fd_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    int temp_error_ = 0;
    int new_error_ = 0;
    std::uint64_t new_written_ = 0;
    std::uint64_t new_started_ = 0; // the new level's bytes already handed to the disk
};

// TEXT as it can be read in a message: tabs, other control bytes and bytes outside
// ASCII written as escapes (\t, \x8f), so nothing in it is invisible or garbled.
std::string visible(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\t')
            shown += "\\t";
        else if (c == '\\')
            shown += "\\\\";
        else if (c >= 0x20 && c < 0x7f)
            shown += ch;
        else
            shown += std::string("\\x") + kHex[c >> 4] + kHex[c & 0xf];
    }
    return shown;
}

// How much of a line a message shows.
constexpr std::size_t kShownLine = 120;

std::string printable_start(std::string_view line)
{
    constexpr std::size_t kShown = 60;
    return visible(line.substr(0, kShown)) + (line.size() > kShown ? "..." : "");
}

// What is wrong with a surface line that has more fields than a surface has. Fields
// are cut at every single space after the material name, so a space at the end or
// two in a row make an empty field that nobody sees: the first such one is named.
std::string extra_fields_reason(std::string_view line)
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
    std::string reason = "has " + std::to_string(fields) + " fields after its material name, more than the "
                         + std::to_string(kFieldSlots) + " of a surface line";
    for (std::size_t field = 1; field <= fields; ++field) {
        const std::size_t column = spaces[field - 1] + 1; // of the space before the field, from 1
        if (field == fields && column == line.size())
            return reason + "; field " + std::to_string(field)
                   + " is empty because the line ends with a space (column " + std::to_string(column) + ")";
        if (field < fields && spaces[field] == spaces[field - 1] + 1)
            return reason + "; field " + std::to_string(field)
                   + " is empty because of two spaces in a row (columns " + std::to_string(column) + " and "
                   + std::to_string(column + 1) + ")";
    }
    return reason;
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

    // A restore replaces a level too, so it waits for the pass lock like a pass.
    PassResult restore(std::string_view level_path)
    {
        try {
            if (auto failure = lock_pass())
                return fail(std::move(*failure));
            return restore_backup(level_path, cache_);
        } catch (const std::bad_alloc&) {
            return fail(failure(PassError::out_of_memory, "There is not enough memory to restore "
                                                              + quoted(level_path)
                                                              + ". Close other programs and try again."));
        }
    }

private:
    PassResult fail(PassFailure failure)
    {
        // The temporary file of a failed pass is not the level's new content:
        // emptied, it keeps no room on a full disk. Lines before one with too
        // many fields stay, to show where the pass stopped.
        if (temp_opened_ && failure.error != PassError::field_table_full) {
            Fd temp(::openat(cache_.fd(), "tmpglix.txt", O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
            struct stat status {};
            if (temp.valid() && ::fstat(temp.get(), &status) == 0 && S_ISREG(status.st_mode)
                && status.st_ino == temp_inode_ && status.st_dev == temp_device_
                && ::ftruncate(temp.get(), 0) != 0)
                failure.message += " The temporary file " + quoted(temp_path_)
                                   + " could not be emptied (" + reason(errno) + ") and takes room until the next pass.";
        }
        PassResult result;
        result.repaired = count_;
        result.failure = std::move(failure);
        result.removed_backups = level_.removed_backups();
        return result;
    }

    PassFailure out_of_memory() const
    {
        if (!replacing_) {
            return failure(PassError::out_of_memory, "There is not enough memory to repair "
                                                         + quoted(level_path_)
                                                         + ". Close other programs and try again. "
                                                           "The level file was not changed.");
        }
        return failure(PassError::out_of_memory,
                       "There was not enough memory to finish replacing " + quoted(level_.target_path()) + "."
                           + (!level_.recovery_path().empty()
                                  ? " The level file may be incomplete; the whole new level is in "
                                        + quoted(level_.recovery_path()) + "."
                                  : " The level file was not changed."));
    }

    // Level texts are single-byte text. A byte order mark of a wider encoding
    // means every other byte would be read as a character and written back mangled.
    std::optional<PassFailure> refuse_wide_text() const
    {
        unsigned char start[4] = {};
        ssize_t n = 0;
        do {
            n = ::pread(level_.read_fd(), start, sizeof start, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            return failure(PassError::read_failed, "Cannot read the level file " + quoted(level_path_) + ": "
                                                       + reason(errno) + ". The level file was not changed.");
        }
        const auto starts_with = [&](std::initializer_list<unsigned char> mark) {
            return static_cast<std::size_t>(n) >= mark.size() && std::equal(mark.begin(), mark.end(), start);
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
        return failure(PassError::not_level_text,
                       quoted(level_path_) + " starts with a " + encoding
                           + " byte order mark, so it is not a level text as the level editor saves "
                             "it. Save it again as plain text (ANSI) and try again. Nothing was changed.");
    }

    PassFailure failure(PassError error, std::string message) const
    {
        return PassFailure{error, std::move(message)};
    }

    // A failure at line NUMBER: PROBLEM says what is wrong with it, SHOWN is the line
    // as it can be read, and NOTE what became of the level.
    PassFailure line_failure(PassError error, std::uint64_t number, const std::string& problem,
                             const std::string& shown, const std::string& note) const
    {
        PassFailure failed = failure(error, "Line " + std::to_string(number) + " of " + quoted(level_path_)
                                                + " " + problem + ":\n" + shown + "\n" + note);
        failed.line = number;
        failed.line_problem = problem + ": " + shown;
        return failed;
    }

    std::optional<PassFailure> open_files()
    {
        if (file_name_.empty()) {
            return failure(PassError::no_file_selected,
                           "No level file is selected: a .jed file must be chosen in the file "
                           "list before Kill GLIXs is clicked.");
        }
        level_path_ = directory_ + "/" + file_name_;
        if (auto failure = level_.open(level_path_))
            return failure;
        if (auto failure = refuse_wide_text())
            return failure;
        if (mode_ == PassMode::check)
            return std::nullopt;
        level_.use_cache(cache_);
        if (auto failure = level_.check_replaceable())
            return failure;

        if (auto failure = open_temporary())
            return failure;
        return level_.create_output();
    }

    // One repair pass at a time per user: passes share the temporary file, and
    // the one that waits must not touch it while the other still writes it.
    std::optional<PassFailure> lock_pass()
    {
        if (auto failure = cache_.open())
            return failure;
        const std::string lock_path = cache_.path() + "/pass.lock";
        lock_.reset(::openat(cache_.fd(), "pass.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock_.valid() && errno == ELOOP) {
            return failure(PassError::cache_folder_unsafe,
                           "The pass lock " + quoted(lock_path)
                               + " is a symbolic link. Remove it and try again. The level file was "
                                 "not changed.");
        }
        if (!lock_.valid()) {
            return failure(PassError::temp_create_failed, "Cannot open the pass lock " + quoted(lock_path)
                                                              + ": " + reason(errno)
                                                              + ". The level file was not changed.");
        }
        const auto deadline = std::chrono::steady_clock::now() + lock_wait_;
        while (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK) {
                return failure(PassError::temp_create_failed, "Cannot lock " + quoted(lock_path) + ": "
                                                                  + reason(errno)
                                                                  + ". The level file was not changed.");
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return failure(PassError::pass_in_progress,
                               "Another GLIX Killer pass is still running (it holds " + quoted(lock_path)
                                   + ") and did not finish within " + duration_text(lock_wait_)
                                   + ". Wait until it ends, then try again. Nothing was changed.");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    std::optional<PassFailure> open_temporary()
    {
        temp_path_ = temporary_file_path();
        const auto cannot_create = [this](int error) {
            return failure(PassError::temp_create_failed, "Cannot create the temporary file "
                                                              + quoted(temp_path_) + ": " + reason(error)
                                                              + ". The level file was not changed.");
        };
        // Truncate only after making sure the temporary file is not the level itself.
        temp_.reset(::openat(cache_.fd(), "tmpglix.txt", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!temp_.valid() && errno == ELOOP) {
            return failure(PassError::cache_folder_unsafe,
                           "The temporary file " + quoted(temp_path_)
                               + " is a symbolic link. Remove it and try again. The level file was "
                                 "not changed.");
        }
        struct stat temp_stat {};
        if (!temp_.valid() || ::fstat(temp_.get(), &temp_stat) != 0)
            return cannot_create(errno);
        if (temp_stat.st_dev == level_.status().st_dev && temp_stat.st_ino == level_.status().st_ino) {
            return failure(PassError::temp_create_failed,
                           quoted(level_path_) + " is the temporary file itself. Nothing was changed.");
        }
        if (!S_ISREG(temp_stat.st_mode)) {
            return failure(PassError::temp_create_failed,
                           "The temporary file " + quoted(temp_path_)
                               + " is not a regular file. The level file was not changed.");
        }
        if (::ftruncate(temp_.get(), 0) != 0)
            return cannot_create(errno);
        temp_opened_ = true;
        temp_device_ = temp_stat.st_dev;
        temp_inode_ = temp_stat.st_ino;
        return std::nullopt;
    }

    PassFailure temp_write_failure(int error) const
    {
        return failure(PassError::temp_write_failed, "Cannot write the temporary file " + quoted(temp_path_)
                                                         + ": " + reason(error)
                                                         + ". The level file was not changed.");
    }

    PassFailure output_failure(const Output& out) const
    {
        if (out.temp_error() != 0)
            return temp_write_failure(out.temp_error());
        return failure(PassError::write_back_failed,
                       "Cannot write the repaired level next to " + quoted(level_.target_path()) + ": "
                           + reason(out.new_error()) + ". The level file was not changed.");
    }

    std::optional<PassFailure> stream()
    {
        Output out(temp_.get(), level_.output_fd());
        LineScanner scanner(descriptor_reader(level_.read_fd()), kBlockSize, kLongestSurfaceLine);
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
            return failure(PassError::read_failed, "Cannot read the level file " + quoted(level_path_) + ": "
                                                       + reason(result.error)
                                                       + ". The level file was not changed.");
        case ScanStatus::empty:
            return failure(PassError::level_empty,
                           "The level file " + quoted(level_path_) + " is empty. Nothing was changed.");
        case ScanStatus::stopped: {
            // The temporary file keeps the lines before the one that does not fit.
            if (!out.flush())
                return output_failure(out);
            const std::string shown = "\"" + visible(overfull_line.substr(0, kShownLine))
                                      + (overfull_line.size() > kShownLine ? "...\"" : "\"");
            return line_failure(PassError::field_table_full, line_number, extra_fields_reason(overfull_line),
                                shown, "The level file was not changed.");
        }
        case ScanStatus::line_too_long:
            return line_failure(PassError::line_too_long, line_number + 1,
                                "names a material but is " + std::to_string(kLongestSurfaceLine >> 20)
                                    + " MiB long or longer, far too long for a surface line",
                                "\"" + printable_start(result.stopped_line) + "\"",
                                "GLIX Killer only repairs surface lines shorter than that. "
                                "The level file was not changed.");
        case ScanStatus::write_error:
            return output_failure(out);
        }
        if (!out.flush())
            return output_failure(out);
        return std::nullopt;
    }

    std::optional<PassFailure> finish()
    {
        if (const int error = temp_.close(); error != 0)
            return temp_write_failure(error);
        // No GLIX, nothing to mend: line ends alone are no reason to rewrite a
        // file that may not even be a level (a wide text, a binary).
        if (count_ == 0)
            return std::nullopt;
        return level_.replace();
    }

    std::string directory_;
    std::string file_name_;
    ProgressObserver& observer_;
    PassMode mode_;
    std::chrono::milliseconds lock_wait_;
    std::uint64_t count_ = 0;

    std::string level_path_;
    std::string temp_path_;
    CacheFolder cache_; // the per-user cache folder, checked to be the user's own
    Fd lock_;           // held until the pass ends
    LevelFile level_;
    Fd temp_;
    bool temp_opened_ = false;
    dev_t temp_device_ = 0;
    ino_t temp_inode_ = 0;
    bool replacing_ = false; // the level itself may already be written
};

} // namespace

std::string temporary_file_path() { return cache_directory() + "/glix-killer/tmpglix.txt"; }

std::string backup_folder_path() { return cache_directory() + "/glix-killer/backups"; }

PassResult run_repair_pass(std::string_view directory, std::string_view file_name, ProgressObserver& observer,
                           PassMode mode, std::chrono::milliseconds lock_wait)
{
    try {
        Pass pass(directory, file_name, observer, mode, lock_wait);
        return pass.run();
    } catch (const std::bad_alloc&) {
        PassResult result;
        result.failure = PassFailure{PassError::out_of_memory,
                                     "There is not enough memory to start a pass. Nothing was changed."};
        return result;
    }
}

PassResult restore_level(std::string_view level_path, std::chrono::milliseconds lock_wait)
{
    QuietObserver observer; // a restore shows no progress
    Pass pass({}, {}, observer, PassMode::repair, lock_wait);
    return pass.restore(level_path);
}

} // namespace glix
