/*
 * Carries out the file layer on POSIX systems, with Linux extras where the headers offer them.
 * Every call reports failure as a FileError built from errno, and the File, Folder and Descriptor
 * wrappers close their descriptors when they go out of scope. A replacement level is made by
 * create_beside, either as an unnamed O_TMPFILE file or under a hidden random name. give_name
 * picks the hidden and aside names, name_on_disk links an unnamed file just before the rename, and
 * replace or exchange then swap names and hand over to after_rename, which flushes the folder and
 * closes the file. keep_identity copies owner, extended attributes, inode flags and mode onto the
 * copy, while the process helpers at the end read /proc to build and check process tags.
 */
#include "file_layer.hpp"

#include "file_layer_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace glix::files {

namespace {

// Turns an errno value into the layer's code, and any value not listed becomes other. EACCES and
// EPERM both become access_denied. ELOOP is what an O_NOFOLLOW open of a link returns, so it reads
// as link_refused. ENXIO is what a nonblocking write-only open of a FIFO without a reader returns,
// so it reads as not_regular. On Linux EWOULDBLOCK equals EAGAIN, so any EAGAIN also reads as
// locked.
FileErrc code_of(int error)
{
    switch (error) {
    case 0:
        return FileErrc::none;
    case ENOENT:
        return FileErrc::not_found;
    case EEXIST:
        return FileErrc::exists;
    case EACCES:
    case EPERM:
        return FileErrc::access_denied;
    case EROFS:
        return FileErrc::read_only_file_system;
    case ELOOP:
        return FileErrc::link_refused;
    case ENOTDIR:
        return FileErrc::not_directory;
    case EISDIR:
    case ENXIO:
        return FileErrc::not_regular;
    case EWOULDBLOCK:
        return FileErrc::locked;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return FileErrc::no_space;
    case EOPNOTSUPP:
    case ENOSYS:
        return FileErrc::unsupported;
    case ENAMETOOLONG:
        return FileErrc::invalid_name;
    case EXDEV:
        return FileErrc::other_volume;
    case EIO:
        return FileErrc::io;
    default:
        return FileErrc::other;
    }
}

// Keeps the raw errno in system, so describe gives the system's own text instead of the layer's
// fixed words.
FileError from_errno(int error) { return FileError{code_of(error), error}; }
// Reads errno at the moment of the call, so it must come before any other call that could
// overwrite errno.
FileError last_error() { return from_errno(errno); }

// Worked example: tv_sec 2 and tv_nsec 5 give 2000000005. A signed 64-bit count of nanoseconds
// spans roughly 292 years on either side of 1970.
std::int64_t nanoseconds(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The mode keeps the setuid, setgid and sticky bits together with the permission bits. writable
// only means some write bit is set, not that this process may write. owner holds the numeric user
// id as text.
Identity identity_of(const struct stat& status)
{
    Identity identity;
    identity.device = static_cast<std::uint64_t>(status.st_dev);
    identity.file = static_cast<std::uint64_t>(status.st_ino);
    identity.links = static_cast<std::uint64_t>(status.st_nlink);
    identity.size = static_cast<std::uint64_t>(status.st_size);
    identity.modified = nanoseconds(status.st_mtim);
    identity.changed = nanoseconds(status.st_ctim);
    identity.kind = S_ISREG(status.st_mode)   ? FileKind::regular
                    : S_ISDIR(status.st_mode) ? FileKind::directory
                                              : FileKind::other;
    identity.writable = (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
    identity.owned_by_user = status.st_uid == ::geteuid();
    identity.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
    identity.owner = std::to_string(status.st_uid);
    return identity;
}

// Accepts only a name that stays inside the folder it is resolved in. "a/b", "..", "." and "" are
// refused, and so is a name holding a NUL, which c_str() would cut short.
bool single_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
           && name.find('\0') == std::string::npos;
}

// Opened without blocking so that a FIFO is refused instead of waiting for its
// other end; regular files only.
Result<File> open_regular(int dir_fd, const std::string& path, int flags)
{
    // O_NONBLOCK lets a FIFO opened for reading return at once instead of waiting for a writer.
    // The mode 0600 only matters when the flags include O_CREAT.
    const int fd = ::openat(dir_fd, path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return {File{}, last_error()};
    // The descriptor is wrapped at once so every early return closes it. The return value is built
    // before the destructor runs, so last_error still sees the failing call's errno.
    File file = FileAccess::make_file(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return {File{}, last_error()};
    // Opening a folder read-only succeeds, so this check is what turns away folders, devices and
    // FIFOs.
    if (!S_ISREG(status.st_mode))
        return {File{}, FileError{FileErrc::not_regular, 0}};
    // F_SETFL takes only the status flags from these.
    if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return {File{}, last_error()};
    return {std::move(file), {}};
}

// Linking from this magic link with AT_SYMLINK_FOLLOW reaches the open file itself, even a file
// that has no name.
std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A name (NAME in DIR_FD) for FILE, which has none yet.
FileError link_into(int file_fd, int dir_fd, const std::string& name)
{
    if (::linkat(AT_FDCWD, proc_fd_path(file_fd).c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return {};
    // Kept apart because the fallback linkat below overwrites errno.
    const int error = errno;
    // Without /proc, only a privileged process may name a file by its descriptor.
    if (error == ENOENT && ::linkat(file_fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH) == 0)
        return {};
    // If /proc is missing and the privileged fallback fails too, the result is unsupported instead
    // of not_found, whatever error the second call gave.
    return from_errno(error == ENOENT ? EOPNOTSUPP : error);
}

} // namespace

// A failure with a system value shows strerror-style text. Only a failure the layer found itself
// (system 0) gets the fixed English words, and codes not listed, such as unsupported, show
// "Unknown error".
std::string describe(const FileError& error)
{
    if (error.system != 0)
        return std::generic_category().message(error.system);
    switch (error.code) {
    case FileErrc::not_regular:
        return "Not a regular file";
    case FileErrc::unsafe_owner:
        return "Belongs to another user";
    case FileErrc::unsafe_access:
        return "Other users may write in it";
    case FileErrc::link_refused:
        return "Is a symbolic link";
    case FileErrc::changed:
        return "Changed by another program";
    case FileErrc::invalid_name:
        return "Invalid file name";
    default:
        return "Unknown error";
    }
}

// File

File::File(File&& other) noexcept : handle_(other.handle_), position_(other.position_) { other.handle_ = -1; }

// Closes this object's own descriptor before taking over the other's, so nothing leaks. Assigning
// an object to itself changes nothing.
File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        if (handle_ >= 0)
            ::close(handle_);
        handle_ = other.handle_;
        position_ = other.position_;
        other.handle_ = -1;
    }
    return *this;
}

// Any error from closing here is lost; close() is the call that reports it.
File::~File()
{
    if (handle_ >= 0)
        ::close(handle_);
}

bool File::is_open() const { return handle_ >= 0; }

// The position is left as it was, and from here on the caller owns the descriptor and must close
// it.
NativeHandle File::release()
{
    const int fd = handle_;
    handle_ = -1;
    return fd;
}

// statx is called with an empty path and AT_EMPTY_PATH, so it looks at this descriptor itself. The
// call can succeed without filling in the birth time, so the mask is checked as well. The
// nanoseconds are not padded: tv_sec 12 and tv_nsec 5 give "b12.5", which is still distinct from
// "b12.500000000".
Result<std::string> File::birth_key() const
{
#if defined(__linux__)
    struct statx extra {};
    if (::statx(handle_, "", AT_EMPTY_PATH, STATX_BTIME, &extra) == 0 && (extra.stx_mask & STATX_BTIME) != 0)
        return {"b" + std::to_string(static_cast<long long>(extra.stx_btime.tv_sec)) + "."
                    + std::to_string(extra.stx_btime.tv_nsec),
                {}};
    // Falls back to the inode generation number. It is cast to unsigned, so a generation read as
    // -1 yields "g4294967295".
    if (int generation = 0; ::ioctl(handle_, FS_IOC_GETVERSION, &generation) == 0)
        return {"g" + std::to_string(static_cast<unsigned int>(generation)), {}};
#endif
    // Off Linux, or when neither value is available, the error has system 0.
    return {{}, FileError{FileErrc::unsupported, 0}};
}

FileError File::set_mode(std::uint32_t mode)
{
    if (::fchmod(handle_, static_cast<mode_t>(mode & 07777)) != 0)
        return last_error();
    return {};
}

// Uses pread, so the file's position is neither used nor moved. A call cut short by a signal
// (EINTR) is simply repeated. On a read error the bytes already read are returned together with
// the error, and a return of 0 from pread marks the end of the file.
Result<std::size_t> File::read_at(std::uint64_t offset, char* data, std::size_t size) const
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(handle_, data + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return {got, last_error()};
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return {got, {}};
}

// pread at position_ replaces plain read, so the kernel's own file offset is never touched. The
// position then grows by exactly the count returned.
Result<std::size_t> File::read(char* data, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::pread(handle_, data, size, static_cast<off_t>(position_));
        if (n >= 0) {
            position_ += static_cast<std::uint64_t>(n);
            return {static_cast<std::size_t>(n), {}};
        }
        if (errno != EINTR)
            return {0, last_error()};
    }
}

// Keeps writing until every byte is written. Example: 10 bytes where the first pwrite writes 4
// leads to a second pwrite of 6 bytes at offset+4. A pwrite that writes nothing counts as EIO, so
// the loop can never spin forever.
FileError File::write_at(std::uint64_t offset, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(handle_, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        if (n == 0)
            return from_errno(EIO);
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// The position only moves after a complete write. After a failure some bytes may be on the file
// while position_ still points where the write began.
FileError File::write(std::string_view data)
{
    const FileError error = write_at(position_, data.data(), data.size());
    if (!error)
        position_ += data.size();
    return error;
}

Result<Identity> File::identity() const
{
    struct stat status {};
    if (::fstat(handle_, &status) != 0)
        return {{}, last_error()};
    return {identity_of(status), {}};
}

FileError File::truncate(std::uint64_t size)
{
    if (::ftruncate(handle_, static_cast<off_t>(size)) != 0)
        return last_error();
    return {};
}

// FALLOC_FL_KEEP_SIZE claims blocks from offset 0 up to SIZE while leaving st_size unchanged. A
// file system without fallocate returns EOPNOTSUPP, which maps to unsupported.
FileError File::reserve(std::uint64_t size)
{
#if defined(__linux__)
    while (::fallocate(handle_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR)
            return last_error();
    }
    return {};
#else
    (void)size;
    return from_errno(EOPNOTSUPP);
#endif
}

// Only SYNC_FILE_RANGE_WRITE is passed, so writeback begins and the call returns without waiting.
// Its result is ignored, and a size of 0 means everything from OFFSET to the end of the file.
void File::start_writeback(std::uint64_t offset, std::uint64_t size)
{
#if defined(SYNC_FILE_RANGE_WRITE)
    ::sync_file_range(handle_, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)size;
#endif
}

// fsync is repeated on EINTR. Any other failure, which may be a write-back error from earlier
// writes, is passed on.
FileError File::flush()
{
    while (::fsync(handle_) != 0) {
        if (errno != EINTR)
            return last_error();
    }
    return {};
}

// Sets the access time and the modification time to the same moment.
FileError File::touch()
{
    // UTIME_NOW takes the kernel's coarse clock; the real time tells apart
    // files touched within one tick.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec times[2] = {now, now};
    if (::futimens(handle_, times) != 0)
        return last_error();
    return {};
}

// flock locks belong to an open file description. A second File opened on the same lock file, even
// inside this process, therefore meets EWOULDBLOCK, which maps to locked.
FileError File::try_lock()
{
    while (::flock(handle_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR)
            return last_error();
    }
    return {};
}

// The handle is cleared before close, so the destructor never closes the number a second time,
// whatever close reports.
FileError File::close()
{
    const int fd = handle_;
    handle_ = -1;
    if (fd >= 0 && ::close(fd) != 0)
        return last_error();
    return {};
}

// Opening levels

Result<File> open_for_reading(const std::string& path) { return open_regular(AT_FDCWD, path, O_RDONLY); }

// Without O_CREAT the level must already exist. Links along the path and at its end are followed.
Result<File> open_for_writing(const std::string& path) { return open_regular(AT_FDCWD, path, O_WRONLY); }

// realpath with a null buffer allocates the result with malloc, so it is copied and then freed.
Result<std::string> real_path(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return {{}, last_error()};
    std::string result = resolved;
    std::free(resolved);
    return {std::move(result), {}};
}

// stat follows links, so this describes the file a link points to.
Result<Identity> identity_at(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return {{}, last_error()};
    return {identity_of(status), {}};
}

namespace {

// A descriptor closed with its scope.
struct Descriptor {
    // An owning descriptor that is moved by swapping.
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int opened) : fd(opened) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Swapping hands the old descriptor to the source, which closes it when it dies. In "folder =
    // open_start(true)" the temporary closes the old folder at the end of the statement. In
    // "folder = std::move(at)", at closes it at the end of that loop pass.
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The names of TEXT, split at '/', in order; "" and "." left out.
void push_names(std::vector<std::string>& pending, const std::string& text)
{
    // Example: "a//./b/" yields a and b, because empty pieces and "." are dropped. ".." is kept
    // and left for openat to resolve. The condition start <= size also handles a final piece with
    // no slash after it.
    std::vector<std::string> names;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string::npos)
            slash = text.size();
        const std::string name = text.substr(start, slash - start);
        if (!name.empty() && name != ".")
            names.push_back(name);
        start = slash + 1;
    }
    // PENDING is taken from its back.
    pending.insert(pending.end(), names.rbegin(), names.rend());
}

} // namespace

// Each step opens exactly one name relative to the folder descriptor reached so far, so no name is
// ever looked up again along the whole path.
Result<LinkWalk> walk_links(const std::string& path)
{
    // Matches the number of links Linux itself follows while resolving a path.
    constexpr int kMostLinks = 40; // as the system follows
    // An empty path, or one holding a NUL, is treated as a missing file.
    if (path.empty() || path.find('\0') != std::string::npos)
        return {{}, from_errno(ENOENT)};
    const uid_t user = ::geteuid();
    // An O_PATH descriptor is good only for *at lookups and fstat. It needs no read permission on
    // the folder.
    const auto open_start = [](bool absolute) {
        return Descriptor(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    };
    Descriptor folder = open_start(path.front() == '/');
    if (folder.fd < 0)
        return {{}, last_error()};
    std::vector<std::string> pending;
    push_names(pending, path);
    int links = 0;
    LinkWalk walk;
    struct stat status {};
    // Gives status a value up front, so a path with no names, such as "/", describes the starting
    // folder itself.
    if (::fstat(folder.fd, &status) != 0)
        return {{}, last_error()};
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        // O_PATH together with O_NOFOLLOW opens a link as the link itself instead of failing with
        // ELOOP, which is what lets fstat see S_ISLNK.
        Descriptor at(::openat(folder.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (at.fd < 0 || ::fstat(at.fd, &status) != 0)
            return {{}, last_error()};
        if (S_ISLNK(status.st_mode)) {
            // A link owned by this user or by root is followed. Any other owner ends the walk, and
            // the result still counts as a success.
            if (status.st_uid != user && status.st_uid != 0) {
                // Named where it really is: PATH may reach it through other links.
                const Result<std::string> where = real_path(proc_fd_path(folder.fd));
                walk.foreign_link = where ? join(where.value, name) : name;
                walk.link_owner = status.st_uid;
                // link_owner_name stays empty when the user database has no entry for that id.
                if (const passwd* const owner = ::getpwuid(status.st_uid); owner != nullptr)
                    walk.link_owner_name = owner->pw_name;
                // reached is left at its defaults here, so a caller must test foreign_link before
                // it reads reached.
                return {std::move(walk), {}};
            }
            // Only links that are actually followed are counted toward the limit.
            if (++links > kMostLinks)
                return {{}, from_errno(ELOOP)};
            // readlinkat with an empty name on an O_PATH descriptor of a link reads that link's
            // text. It adds no NUL, so the returned size is used instead.
            std::string text(PATH_MAX, '\0');
            const ssize_t size = ::readlinkat(at.fd, "", text.data(), text.size());
            if (size < 0)
                return {{}, last_error()};
            text.resize(static_cast<std::size_t>(size));
            // A link with empty text leads nowhere, just as the system treats it.
            if (text.empty())
                return {{}, from_errno(ENOENT)};
            // Absolute text starts again at "/". Relative text is resolved from the folder that
            // holds the link, because folder has not moved on to at.
            if (text.front() == '/') {
                folder = open_start(true);
                if (folder.fd < 0)
                    return {{}, last_error()};
            }
            push_names(pending, text);
            // If the link's text ended the walk, for example "/" or ".", status still describes
            // the link. It is read again so reached describes the folder the text led to.
            if (pending.empty() && ::fstat(folder.fd, &status) != 0)
                return {{}, last_error()};
            continue;
        }
        // Every name that has another name after it must be a folder. The last name may be of any
        // kind.
        if (!pending.empty() && !S_ISDIR(status.st_mode))
            return {{}, from_errno(ENOTDIR)};
        folder = std::move(at);
    }
    // status belongs to the last entry opened, or to the folder a final link's text led to, so
    // reached is never a link.
    walk.reached = identity_of(status);
    return {std::move(walk), {}};
}

namespace {

// First the size of the list is asked for, then the list is fetched. ERANGE means the list grew
// between those two calls, so the loop asks again. A file system with no extended attributes gives
// ENOTSUP and an empty list.
Result<std::vector<std::string>> attribute_names(int fd)
{
    std::vector<char> list;
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP)
                return {{}, {}};
            return {{}, last_error()};
        }
        list.resize(static_cast<std::size_t>(size));
        const ssize_t got = size == 0 ? 0 : ::flistxattr(fd, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE)
            return {{}, last_error()};
    }
    std::vector<std::string> names;
    // The list is a series of names each ending in NUL. Example: "user.a\0security.x\0" yields two
    // names, and empty pieces are skipped.
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end = static_cast<std::size_t>(
            std::find(list.begin() + static_cast<std::ptrdiff_t>(start), list.end(), '\0') - list.begin());
        if (end > start)
            names.emplace_back(list.data() + start, end - start);
        start = end + 1;
    }
    return {std::move(names), {}};
}

// Every extended attribute, access control lists included, and no others.
FileError copy_attributes(int from, int to)
{
    // Each value is read by size first and then fetched. A value whose size changed between the
    // two reads reports changed.
    const Result<std::vector<std::string>> wanted = attribute_names(from);
    if (!wanted)
        return wanted.error;
    std::vector<char> value;
    for (const std::string& name : wanted.value) {
        const ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
        if (size < 0)
            return last_error();
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = size == 0 ? 0 : ::fgetxattr(from, name.c_str(), value.data(), value.size());
        if (got != size)
            return got < 0 ? last_error() : FileError{FileErrc::changed, 0};
        // Flags 0 either create the attribute or overwrite one the copy already has.
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0)
            return last_error();
    }
    // A second pass takes away whatever the copy holds that the level does not, for example an
    // access list inherited from the folder's default list.
    const Result<std::vector<std::string>> present = attribute_names(to);
    if (!present)
        return present.error;
    for (const std::string& name : present.value) {
        if (std::find(wanted.value.begin(), wanted.value.end(), name) != wanted.value.end())
            continue;
        // Security labels are the system's to give; anything else inherited goes.
        if (::fremovexattr(to, name.c_str()) != 0 && name.rfind("security.", 0) != 0)
            return last_error();
    }
    return {};
}

