#include "glix/repair_pass.hpp"

#include "glix/surface_rule.hpp"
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

constexpr std::size_t kBlockSize = std::size_t{1} << 20;

std::string reason(int error) { return std::generic_category().message(error); }

std::string quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

class Fd final {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes and reports the close's own error, which can carry a deferred write failure.
    int close()
    {
        const int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0)
            return errno;
        return 0;
    }

private:
    int fd_ = -1;
};

int write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int fsync_retry(int fd)
{
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

// Buffered output that goes to the temporary file and, unless the level is
// rewritten in place, to the new level file at the same time. Remembers the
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

std::string home_directory()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return "/";
}

std::string cache_directory()
{
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/')
        return cache;
    return home_directory() + "/.cache";
}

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
    Pass(std::string_view directory, std::string_view file_name, ProgressObserver& observer, PassMode mode)
        : directory_(directory), file_name_(file_name), observer_(observer), mode_(mode)
    {
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    ~Pass()
    {
        if (!new_path_.empty())
            ::unlink(new_path_.c_str());
    }

    PassResult run()
    {
        observer_.busy();
        if (auto failure = open_files())
            return fail(std::move(*failure));
        if (auto failure = stream())
            return fail(std::move(*failure));
        if (mode_ == PassMode::repair) {
            if (auto failure = finish())
                return fail(std::move(*failure));
        }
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
                           "No level file is selected: a .jed file must be chosen in the file "
                           "list before Kill GLIXs is clicked.");
        }
        level_path_ = directory_ + "/" + file_name_;
        const auto cannot_open = [this](int error) {
            return failure(PassError::level_open_failed, "Cannot open the level file "
                               + quoted(level_path_) + ": " + reason(error) + ".");
        };

        // Non-blocking so that a FIFO is refused below instead of waiting for a writer.
        level_.reset(::open(level_path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!level_.valid() || ::fstat(level_.get(), &level_stat_) != 0)
            return cannot_open(errno);
        if (!S_ISREG(level_stat_.st_mode)) {
            return failure(PassError::not_regular_file,
                           quoted(level_path_) + " is not a regular file. Nothing was changed.");
        }
        ::fcntl(level_.get(), F_SETFL, ::fcntl(level_.get(), F_GETFL) & ~O_NONBLOCK);
        if (mode_ == PassMode::check)
            return std::nullopt;
        {
            // Refuse a level we may not rewrite before writing anything at all.
            Fd probe(::open(level_path_.c_str(), O_WRONLY | O_CLOEXEC));
            if (!probe.valid()) {
                return failure(PassError::level_not_writable, "Cannot write the level file "
                                   + quoted(level_path_) + ": " + reason(errno)
                                   + ". Nothing was changed.");
            }
        }
        // A symbolic link stays a link: its target is what gets replaced.
        char resolved[PATH_MAX];
        if (::realpath(level_path_.c_str(), resolved) == nullptr)
            return cannot_open(errno);
        target_path_ = resolved;

        if (auto failure = open_temporary())
            return failure;
        return open_new_level();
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
        if (temp_stat.st_dev == level_stat_.st_dev && temp_stat.st_ino == level_stat_.st_ino) {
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

    std::optional<PassFailure> open_new_level()
    {
        const std::string folder = parent_of(target_path_);
        // The new file's name must stay within the file system's limit even for a
        // level whose own name is near it.
        const std::string base = target_path_.substr(target_path_.rfind('/') + 1, 200);
        std::string pattern = folder + "/." + base + ".glix-XXXXXX";
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // A folder that takes no new file, around a level we may write: rewrite in place.
            if (error == EACCES || error == EPERM) {
                in_place_ = true;
                return std::nullopt;
            }
            return failure(PassError::write_back_failed, "Cannot write the repaired level into "
                               + quoted(folder) + ": " + reason(error)
                               + ". The level file was not changed.");
        }
        new_level_.reset(fd);
        new_path_ = pattern;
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
                           + quoted(target_path_) + ": " + reason(out.new_error())
                           + ". The level file was not changed.");
    }

    std::optional<PassFailure> stream()
    {
        Output out(temp_.get(), new_level_.get());
        LineScanner scanner(level_.get(), kBlockSize);
        std::string rebuilt;
        std::uint64_t line_number = 0;

        const auto on_line = [&](const ScannedLine& line) {
            ++line_number;
            const RuleOutcome outcome
                = line.maybe_surface ? apply_rule(line.text, rebuilt) : RuleOutcome::unchanged;
            if (outcome == RuleOutcome::field_table_full)
                return LineAction::stop;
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
        if (in_place_)
            return write_in_place();

        const auto cannot_replace = [this](int error) {
            return failure(PassError::write_back_failed, "Cannot replace the level file "
                               + quoted(target_path_) + ": " + reason(error)
                               + ". The level file was not changed.");
        };
        if (::fchmod(new_level_.get(), level_stat_.st_mode & 07777) != 0)
            return cannot_replace(errno);
        if (const int error = fsync_retry(new_level_.get()); error != 0)
            return cannot_replace(error);
        if (const int error = new_level_.close(); error != 0)
            return cannot_replace(error);
        if (::rename(new_path_.c_str(), target_path_.c_str()) != 0)
            return cannot_replace(errno);
        new_path_.clear();

        const std::string folder = parent_of(target_path_);
        Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const int error = dir.valid() ? fsync_retry(dir.get()) : errno;
        if (error != 0 && error != EINVAL) {
            return failure(PassError::write_back_failed,
                           "The repaired level replaced " + quoted(target_path_)
                               + ", but its folder could not be flushed to disk: " + reason(error)
                               + ".");
        }
        return std::nullopt;
    }

    // Used only when the level's folder takes no new file: the level is
    // truncated and refilled from the temporary file, which keeps the whole result.
    std::optional<PassFailure> write_in_place()
    {
        const auto failed = [this](int error) {
            return failure(PassError::in_place_write_back_failed,
                           "Writing the repaired level back into " + quoted(target_path_)
                               + " failed: " + reason(error)
                               + ". The level file may be incomplete; the whole repaired level is in "
                               + quoted(temp_path_) + ".");
        };
        Fd source(::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!source.valid())
            return failed(errno);
        Fd target(::open(target_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (!target.valid())
            return failed(errno);
        std::vector<char> buffer(kBlockSize);
        for (;;) {
            const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return failed(errno);
            }
            if (n == 0)
                break;
            if (const int error = write_all(target.get(), buffer.data(), static_cast<std::size_t>(n)))
                return failed(error);
        }
        if (const int error = fsync_retry(target.get()); error != 0)
            return failed(error);
        if (const int error = target.close(); error != 0)
            return failed(error);
        return std::nullopt;
    }

    std::string directory_;
    std::string file_name_;
    ProgressObserver& observer_;
    PassMode mode_;
    std::uint64_t count_ = 0;

    std::string level_path_;
    std::string target_path_;
    std::string temp_path_;
    std::string new_path_; // removed by the destructor unless renamed over the level
    struct stat level_stat_ {};
    Fd level_;
    Fd temp_;
    Fd new_level_; // stays closed when the level is rewritten in place
    bool in_place_ = false;
};

} // namespace

std::string temporary_file_path() { return cache_directory() + "/glix-killer/tmpglix.txt"; }

std::string backup_folder_path() { return cache_directory() + "/glix-killer/backups"; }

PassResult restore_level(std::string_view level_path)
{
    // TODO: backups are not kept yet.
    return PassResult{0, PassFailure{PassError::write_back_failed,
                                     "No backup of " + quoted(level_path) + " was found."}};
}

PassResult run_repair_pass(std::string_view directory, std::string_view file_name,
                           ProgressObserver& observer, PassMode mode)
{
    Pass pass(directory, file_name, observer, mode);
    return pass.run();
}

} // namespace glix
