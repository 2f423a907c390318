#include "backup_store.hpp"

#include "cache_folder.hpp"
#include "file_content.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace glix::detail {

Snapshot snapshot_of(const files::Identity& identity)
{
    return Snapshot{identity.device, identity.file, static_cast<std::int64_t>(identity.size),
                    identity.modified};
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
    using Kind = ListedName::Kind; // never other
    std::uint64_t sequence = 0;
    std::string_view key; // within the name parsed, which must outlive it
    Kind kind = Kind::copy;
};

// The number NAME starts with and its digits; nothing when it starts with
// none. TOO_LARGE: the digits say a number past the largest one held.
struct LeadingNumber {
    std::uint64_t value = 0;
    std::size_t digits = 0;
    bool too_large = false;
};

LeadingNumber leading_number(std::string_view name)
{
    LeadingNumber number;
    for (; number.digits < name.size() && name[number.digits] >= '0' && name[number.digits] <= '9';
         ++number.digits) {
        const auto digit = static_cast<std::uint64_t>(name[number.digits] - '0');
        if (number.value > (UINT64_MAX - digit) / 10)
            number.too_large = true;
        else
            number.value = number.value * 10 + digit;
    }
    return number;
}

// Numbers are written with at least kSequenceDigits digits, and with no
// leading zero past that: a name in any other form is no backup's.
std::optional<NameParts> parse_name(std::string_view name)
{
    const LeadingNumber number = leading_number(name);
    if (number.digits < kSequenceDigits || number.too_large
        || (number.digits > kSequenceDigits && name[0] == '0'))
        return std::nullopt;
    const std::size_t stem = number.digits + 1 + kKeyDigits;
    if (name.size() <= stem + 1 || name[number.digits] != '-')
        return std::nullopt;
    NameParts parts;
    parts.sequence = number.value;
    for (std::size_t i = number.digits + 1; i < stem; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return std::nullopt;
    parts.key = name.substr(number.digits + 1, kKeyDigits);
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

ListedName listed_name(std::string name, std::uint64_t number)
{
    ListedName entry{std::move(name), number, 0, ListedName::Kind::other};
    if (const auto parts = parse_name(entry.name)) {
        entry.sequence = parts->sequence;
        entry.kind = parts->kind;
    }
    return entry;
}

// What parse_name said of ENTRY's name; the key points into that name.
std::optional<NameParts> parts_of(const ListedName& entry)
{
    if (entry.kind == ListedName::Kind::other)
        return std::nullopt;
    return NameParts{entry.sequence,
                     std::string_view(entry.name).substr(entry.name.find('-') + 1, kKeyDigits), entry.kind};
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

constexpr std::int64_t kNanoseconds = 1'000'000'000;

// The time is written as seconds and nanoseconds, as records always had it.
std::string snapshot_text(const Snapshot& s)
{
    std::int64_t seconds = s.mtime / kNanoseconds;
    std::int64_t nanoseconds = s.mtime % kNanoseconds;
    if (nanoseconds < 0) {
        nanoseconds += kNanoseconds;
        --seconds;
    }
    return std::to_string(static_cast<unsigned long long>(s.dev)) + " "
           + std::to_string(static_cast<unsigned long long>(s.ino)) + " " + std::to_string(s.size) + " "
           + std::to_string(static_cast<long long>(seconds)) + " "
           + std::to_string(static_cast<long long>(nanoseconds));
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
    s = Snapshot{dev, ino, size, static_cast<std::int64_t>(seconds) * kNanoseconds + nanoseconds};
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
    const std::string stem = sequence_text(name.sequence) + "-" + std::string(name.key) + "-";
    if (first || !has_level || !has_content || key_of(r.level) != name.key || !r.content.starts_with(stem)
        || r.content.find('/') != std::string::npos || r.aside.find('/') != std::string::npos
        || (!r.aside.empty() && !r.aside.starts_with(".")))
        return std::nullopt;
    return r;
}

} // namespace

files::File open_plain(const files::Folder& dir, const std::string& name, files::Identity& identity)
{
    files::Result<files::File> opened = dir.open(name, files::OpenMode::read);
    if (!opened)
        return {};
    files::Result<files::Identity> status = opened.value.identity();
    if (!status || status.value.kind != files::FileKind::regular)
        return {};
    identity = status.value;
    return std::move(opened.value);
}

namespace {

// What was read of each file of a backups folder, kept for the process: every
// pass of a batch looks at every backup, yet nothing in the folder changes
// under its name (files are written whole under no name, then named), so a
// record is read and a copy looked at once. Held by name and checked against
// the file number the folder lists now; a name this process removes is
// forgotten, since a new file under it may get the same number. Only the
// prune goes by it, and a name someone else empties and fills again between
// two passes may show the number it had: a backup that is to go is decided
// again on its record read anew. A record filled again under its name names
// the same level and copy; only its made time and maker may differ.
struct Known {
    std::uint64_t number = 0;
    std::shared_ptr<const BackupRecord> record; // of a ".record"
    bool is_copy = false;
    files::FileKind kind = files::FileKind::other;
    std::uint64_t size = 0;
};

class KnownFiles {
public:
    std::optional<Known> find(const std::string& folder, const std::string& name, std::uint64_t number)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (number == 0 || folder != folder_)
            return std::nullopt;
        const auto it = known_.find(name);
        if (it == known_.end() || it->second.number != number)
            return std::nullopt;
        return it->second;
    }
    void keep(const std::string& folder, const std::string& name, Known known)
    {
        if (known.number == 0)
            return;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (folder != folder_ || known_.size() > kMostKnown) {
            known_.clear();
            folder_ = folder;
        }
        known_[name] = std::move(known);
    }
    void forget(const std::string& folder, const std::string& name)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (folder == folder_)
            known_.erase(name);
    }

private:
    static constexpr std::size_t kMostKnown = 8192;
    std::mutex mutex_;
    std::string folder_; // one backups folder at a time
    std::unordered_map<std::string, Known> known_;
};

KnownFiles& known_files()
{
    static KnownFiles* const known = new KnownFiles; // never destroyed: a pass may run to the exit
    return *known;
}

// The whole of NAME, a plain file no longer than a record can be; STATUS
// tells what it was when opened.
std::optional<std::string> record_text_at(const files::Folder& dir, const std::string& name,
                                          files::Identity& status)
{
    const files::File file = open_plain(dir, name, status);
    if (!file.is_open() || status.size > kLongestRecord)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(status.size), '\0');
    const files::Result<std::size_t> got = file.read_at(0, text.data(), text.size());
    if (!got || got.value != text.size())
        return std::nullopt;
    return text;
}

