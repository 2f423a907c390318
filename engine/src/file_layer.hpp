#pragma once

// Everything a pass, its write-back, the backups and the cache folder ask of
// the system, with one implementation per system (file_layer_linux.cpp,
// file_layer_windows.cpp). Paths are UTF-8 throughout; '/' separates folders on
// every system. Failures come back as a FileError, never as an exception.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace glix::files {

enum class FileErrc {
    none,
    not_found,
    exists,
    access_denied,
    read_only_file_system,
    not_regular,   // a folder, a FIFO, a device
    not_directory, // a folder was expected
    link_refused,  // a symbolic link or other reparse point where none may be
    held_open,     // another program holds the file open and does not share it
    locked,        // another process holds the lock
    unsafe_owner,  // the folder belongs to someone else
    unsafe_access, // others may write in the folder
    no_space,
    unsupported,
    invalid_name, // not valid UTF-8, or a name no file can have
    changed,      // the target changed before it could be replaced
    interrupted,  // replaced, but the change may not be on the disk yet
    other_volume, // a move between two file systems (volumes)
    io,
    other,
};

// SYSTEM is the errno value, or on Windows the GetLastError() value, behind
// the failure (0 when the layer itself found it).
struct FileError {
    FileErrc code = FileErrc::none;
    int system = 0;

    explicit operator bool() const { return code != FileErrc::none; }
    friend bool operator==(const FileError&, const FileError&) = default;
};

// The system's own words for the failure, for a message to the user.
std::string describe(const FileError& error);

// The failure as a std::error_code whose message() is describe(error): the
// errno value on POSIX, the GetLastError() value on Windows, or the layer's
// own code when the system said nothing. Empty for no failure.
std::error_code error_code_of(const FileError& error);

template <class T> struct Result {
    T value{};
    FileError error;

    explicit operator bool() const { return !error; }
};

enum class FileKind { regular, directory, other };

// What identifies a file whatever name it is reached by, and what shows that
// someone changed it. Times are nanoseconds since 1970.
struct Identity {
    std::uint64_t device = 0; // st_dev; the volume serial number on Windows
    std::uint64_t file = 0;   // st_ino; the file index on Windows
    std::uint64_t links = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0; // st_ctim; ChangeTime on Windows
    FileKind kind = FileKind::other;
    bool writable = false;      // any write bit; not FILE_ATTRIBUTE_READONLY on Windows
    bool owned_by_user = false; // the runner's own file
    std::uint32_t mode = 0;     // the permission bits (07777); 0 on Windows, which has none
    std::string owner;          // for messages: the user id, or the owner's SID on Windows

    [[nodiscard]] bool same_file(const Identity& other) const
    {
        return device == other.device && file == other.file;
    }
    // Same file, same size, same modification and change times.
    [[nodiscard]] bool unchanged(const Identity& other) const
    {
        return same_file(other) && size == other.size && modified == other.modified
               && changed == other.changed;
    }
};

#if defined(_WIN32)
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

// An open file. Reads and writes at an offset, or at the file's own position,
// which only this object moves. On Windows every handle of the engine shares
// reading, writing and deleting with other handles, so that a replace by
// rename works while the engine still holds the level.
class File final {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Takes over a handle (a descriptor on POSIX) opened outside the layer.
    static File adopt(NativeHandle handle) { return File(handle); }
    // Gives the handle up; the caller closes it.
    NativeHandle release();

    [[nodiscard]] bool is_open() const;
    [[nodiscard]] NativeHandle native() const { return handle_; }
    [[nodiscard]] std::uint64_t position() const { return position_; }
    void seek(std::uint64_t position) { position_ = position; }

    // Reads until SIZE bytes or the end of the file; the count is short only at the end.
    Result<std::size_t> read_at(std::uint64_t offset, char* data, std::size_t size) const;
    // Reads once from the position; 0 at the end of the file.
    Result<std::size_t> read(char* data, std::size_t size);
    FileError write_at(std::uint64_t offset, const char* data, std::size_t size);
    FileError write(std::string_view data);