// The inode flags a user may set on a file of theirs (chattr): no dump, no
// access times, synchronous writes, compression and the rest. Immutable and
// append-only levels are refused before a pass gets here; the flags only
// root may set (journalled data) are left to the file system.
#if defined(__linux__)
constexpr unsigned int kUserFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL
                                    | FS_NOATIME_FL | FS_NOCOMP_FL | FS_NOCOW_FL | FS_DIRSYNC_FL;
#endif

// Gives TO the user-settable flags of FROM, checked afterwards. A file system
// without flags has none to keep.
FileError copy_flags(int from, int to)
{
#if defined(__linux__)
    // Errors that only mean this file system keeps no flags count as nothing to keep.
    unsigned int wanted = 0;
    if (::ioctl(from, FS_IOC_GETFLAGS, &wanted) != 0)
        return errno == ENOTTY || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EINVAL ? FileError{}
                                                                                             : last_error();
    unsigned int present = 0;
    // A copy that cannot report flags is accepted only when the level has no user flags to carry
    // over.
    if (::ioctl(to, FS_IOC_GETFLAGS, &present) != 0) {
        if ((wanted & kUserFlags) == 0)
            return {};
        return last_error();
    }
    if ((present & kUserFlags) == (wanted & kUserFlags))
        return {};
    // The copy's other bits, which the file system manages, stay as they were. Example: a level
    // with NODUMP|NOATIME and a copy with EXTENTS gives EXTENTS|NODUMP|NOATIME.
    unsigned int flags = (present & ~kUserFlags) | (wanted & kUserFlags);
    if (::ioctl(to, FS_IOC_SETFLAGS, &flags) != 0)
        return last_error();
    // Flags are read back because a file system can accept the call and still drop some of them.
    if (::ioctl(to, FS_IOC_GETFLAGS, &present) != 0)
        return last_error();
    if ((present & kUserFlags) != (wanted & kUserFlags))
        return {FileErrc::unsupported, EOPNOTSUPP};
#else
    (void)from;
    (void)to;
#endif
    return {};
}

} // namespace

