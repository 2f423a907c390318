#include "backup_store.hpp"

#include "cache_folder.hpp"
#include "level_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace glix::detail {

bool Snapshot::same_state(const Snapshot& other) const
{
    return same_file(other) && size == other.size && same_time(mtime, other.mtime);
}

Snapshot snapshot_of(const struct stat& status)
{
    return Snapshot{status.st_dev, status.st_ino, static_cast<std::int64_t>(status.st_size), status.st_mtim};
}

namespace {

constexpr std::size_t kSequenceDigits = 12;
constexpr std::size_t kKeyDigits = 16;
constexpr std::size_t kLongestRecord = 64 * 1024;

} // namespace

std::string path_key(std::string_view level)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : level) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex(kKeyDigits, '0');
    for (int i = static_cast<int>(kKeyDigits) - 1; i >= 0; --i, hash >>= 4)
        hex[static_cast<std::size_t>(i)] = digits[hash & 0xf];
    return hex;
}

namespace {

std::string key_of(std::string_view level) { return path_key(level); }

std::string sequence_text(std::uint64_t sequence)
{
    std::string text = std::to_string(sequence);
    if (text.size() < kSequenceDigits)
        text.insert(0, kSequenceDigits - text.size(), '0');
    return text;
}

// "SEQUENCE-KEY": what every file of one backup starts with.
std::string stem_of(std::uint64_t sequence, const std::string& level)
{
    return sequence_text(sequence) + "-" + key_of(level);
}

// The parts of a name in the backups folder: SEQUENCE-KEY.record,
// SEQUENCE-KEY.pending or SEQUENCE-KEY-NAME (a copy).
struct NameParts {
    std::uint64_t sequence = 0;
    std::string key;
    enum class Kind { record, pending, copy } kind = Kind::copy;
};

std::optional<NameParts> parse_name(std::string_view name)
{
    constexpr std::size_t stem = kSequenceDigits + 1 + kKeyDigits;
    if (name.size() <= stem + 1 || name[kSequenceDigits] != '-')
        return std::nullopt;
    NameParts parts;
    for (std::size_t i = 0; i < kSequenceDigits; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return std::nullopt;
        parts.sequence = parts.sequence * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    for (std::size_t i = kSequenceDigits + 1; i < stem; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return std::nullopt;
    parts.key = std::string(name.substr(kSequenceDigits + 1, kKeyDigits));
    const std::string_view rest = name.substr(stem);
    if (rest == ".record")
        parts.kind = NameParts::Kind::record;
    else if (rest == ".pending")
        parts.kind = NameParts::Kind::pending;
    else if (rest[0] == '-')
        parts.kind = NameParts::Kind::copy;
    else
        return std::nullopt;
    return parts;
}

std::string escaped(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string unescaped(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[i + 1] == 'n' ? '\n' : text[i + 1];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string snapshot_text(const Snapshot& s)
{
    return std::to_string(static_cast<unsigned long long>(s.dev)) + " "
           + std::to_string(static_cast<unsigned long long>(s.ino)) + " " + std::to_string(s.size) + " "
           + std::to_string(static_cast<long long>(s.mtime.tv_sec)) + " " + std::to_string(s.mtime.tv_nsec);
}

bool parse_snapshot(const std::string& text, Snapshot& s)
{
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    long long size = 0;
    long long seconds = 0;
    long nanoseconds = 0;
    if (std::sscanf(text.c_str(), "%llu %llu %lld %lld %ld", &dev, &ino, &size, &seconds, &nanoseconds) != 5)
        return false;
    s = Snapshot{static_cast<dev_t>(dev), static_cast<ino_t>(ino), size,
                 timespec{static_cast<std::time_t>(seconds), nanoseconds}};
    return true;
}

bool parse_number(const std::string& text, std::uint64_t& value)
{
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

std::string record_text(const BackupRecord& r)
{
    std::string text = "glix-killer backup 2\n";
    text += "level=" + escaped(r.level) + "\n";
    text += "content=" + escaped(r.content) + "\n";
    text += "made=" + std::to_string(r.made) + "\n";
    text += "maker=" + r.maker + "\n";
    text += std::string("kind=") + (r.by_restore ? "restore" : "repair") + "\n";
    text += "restores=" + std::to_string(r.restores) + "\n";
    text += std::string("route=") + (r.in_place ? "in-place" : "rename") + "\n";
    text += "replaced=" + snapshot_text(r.replaced) + "\n";
    text += "result=" + snapshot_text(r.result) + "\n";
    text += "aside=" + escaped(r.aside) + "\n";
    text += "size=" + std::to_string(r.size) + "\n";
    if (r.has_after)
        text += "after=" + snapshot_text(r.after) + "\n";
    return text;
}

std::optional<BackupRecord> parse_record(const std::string& text, const NameParts& name)
{
    BackupRecord r;
    r.sequence = name.sequence;
    std::size_t start = 0;
    bool first = true;
    bool has_level = false;
    bool has_content = false;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            return std::nullopt; // cut short
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (first) {
            if (line != "glix-killer backup 2")
                return std::nullopt;
            first = false;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            return std::nullopt;
        const std::string field = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        std::uint64_t number = 0;
        bool ok = true;
        if (field == "level") {
            r.level = unescaped(value);
            has_level = true;
        } else if (field == "content") {
            r.content = unescaped(value);
            has_content = true;
        } else if (field == "made") {
            r.made = std::strtoll(value.c_str(), nullptr, 10);
        } else if (field == "maker") {
            r.maker = value;
        } else if (field == "kind") {
            r.by_restore = value == "restore";
        } else if (field == "restores") {
            ok = parse_number(value, r.restores);
        } else if (field == "route") {
            r.in_place = value == "in-place";
        } else if (field == "replaced") {
            ok = parse_snapshot(value, r.replaced);
        } else if (field == "result") {
            ok = parse_snapshot(value, r.result);
        } else if (field == "aside") {
            r.aside = unescaped(value);
        } else if (field == "size") {
            ok = parse_number(value, number);
            r.size = static_cast<std::int64_t>(number);
        } else if (field == "after") {
            ok = parse_snapshot(value, r.after);
            r.has_after = ok;
        }
        if (!ok)
            return std::nullopt;
    }
    // The record must belong to the name it has: its level gives the key, and
    // its copy is one of its own files.
    const std::string stem = sequence_text(name.sequence) + "-" + name.key + "-";
    if (first || !has_level || !has_content || key_of(r.level) != name.key || !r.content.starts_with(stem)
        || r.content.find('/') != std::string::npos || r.aside.find('/') != std::string::npos
        || (!r.aside.empty() && !r.aside.starts_with(".")))
        return std::nullopt;
    return r;
}

} // namespace

int open_plain(int dir, const std::string& name, struct stat& status)
{
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

std::optional<BackupRecord> read_record(int dir, const std::string& name, const NameParts& parts)
{
    struct stat status {};
    Fd fd(open_plain(dir, name, status));
    if (!fd.valid() || status.st_size > static_cast<off_t>(kLongestRecord))
        return std::nullopt;
    // A kept record never changes: one read per process is enough for a
    // batch whose every pass looks at all of them.
    struct Seen {
        dev_t dev;
        ino_t ino;
        off_t size;
        timespec ctime;
        BackupRecord record;
    };
    static std::map<std::string, Seen> seen;
    if (const auto it = seen.find(name);
        it != seen.end() && it->second.dev == status.st_dev && it->second.ino == status.st_ino
        && it->second.size == status.st_size && same_time(it->second.ctime, status.st_ctim))
        return it->second.record;
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t got = 0;
    if (pread_full(fd.get(), text.data(), text.size(), 0, got) != 0 || got != text.size())
        return std::nullopt;
    std::optional<BackupRecord> record = parse_record(text, parts);
    if (record && parts.kind == NameParts::Kind::record) {
        if (seen.size() > 4096)
            seen.clear();
        seen[name] = Seen{status.st_dev, status.st_ino, status.st_size, status.st_ctim, *record};
    }
    return record;
}

std::vector<std::string> names_in(int dir_fd)
{
    std::vector<std::string> names;
    const int copy = ::dup(dir_fd);
    if (copy < 0)
        return names;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir))
        names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

// A file of DIR that gets its name only once it is complete, so that a kill
// leaves nothing half-written under a name a later pass reads.
class NewFile final {
public:
    explicit NewFile(int dir) : dir_(dir) {}
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile()
    {
        if (!temp_name_.empty())
            ::unlinkat(dir_, temp_name_.c_str(), 0); // one that stays is swept by the next prune
    }

    int create()
    {
        if (::access("/proc/self/fd", X_OK) == 0) {
            fd_.reset(::openat(dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
            if (fd_.valid())
                return 0;
        }
        // Without unnamed files: a hidden name that the next pass removes.
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = "." + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".part";
            fd_.reset(::openat(dir_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd_.valid()) {
                temp_name_ = std::move(name);
                return 0;
            }
            if (errno != EEXIST)
                return errno;
        }
        return EEXIST;
    }
    [[nodiscard]] int fd() const { return fd_.get(); }

    // Flushes the file and gives it NAME, which must not exist yet.
    int publish(const std::string& name)
    {
        if (const int error = fsync_retry(fd_.get()))
            return error;
        if (temp_name_.empty()) {
            if (::linkat(AT_FDCWD, proc_fd_path(fd_.get()).c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW)
                != 0)
                return errno;
        } else {
            if (::renameat(dir_, temp_name_.c_str(), dir_, name.c_str()) != 0)
                return errno;
            temp_name_.clear();
        }
        return fd_.close();
    }

private:
    int dir_;
    Fd fd_;
    std::string temp_name_;
};

std::string read_small_file(const char* path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// The start time of process PID in clock ticks since boot, from /proc; empty
// when it cannot be read (no /proc, or no such process).
std::string start_time_of(pid_t pid)
{
    const std::string stat = read_small_file(("/proc/" + std::to_string(pid) + "/stat").c_str());
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return {};
    // POS is the space before field FIELD: the state is field 3, the start time field 22.
    std::size_t field = 3;
    std::size_t pos = paren + 1;
    while (pos < stat.size() && field < 22) {
        pos = stat.find(' ', pos + 1);
        if (pos == std::string::npos)
            return {};
        ++field;
    }
    const std::size_t end = stat.find(' ', pos + 1);
    return stat.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
}

std::string boot_id()
{
    static const std::string id = read_small_file("/proc/sys/kernel/random/boot_id");
    return id;
}

// Whether the process a record names still runs; a tag that cannot be
// checked counts as running, so its backups are kept.
bool maker_runs(const std::string& tag)
{
    char boot[64] = {};
    long long pid = 0;
    char start[32] = {};
    if (std::sscanf(tag.c_str(), "%63s %lld %31s", boot, &pid, start) != 3 || pid <= 0)
        return false;
    if (const std::string now = boot_id(); !now.empty() && now != boot)
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        return false;
    const std::string started = start_time_of(static_cast<pid_t>(pid));
    return started.empty() || started == start;
}

} // namespace

std::string this_process_tag()
{
    // Worked out again in a forked child, which is a process of its own.
    static pid_t tagged = 0;
    static std::string tag;
    if (tagged != ::getpid()) {
        tagged = ::getpid();
        const std::string boot = boot_id();
        const std::string start = start_time_of(tagged);
        tag = (boot.empty() ? std::string("-") : boot) + " " + std::to_string(tagged) + " "
              + (start.empty() ? std::string("-") : start);
    }
    return tag;
}

std::optional<PassFailure> BackupStore::open(const CacheFolder& cache)
{
    path_ = cache.path() + "/backups";
    return cache.open_subfolder("backups", "backup folder", dir_);
}

BackupRecord BackupStore::new_record(const std::string& level) const
{
    std::uint64_t newest = 0;
    for (const std::string& name : names_in(dir_.get()))
        if (const auto parts = parse_name(name))
            newest = std::max(newest, parts->sequence);
    BackupRecord record;
    record.sequence = newest + 1;
    record.level = level;
    record.content = stem_of(record.sequence, level) + "-" + base_of(level, 100);
    record.made = static_cast<std::int64_t>(std::time(nullptr));
    record.maker = this_process_tag();
    return record;
}

std::vector<BackupRecord> BackupStore::records_of(const std::string& level, bool pending) const
{
    const std::string key = key_of(level);
    std::vector<BackupRecord> found;
    for (const std::string& name : names_in(dir_.get())) {
        const auto parts = parse_name(name);
        if (!parts || parts->key != key
            || parts->kind != (pending ? NameParts::Kind::pending : NameParts::Kind::record))
            continue;
        if (auto record = read_record(dir_.get(), name, *parts); record && record->level == level)
            found.push_back(std::move(*record));
    }
    std::sort(found.begin(), found.end(),
              [](const BackupRecord& a, const BackupRecord& b) { return a.sequence < b.sequence; });
    return found;
}

int BackupStore::open_content(const BackupRecord& record) const
{
    struct stat status {};
    const int fd = open_plain(dir_.get(), record.content, status);
    if (fd >= 0 && (status.st_nlink != 1 || status.st_size != record.size)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool BackupStore::has_content(const BackupRecord& record) const
{
    Fd fd(open_content(record));
    return fd.valid();
}

int BackupStore::write_copy(const BackupRecord& record, int from, std::int64_t size)
{
    NewFile copy(dir_.get());
    if (const int error = copy.create())
        return error;
    if (const int error = copy_content(from, copy.fd(), static_cast<off_t>(size)))
        return error;
    // A copy left by a killed pass of the same number; one that stays makes
    // publish fail (the name exists), which reports it.
    ::unlinkat(dir_.get(), record.content.c_str(), 0);
    return copy.publish(record.content);
}

int BackupStore::adopt(const BackupRecord& record, const std::string& aside, int source)
{
    struct stat held {};
    if (::fstat(source, &held) != 0)
        return errno;
    // A copy a killed pass left under this name; the rename below replaces it anyway.
    ::unlinkat(dir_.get(), record.content.c_str(), 0);
    if (::renameat(AT_FDCWD, aside.c_str(), dir_.get(), record.content.c_str()) == 0) {
        // The level's folder may be shared: take only the file the pass holds.
        struct stat moved {};
        if (::fstatat(dir_.get(), record.content.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0
            && moved.st_dev == held.st_dev && moved.st_ino == held.st_ino)
            return 0; // flushed with the record that keeps it
        if (::renameat(dir_.get(), record.content.c_str(), AT_FDCWD, aside.c_str()) != 0)
            ::unlinkat(dir_.get(), record.content.c_str(), 0);
    } else if (errno != EXDEV) {
        // Not there any more, or not movable: the open file is copied instead.
        if (errno != ENOENT && errno != EACCES && errno != EPERM)
            return errno;
    }
    if (const int error = write_copy(record, source, static_cast<std::int64_t>(held.st_size)))
        return error;
    // The copy's name reaches the disk before the file it copies loses its own
    // (the two may be on different file systems, flushed apart).
    if (const int error = fsync_retry(dir_.get()))
        return error;
    struct stat named {};
    // The version is kept in the backups now; a hidden file that stays beside
    // the level is only a second copy of it, which the user may delete.
    if (::lstat(aside.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        ::unlink(aside.c_str());
    return 0;
}

int BackupStore::write_record(const BackupRecord& record, const std::string& name)
{
    NewFile file(dir_.get());
    if (const int error = file.create())
        return error;
    const std::string text = record_text(record);
    if (const int error = write_all(file.fd(), text.data(), text.size()))
        return error;
    ::unlinkat(dir_.get(), name.c_str(), 0); // one that stays makes publish fail, which reports it
    return file.publish(name);
}

// On disk before the level changes: whatever happens next, a later pass
// finds it.
int BackupStore::write_pending(const BackupRecord& record)
{
    if (const int error = write_record(record, stem_of(record.sequence, record.level) + ".pending"))
        return error;
    return fsync_retry(dir_.get());
}

int BackupStore::commit(const BackupRecord& record, bool drop_restored, bool rewrite)
{
    const std::string stem = stem_of(record.sequence, record.level);
    if (rewrite) {
        if (const int error = write_record(record, stem + ".record"))
            return error;
        // A pending record left beside the kept one would be finished again by the next pass.
        if (::unlinkat(dir_.get(), (stem + ".pending").c_str(), 0) != 0 && errno != ENOENT)
            return errno;
    } else if (::renameat(dir_.get(), (stem + ".pending").c_str(), dir_.get(), (stem + ".record").c_str())
               != 0) {
        return errno;
    }
    // A restored backup that stays is removed by the next prune.
    if (drop_restored && record.by_restore)
        remove_generation(record.restores, key_of(record.level));
    // Not flushed here: until the system writes it (or the next pass flushes
    // the folder before it replaces a level), the pending record stands for it.
    return 0;
}

// Best effort, and never a failure: a pending record that stays (not removed,
// or its removal not on disk) is met again by the next pass of the level,
// which finds the level unchanged and discards it the same way; a copy
// without its record is removed by the next prune.
void BackupStore::discard(const BackupRecord& record)
{
    const std::string stem = stem_of(record.sequence, record.level);
    ::unlinkat(dir_.get(), (stem + ".pending").c_str(), 0);
    ::unlinkat(dir_.get(), record.content.c_str(), 0);
    (void)fsync_retry(dir_.get());
}

// The record goes first: a kill in between leaves a copy without a record,
// which the next prune removes. Whether the backup is gone: a record that
// cannot be removed keeps it.
bool BackupStore::remove_generation(std::uint64_t sequence, const std::string& key)
{
    const std::string stem = sequence_text(sequence) + "-" + key;
    if (::unlinkat(dir_.get(), (stem + ".record").c_str(), 0) != 0 && errno != ENOENT)
        return false;
    for (const std::string& name : names_in(dir_.get()))
        if (name.starts_with(stem + "-"))
            ::unlinkat(dir_.get(), name.c_str(),
                       0); // a copy that stays has no record: the next prune tries again
    return true;
}

std::vector<RemovedBackup> BackupStore::prune()
{
    struct Generation {
        std::optional<BackupRecord> record;
        bool pending = false;
        bool unreadable = false; // a record this version cannot read is left alone
        std::vector<std::string> copies;
        std::int64_t size = 0;
    };
    std::map<std::pair<std::uint64_t, std::string>, Generation> generations;
    std::set<std::pair<std::uint64_t, std::string>> awaited;
    for (const std::string& name : names_in(dir_.get())) {
        if (name.starts_with(".") && name.ends_with(".part") && name != "." && name != "..") {
            ::unlinkat(dir_.get(), name.c_str(), 0); // a file a killed pass was writing
            continue;
        }
        const auto parts = parse_name(name);
        if (!parts)
            continue;
        Generation& generation = generations[{parts->sequence, parts->key}];
        switch (parts->kind) {
        case NameParts::Kind::pending:
            generation.pending = true;
            // A restore stopped before the exchange is run again: what it
            // restores must still be there.
            if (const auto record = read_record(dir_.get(), name, *parts); record && record->by_restore)
                awaited.insert({record->restores, parts->key});
            break;
        case NameParts::Kind::record:
            generation.record = read_record(dir_.get(), name, *parts);
            generation.unreadable = !generation.record;
            break;
        case NameParts::Kind::copy:
            generation.copies.push_back(name);
            break;
        }
    }

    std::int64_t total = 0;
    std::vector<std::pair<std::uint64_t, std::string>> kept;
    for (auto& [id, generation] : generations) {
        if (generation.pending || generation.unreadable) {
            for (const std::string& name : generation.copies) {
                struct stat status {};
                if (::fstatat(dir_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
                    total += status.st_size;
            }
            continue;
        }
        const std::string stem = sequence_text(id.first) + "-" + id.second;
        if (!generation.record) {
            // A copy whose record was never written: its pass was killed. Here
            // and below, a file that cannot be removed is tried again next time.
            for (const std::string& name : generation.copies)
                ::unlinkat(dir_.get(), name.c_str(), 0);
            continue;
        }
        bool has_copy = false;
        for (const std::string& name : generation.copies) {
            if (name != generation.record->content) {
                ::unlinkat(dir_.get(), name.c_str(), 0);
                continue;
            }
            struct stat status {};
            if (::fstatat(dir_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISREG(status.st_mode)) {
                has_copy = true;
                generation.size = status.st_size;
            }
        }
        if (!has_copy) {
            ::unlinkat(dir_.get(), (stem + ".record").c_str(), 0); // nothing left to restore
            continue;
        }
        total += generation.size;
        kept.push_back(id);
    }

    // Protected: the newest backup of each of the kBackupLimit levels replaced
    // last, those a stopped restore puts back, and whatever a process that
    // still runs made.
    std::set<std::pair<std::uint64_t, std::string>> protect = awaited;
    std::set<std::string> levels;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (levels.size() < kBackupLimit && levels.insert(it->second).second)
            protect.insert(*it);
    }
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t oldest_kept = now - std::int64_t{kBackupDays} * 24 * 60 * 60;
    std::vector<RemovedBackup> removed;
    for (const auto& id : kept) { // oldest first
        const Generation& generation = generations[id];
        if (protect.contains(id))
            continue;
        const bool too_old = generation.record->made < oldest_kept;
        if (!too_old && total <= static_cast<std::int64_t>(kBackupBudget))
            continue;
        if (maker_runs(generation.record->maker))
            continue;
        if (!remove_generation(id.first, id.second))
            continue; // still there: not named as removed
        total -= generation.size;
        removed.push_back(RemovedBackup{generation.record->level, path_of(generation.record->content),
                                        generation.record->made, too_old});
    }
    // A removal the disk loses in a crash is only a backup kept a little
    // longer: the next prune removes it again. Pruning never fails a pass.
    if (!removed.empty())
        (void)fsync_retry(dir_.get());
    return removed;
}

namespace {

// Backups made before records were numbered: KEY.path holds the level's path
// and a line end, KEY-NAME the copy. They are only read, never changed: the
// restore's own backup is numbered, so the next restore finds that one.
std::optional<BackupRecord> earlier_layout_backup(const BackupStore& store, const std::string& level)
{
    const std::string key = path_key(level);
    struct stat status {};
    Fd named(open_plain(store.fd(), key + ".path", status));
    if (!named.valid())
        return std::nullopt;
    std::string text(level.size() + 2, '\0');
    std::size_t got = 0;
    if (pread_full(named.get(), text.data(), text.size(), 0, got) != 0 || text.substr(0, got) != level + "\n")
        return std::nullopt;
    BackupRecord record;
    record.level = level;
    record.content = key + "-" + base_of(level, 100);
    Fd copy(open_plain(store.fd(), record.content, status));
    if (!copy.valid())
        return std::nullopt;
    record.size = static_cast<std::int64_t>(status.st_size); // open_content checks the links
    return record;
}

} // namespace

PassResult restore_backup(std::string_view level_path, const CacheFolder& cache)
{
    PassResult result;
    const auto failed = [&result](PassFailure failure) {
        failure.restore = true;
        result.failure = std::move(failure);
        return std::move(result);
    };
    const auto failure_at = [level_path](PassError error, const std::string& other, int system = 0) {
        PassFailure failure(error, std::string(level_path),
                            system == 0 ? std::error_code()
                                        : std::error_code(system, std::generic_category()));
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
    std::vector<BackupRecord> kept = store.records_of(level.target_path(), false);
    if (kept.empty()) {
        if (auto earlier = earlier_layout_backup(store, level.target_path()))
            kept.push_back(std::move(*earlier));
    }
    if (kept.empty()) {
        PassFailure none = failure_at(PassError::no_backup, {});
        none.backups = store.path();
        return failed(std::move(none));
    }
    const BackupRecord& newest = kept.back();
    // Checked before a byte goes to the level's folder.
    Fd backup(store.open_content(newest));
    if (!backup.valid()) {
        return failed(failure_at(PassError::backup_unusable, store.path_of(newest.content)));
    }
    if (auto failure = level.create_output())
        return failed(std::move(*failure));
    if (const int error = copy_content(backup.get(), level.output_fd(), static_cast<off_t>(newest.size))) {
        return failed(failure_at(PassError::backup_copy_failed, store.path_of(newest.content), error));
    }
    // A backup of the earlier layout (sequence 0) does not say what the level was after it.
    result.restore.replaced_was_edited
        = newest.sequence != 0 && (!newest.has_after || !newest.after.same_state(snapshot_of(level.status())));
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

} // namespace glix::detail
