#include "glix/repair_pass.hpp"

#include "glix/surface_rule.hpp"
#include "level_file.hpp"
#include "line_scanner.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace glix {
namespace {

using namespace detail;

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
        if (new_fd_ >= 0)
            new_error_ = write_all(new_fd_, data, size);
        return new_error_ == 0;
    }

    int temp_fd_;
    int new_fd_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    int temp_error_ = 0;
    int new_error_ = 0;
};

std::string parent_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string printable_start(std::string_view line)
{
    constexpr std::size_t kShown = 60;
    std::string shown;
    for (std::size_t i = 0; i < line.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        shown += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    if (line.size() > kShown)
        shown += "...";
    return shown;
}

// One pass over one level. The members are the files it owns for its duration.
class Pass final {
public:
    Pass(std::string_view directory, std::string_view file_name, ProgressObserver& observer)
        : directory_(directory), file_name_(file_name), observer_(observer)
    {
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    PassResult run()
    {
        observer_.busy();
        if (auto failure = open_files())
            return fail(std::move(*failure));
        if (auto failure = stream())
            return fail(std::move(*failure));
        if (auto failure = finish())
            return fail(std::move(*failure));
        observer_.no_longer_busy();
        return PassResult{count_, std::nullopt};
    }

private:
    PassResult fail(PassFailure failure) { return PassResult{count_, std::move(failure)}; }

    PassFailure failure(PassError error, std::string message) const
    {
        return PassFailure{error, std::move(message)};
    }

    std::optional<PassFailure> open_files()
    {
        if (file_name_.empty()) {
            return failure(PassError::no_file_selected,
                           "No level file is selected. Choose a .jed file in the file list, "
                           "then click Kill GLIXs again.");
        }
        level_path_ = directory_ + "/" + file_name_;
        if (auto failure = level_.open(level_path_))
            return failure;

        if (auto failure = open_temporary())
            return failure;
        return level_.create_output();
    }

    std::optional<PassFailure> open_temporary()
    {
        temp_path_ = temporary_file_path();
        const std::string cache = cache_directory();
        const auto cannot_create = [this](int error) {
            return failure(PassError::temp_create_failed, "Cannot create the temporary file "
                               + quoted(temp_path_) + ": " + reason(error)
                               + ". The level file was not changed.");
        };
        if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST)
            return cannot_create(errno);
        if (::mkdir(parent_of(temp_path_).c_str(), 0700) != 0 && errno != EEXIST)
            return cannot_create(errno);

        // Truncate only after making sure the temporary file is not the level itself.
        temp_.reset(::open(temp_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        struct stat temp_stat {};
        if (!temp_.valid() || ::fstat(temp_.get(), &temp_stat) != 0)
            return cannot_create(errno);
        if (temp_stat.st_dev == level_.status().st_dev && temp_stat.st_ino == level_.status().st_ino) {
            return failure(PassError::temp_create_failed,
                           quoted(level_path_) + " is the temporary file itself. Nothing was changed.");
        }
        if (!S_ISREG(temp_stat.st_mode)) {
            return failure(PassError::temp_create_failed, "The temporary file " + quoted(temp_path_)
                               + " is not a regular file. The level file was not changed.");
        }
        if (::ftruncate(temp_.get(), 0) != 0)
            return cannot_create(errno);
        return std::nullopt;
    }

    PassFailure temp_write_failure(int error) const
    {
        return failure(PassError::temp_write_failed, "Cannot write the temporary file "
                           + quoted(temp_path_) + ": " + reason(error)
                           + ". The level file was not changed.");
    }

    PassFailure output_failure(const Output& out) const
    {
        if (out.temp_error() != 0)
            return temp_write_failure(out.temp_error());
        return failure(PassError::write_back_failed, "Cannot write the repaired level next to "
                           + quoted(level_.target_path()) + ": " + reason(out.new_error())
                           + ". The level file was not changed.");
    }

    std::optional<PassFailure> stream()
    {
        Output out(temp_.get(), level_.output_fd());
        LineScanner scanner(level_.read_fd(), kBlockSize);
        std::string rebuilt;
        std::uint64_t line_number = 0;

        const auto on_line = [&](const ScannedLine& line) {
            ++line_number;
            const RuleOutcome outcome
                = line.maybe_surface ? apply_rule(line.text, rebuilt) : RuleOutcome::unchanged;
            if (outcome == RuleOutcome::field_table_full)
                return LineAction::stop;
            if (outcome == RuleOutcome::repaired)
                ++count_;
            observer_.show_count(count_);
            return outcome == RuleOutcome::repaired ? LineAction::replace : LineAction::keep;
        };
        const auto emit = [&out](std::string_view bytes) { return out.append(bytes); };

        const ScanResult result = scanner.run(on_line, rebuilt, emit);
        switch (result.status) {
        case ScanStatus::done:
            break;
        case ScanStatus::read_error:
            return failure(PassError::read_failed, "Cannot read the level file " + quoted(level_path_)
                               + ": " + reason(result.error) + ". The level file was not changed.");
        case ScanStatus::empty:
            return failure(PassError::level_empty, "The level file " + quoted(level_path_)
                               + " is empty. Nothing was changed.");
        case ScanStatus::stopped:
            // The temporary file keeps the lines before the one that does not fit.
            if (!out.flush())
                return output_failure(out);
            return failure(PassError::field_table_full,
                           "Line " + std::to_string(line_number) + " of " + quoted(level_path_)
                               + " has more than 12 fields after its material name:\n"
                               + printable_start(result.stopped_line)
                               + "\nThe level file was not changed.");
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
        return level_.replace();
    }

    std::string directory_;
    std::string file_name_;
    ProgressObserver& observer_;
    std::uint64_t count_ = 0;

    std::string level_path_;
    std::string temp_path_;
    LevelFile level_;
    Fd temp_;
};

} // namespace

std::string temporary_file_path() { return cache_directory() + "/glix-killer/tmpglix.txt"; }

std::string backup_folder_path() { return cache_directory() + "/glix-killer/backups"; }

PassResult run_repair_pass(std::string_view directory, std::string_view file_name,
                           ProgressObserver& observer, PassMode mode)
{
    (void)mode; // TODO: check mode

    Pass pass(directory, file_name, observer);
    return pass.run();
}

} // namespace glix