// The mode comes last: a change of owner clears setuid and setgid, and the
// mode's group bits set the access list's mask.
FileError keep_identity(const File& level, File& copy)
{
    // wanted describes the level and status describes the copy.
    struct stat wanted {};
    struct stat status {};
    if (::fstat(level.native(), &wanted) != 0 || ::fstat(copy.native(), &status) != 0)
        return last_error();
    // fchown is only called when owner or group differ, because a user without privilege gets
    // EPERM from almost any real change of owner.
    if ((status.st_uid != wanted.st_uid || status.st_gid != wanted.st_gid)
        && ::fchown(copy.native(), wanted.st_uid, wanted.st_gid) != 0)
        return last_error();
    if (const FileError error = copy_attributes(level.native(), copy.native()))
        return error;
    if (const FileError error = copy_flags(level.native(), copy.native()))
        return error;
    // Afterwards owner, group and mode are read again. A mode change can succeed yet drop a bit
    // such as setgid, so any mismatch fails with access_denied and EPERM.
    if (::fchmod(copy.native(), wanted.st_mode & 07777) != 0 || ::fstat(copy.native(), &status) != 0)
        return last_error();
    if (status.st_uid != wanted.st_uid || status.st_gid != wanted.st_gid
        || (status.st_mode & 07777) != (wanted.st_mode & 07777))
        return {FileErrc::access_denied, EPERM};
    return {};
}