    Result<Identity> identity() const;
    // What tells this file apart from a later one given the same file number:
    // "b<seconds>.<nanoseconds>" of its birth, or "g<number>" of its inode
    // generation; unsupported when the file system keeps neither. On Windows
    // "w": NTFS file numbers carry a reuse count of their own, while creation
    // times may be set by any program.
    Result<std::string> birth_key() const;
    // Sets the permission bits (07777). Unsupported on Windows, whose
    // read-only attribute is kept by keep_identity instead.
    FileError set_mode(std::uint32_t mode);
    FileError truncate(std::uint64_t size);
    // Claims room for SIZE bytes without changing the size; unsupported where
    // the file system cannot.
    FileError reserve(std::uint64_t size);
    // Starts writing the range to the disk without waiting; a hint only.
    void start_writeback(std::uint64_t offset, std::uint64_t size);
    FileError flush();
    // Sets the modification time to now, to the finest grain the system keeps.
    FileError touch();
    // Takes the lock of this file (not a lock of its content: on Windows a
    // locked range also blocks reads, so only lock files are locked).
    // FileErrc::locked when another process holds it.
    FileError try_lock();
    // Closes and reports the close's own error, which can carry a deferred write failure.
    FileError close();

private:
    friend struct FileAccess;
    explicit File(NativeHandle handle) : handle_(handle) {}

#if defined(_WIN32)
    NativeHandle handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
#else
    NativeHandle handle_ = -1;
#endif
    std::uint64_t position_ = 0;
};

// Opens a level: regular files only (a FIFO is refused without waiting for a
// writer). On Windows a level another program holds open without sharing is
// tried again for a short while, then refused with FileErrc::held_open.
Result<File> open_for_reading(const std::string& path);
Result<File> open_for_writing(const std::string& path);

// The absolute path with every link resolved (realpath; the final path of
// the file on Windows).
Result<std::string> real_path(const std::string& path);

// The file at PATH, links followed (stat).
Result<Identity> identity_at(const std::string& path);

// PATH followed one name at a time, each link by its own text, from the folder
// reached so far (never by name again, so a name swapped meanwhile leads
// nowhere else): the file it leads to, or the first symbolic link on the way
// that belongs to neither the runner nor root. Such a link may be pointed at
// any file by its owner, whatever the folder it is in (the system's own guard
// covers only sticky folders). On Windows links are not looked at.
struct LinkWalk {
    Identity reached;         // the file PATH leads to; nothing when a foreign link stopped the walk
    std::string foreign_link; // PATH up to and including that link, as given; empty when none
    std::uint64_t link_owner = 0;
    std::string link_owner_name; // empty when the user id has no name
};
Result<LinkWalk> walk_links(const std::string& path);

// Gives COPY what a rename would not keep of LEVEL: on POSIX its owner,
// group, extended attributes (access lists included, no others), the inode
// flags a user may set (chattr: nodump, noatime, ...) and mode, checked
// afterwards; on Windows its attributes, creation time and an access
// list of its own. Any part that cannot be kept fails the whole.
FileError keep_identity(const File& level, File& copy);

struct FolderEntry {
    std::string name;
    FileKind kind = FileKind::other; // of the entry itself, links not followed
    bool link = false;
    bool owned_by_user = false;
    std::int64_t modified = 0;
};

// A name in a folder and the number of the file it names (d_ino; the file
// ID on Windows): a name that shows another number names another file.
struct NumberedName {
    std::string name;
    std::uint64_t number = 0;
};

class NewFile;

enum class OpenMode {
    read,            // an existing file
    read_write,      // an existing file, or a new one
    create_new,      // a new file; FileErrc::exists when the name is taken
    replace_content, // an existing file emptied, or a new one
};

// A folder held open, in which files are opened by name without following
// links. On Windows the folder cannot be moved or removed while it is held.
class Folder final {
public:
    Folder() = default;
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    [[nodiscard]] bool is_open() const;
    [[nodiscard]] NativeHandle native() const { return handle_; }
    [[nodiscard]] const std::string& path() const { return path_; }