// NAME of the backups folder DIR, whose path is FOLDER. NUMBER: the file
// number the listing gave for NAME; 0 to read it whatever is known.
std::shared_ptr<const BackupRecord> read_record(const files::Folder& dir, const std::string& folder,
                                                const std::string& name, std::uint64_t number,
                                                const NameParts& parts)
{
    const bool kept = parts.kind == NameParts::Kind::record;
    if (kept) {
        if (std::optional<Known> known = known_files().find(folder, name, number); known && known->record)
            return known->record;
    }
    files::Identity status;
    const std::optional<std::string> text = record_text_at(dir, name, status);
    if (!text)
        return nullptr;
    std::optional<BackupRecord> parsed = parse_record(*text, parts);
    if (!parsed)
        return nullptr;
    auto record = std::make_shared<const BackupRecord>(std::move(*parsed));
    if (kept)
        known_files().keep(folder, name, Known{status.file, record, false, {}, 0});
    return record;
}

// A file named before its text reached the disk, and the system went down:
// empty, or of its length but zeros (NTFS, ext4 without a journal).
bool holds_no_text(const files::Folder& dir, const std::string& name)
{
    files::Identity status;
    const std::optional<std::string> text = record_text_at(dir, name, status);
    return text && text->find_first_not_of('\0') == std::string::npos;
}

struct CopyFacts {
    files::FileKind kind = files::FileKind::other;
    std::uint64_t size = 0;
};

// The entry NAME (a link not followed), known or looked at; nothing when it cannot be.
std::optional<CopyFacts> copy_facts(const files::Folder& dir, const std::string& folder,
                                    const std::string& name, std::uint64_t number)
{
    if (std::optional<Known> known = known_files().find(folder, name, number); known && known->is_copy)
        return CopyFacts{known->kind, known->size};
    const files::Result<files::Identity> status = dir.identity(name);
    if (!status)
        return std::nullopt;
    known_files().keep(folder, name,
                       Known{status.value.file, nullptr, true, status.value.kind, status.value.size});
    return CopyFacts{status.value.kind, status.value.size};
}