// Folder

Folder::Folder(Folder&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_))
{
    other.handle_ = -1;
}

// Like File's move assignment: the old handle is closed, then the other's handle and path are
// taken over.
Folder& Folder::operator=(Folder&& other) noexcept
{
    if (this != &other) {
        if (handle_ >= 0)
            ::close(handle_);
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

Folder::~Folder()
{
    if (handle_ >= 0)
        ::close(handle_);
}

bool Folder::is_open() const { return handle_ >= 0; }

Result<File> Folder::open(const std::string& name, OpenMode mode) const
{
    if (!single_name(name))
        return {File{}, FileError{FileErrc::invalid_name, 0}};
    // O_NOFOLLOW makes a link under NAME fail with ELOOP, which reads as link_refused. read_write
    // and replace_content open with the same flags; they differ only in the truncate below.
    int flags = O_NOFOLLOW;
    switch (mode) {
    case OpenMode::read:
        flags |= O_RDONLY;
        break;
    case OpenMode::read_write:
    case OpenMode::replace_content:
        flags |= O_RDWR | O_CREAT;
        break;
    case OpenMode::create_new:
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
    }
    // The name is resolved from this folder's descriptor, not from its path. A FIFO opened for
    // replace_content is therefore turned away before anything gets truncated.
    Result<File> opened = open_regular(handle_, name, flags);
    // Emptied only once it is known to be a regular file.
    if (opened && mode == OpenMode::replace_content)
        if (const FileError error = opened.value.truncate(0))
            return {File{}, error};
    return opened;
}

// Flags 0 remove files only. A folder gives EISDIR, which reads as not_regular.
FileError Folder::remove(const std::string& name) const
{
    if (!single_name(name))
        return {FileErrc::invalid_name, 0};
    if (::unlinkat(handle_, name.c_str(), 0) != 0)
        return last_error();
    return {};
}

// renameat replaces an existing TO in one step, and a failure leaves both names as they were.
FileError Folder::rename(const std::string& from, const std::string& to) const
{
    if (!single_name(from) || !single_name(to))
        return {FileErrc::invalid_name, 0};
    if (::renameat(handle_, from.c_str(), handle_, to.c_str()) != 0)
        return last_error();
    return {};
}

// Also names a file that has no name yet, but that needs /proc or privilege; otherwise
// unsupported.
FileError Folder::link(const File& file, const std::string& name) const
{
    if (!single_name(name))
        return {FileErrc::invalid_name, 0};
    return link_into(file.native(), handle_, name);
}

// Two folders on different file systems give EXDEV, which reads as other_volume.
FileError Folder::move_to(const std::string& name, const Folder& to, const std::string& to_name) const
{
    if (!single_name(name) || !single_name(to_name))
        return {FileErrc::invalid_name, 0};
    if (::renameat(handle_, name.c_str(), to.handle_, to_name.c_str()) != 0)
        return last_error();
    return {};
}

namespace {

// Checks the open descriptor, so the result is about the folder actually held. Example: mode 0755
// owned by the effective user passes, while 0775 gives unsafe_access.
FileError check_private(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return last_error();
    if (!S_ISDIR(status.st_mode))
        return {FileErrc::not_directory, 0};
    if (status.st_uid != ::geteuid())
        return {FileErrc::unsafe_owner, 0};
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return {FileErrc::unsafe_access, 0};
    return {};
}

} // namespace

// A folder that already exists is accepted and then checked. 0700 only applies when mkdirat
// creates the folder, and the umask can narrow it further.
Result<Folder> Folder::open_private_subfolder(const std::string& name) const
{
    if (!single_name(name))
        return {Folder{}, FileError{FileErrc::invalid_name, 0}};
    if (::mkdirat(handle_, name.c_str(), 0700) != 0 && errno != EEXIST)
        return {Folder{}, last_error()};
    // A link under NAME can fail with ELOOP or with ENOTDIR. For ENOTDIR an lstat-style check
    // separates a link from a plain file, so only a link gives link_refused.
    const int fd = ::openat(handle_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat status {};
        if (error == ELOOP
            || (error == ENOTDIR && ::fstatat(handle_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISLNK(status.st_mode)))
            return {Folder{}, FileError{FileErrc::link_refused, 0}};
        return {Folder{}, from_errno(error)};
    }
    Folder folder;
    folder.handle_ = fd;
    folder.path_ = join(path_, name);
    // The check runs on the descriptor opened above, so a folder swapped in after mkdirat cannot
    // slip past it.
    if (const FileError error = check_private(fd))
        return {Folder{}, error};
    return {std::move(folder), {}};
}

// AT_SYMLINK_NOFOLLOW describes a link itself, whose kind then comes out as other.
Result<Identity> Folder::identity(const std::string& name) const
{
    if (!single_name(name))
        return {{}, FileError{FileErrc::invalid_name, 0}};
    struct stat status {};
    if (::fstatat(handle_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return {{}, last_error()};
    return {identity_of(status), {}};
}

Result<NewFile> Folder::create_temporary() const
{
    NewFile result;
    FileAccess::folder(result) = path_;
    // An unnamed file is only useful if publish can name it later, which link_into does through
    // /proc, so O_TMPFILE is only tried when /proc/self/fd can be searched.
    if (::access("/proc/self/fd", X_OK) == 0) {
        const int fd = ::openat(handle_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        // Any O_TMPFILE failure here leads on to a named file.
        if (fd >= 0) {
            FileAccess::file(result) = FileAccess::make_file(fd);
            return {std::move(result), {}};
        }
    }
    Result<std::pair<File, std::string>> made
        = create_unique("." + std::to_string(process_id()) + "-", ".part");
    if (!made)
        return {NewFile{}, made.error};
    FileAccess::file(result) = std::move(made.value.first);
    FileAccess::name(result) = std::move(made.value.second);
    // Set so that the destructor removes the ".part" name if the file is never published.
    FileAccess::named_on_disk(result) = true;
    return {std::move(result), {}};
}

FileError Folder::publish(NewFile& file, const std::string& name, bool flush_first) const
{
    if (!single_name(name))
        return {FileErrc::invalid_name, 0};
    if (flush_first)
        if (const FileError error = FileAccess::file(file).flush())
            return error;
    // For an unnamed file, linkat refuses a name that is already taken with EEXIST and never
    // replaces it.
    if (!FileAccess::named_on_disk(file))
        return link_into(FileAccess::file(file).native(), handle_, name);
    // renameat would replace a file of that name; a link never does.
    const std::string& temporary = FileAccess::name(file);
    // Flags 0 link the hidden name's own entry, and EEXIST leaves the target untouched.
    if (::linkat(handle_, temporary.c_str(), handle_, name.c_str(), 0) != 0)
        return last_error();
    // A file left with two names would later be refused as not our own.
    if (::unlinkat(handle_, temporary.c_str(), 0) != 0) {
        const FileError error = last_error();
        ::unlinkat(handle_, name.c_str(), 0); // the temporary name still holds it
        return error;
    }
    // name_ still holds the hidden name, but with this flag cleared the destructor no longer
    // removes anything.
    FileAccess::named_on_disk(file) = false;
    return {};
}

namespace {

// Calls EACH with every entry of the folder open as HANDLE but "." and "..".
// A folder that cannot be read to its end is an error, not a shorter folder:
// a pending copy could hide in what was not read.
FileError read_folder(int handle, const std::function<void(const dirent&)>& each)
{
    // fdopendir takes the descriptor it is given, so a duplicate is passed; closedir then closes
    // the duplicate while the folder's own handle stays open.
    const int fd = ::dup(handle);
    if (fd < 0)
        return last_error();
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const FileError error = last_error();
        ::close(fd);
        return error;
    }
    // The duplicate shares the position of earlier listings.
    ::rewinddir(dir);
    for (;;) {
        // readdir returns null both at the end and on an error. errno is cleared first, so at the
        // end last_error finds 0 and the listing ends with no failure.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            const FileError error = last_error();
            ::closedir(dir);
            return error;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            each(*entry);
    }
}

} // namespace

// Each name is checked with an lstat-style call, so links are reported as links with kind other.
Result<std::vector<FolderEntry>> Folder::entries() const
{
    std::vector<FolderEntry> entries;
    const uid_t user = ::geteuid();
    const FileError error = read_folder(handle_, [&](const dirent& entry) {
        struct stat status {};
        if (::fstatat(handle_, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return; // gone meanwhile
        FolderEntry item;
        item.name = entry.d_name;
        item.link = S_ISLNK(status.st_mode);
        item.kind = identity_of(status).kind;
        item.owned_by_user = status.st_uid == user;
        item.modified = nanoseconds(status.st_mtim);
        entries.push_back(std::move(item));
    });
    if (error)
        return {{}, error};
    return {std::move(entries), {}};
}

// Uses the inode number readdir already gives, without stat, which keeps it as cheap as listing
// the names.
Result<std::vector<NumberedName>> Folder::numbered_names() const
{
    std::vector<NumberedName> names;
    const FileError error = read_folder(handle_, [&names](const dirent& entry) {
        names.push_back(NumberedName{entry.d_name, static_cast<std::uint64_t>(entry.d_ino)});
    });
    if (error)
        return {{}, error};
    return {std::move(names), {}};
}

// fsync of a folder makes its entries durable. EINVAL means this file system does not sync folders
// and counts as success.
FileError Folder::flush() const
{
    while (::fsync(handle_) != 0) {
        if (errno == EINVAL)
            return {}; // a file system that keeps names durable by itself
        if (errno != EINTR)
            return last_error();
    }
    return {};
}

// Links on the path are followed, and the result may be a folder owned by anyone.
Result<Folder> open_folder(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {Folder{}, last_error()};
    Folder folder;
    FileAccess::handle(folder) = fd;
    FileAccess::path(folder) = path;
    return {std::move(folder), {}};
}

// Only access_denied leads to the O_PATH attempt, which needs permission to search the folder but
// not to read it. Every other failure is returned unchanged.
Result<Folder> open_folder_for_names(const std::string& path)
{
    Result<Folder> folder = open_folder(path);
    if (folder || folder.error.code != FileErrc::access_denied)
        return folder;
#if defined(O_PATH)
    // A folder that may be searched but not read is still reached by name.
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {Folder{}, last_error()};
#else
    return folder;
#endif
    Folder opened;
    FileAccess::handle(opened) = fd;
    FileAccess::path(opened) = path;
    return {std::move(opened), {}};
}

// EEXIST counts as success even when PATH is a file, not a folder.
FileError make_folder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return last_error();
    return {};
}

// O_NOFOLLOW only guards the last part of PATH; links in the folders above it are followed.
Result<Folder> open_private_folder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return {Folder{}, last_error()};
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat status {};
        if (error == ELOOP
            || (error == ENOTDIR && ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)))
            return {Folder{}, FileError{FileErrc::link_refused, 0}};
        return {Folder{}, from_errno(error)};
    }
    Folder folder;
    FileAccess::handle(folder) = fd;
    FileAccess::path(folder) = path;
    if (const FileError error = check_private(fd))
        return {Folder{}, error};
    return {std::move(folder), {}};
}

// Only absolute values are used. Example: XDG_CACHE_HOME "cache" is skipped, and with HOME
// "/home/u" the result is "/home/u/.cache". After that comes the user database's home for the real
// user id, and as a last resort "/.cache", so this never fails.
Result<std::string> cache_base_path()
{
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/')
        return {cache, {}};
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return {std::string(home) + "/.cache", {}};
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return {std::string(entry->pw_dir) + "/.cache", {}};
    return {"/.cache", {}};
}

// The file that replaces a level

NewFile::~NewFile()
{
    // Removes a hidden name left when the file never replaced the level. The path is built from
    // folder_, and an unlink error is ignored.
    if (named_on_disk_)
        ::unlink(join(folder_, name_).c_str());
}

Result<NewFile> create_beside(const std::string& target)
{
    NewFile result;
    // Made in the target's folder because rename and linkat only work within one file system.
    FileAccess::folder(result) = parent_of(target);
    const std::string& folder = FileAccess::folder(result);
    // Naming a file without a name later needs /proc (or privilege).
    if (::access("/proc/self/fd", X_OK) == 0) {
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            FileAccess::file(result) = FileAccess::make_file(fd);
            return {std::move(result), {}};
        }
        // These errors would stop a named file in the same folder as well, so they end the
        // attempt. Other errors, such as a file system without unnamed files, lead on to a named
        // file.
        if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOENT || errno == ENOTDIR)
            return {NewFile{}, last_error()};
    }
    // The name stays within the file system's limit even for a level whose
    // own name is near it. Made by path: the folder need not be readable.
    const std::string prefix = detail::hidden_prefix(target);
    // A new name is tried only on EEXIST, for 101 attempts at most (0 through 100).
    for (int attempt = 0;; ++attempt) {
        std::string name = prefix + detail::random_letters(6);
        // O_CREAT with O_EXCL never opens an existing entry; a link placed under the name also
        // fails with EEXIST.
        Result<File> created
            = open_regular(AT_FDCWD, join(folder, name), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
        if (created) {
            FileAccess::file(result) = std::move(created.value);
            FileAccess::name(result) = std::move(name);
            break;
        }
        if (created.error.code != FileErrc::exists || attempt == 100)
            return {NewFile{}, created.error};
    }
    FileAccess::named_on_disk(result) = true;
    return {std::move(result), {}};
}

// An unnamed file gets a freshly picked name on every call, so a retry after exists lands on a
// different name. A file that already has a name on disk keeps it.
FileError give_name(NewFile& new_file, const std::string& target)
{
    std::string& name = FileAccess::name(new_file);
    // An unnamed file gets the name picked here only just before the rename
    // (name_on_disk), so that a kill until then leaves nothing in the folder.
    if (!FileAccess::named_on_disk(new_file))
        name = detail::hidden_prefix(target) + detail::random_letters(6);
    // Exchanged, the level takes the new file's name.
    FileAccess::aside(new_file) = name;
    return {};
}

namespace {

// Links an unnamed new file under the name give_name picked; FileErrc::exists
// when that name was taken meanwhile.
FileError name_on_disk(NewFile& new_file)
{
    // Linked by full path relative to AT_FDCWD. A name that was taken meanwhile gives EEXIST,
    // which reads as exists.
    if (FileAccess::named_on_disk(new_file))
        return {};
    // By path: a folder that may be written but not read takes the name too.
    if (const FileError error = link_into(FileAccess::file(new_file).native(), AT_FDCWD,
                                          join(FileAccess::folder(new_file), FileAccess::name(new_file))))
        return error;
    FileAccess::named_on_disk(new_file) = true;
    return {};
}

} // namespace

namespace {

// Makes the renames in the level's folder durable and closes the new file.
FileError after_rename(File& file, const std::string& folder_path)
{
    // A folder that may not be read cannot be flushed by itself; flushing the
    // whole file system makes the rename durable all the same.
    FileError error;
    // If the folder cannot be opened to flush it, syncfs flushes the whole file system that holds
    // the file. EINVAL from syncfs is tolerated.
    if (Result<Folder> folder = open_folder(folder_path))
        error = folder.value.flush();
    else if (::syncfs(file.native()) != 0 && errno != EINVAL)
        error = last_error();
    file.close();
    // The rename has already happened. interrupted keeps the flush's errno and reports that
    // durability is not yet known.
    if (error)
        return {FileErrc::interrupted, error.system};
    return {};
}

} // namespace

FileError replace(NewFile& new_file, const std::string& target, const std::function<bool()>& still_current)
{
    const std::string& folder_path = FileAccess::folder(new_file);
    // still_current is consulted once, before the file gets its name on disk.
    if (still_current && !still_current())
        return {FileErrc::changed, 0};
    for (int attempt = 0;; ++attempt) {
        // Picks a name for a file that has none on disk and links it. exists leads to a new pick,
        // up to 100 times.
        if (FileAccess::name(new_file).empty() || !FileAccess::named_on_disk(new_file))
            if (const FileError error = give_name(new_file, target))
                return error;
        const FileError error = name_on_disk(new_file);
        if (!error)
            break;
        if (error.code != FileErrc::exists || attempt == 100)
            return error;
    }
    // rename puts the new file in the target's place in one step. On failure the hidden name
    // stays, and the destructor removes it.
    if (::rename(join(folder_path, FileAccess::name(new_file)).c_str(), target.c_str()) != 0)
        return last_error();
    // The hidden name has just become the level's name, so the destructor must not unlink it any
    // more.
    FileAccess::named_on_disk(new_file) = false;
    return after_rename(FileAccess::file(new_file), folder_path);
}

FileError exchange(NewFile& new_file, const std::string& target, const std::function<bool()>& still_current,
                   bool flush_folder)
{
    // Only picks names when the caller has not done so yet, which keeps names recorded before the
    // call valid.
    if (FileAccess::aside(new_file).empty())
        if (const FileError error = give_name(new_file, target))
            return error;
    const std::string& folder_path = FileAccess::folder(new_file);
    if (still_current && !still_current())
        return {FileErrc::changed, 0};
    // A name taken meanwhile: the caller records another (give_name) and tries again.
    if (const FileError error = name_on_disk(new_file))
        return error;
    // RENAME_EXCHANGE swaps the two names in one step, and both must exist. Afterwards the hidden
    // name holds the old level.
    if (::renameat2(AT_FDCWD, join(folder_path, FileAccess::name(new_file)).c_str(), AT_FDCWD, target.c_str(),
                    RENAME_EXCHANGE)
        != 0) {
        // These errors mean the file system cannot exchange. The new file keeps its hidden name,
        // and the caller can fall back to replace.
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            return {FileErrc::unsupported, errno};
        return last_error();
    }
    // The name now holds the replaced level, which the caller moves on.
    FileAccess::named_on_disk(new_file) = false;
    if (!flush_folder) {
        FileAccess::file(new_file).close(); // nothing was written through it since its flush
        return {};
    }
    return after_rename(FileAccess::file(new_file), folder_path);
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

bool process_may_run(std::uint64_t pid)
{
    // Ids that kill cannot test, 0 or above INT_MAX, count as possibly running.
    if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX))
        return true;
    // Signal 0 only checks that the process exists. EPERM means it exists but belongs to someone
    // else, so only ESRCH counts as gone.
    return !(::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

namespace {

// A file that cannot be read gives an empty string.
std::string first_line(const std::string& path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

} // namespace

std::string boot_id()
{
    // Read once and cached for the life of the process; empty without /proc.
    static const std::string id = first_line("/proc/sys/kernel/random/boot_id");
    return id;
}

std::string pid_namespace()
{
    static const std::string space = [] {
        // "pid:[4026531836]": the namespace's inode number.
        char link[64] = {};
        // One byte is held back, so the buffer stays NUL-ended. Missing brackets or nothing
        // between them give an empty result.
        const ssize_t size = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
        if (size <= 0)
            return std::string();
        const std::string text(link, static_cast<std::size_t>(size));
        const std::size_t open = text.find('[');
        const std::size_t close = text.find(']');
        if (open == std::string::npos || close == std::string::npos || close <= open + 1)
            return std::string();
        return text.substr(open + 1, close - open - 1);
    }();
    return space;
}

std::optional<std::uint64_t> process_start(std::uint64_t pid)
{
    // A process that is gone gives an empty line and so no value.
    const std::string stat = first_line("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold spaces; the state is field 3, the start time field 22.
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return std::nullopt;
    // The name can itself hold ')', so the search starts from the last one. pos begins at the
    // space before field 3, and each pass of the loop moves it one space on. After 19 passes it
    // sits before field 22, the start time in clock ticks.
    std::size_t pos = paren + 1;
    for (int field = 3; field < 22; ++field) {
        pos = stat.find(' ', pos + 1);
        if (pos == std::string::npos)
            return std::nullopt;
    }
    unsigned long long start = 0;
    if (std::sscanf(stat.c_str() + pos + 1, "%llu", &start) != 1)
        return std::nullopt;
    return start;
}

// On POSIX argv is taken byte for byte, with no check that it is valid UTF-8.
std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

} // namespace glix::files