    // Regular files only; a name that is a link is refused with FileErrc::link_refused.
    Result<File> open(const std::string& name, OpenMode mode) const;
    // A new file named PREFIX, six random letters and SUFFIX; the name comes back too.
    Result<std::pair<File, std::string>> create_unique(const std::string& prefix,
                                                       const std::string& suffix) const;
    FileError remove(const std::string& name) const;
    // Renames within the folder, replacing the target.
    FileError rename(const std::string& from, const std::string& to) const;
    // Gives FILE a second name in this folder (a hard link).
    FileError link(const File& file, const std::string& name) const;
    // The subfolder NAME, created when missing, checked as open_private_folder
    // checks; reached through this open folder, so a name swapped for a link
    // since this folder was opened redirects nothing.
    Result<Folder> open_private_subfolder(const std::string& name) const;
    // Moves NAME into the folder TO as TO_NAME, replacing it; other_volume
    // when the two folders are on different file systems.
    FileError move_to(const std::string& name, const Folder& to, const std::string& to_name) const;
    // The entry NAME itself, a link not followed (its kind is then other).
    Result<Identity> identity(const std::string& name) const;
    Result<std::vector<FolderEntry>> entries() const;
    // The names alone, without looking at each entry: cheaper than entries().
    Result<std::vector<std::string>> names() const;
    // The names with their files' numbers, as cheap as names().
    Result<std::vector<NumberedName>> numbered_names() const;
    // A file of this folder without a name (POSIX), or under a hidden
    // ".PID-XXXXXX.part" name deleted with its last handle (Windows, or
    // without unnamed files), until publish names it: a kill leaves nothing
    // half-written under a name a later pass reads.
    Result<NewFile> create_temporary() const;
    // Flushes FILE (made by create_temporary) and gives it NAME, which must
    // not exist yet (FileErrc::exists). The file stays open. FLUSH_FIRST
    // false: named unflushed, so that one flush of the file, after other
    // work, makes content and name durable together; until the caller has
    // flushed the file and the folder, a crash may leave NAME empty.
    FileError publish(NewFile& file, const std::string& name, bool flush_first = true) const;
    // Makes the folder's new and renamed names durable.
    FileError flush() const;

private:
    friend struct FileAccess;
#if defined(_WIN32)
    NativeHandle handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
#else
    NativeHandle handle_ = -1;
#endif
    std::string path_;
};

// A folder of the user's own that nobody else may write, created if missing
// (for the user alone). A link or reparse point in its place is refused with
// FileErrc::link_refused, another owner with unsafe_owner, write access for
// others with unsafe_access.
Result<Folder> open_private_folder(const std::string& path);
// Creates the folder PATH, for the user alone, unless it exists.
FileError make_folder(const std::string& path);
// Any folder, to list or to create files in (no ownership checks).
Result<Folder> open_folder(const std::string& path);
// A folder to reach its entries by name (identity, open, remove, move_to),
// even one that may be searched but not read (POSIX: O_PATH), which then
// can be neither listed nor flushed.
Result<Folder> open_folder_for_names(const std::string& path);

// Where the per-user cache lives: $XDG_CACHE_HOME or ~/.cache on Linux,
// %LOCALAPPDATA% on Windows. The program's own folder is glix-killer in it.
Result<std::string> cache_base_path();
std::string app_cache_path(const std::string& base);

// The file that replaces a level. It is made in the level's folder (a rename
// only works within one volume) and has no name, or a hidden one that is
// deleted with the last handle, until it replaces the level: a pass that is
// killed leaves nothing behind in the level's folder. On Windows its handle
// shares reading and deleting but not writing, so that no other program
// writes into it before it replaces the level.
class NewFile final {
public:
    NewFile() = default;
    NewFile(NewFile&&) noexcept = default;
    NewFile& operator=(NewFile&&) noexcept = default;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    [[nodiscard]] File& file() { return file_; }
    [[nodiscard]] const File& file() const { return file_; }
    // The hidden name in the folder, empty while the file has none.
    [[nodiscard]] const std::string& name() const { return name_; }
    // The hidden name in the same folder that the replaced level has after
    // exchange; known once give_name has run.
    [[nodiscard]] const std::string& aside() const { return aside_; }

private:
    friend struct FileAccess;
    File file_;
    std::string folder_;
    std::string name_;
    std::string aside_;
    bool named_on_disk_ = false; // must be removed unless it replaced the level
};

// Makes the file that will replace the level at TARGET (a real path).
Result<NewFile> create_beside(const std::string& target);