// A copy or a record is written whole under no name a later pass reads, then
// named. FILL writes it.
files::Result<files::NewFile> write_unnamed(const files::Folder& dir,
                                            const std::function<files::FileError(files::File&)>& fill)
{
    files::Result<files::NewFile> made = dir.create_temporary();
    if (!made)
        return made;
    if (const files::FileError error = fill(made.value.file()))
        return {{}, error};
    return made;
}

// Names FILE, written by write_unnamed, NAME. MAY_EXIST: NAME may be there
// already (else the folder's listing says it is not). FLUSH_FIRST false:
// named before it is flushed, so that the file, its name and whatever work
// starts before its flush reach the disk in one journal commit; a crash until
// that flush may leave NAME empty or zeros (a pending record only, which the
// next prune removes).
files::FileError name_written(const files::Folder& dir, files::NewFile& file, const std::string& name,
                              bool may_exist, bool flush_first)
{
    // A file of that name left by a killed pass of the same number; one that
    // stays makes publish fail (the name exists), which reports it.
    if (may_exist) {
        if (const files::FileError error = dir.remove(name);
            error && error.code != files::FileErrc::not_found)
            return error;
    }
    return dir.publish(file, name, flush_first);
}

// Written whole, flushed, then named.
files::FileError write_new(const files::Folder& dir, const std::string& name, bool may_exist,
                           const std::function<files::FileError(files::File&)>& fill)
{
    files::Result<files::NewFile> made = write_unnamed(dir, fill);
    if (!made)
        return made.error;
    if (const files::FileError error = name_written(dir, made.value, name, may_exist, true))
        return error;
    return made.value.file().close();
}

} // namespace

std::optional<PassFailure> BackupStore::open(const CacheFolder& cache)
{
    path_ = files::join(cache.path(), "backups");
    return cache.open_subfolder("backups", "backup folder", dir_);
}

files::Result<BackupRecord> BackupStore::new_record(const std::string& level, std::string* highest) const
{
    // A number taken twice would make this backup's copy replace an older one's.
    // Every name that starts with a number counts, whatever its form, and
    // none is ever followed by a number that wraps round.
    const files::Result<const Listing*> names = listing();
    if (!names)
        return {{}, names.error};
    std::uint64_t newest = 0;
    const std::string* newest_name = nullptr;
    for (const ListedName& entry : *names.value) {
        const LeadingNumber number = leading_number(entry.name);
        if (number.digits == 0 || number.digits == entry.name.size() || entry.name[number.digits] != '-')
            continue;
        if (number.too_large || number.value == UINT64_MAX) {
            if (highest != nullptr)
                *highest = entry.name;
            return {{}, files::FileError{files::FileErrc::invalid_name, 0}};
        }
        if (newest_name == nullptr || number.value > newest) {
            newest = number.value;
            newest_name = &entry.name;
        }
    }
    BackupRecord record;
    record.sequence = newest + 1;
    record.level = level;
    record.content = stem_of(record.sequence, level) + "-" + files::name_of(level, 100);
    record.made = static_cast<std::int64_t>(std::time(nullptr));
    record.maker = files::this_process_tag();
    return {std::move(record), {}};
}

files::Result<std::vector<BackupRecord>> BackupStore::records_of(const std::string& level, bool pending) const
{
    const std::string key = key_of(level);
    const files::Result<const Listing*> names = listing();
    if (!names)
        return {{}, names.error};
    std::vector<BackupRecord> found;
    for (const ListedName& entry : *names.value) {
        const auto parts = parts_of(entry);
        if (!parts || parts->kind != (pending ? NameParts::Kind::pending : NameParts::Kind::record)
            || parts->key != key)
            continue;
        // Read again, never taken from what the prune knows: a restore takes
        // no record that has become a link or another file since.
        if (auto record = read_record(dir_, path_, entry.name, 0, *parts); record && record->level == level)
            found.push_back(*record);
    }
    std::sort(found.begin(), found.end(),
              [](const BackupRecord& a, const BackupRecord& b) { return a.sequence < b.sequence; });
    return {std::move(found), {}};
}

files::File BackupStore::open_content(const BackupRecord& record) const
{
    files::Identity status;
    files::File file = open_plain(dir_, record.content, status);
    if (file.is_open() && (status.links != 1 || static_cast<std::int64_t>(status.size) != record.size))
        return {};
    return file;
}

bool BackupStore::has_content(const BackupRecord& record) const { return open_content(record).is_open(); }

files::FileError BackupStore::write_copy(const BackupRecord& record, const files::File& from,
                                         std::int64_t size)
{
    const files::FileError error
        = write_new(dir_, record.content, may_hold(record.content), [&from, size](files::File& copy) {
              return copy_content(from, copy, static_cast<std::uint64_t>(size));
          });
    changed(error, {}, record.content);
    return error;
}

files::FileError BackupStore::adopt(const BackupRecord& record, const files::Folder* level_folder,
                                    const std::string& aside, const files::Identity& held,
                                    const files::File* source, std::string& left_here)
{
    // A copy a killed pass left under this name; the move below replaces it anyway.
    if (may_hold(record.content)) {
        if (const files::FileError error = remove(record.content);
            error && error.code != files::FileErrc::not_found)
            return error;
    }
    files::FileError moved = level_folder != nullptr ? level_folder->move_to(aside, dir_, record.content)
                                                     : files::FileError{files::FileErrc::access_denied, 0};
    changed(moved, {}, record.content);
    if (!moved) {
        // The level's folder may be shared: take only the file the pass held.
        const files::Result<files::Identity> now = dir_.identity(record.content);
        if (now && now.value.same_file(held))
            return {}; // flushed with the record that keeps it
        const files::FileError moved_back = dir_.move_to(record.content, *level_folder, aside);
        changed(moved_back, record.content, {});
        if (moved_back) {
            // Someone else's file, which stays whole: under a name no pass
            // reads or prunes, so that the copy below can take the record's.
            const std::string kept = "not-a-backup-" + aside;
            const files::FileError renamed = dir_.rename(record.content, kept);
            changed(renamed, record.content, kept);
            if (const files::FileError& error = renamed) {
                left_here = path_of(record.content);
                return error;
            }
            left_here = path_of(kept);
        }
    } else if (moved.code != files::FileErrc::other_volume && moved.code != files::FileErrc::not_found
               && moved.code != files::FileErrc::access_denied) {
        return moved;
    }
    // Not there any more, not movable, or on another volume: copied instead.
    files::File opened;
    if (source == nullptr && level_folder != nullptr) {
        files::Identity status;
        opened = open_plain(*level_folder, aside, status);
        // Its change time moved when it got its second name; its content did not.
        if (opened.is_open() && !snapshot_of(status).same_state(snapshot_of(held)))
            opened = files::File();
        source = &opened;
    }
    if (source == nullptr || !source->is_open())
        return {files::FileErrc::changed, 0};
    if (const files::FileError error = write_copy(record, *source, static_cast<std::int64_t>(held.size)))
        return error;
    // The copy's name reaches the disk before the file it copies loses its own
    // (the two may be on different volumes, flushed apart).
    if (const files::FileError error = dir_.flush())
        return error;
    // The version is kept in the backups now; a hidden file that stays beside
    // the level is only a second copy of it, which the user may delete.
    opened = files::File();
    if (level_folder != nullptr) {
        if (const files::Result<files::Identity> named = level_folder->identity(aside);
            named && named.value.same_file(held))
            (void)level_folder->remove(aside); // best effort, as said above
    }
    return {};
}

files::FileError BackupStore::remove(const std::string& name) const
{
    const files::FileError error = dir_.remove(name);
    changed(error.code == files::FileErrc::not_found ? files::FileError{} : error, name, {});
    return error;
}

bool BackupStore::may_hold(const std::string& name) const
{
    return !listed() || std::any_of(listed()->begin(), listed()->end(), [&name](const ListedName& entry) {
        return entry.name == name;
    });
}