// Puts NEW_FILE (flushed by the caller) in TARGET's place in one step: the
// level is either the old file or the new one, never missing or cut. A
// replace that the system refuses leaves the level as it was.
// STILL_CURRENT, when given, is asked just before each attempt; false stops
// with FileErrc::changed. On Windows, a level that another program holds open
// without sharing deletion is tried again for a short while (asking
// STILL_CURRENT each time, as the holder may have saved), then
// FileErrc::held_open. FileErrc::interrupted: the level was replaced but its
// folder could not be flushed. Once it replaced the level, NEW_FILE is closed.
FileError replace(NewFile& new_file, const std::string& target,
                  const std::function<bool()>& still_current = {});

// Picks NEW_FILE's hidden name and the name the replaced level gets from
// exchange, so that both can be recorded before the level is touched. On
// POSIX an unnamed file gets its name on disk only in exchange or replace,
// just before the rename: a kill until then leaves nothing in the folder.
// Called again after exchange failed with FileErrc::exists, it picks another.
FileError give_name(NewFile& new_file, const std::string& target);

// Like replace, but the replaced level is not dropped: afterwards it is the
// file named NEW_FILE.aside() in the level's folder, and at no instant is it
// without a name or the level's name without a file. POSIX: renameat2 with
// RENAME_EXCHANGE (unsupported on file systems without it: use replace).
// Windows: the level gets the aside name as a second link, then the new file
// is moved over the level's name (unsupported where the volume has no hard
// links). The caller checks that the aside name still holds the level it
// held open before trusting it. Once it replaced the level, NEW_FILE is closed.
// On Windows neither this nor replace renames over a level that is open, even
// by the engine's own handles (ERROR_ACCESS_DENIED, no retry): the caller
// closes them first and checks identities by name afterwards.
// FLUSH_FOLDER false: the level's folder is not flushed here (POSIX); the
// caller flushes it once for several levels, before it counts them as done.
FileError exchange(NewFile& new_file, const std::string& target,
                   const std::function<bool()>& still_current = {}, bool flush_folder = true);

// The name of the folder that holds PATH and the last part of PATH, cut to
// LIMIT bytes; '/' and, on Windows, '\' separate.
std::string parent_of(const std::string& path);
std::string name_of(const std::string& path, std::size_t limit = std::string::npos);
// FOLDER and NAME with one separator between (a backslash on Windows, as its users read paths).
std::string join(const std::string& folder, const std::string& name);

std::uint64_t process_id();
// False only when the process is known to be gone.
bool process_may_run(std::uint64_t pid);
// What tells this boot from the others; empty where the system has none
// (Windows, whose process start times are times of day and tell boots apart).
std::string boot_id();
// When process PID started, in the system's own unit (clock ticks since boot
// from /proc on Linux; 100 ns ticks since 1601 on Windows); empty when it
// cannot be told.
std::optional<std::uint64_t> process_start(std::uint64_t pid);
// The PID namespace this process's id is given in (the inode number of
// /proc/self/ns/pid); empty where it cannot be told (Windows).
std::string pid_namespace();
// "BOOT PID START NAMESPACE" for this process ("-" for a part that cannot be
// told). Tags of earlier versions have no NAMESPACE.
std::string this_process_tag();
// Whether the process a tag names still runs. A process id says nothing
// outside its own PID namespace (a container, a sandboxed desktop program):
// a tag of another namespace is unknown, never taken as running or gone by a
// number that means another process here. Gone when its boot, its process or
// its start time is known to differ; a tag that is not one is gone. A tag
// without a namespace is judged by its process id, as it always was.
enum class Maker { runs, gone, unknown };
Maker tagged_process(const std::string& tag);
// Not known to be gone (runs or unknown).
bool tagged_process_runs(const std::string& tag);

// The program's arguments in UTF-8 (on Windows taken again from the UTF-16
// command line, as argv is in the ANSI code page there).
std::vector<std::string> arguments(int argc, char** argv);

// UTF-8 <-> UTF-16, strict both ways: no overlong forms, no surrogates
// encoded in UTF-8, no unpaired surrogates in UTF-16.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
// For names and messages to show: in text with an unpaired surrogate, every
// surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);
#if defined(_WIN32)
// The same for the wide strings of the system's calls. A NUL has no wide
// form: there it would end the name early.
std::optional<std::wstring> utf8_to_wide(std::string_view text);
std::string wide_to_utf8_lossy(std::wstring_view text);
#endif

} // namespace glix::files