files::Result<const BackupStore::Listing*> BackupStore::listing() const
{
    if (!listed()) {
        files::Result<std::vector<files::NumberedName>> names = dir_.numbered_names();
        if (!names)
            return {nullptr, names.error};
        Listing entries;
        entries.reserve(names.value.size() + 8);
        for (files::NumberedName& entry : names.value)
            entries.push_back(listed_name(std::move(entry.name), entry.number));
        listed() = std::move(entries);
    }
    return {&*listed(), {}};
}

void BackupStore::changed(const files::FileError& error, const std::string& gone,
                          const std::string& named) const
{
    // Whether or not the change took, a file read under either name before may be gone.
    for (const std::string* name : {&gone, &named})
        if (!name->empty())
            known_files().forget(path_, *name);
    if (!listed())
        return;
    if (error) {
        listed().reset(); // what the folder holds now is not known: listed again when needed
        return;
    }
    const auto is = [](const std::string& name) {
        return [&name](const ListedName& entry) { return entry.name == name; };
    };
    if (!gone.empty())
        std::erase_if(*listed(), is(gone));
    if (!named.empty()) {
        std::erase_if(*listed(), is(named));
        listed()->push_back(listed_name(named, 0)); // its number is not known: read when needed
    }
}

files::FileError BackupStore::write_record(const BackupRecord& record, const std::string& name)
{
    const std::string text = record_text(record);
    const files::FileError error
        = write_new(dir_, name, may_hold(name), [&text](files::File& file) { return file.write(text); });
    changed(error, {}, name);
    return error;
}

std::string BackupStore::pending_name(const BackupRecord& record)
{
    return stem_of(record.sequence, record.level) + ".pending";
}

// On disk before the level changes: whatever happens next, a later pass
// finds it.
files::FileError BackupStore::write_pending(const BackupRecord& record)
{
    if (const files::FileError error = write_record(record, pending_name(record)))
        return error;
    return dir_.flush();
}

files::Result<files::NewFile> BackupStore::name_pending(const BackupRecord& record)
{
    const std::string name = pending_name(record);
    const std::string text = record_text(record);
    files::Result<files::NewFile> made
        = write_unnamed(dir_, [&text](files::File& file) { return file.write(text); });
    const files::FileError error
        = made ? name_written(dir_, made.value, name, may_hold(name), false) : made.error;
    changed(error, {}, name);
    if (error)
        return {{}, error};
    return made;
}

files::FileError BackupStore::flush_pending(files::NewFile& named)
{
    if (const files::FileError error = named.file().flush())
        return error;
    if (const files::FileError error = named.file().close())
        return error;
    return dir_.flush();
}

files::FileError BackupStore::commit(const BackupRecord& record, bool drop_restored, bool rewrite)
{
    const std::string stem = stem_of(record.sequence, record.level);
    if (rewrite) {
        if (const files::FileError error = write_record(record, stem + ".record"))
            return error;
        // A pending record left beside the kept one would be finished again by the next pass.
        if (const files::FileError error = remove(stem + ".pending");
            error && error.code != files::FileErrc::not_found)
            return error;
    } else {
        const files::FileError error = dir_.rename(stem + ".pending", stem + ".record");
        changed(error, stem + ".pending", stem + ".record");
        if (error)
            return error;
    }
    // A restored backup that stays is removed by the next prune.
    if (drop_restored && record.by_restore)
        remove_generation(record.restores, key_of(record.level));
    // Not flushed here: until the system writes it (or the next pass flushes
    // the folder before it replaces a level), the pending record stands for it.
    return {};
}

// Best effort, and never a failure: a pending record that stays (not removed,
// or its removal not on disk) is met again by the next pass of the level,
// which finds the level unchanged and discards it the same way; a copy
// without its record is removed by the next prune.
void BackupStore::discard(const BackupRecord& record)
{
    const std::string stem = stem_of(record.sequence, record.level);
    (void)remove(stem + ".pending");
    (void)remove(record.content);
    (void)dir_.flush();
}

// The record goes first: a kill in between leaves a copy without a record,
// which the next prune removes. Whether the backup is gone: a record that
// cannot be removed keeps it.
bool BackupStore::remove_generation(std::uint64_t sequence, const std::string& key,
                                    const std::vector<std::string>* copies)
{
    const std::string stem = sequence_text(sequence) + "-" + key;
    if (const files::FileError error = remove(stem + ".record");
        error && error.code != files::FileErrc::not_found)
        return false;
    // A copy that stays has no record: the next prune tries again.
    std::vector<std::string> listed;
    if (copies == nullptr) {
        if (const files::Result<const Listing*> names = listing())
            for (const ListedName& entry : *names.value)
                if (entry.name.starts_with(stem + "-"))
                    listed.push_back(entry.name);
        copies = &listed;
    }
    for (const std::string& name : *copies)
        (void)remove(name);
    return true;
}

std::vector<RemovedBackup> BackupStore::prune()
{
    // Views below point into this listing, which the prune takes over: its
    // own removals leave the folder to be listed again by whatever comes next.
    const files::Result<const Listing*> listed = listing();
    if (!listed)
        return {}; // nothing known, nothing removed: the next prune tries again
    const Listing names = std::move(*this->listed());
    this->listed().reset();

    using Id = std::pair<std::uint64_t, std::string_view>; // sequence, key
    // The files of the backups, gathered by generation: sorted, each
    // generation's files are next to each other, oldest generation first.
    struct File {
        Id id;
        const ListedName* entry;
    };
    std::vector<File> files;
    files.reserve(names.size());
    std::vector<std::string> leftovers;
    for (const ListedName& entry : names) {
        if (entry.name.starts_with(".") && entry.name.ends_with(".part")) {
            leftovers.push_back(entry.name); // a file a killed pass was writing; tried again next time
            continue;
        }
        if (const auto parts = parts_of(entry))
            files.push_back(File{{parts->sequence, parts->key}, &entry});
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.id < b.id; });

    struct Generation {
        Id id;
        std::shared_ptr<const BackupRecord> record;
        bool pending = false;
        bool unreadable = false; // a record this version cannot read is left alone
        std::size_t first = 0;   // its files: files[first, last), copies among them
        std::size_t last = 0;
        std::int64_t size = 0;
    };
    const auto copies_of = [&files](const Generation& generation) {
        std::vector<const ListedName*> copies;
        for (std::size_t i = generation.first; i < generation.last; ++i)
            if (files[i].entry->kind == ListedName::Kind::copy)
                copies.push_back(files[i].entry);
        return copies;
    };
    std::vector<Generation> generations;
    std::vector<Id> awaited;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (generations.empty() || generations.back().id != files[i].id)
            generations.push_back(Generation{files[i].id, nullptr, false, false, i, i, 0});
        Generation& generation = generations.back();
        generation.last = i + 1;
        const ListedName& entry = *files[i].entry;
        const NameParts parts{files[i].id.first, files[i].id.second, entry.kind};
        switch (entry.kind) {
        case NameParts::Kind::pending: {
            // A restore stopped before the exchange is run again: what it
            // restores must still be there.
            const auto record = read_record(dir_, path_, entry.name, entry.number, parts);
            if (!record && holds_no_text(dir_, entry.name)) {
                // Its text never reached the disk, so neither did any change
                // to its level: it names nothing.
                (void)remove(entry.name);
                break;
            }
            generation.pending = true;
            if (record && record->by_restore)
                awaited.push_back({record->restores, parts.key});
            break;
        }
        case NameParts::Kind::record:
            generation.record = read_record(dir_, path_, entry.name, entry.number, parts);
            generation.unreadable = !generation.record;
            break;
        case NameParts::Kind::copy:
        case NameParts::Kind::other:
            break;
        }
    }
    for (const std::string& name : leftovers)
        (void)remove(name);

    std::int64_t total = 0;
    std::vector<std::size_t> kept; // indexes into generations, oldest first
    for (std::size_t g = 0; g < generations.size(); ++g) {
        Generation& generation = generations[g];
        const std::vector<const ListedName*> copies = copies_of(generation);
        if (generation.pending || generation.unreadable) {
            for (const ListedName* copy : copies)
                if (const std::optional<CopyFacts> facts = copy_facts(dir_, path_, copy->name, copy->number))
                    total += static_cast<std::int64_t>(facts->size);
            continue;
        }
        if (!generation.record) {
            // A copy whose record was never written: its pass was killed. Here
            // and below, a file that cannot be removed is tried again next time.
            for (const ListedName* copy : copies)
                (void)remove(copy->name);
            continue;
        }
        bool has_copy = false;
        for (const ListedName* copy : copies) {
            if (copy->name != generation.record->content) {
                (void)remove(copy->name);
                continue;
            }
            if (const std::optional<CopyFacts> facts = copy_facts(dir_, path_, copy->name, copy->number);
                facts && facts->kind == files::FileKind::regular) {
                has_copy = true;
                generation.size = static_cast<std::int64_t>(facts->size);
            }
        }
        if (!has_copy) {
            // Nothing left to restore.
            (void)remove(sequence_text(generation.id.first) + "-" + std::string(generation.id.second)
                         + ".record");
            continue;
        }
        total += generation.size;
        kept.push_back(g);
    }

    // Protected: the newest backup of each of the kBackupLimit levels replaced
    // last, those a stopped restore puts back, and whatever a process that
    // still runs made.
    std::vector<bool> protect(generations.size(), false);
    for (const Id& id : awaited) {
        const auto it = std::lower_bound(
            generations.begin(), generations.end(), id,
            [](const Generation& generation, const Id& wanted) { return generation.id < wanted; });
        if (it != generations.end() && it->id == id)
            protect[static_cast<std::size_t>(it - generations.begin())] = true;
    }
    std::set<std::string_view> levels;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (levels.size() < kBackupLimit && levels.insert(generations[*it].id.second).second)
            protect[*it] = true;
    }
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t oldest_kept = now - std::int64_t{kBackupDays} * 24 * 60 * 60;
    std::vector<RemovedBackup> removed;
    // A maker in another PID namespace cannot be told running or gone: its
    // backup goes by age alone, so that neither a number that means another
    // process here keeps it for good nor one that means none removes it early.
    const auto goes = [&](const BackupRecord& record) {
        const bool too_old = record.made < oldest_kept;
        if (!too_old && total <= static_cast<std::int64_t>(kBackupBudget))
            return false;
        switch (files::tagged_process(record.maker)) {
        case files::Maker::runs:
            return false;
        case files::Maker::unknown:
            return too_old;
        case files::Maker::gone:
            break;
        }
        return true;
    };
    for (const std::size_t g : kept) { // oldest first
        const Generation& generation = generations[g];
        if (protect[g] || !goes(*generation.record))
            continue;
        const auto& [sequence, key] = generation.id;
        // Decided again on the record as it is now.
        const std::string name = sequence_text(sequence) + "-" + std::string(key) + ".record";
        const std::shared_ptr<const BackupRecord> now
            = read_record(dir_, path_, name, 0, NameParts{sequence, key, NameParts::Kind::record});
        if (!now || !goes(*now))
            continue;
        const bool too_old = now->made < oldest_kept;
        std::vector<std::string> copies;
        for (const ListedName* copy : copies_of(generation))
            copies.push_back(copy->name);
        if (!remove_generation(sequence, std::string(key), &copies))
            continue; // still there: not named as removed
        total -= generation.size;
        removed.push_back(RemovedBackup{now->level, path_of(now->content), now->made, too_old});
    }
    // Not flushed: a removal the disk loses in a crash is only a backup kept a
    // little longer, which the next prune removes again. Pruning never fails a pass.
    return removed;
}

// Backups made before records were numbered: KEY.path holds the level's path
// and a line end, KEY-NAME the copy. They are only read, never changed: the
// restore's own backup is numbered, so the next restore finds that one.
std::optional<BackupRecord> BackupStore::earlier_layout_backup(const std::string& level) const
{
    const std::string key = path_key(level);
    files::Identity status;
    const files::File named = open_plain(dir_, key + ".path", status);
    if (!named.is_open())
        return std::nullopt;
    std::string text(level.size() + 2, '\0');
    const files::Result<std::size_t> got = named.read_at(0, text.data(), text.size());
    if (!got || text.substr(0, got.value) != level + "\n")
        return std::nullopt;
    BackupRecord record;
    record.level = level;
    record.content = key + "-" + files::name_of(level, 100);
    if (!open_plain(dir_, record.content, status).is_open())
        return std::nullopt;
    record.size = static_cast<std::int64_t>(status.size); // open_content checks the links
    return record;
}

} // namespace glix::detail
