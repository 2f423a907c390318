/*
 * Implements the file layer for Windows. UTF-8 paths are turned into the "\\?\" wide form, and any
 * name Windows would read as a different file is refused. Levels and folders are opened through
 * CreateFileW, and names inside a held folder are opened through NtCreateFile relative to that
 * folder's handle, as openat does. Win32 and NT errors are mapped onto FileErrc. A NewFile is
 * created with delete-on-close set; publish, replace and exchange clear that flag just before
 * renaming it into place and set it again if the rename fails. exchange first gives the old level
 * a second hidden name through a hard link. Sharing conflicts are retried kHeldOpenAttempts times,
 * kHeldOpenPause apart.
 */
#include "file_layer.hpp"

#include "file_layer_internal.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

// windows.h first: the other system headers need what it declares.
#include <windows.h>
#include <winternl.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

namespace glix::files {

// Converts through UTF-16 and copies unit by unit, as wchar_t holds one UTF-16 unit on Windows.
// Invalid UTF-8 is refused. So is any embedded NUL, because the C-string calls below would cut the
// name short there: "a\0b" gives nullopt, not "a".
std::optional<std::wstring> utf8_to_wide(std::string_view text)
{
    const std::optional<std::u16string> units = utf8_to_utf16(text);
    if (!units || units->find(u'\0') != std::u16string::npos)
        return std::nullopt;
    return std::wstring(units->begin(), units->end());
}

// Used for text that comes from Windows (SID strings, system messages, folder entries, arguments),
// where some result is wanted even for odd units. short_form uses the strict converter instead and
// refuses such names.
std::string wide_to_utf8_lossy(std::wstring_view text)
{
    return utf16_to_utf8_lossy(std::u16string(text.begin(), text.end()));
}

namespace {

// Lets other programs read, write, delete and rename while a handle is held, so opening a file
// only to inspect it causes no sharing violation for them.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A level another program holds without sharing (the editor saving, a virus
// scan) is tried again this often, this far apart, before it is refused.
constexpr int kHeldOpenAttempts = 20;
// With 20 attempts, open_level sleeps after each of the first 19 failures, so it waits about 1.9 s
// in all before returning the last error.
constexpr std::chrono::milliseconds kHeldOpenPause{100};
// Between 1601 and 1970, in 100 ns ticks.
constexpr std::int64_t kEpochTicks = 116444736000000000;

HANDLE as_handle(NativeHandle handle) { return static_cast<HANDLE>(handle); }
// Both null and INVALID_HANDLE_VALUE mean no handle: CreateFileW fails with the latter,
// OpenProcess and NtCreateFile leave null, and moved-from objects are set to the latter.
bool valid(NativeHandle handle) { return handle != nullptr && as_handle(handle) != INVALID_HANDLE_VALUE; }

// Several Win32 codes fold into one category. Sharing, lock and mapped-file conflicts all become
// held_open, which open_level, replace and exchange retry. Any code not listed becomes other, and
// from_windows still keeps the raw number.
FileErrc code_of(DWORD error)
{
    switch (error) {
    case ERROR_SUCCESS:
        return FileErrc::none;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        return FileErrc::not_found;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return FileErrc::exists;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
        return FileErrc::access_denied;
    case ERROR_WRITE_PROTECT:
        return FileErrc::read_only_file_system;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
        return FileErrc::held_open;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return FileErrc::no_space;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED:
        return FileErrc::unsupported;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_NO_UNICODE_TRANSLATION:
        return FileErrc::invalid_name;
    case ERROR_DIRECTORY:
        return FileErrc::not_directory;
    case ERROR_NOT_SAME_DEVICE:
        return FileErrc::other_volume;
    case ERROR_CANT_RESOLVE_FILENAME:
        return FileErrc::link_refused;
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
        return FileErrc::io;
    default:
        return FileErrc::other;
    }
}

// Keeps the raw Win32 code in system so describe can ask Windows for its message; a system of 0
// marks an error raised by this layer itself.
FileError from_windows(DWORD error) { return FileError{code_of(error), static_cast<int>(error)}; }
FileError last_error() { return from_windows(::GetLastError()); }
// NT statuses from NtCreateFile and NtSetInformationFile are first turned into Win32 codes, so the
// one table in code_of serves both; a name collision, for example, arrives as ERROR_ALREADY_EXISTS
// and becomes exists.
FileError from_status(NTSTATUS status) { return from_windows(::RtlNtStatusToDosError(status)); }

// The refusal carries system 0, so describe prints the fixed "Invalid file name" text rather than
// a system message.
Result<std::wstring> to_wide(const std::string& utf8)
{
    if (std::optional<std::wstring> text = utf8_to_wide(utf8))
        return {std::move(*text), {}};
    return {{}, FileError{FileErrc::invalid_name, 0}};
}

// Only the part before the first dot is compared, with trailing spaces removed and ASCII letters
// uppercased. "com1.txt" gives "COM1" and matches; "console.jed" gives "CONSOLE" and does not.
bool is_device_name(std::wstring_view part)
{
    // "nul.jed" and "nul .jed" are the device too, whatever the extension.
    std::wstring_view base = part.substr(0, part.find(L'.'));
    // "nul " with a trailing space names the device as well, so the spaces are dropped before
    // comparing.
    while (!base.empty() && base.back() == L' ')
        base.remove_suffix(1);
    std::wstring upper(base);
    for (wchar_t& c : upper)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
        if (upper == device)
            return true;
    // Serial and parallel ports: exactly four characters, COM or LPT, then a digit 0–9 or a
    // superscript 1, 2 or 3. "LPT¹" matches; "COM10" does not.
    return upper.size() == 4 && (upper.rfind(L"COM", 0) == 0 || upper.rfind(L"LPT", 0) == 0)
           && ((upper[3] >= L'0' && upper[3] <= L'9') || upper[3] == L'\u00b9' || upper[3] == L'\u00b2'
               || upper[3] == L'\u00b3');
}

// Whether Windows takes every part of REST (a path after its drive or
// server) as written when it has no "\\?\" prefix: it drops trailing dots
// and spaces, reads device names as devices, and a colon names a stream.
bool read_as_written(std::wstring_view rest)
{
    // Each pass takes the text up to the next backslash (or to the end, when find gives npos and
    // min clamps it to the size), then drops that part with its separator.
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find(L'\\'), rest.size());
        const std::wstring_view part = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        // Doubled separators, "." and ".." are left alone here; GetFullPathNameW collapses them in
        // long_path.
        if (part.empty() || part == L"." || part == L"..")
            continue;
        // A colon anywhere, a trailing dot or space, or a device base name makes the unprefixed
        // path reach something else: "levels\a.jed." → false, "levels\a.jed" → true.
        if (part.find(L':') != std::wstring_view::npos || part.back() == L'.' || part.back() == L' '
            || is_device_name(part))
            return false;
    }
    return true;
}

// What follows the server of "\\server\..." or the drive of "C:\...", or
// the whole of a relative path; nothing for a path that depends on the
// drive's current folder ("C:level.jed").
std::optional<std::wstring_view> after_root(std::wstring_view path)
{
    // UNC form: the server name is skipped up to its next backslash, so "\\srv\share\a" gives
    // "\share\a" and the share is checked like any other part; "\\srv" alone gives an empty view.
    if (path.rfind(L"\\\\", 0) == 0) {
        path.remove_prefix(2);
        return path.substr(std::min(path.find(L'\\'), path.size()));
    }
    // "C:\x" gives "\x". "C:" and "C:x" give nothing, because they name a place relative to that
    // drive's current folder.
    if (path.size() >= 2 && path[1] == L':') {
        if (path.size() == 2 || path[2] != L'\\')
            return std::nullopt;
        return path.substr(2);
    }
    // Rooted ("\x") and relative paths are checked whole.
    return path;
}

// The absolute form with the "\\?\" prefix, which lifts the 260-character
// limit and turns off the reinterpretation of names (trailing dots, "CON").
// A path without the prefix that Windows would read as another file than it
// names is refused rather than reinterpreted.
Result<std::wstring> long_path(const std::string& path)
{
    // Invalid UTF-8 or an embedded NUL stops here with invalid_name.
    Result<std::wstring> text = to_wide(path);
    if (!text)
        return text;
    std::wstring& name = text.value;
    // The "\\?\" form takes no forward slashes, and the checks below split on backslashes only, so
    // every slash is turned first.
    for (wchar_t& c : name)
        if (c == L'/')
            c = L'\\';
    const FileError invalid{FileErrc::invalid_name, 0};
    // Devices ("\\.\C:", pipes) are no levels.
    if (name.rfind(L"\\\\.\\", 0) == 0
        || name.rfind(L"\\?"
                      L"?\\",
                      0)
               == 0)
        return {{}, invalid};
    // An already prefixed path is kept as given, not normalized. Only a colon after the drive is
    // refused, so no stream is named: "\\?\C:\a:b" is invalid, while "\\?\UNC\srv\share\a" passes.
    if (name.rfind(L"\\\\?\\", 0) == 0) {
        std::wstring_view rest = std::wstring_view(name).substr(4);
        if (rest.rfind(L"UNC\\", 0) == 0)
            rest.remove_prefix(4);
        else if (rest.size() >= 2 && rest[1] == L':')
            rest.remove_prefix(2);
        if (rest.find(L':') != std::wstring_view::npos)
            return {{}, invalid};
        return text;
    }
    // An unprefixed path must read as written before it is made absolute; "C:level.jed" fails here
    // because after_root gives nothing.
    const std::optional<std::wstring_view> rest = after_root(name);
    if (!rest || !read_as_written(*rest))
        return {{}, invalid};
    // First call with no buffer returns the size needed, counting the NUL. The second returns the
    // length without it. A result at or above size means the path grew in between, and it is
    // refused.
    const DWORD size = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return {{}, last_error()};
    std::wstring full(size, L'\0');
    const DWORD used = ::GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
    if (used == 0 || used >= size)
        return {{}, last_error()};
    full.resize(used);
    // "\\srv\share\a" becomes "\\?\UNC\srv\share\a"; "C:\a" becomes "\\?\C:\a".
    if (full.rfind(L"\\\\", 0) == 0)
        return {L"\\\\?\\UNC\\" + full.substr(2), {}};
    return {L"\\\\?\\" + full, {}};
}

// The "\\?\" prefix taken off again where the path means the same without
// it. A name that is not valid UTF-16 has no UTF-8 form and is refused.
Result<std::string> short_form(std::wstring path)
{
    // "\\?\UNC\srv\share\x" goes back to "\\srv\share\x" when every part reads as written.
    // after_root cannot fail here, as the plain form starts with two backslashes.
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        std::wstring plain = L"\\\\" + path.substr(8);
        if (read_as_written(*after_root(plain)))
            path = std::move(plain);
    } else if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() >= 7 && path[5] == L':' && path[6] == L'\\') {
        // "\\?\C:\a.jed" gives "C:\a.jed", while "\\?\C:\a." keeps its prefix, because without it
        // the trailing dot would be dropped.
        if (read_as_written(std::wstring_view(path).substr(6)))
            path = path.substr(4);
    }
    // wchar_t and char16_t are both 16 bits on Windows, so the buffer is viewed as UTF-16 in
    // place.
    std::optional<std::string> text
        = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(path.data()), path.size()));
    if (!text)
        return {{}, FileError{FileErrc::invalid_name, static_cast<int>(ERROR_NO_UNICODE_TRANSLATION)}};
    return {std::move(*text), {}};
}

// FILETIME ticks (100 ns since 1601) become nanoseconds since 1970: kEpochTicks + 10 gives 1000,
// and times before 1970 come out negative.
std::int64_t nanoseconds(std::int64_t ticks) { return (ticks - kEpochTicks) * 100; }

// Because it skips null and INVALID_HANDLE_VALUE, a CreateFileW result may be wrapped in
// UniqueHandle before it is checked, as real_path and identity_at do.
struct HandleCloser {
    void operator()(void* handle) const
    {
        if (valid(handle))
            ::CloseHandle(handle);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Frees what Windows allocates for the caller: security descriptors from GetSecurityInfo, SID
// strings and FormatMessage buffers.
struct LocalFreer {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

// The user the process runs as, and the owner its new files get (an
// elevated administrator's new files belong to the Administrators group).
struct Token {
    // Raw TOKEN_USER and TOKEN_OWNER buffers. The SID pointers handed out point inside them, so
    // the vectors are never changed after they are filled; an empty vector means the query failed.
    std::vector<char> user;
    std::vector<char> owner;
};

const Token& process_token()
{
    // Queried once, on first use, and then shared by every caller, so the PSIDs from token_user
    // and token_owner stay valid for the life of the process.
    static const Token token = [] {
        Token result;
        HANDLE handle = nullptr;
        // If the token cannot be opened, both buffers stay empty, is_user is false for every SID,
        // and check_private therefore refuses every folder.
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &handle))
            return result;
        const UniqueHandle owned(handle);
        // The first call has no buffer and only reports the size; the second fills it. A zero size
        // or a failing second call leaves the vector empty.
        const auto query = [handle](TOKEN_INFORMATION_CLASS kind) {
            DWORD size = 0;
            ::GetTokenInformation(handle, kind, nullptr, 0, &size);
            std::vector<char> data(size);
            if (size == 0 || !::GetTokenInformation(handle, kind, data.data(), size, &size))
                data.clear();
            return data;
        };
        result.user = query(TokenUser);
        result.owner = query(TokenOwner);
        return result;
    }();
    return token;
}

PSID token_user()
{
    const Token& token = process_token();
    return token.user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(token.user.data())->User.Sid;
}

PSID token_owner()
{
    const Token& token = process_token();
    return token.owner.empty() ? nullptr : reinterpret_cast<const TOKEN_OWNER*>(token.owner.data())->Owner;
}

// A SID counts as the user when it equals either the token user or the token's default owner, so
// an elevated administrator's files owned by Administrators pass too.
bool is_user(PSID sid)
{
    return sid != nullptr
           && ((token_user() != nullptr && ::EqualSid(sid, token_user()))
               || (token_owner() != nullptr && ::EqualSid(sid, token_owner())));
}

// Compares against a built-in group or account by type, with no SID built by hand.
bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != FALSE; }

// The owner's SID as text, and whether it is the user.
std::string owner_of(HANDLE handle, bool& is_runner)
{
    // Cleared first, so every early return reports "not the user". If only the text conversion
    // fails, the flag is already set from the comparison and empty text is returned.
    is_runner = false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                          nullptr, &descriptor)
        != ERROR_SUCCESS)
        return {};
    const std::unique_ptr<void, LocalFreer> held(descriptor);
    is_runner = is_user(owner);
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(owner, &text))
        return {};
    const std::unique_ptr<void, LocalFreer> held_text(text);
    return wide_to_utf8_lossy(text);
}

// Only the flag is wanted; the SID text is discarded.
bool owned_by_user(HANDLE handle)
{
    bool is_runner = false;
    owner_of(handle, is_runner);
    return is_runner;
}

// Whether anyone but the user, the system and the administrators may add,
// remove or rename files in the folder, or change who may.
FileError check_private(HANDLE folder)
{
    // The descriptor owns the memory that owner and dacl point into, so it is held until the loop
    // ends.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error
        = ::GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS)
        return from_windows(error);
    const std::unique_ptr<void, LocalFreer> held(descriptor);
    // The folder's owner must be the user (or the token owner); a folder made by anyone else is
    // refused before its list is read.
    if (!is_user(owner))
        return {FileErrc::unsafe_owner, 0};
    if (dacl == nullptr)
        return {FileErrc::unsafe_access, 0}; // no list: everyone may do everything
    // The rights that let someone add, delete or rename entries or rewrite the list or owner. An
    // allow entry carrying none of them only grants reading and is passed over.
    constexpr ACCESS_MASK kChanges = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE
                                     | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    // Every entry is visited; failing to read any one of them stops the check with that error.
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry))
            return last_error();
        // Entry types outside the allow and deny kinds listed here also count as unsafe, so an
        // unknown type never slips through.
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // Entries that only deny, or only audit, let nobody in.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == ACCESS_DENIED_OBJECT_ACE_TYPE
            || header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE
            || header->AceType == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE
            || header->AceType == SYSTEM_AUDIT_ACE_TYPE || header->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE)
            continue;
        // Conditional and object entries grant too: whom they grant is not told here.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            return {FileErrc::unsafe_access, 0};
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        // An inherit-only entry reaches the backups and files made in the
        // folder, so it may grant reading but not changing either.
        if ((allowed->Mask & kChanges) == 0)
            continue;
        // The SID is stored inline, starting at SidStart, in ACCESS_ALLOWED_ACE.
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        // Allowed grantees are the user, LocalSystem, Administrators and the CREATOR OWNER and
        // OWNER RIGHTS placeholders. An entry giving Users FILE_ADD_FILE, for example, returns
        // unsafe_access.
        if (is_user(sid) || is_well_known(sid, WinLocalSystemSid)
            || is_well_known(sid, WinBuiltinAdministratorsSid) || is_well_known(sid, WinCreatorOwnerRightsSid)
            || is_well_known(sid, WinCreatorOwnerSid))
            continue;
        return {FileErrc::unsafe_access, 0};
    }
    return {};
}

// A folder only the user (and the system) may use, as "mkdir -m 700" makes.
FileError create_private_directory(const std::wstring& path)
{
    // Built as SDDL: "D:P" protects the list from the parent's entries, "A;OICI;FA" grants full
    // access inherited by files and subfolders, once to the user's SID and once to SYSTEM ("SY").
    PSID user = token_user();
    LPWSTR user_text = nullptr;
    if (user == nullptr || !::ConvertSidToStringSidW(user, &user_text))
        return last_error();
    const std::unique_ptr<void, LocalFreer> held_text(user_text);
    const std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + user_text + L")(A;OICI;FA;;;SY)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr))
        return last_error();
    const std::unique_ptr<void, LocalFreer> held(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // A folder that already exists is accepted unchanged, since its list is not rewritten;
    // open_private_folder runs check_private afterwards for that reason.
    if (!::CreateDirectoryW(path.c_str(), &attributes) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return last_error();
    return {};
}

// Opens NAME in the folder held by FOLDER, as openat does.
Result<UniqueHandle> open_relative(HANDLE folder, const std::string& name, ACCESS_MASK access,
                                   ULONG disposition, ULONG options, ULONG attributes = FILE_ATTRIBUTE_NORMAL,
                                   ULONG share = kShareAll)
{
    // The name is resolved by the kernel relative to FOLDER's handle, so renaming the folder's
    // path elsewhere does not redirect it; single_name has already refused separators.
    Result<std::wstring> text = to_wide(name);
    if (!text)
        return {{}, text.error};
    UNICODE_STRING object_name;
    object_name.Buffer = text.value.data();
    // Length is in bytes, not units: "a.jed" has 5 units, giving 10.
    object_name.Length = static_cast<USHORT>(text.value.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES object;
    // Case-insensitive lookup, matching how Win32 calls treat names.
    InitializeObjectAttributes(&object, &object_name, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    // SYNCHRONIZE together with FILE_SYNCHRONOUS_IO_NONALERT gives a synchronous handle, so
    // ReadFile and WriteFile calls with an OVERLAPPED offset finish before they return.
    const NTSTATUS status
        = ::NtCreateFile(&handle, access | SYNCHRONIZE, &object, &io, nullptr, attributes, share, disposition,
                         options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    // NTSTATUS values of error severity are negative; warnings and success are not.
    if (status < 0)
        return {{}, from_status(status)};
    return {UniqueHandle(handle), {}};
}

// The file the name leads to is opened, never a reparse point in its place.
FileError check_regular(HANDLE handle)
{
    // Folder::open calls this only on a handle opened with FILE_OPEN_REPARSE_POINT, so a link is
    // seen as itself here and refused.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info))
        return last_error();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return {FileErrc::link_refused, 0};
    // Folders and non-disk objects (pipes, consoles) are not_regular; the reparse test comes
    // first, so a link to a folder reports link_refused.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || ::GetFileType(handle) != FILE_TYPE_DISK)
        return {FileErrc::not_regular, 0};
    return {};
}

// One plain component: not empty, not "." or "..", and free of '/', '\\', ':' (which would name a
// stream) and NUL; the view is built with length 4 so that the NUL is in the set.
bool single_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".."
           && name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

// The file goes when its last handle closes; false clears the mark again. The handle needs DELETE
// access, which every caller here has.
FileError set_delete_on_close(HANDLE handle, bool remove)
{
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = remove ? TRUE : FALSE;
    if (!::SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info))
        return last_error();
    return {};
}

// Opens a level, trying again while another program holds it without sharing.
Result<File> open_level(const std::string& path, DWORD access)
{
    // Invalid or reinterpreted names fail before any open, with invalid_name.
    Result<std::wstring> name = long_path(path);
    if (!name)
        return {File{}, name.error};
    HANDLE handle = INVALID_HANDLE_VALUE;
    // OPEN_EXISTING: a level is never created here.
    for (int attempt = 0;; ++attempt) {
        handle = ::CreateFileW(name.value.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE)
            break;
        const DWORD error = ::GetLastError();
        // CreateFileW refuses a folder with access denied when backup semantics are off; reading
        // the attributes turns that case into not_regular instead of access_denied.
        if (error == ERROR_ACCESS_DENIED) {
            const DWORD attributes = ::GetFileAttributesW(name.value.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                return {File{}, FileError{FileErrc::not_regular, 0}};
        }
        // Only held_open errors are retried. On the 20th failure the raw error is returned without
        // a further pause.
        if (code_of(error) != FileErrc::held_open || attempt + 1 == kHeldOpenAttempts)
            return {File{}, from_windows(error)};
        std::this_thread::sleep_for(kHeldOpenPause);
    }
    // Wrapped at once, so the returns that follow close the handle.
    File file = FileAccess::make_file(handle);
    BY_HANDLE_FILE_INFORMATION info{};
    // Pipes, devices and folders that opened anyway are refused as not_regular.
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info)
        || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return {File{}, FileError{FileErrc::not_regular, 0}};
    return {std::move(file), {}};
}

// Whether another program holds PATH open without letting it be deleted or renamed.
bool held_open(const std::wstring& path)
{
    // Asking for DELETE while sharing everything fails with a sharing violation only when another
    // handle withholds delete sharing. Any other failure, or success, gives false. The
    // reparse-point flag tests the link itself, and backup semantics let folders open.
    const HANDLE handle = ::CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_SHARING_VIOLATION;
    ::CloseHandle(handle);
    return false;
}

// What a rename would not keep of the level: its attributes, its creation
// time and an access list of its own (an inherited one comes from the folder
// either way).
FileError carry_identity(HANDLE level, HANDLE to)
{
    // Called with TO before it is renamed over the level, so the new file looks like the old one
    // apart from its content.
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(level, FileBasicInfo, &basic, sizeof basic))
        return last_error();
    FILE_BASIC_INFO wanted{};
    // The other times are left at zero, which SetFileInformationByHandle reads as "keep", so TO's
    // own write times stay.
    wanted.CreationTime = basic.CreationTime;
    // Only these four bits are carried over; read-only, for one, is not.
    wanted.FileAttributes = basic.FileAttributes
                            & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM
                               | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    // Zero attributes also mean "keep", so NORMAL is passed to clear any bits TO has.
    if (wanted.FileAttributes == 0)
        wanted.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(to, FileBasicInfo, &wanted, sizeof wanted))
        return last_error();

    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error
        = ::GetSecurityInfo(level, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS)
        return from_windows(error);
    const std::unique_ptr<void, LocalFreer> held(descriptor);
    // The copy is the runner's; a level of another owner keeps its owner or
    // is not replaced (giving a file away takes a privilege on Windows).
    PSID copy_owner = nullptr;
    // Read so that the two owners can be compared; TO was made by this process.
    PSECURITY_DESCRIPTOR copy_descriptor = nullptr;
    error = ::GetSecurityInfo(to, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &copy_owner, nullptr, nullptr,
                              nullptr, &copy_descriptor);
    if (error != ERROR_SUCCESS)
        return from_windows(error);
    const std::unique_ptr<void, LocalFreer> copy_held(copy_descriptor);
    // A volume without security (FAT, exFAT) has no owners and no lists to keep.
    if (owner == nullptr && copy_owner == nullptr)
        return {};
    // Only one of the two has an owner, as when they lie on different kinds of volume; this is
    // refused with ERROR_INVALID_OWNER.
    if (owner == nullptr || copy_owner == nullptr)
        return from_windows(ERROR_INVALID_OWNER);
    // Setting another owner usually needs a privilege, so this fails for a level owned by someone
    // else and the replacement stops there.
    if (!::EqualSid(owner, copy_owner)) {
        error = ::SetSecurityInfo(to, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr,
                                  nullptr);
        if (error != ERROR_SUCCESS)
            return from_windows(error);
    }
    // The control bits tell whether the level's list is protected from inheritance.
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!::GetSecurityDescriptorControl(descriptor, &control, &revision))
        return last_error();
    // No list at all: the copy gets its folder's, which lets no more in.
    if (dacl == nullptr)
        return {};
    // A protected list counts as the file's own; otherwise any entry without the INHERITED_ACE
    // flag does.
    bool own_entries = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; i < dacl->AceCount && !own_entries; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry))
            return last_error();
        if ((static_cast<ACE_HEADER*>(entry)->AceFlags & INHERITED_ACE) == 0)
            own_entries = true;
    }
    // A purely inherited list is not copied: TO sits in the same folder and inherits the same
    // entries.
    if (!own_entries)
        return {};
    // The protection flag is carried over: PROTECTED keeps the folder's entries out, while
    // UNPROTECTED lets Windows merge the folder's inheritable entries with the copied ones.
    const SECURITY_INFORMATION what
        = DACL_SECURITY_INFORMATION
          | ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                : UNPROTECTED_DACL_SECURITY_INFORMATION);
    error = ::SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    return error == ERROR_SUCCESS ? FileError{} : from_windows(error);
}

// Opens TARGET by path, asking only to read attributes and the descriptor. The flags are 0, so a
// link at TARGET is followed and its target's identity is copied.
FileError carry_identity(const std::wstring& target, HANDLE to)
{
    const UniqueHandle level(::CreateFileW(target.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll,
                                           nullptr, OPEN_EXISTING, 0, nullptr));
    if (!valid(level.get()))
        return last_error();
    return carry_identity(level.get(), to);
}

// Both queries must succeed; either failure returns the last Windows error with no identity.
Result<Identity> identity_of(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandle(handle, &info)
        || !::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return {{}, last_error()};
    Identity identity;
    // device is the volume serial number and file the 64-bit file index; high 1 and low 2 give
    // 0x100000002.
    identity.device = info.dwVolumeSerialNumber;
    identity.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.links = info.nNumberOfLinks;
    identity.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    identity.modified = nanoseconds(basic.LastWriteTime.QuadPart);
    identity.changed = nanoseconds(basic.ChangeTime.QuadPart);
    // The reparse test comes first, so a junction to a folder is other, not directory.
    identity.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? FileKind::other
                    : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? FileKind::directory
                    : ::GetFileType(handle) == FILE_TYPE_DISK                   ? FileKind::regular
                                                                                : FileKind::other;
    identity.writable = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
    // Fills owned_by_user as a side effect; an owner that cannot be read leaves empty text and
    // false.
    identity.owner = owner_of(handle, identity.owned_by_user);
    return {identity, {}};
}

// Gives FILE the name NAME in FOLDER as well (a hard link), never replacing.
FileError link_handle(HANDLE file, HANDLE folder, const std::string& name)
{
    // Names that are not valid UTF-8, or that contain a NUL, stop with invalid_name.
    Result<std::wstring> text = to_wide(name);
    if (!text)
        return text.error;
    const std::size_t bytes = text.value.size() * sizeof(wchar_t);
    // The structure already declares one name unit, so the buffer has a spare unit. The name needs
    // no NUL because its byte length is given.
    std::vector<char> buffer(sizeof(FILE_LINK_INFORMATION) + bytes);
    auto* info = reinterpret_cast<FILE_LINK_INFORMATION*>(buffer.data());
    // An existing NAME makes the link fail, normally as exists, so nothing is overwritten.
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = folder;
    info->FileNameLength = static_cast<ULONG>(bytes);
    std::memcpy(info->FileName, text.value.data(), bytes);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status
        = ::NtSetInformationFile(file, &io, info, static_cast<ULONG>(buffer.size()),
                                 static_cast<FILE_INFORMATION_CLASS>(11)); // FileLinkInformation
    return status < 0 ? from_status(status) : FileError{};
}

// Renames the file FILE (opened with DELETE access) to NAME in FOLDER.
FileError rename_handle(HANDLE file, HANDLE folder, const std::string& name, bool replace_existing)
{
    // The same layout as link_handle, with replacement chosen by the caller: Folder::move_to
    // replaces, publish does not.
    Result<std::wstring> target = to_wide(name);
    if (!target)
        return target.error;
    const std::size_t bytes = target.value.size() * sizeof(wchar_t);
    std::vector<char> buffer(sizeof(FILE_RENAME_INFORMATION) + bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    info->ReplaceIfExists = replace_existing ? TRUE : FALSE;
    info->RootDirectory = folder;
    info->FileNameLength = static_cast<ULONG>(bytes);
    std::memcpy(info->FileName, target.value.data(), bytes);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status
        = ::NtSetInformationFile(file, &io, info, static_cast<ULONG>(buffer.size()),
                                 static_cast<FILE_INFORMATION_CLASS>(10)); // FileRenameInformation
    return status < 0 ? from_status(status) : FileError{};
}

} // namespace

// For system 0 the error came from this layer and gets a fixed text. Otherwise Windows' own
// message is used, with trailing newlines, spaces and dots removed: "Access is denied.\r\n"
// becomes "Access is denied".
std::string describe(const FileError& error)
{
    if (error.system == 0) {
        switch (error.code) {
        case FileErrc::not_regular:
            return "Not a regular file";
        case FileErrc::unsafe_owner:
            return "Belongs to another user";
        case FileErrc::unsafe_access:
            return "Other users may write in it";
        case FileErrc::link_refused:
            return "Is a symbolic link or another reparse point";
        case FileErrc::changed:
            return "Changed by another program";
        case FileErrc::invalid_name:
            return "Invalid file name";
        default:
            return "Unknown error";
        }
    }
    wchar_t* text = nullptr;
    const DWORD size = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error.system), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // No message for that code: the number is shown instead, as in "Windows error 1234".
    if (size == 0 || text == nullptr)
        return "Windows error " + std::to_string(error.system);
    const std::unique_ptr<void, LocalFreer> held(text);
    std::string message = wide_to_utf8_lossy({text, size});
    // FormatMessageW's size excludes the NUL, so the view covers the text alone.
    while (!message.empty()
           && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '
               || message.back() == '.'))
        message.pop_back();
    return message;
}

// File

File::File(File&& other) noexcept : handle_(other.handle_), position_(other.position_)
{
    // The moved-from file is left closed, so its destructor closes nothing.
    other.handle_ = INVALID_HANDLE_VALUE;
}

// The handle held before is closed first; moving a file into itself changes nothing.
File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        if (valid(handle_))
            ::CloseHandle(handle_);
        handle_ = other.handle_;
        position_ = other.position_;
        other.handle_ = INVALID_HANDLE_VALUE;
    }
    return *this;
}

File::~File()
{
    if (valid(handle_))
        ::CloseHandle(handle_);
}

bool File::is_open() const { return valid(handle_); }

// Reads at an absolute offset through OVERLAPPED; position_ is neither used nor moved. The loop
// runs until SIZE bytes arrive or the file ends, and on an error returns the count read so far
// with it.
Result<std::size_t> File::read_at(std::uint64_t offset, char* data, std::size_t size) const
{
    std::size_t got = 0;
    while (got < size) {
        OVERLAPPED at{};
        const std::uint64_t where = offset + got;
        at.Offset = static_cast<DWORD>(where);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        // Each call asks for at most 2^30 bytes so the count fits a DWORD; a 3 GiB request takes
        // three calls.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - got, DWORD{1} << 30));
        DWORD n = 0;
        if (!::ReadFile(as_handle(handle_), data + got, want, &n, &at)) {
            // With an offset at or past the end, ReadFile reports ERROR_HANDLE_EOF; that ends the
            // read as a short count, not an error.
            if (::GetLastError() == ERROR_HANDLE_EOF)
                break;
            return {got, last_error()};
        }
        if (n == 0)
            break;
        got += n;
    }
    return {got, {}};
}

// One call only, which may return fewer bytes than asked; 0 at the end of the file.
Result<std::size_t> File::read(char* data, std::size_t size)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(position_);
    at.OffsetHigh = static_cast<DWORD>(position_ >> 32);
    DWORD n = 0;
    if (!::ReadFile(as_handle(handle_), data, static_cast<DWORD>(std::min<std::size_t>(size, DWORD{1} << 30)),
                    &n, &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF)
            return {0, {}};
        return {0, last_error()};
    }
    // Advanced by the bytes actually read, so the next read continues from there.
    position_ += n;
    return {n, {}};
}

// Loops until every byte is written at OFFSET, each call capped at 2^30 bytes.
FileError File::write_at(std::uint64_t offset, const char* data, std::size_t size)
{
    while (size > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD n = 0;
        if (!::WriteFile(as_handle(handle_), data,
                         static_cast<DWORD>(std::min<std::size_t>(size, DWORD{1} << 30)), &n, &at))
            return last_error();
        // A call that writes nothing would loop forever, so it becomes ERROR_WRITE_FAULT.
        if (n == 0)
            return from_windows(ERROR_WRITE_FAULT);
        data += n;
        size -= n;
        offset += n;
    }
    return {};
}

// position_ moves only when all of DATA is written. After a failure part of it may be on disk
// while position_ stays where it was.
FileError File::write(std::string_view data)
{
    const FileError error = write_at(position_, data.data(), data.size());
    if (!error)
        position_ += data.size();
    return error;
}

Result<Identity> File::identity() const { return identity_of(as_handle(handle_)); }

// The caller now owns the handle, and this File reads as closed.
NativeHandle File::release()
{
    const NativeHandle handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
}

// NTFS file numbers carry a reuse count of their own; creation times may be
// set by any program (and Wine derives them from changing times).
Result<std::string> File::birth_key() const { return {"w", {}}; }

// Always unsupported, with system 0.
FileError File::set_mode(std::uint32_t) { return {FileErrc::unsupported, 0}; }

// Sets the end of file directly, shortening or lengthening the file; position_ is left as it is.
FileError File::truncate(std::uint64_t size)
{
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(as_handle(handle_), FileEndOfFileInfo, &info, sizeof info))
        return last_error();
    return {};
}

// Sets the allocation size only, so space is reserved while the file's length stays unchanged.
FileError File::reserve(std::uint64_t size)
{
    FILE_ALLOCATION_INFO info{};
    info.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(as_handle(handle_), FileAllocationInfo, &info, sizeof info))
        return last_error();
    return {};
}

// Nothing to start here; flush does the writing.
void File::start_writeback(std::uint64_t, std::uint64_t) {}

FileError File::flush()
{
    if (!::FlushFileBuffers(as_handle(handle_)))
        return last_error();
    return {};
}

// Only the last write time is set (the third argument); creation and access times stay.
FileError File::touch()
{
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    if (!::SetFileTime(as_handle(handle_), nullptr, nullptr, &now))
        return last_error();
    return {};
}

// Locks byte 0 alone, exclusively and without waiting. The lock ends when the handle closes.
FileError File::try_lock()
{
    OVERLAPPED at{};
    if (::LockFileEx(as_handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return {};
    const DWORD error = ::GetLastError();
    // Both codes mean another handle holds the lock; they are reported as locked, with the raw
    // code kept.
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
        return {FileErrc::locked, static_cast<int>(error)};
    return from_windows(error);
}

// The member is cleared before closing, so even a failing CloseHandle leaves this File closed and
// the destructor does not close it again.
FileError File::close()
{
    const HANDLE handle = as_handle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    if (valid(handle) && !::CloseHandle(handle))
        return last_error();
    return {};
}

// Opening levels

Result<File> open_for_reading(const std::string& path) { return open_level(path, GENERIC_READ); }

// Writing only, and only to an existing level, through the same retries as reading.
Result<File> open_for_writing(const std::string& path) { return open_level(path, GENERIC_WRITE); }

Result<std::string> real_path(const std::string& path)
{
    // Links are followed here: no reparse-point flag is passed, and backup semantics let a folder
    // open too.
    Result<std::wstring> name = long_path(path);
    if (!name)
        return {{}, name.error};
    const UniqueHandle handle(::CreateFileW(name.value.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!valid(handle.get()))
        return {{}, last_error()};
    // Starts at MAX_PATH units. A buffer too small makes GetFinalPathNameByHandleW return the size
    // needed, with the NUL, and the loop tries again at that size.
    std::wstring final_path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = ::GetFinalPathNameByHandleW(handle.get(), final_path.data(),
                                                       static_cast<DWORD>(final_path.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (size == 0 && ::GetLastError() == ERROR_MORE_DATA)
            return short_form(name.value); // Wine: no final names past MAX_PATH
        if (size == 0)
            return {{}, last_error()};
        // On success the length excludes the NUL and is smaller than the buffer.
        if (size < final_path.size()) {
            final_path.resize(size);
            break;
        }
        final_path.resize(size);
    }
    // The normalized path goes back to the plain form where that reads the same.
    return short_form(final_path);
}

Result<Identity> identity_at(const std::string& path)
{
    Result<std::wstring> name = long_path(path);
    if (!name)
        return {{}, name.error};
    // Follows links to what PATH leads to; Folder::identity looks at the name itself instead.
    const UniqueHandle handle(::CreateFileW(name.value.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                            kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                            nullptr));
    if (!valid(handle.get()))
        return {{}, last_error()};
    return identity_of(handle.get());
}

// Links and junctions are not judged by owner here: the walk only tells
// where PATH leads.
Result<LinkWalk> walk_links(const std::string& path)
{
    // Only reached is filled; the other LinkWalk fields keep their defaults.
    Result<Identity> reached = identity_at(path);
    if (!reached)
        return {{}, reached.error};
    LinkWalk walk;
    walk.reached = std::move(reached.value);
    return {std::move(walk), {}};
}

// The handle form of carry_identity: LEVEL's open handle is used, so no path is opened again.
FileError keep_identity(const File& level, File& copy)
{
    return carry_identity(as_handle(level.native()), as_handle(copy.native()));
}

// Folder

Folder::Folder(Folder&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_))
{
    // The moved-from folder is left closed.
    other.handle_ = INVALID_HANDLE_VALUE;
}

Folder& Folder::operator=(Folder&& other) noexcept
{
    if (this != &other) {
        if (valid(handle_))
            ::CloseHandle(handle_);
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = INVALID_HANDLE_VALUE;
    }
    return *this;
}

Folder::~Folder()
{
    if (valid(handle_))
        ::CloseHandle(handle_);
}

bool Folder::is_open() const { return valid(handle_); }

// read opens an existing file. read_write and replace_content open or create (FILE_OPEN_IF).
// create_new fails when the name exists. Reparse points are opened as themselves, never followed.
Result<File> Folder::open(const std::string& name, OpenMode mode) const
{
    if (!single_name(name))
        return {File{}, FileError{FileErrc::invalid_name, 0}};
    ACCESS_MASK access = GENERIC_READ;
    ULONG disposition = FILE_OPEN;
    switch (mode) {
    case OpenMode::read:
        break;
    case OpenMode::read_write:
    case OpenMode::replace_content:
        access |= GENERIC_WRITE;
        disposition = FILE_OPEN_IF;
        break;
    case OpenMode::create_new:
        access |= GENERIC_WRITE;
        disposition = FILE_CREATE;
        break;
    }
    Result<UniqueHandle> opened = open_relative(as_handle(handle_), name, access, disposition,
                                                FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    if (!opened) {
        // Both missing-file codes become not_found, with the raw code kept.
        if (opened.error.system == ERROR_FILE_NOT_FOUND || opened.error.system == ERROR_PATH_NOT_FOUND)
            return {File{}, FileError{FileErrc::not_found, opened.error.system}};
        // To tell a folder or a link from a plain refusal, the name is opened again for attributes
        // only, with no file-only restriction. If check_regular finds nothing, the first error is
        // returned.
        if (opened.error.system == ERROR_DIRECTORY || opened.error.system == ERROR_ACCESS_DENIED) {
            // A folder of that name, or a reparse point to one.
            if (Result<UniqueHandle> any = open_relative(as_handle(handle_), name, FILE_READ_ATTRIBUTES,
                                                         FILE_OPEN, FILE_OPEN_REPARSE_POINT)) {
                if (const FileError why = check_regular(any.value.get()))
                    return {File{}, why};
            }
        }
        return {File{}, opened.error};
    }
    // A link, folder or device opened by name is refused before its handle is used.
    if (const FileError why = check_regular(opened.value.get()))
        return {File{}, why};
    File file = FileAccess::make_file(opened.value.release());
    // Emptied only after the checks, so a non-regular object is never truncated.
    if (mode == OpenMode::replace_content)
        if (const FileError error = file.truncate(0))
            return {File{}, error};
    return {std::move(file), {}};
}

FileError Folder::remove(const std::string& name) const
{
    if (!single_name(name))
        return {FileErrc::invalid_name, 0};
    // DELETE access on the name itself; a link is removed as a link, not its target.
    Result<UniqueHandle> opened = open_relative(as_handle(handle_), name, DELETE, FILE_OPEN,
                                                FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    if (!opened)
        return opened.error;
    // The name goes at once, as unlink does, rather than when the last
    // program holding the file (a virus scan) closes it: a level's second
    // name taken back must not stay behind that long.
    // FILE_DISPOSITION_INFO_EX with FILE_DISPOSITION_FLAG_DELETE and
    // FILE_DISPOSITION_FLAG_POSIX_SEMANTICS, which the headers show only to
    // builds for Windows 10 alone.
    constexpr auto kDispositionEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    struct {
        DWORD flags;
    } now{0x1 | 0x2};
    // On success the name is gone at once, even while other handles remain open.
    if (::SetFileInformationByHandle(opened.value.get(), kDispositionEx, &now, sizeof now))
        return {};
    const DWORD error = ::GetLastError();
    // Before Windows 10 1709, and on file systems without it.
    if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION)
        return from_windows(error);
    // Unsupported there: the file is only marked, and its name goes when the last handle closes.
    return set_delete_on_close(opened.value.get(), true);
}

FileError Folder::rename(const std::string& from, const std::string& to) const
{
    // A rename within one folder is a move to the same folder.
    return move_to(from, *this, to);
}

FileError Folder::move_to(const std::string& name, const Folder& to, const std::string& to_name) const
{
    if (!single_name(name) || !single_name(to_name))
        return {FileErrc::invalid_name, 0};
    // The source is opened by name in this folder, and the target name is resolved relative to
    // TO's handle; an existing target is replaced.
    Result<UniqueHandle> opened = open_relative(as_handle(handle_), name, DELETE, FILE_OPEN,
                                                FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    if (!opened)
        return opened.error;
    return rename_handle(opened.value.get(), as_handle(to.handle_), to_name, true);
}

FileError Folder::link(const File& file, const std::string& name) const
{
    // Adds a second name to a file already open, never replacing an existing name.
    if (!single_name(name))
        return {FileErrc::invalid_name, 0};
    return link_handle(as_handle(file.native()), as_handle(handle_), name);
}

Result<Folder> Folder::open_private_subfolder(const std::string& name) const
{
    // Open or create, with the new folder inheriting this folder's list. Delete sharing is
    // withheld, so the subfolder cannot be renamed or removed while held.
    if (!single_name(name))
        return {Folder{}, FileError{FileErrc::invalid_name, 0}};
    // A new folder inherits the cache folder's list: the user and the system alone.
    Result<UniqueHandle> opened = open_relative(
        as_handle(handle_), name, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL,
        FILE_OPEN_IF, FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, FILE_ATTRIBUTE_NORMAL,
        FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!opened) {
        // A file of that name gives ERROR_DIRECTORY, reported as not_directory.
        if (opened.error.system == ERROR_DIRECTORY)
            return {Folder{}, FileError{FileErrc::not_directory, opened.error.system}};
        return {Folder{}, opened.error};
    }
    Folder folder;
    folder.handle_ = opened.value.release();
    // Kept in UTF-8; create_temporary copies it into NewFile, whose destructor deletes by name
    // through it.
    folder.path_ = join(path_, name);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(as_handle(folder.handle_), &info))
        return {Folder{}, last_error()};
    // The reparse point was opened itself, so a junction in the name is refused here.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return {Folder{}, FileError{FileErrc::link_refused, 0}};
    // Whether just made or already there, the subfolder must pass check_private; an existing one
    // with a wider list is refused, not repaired.
    if (const FileError error = check_private(as_handle(folder.handle_)))
        return {Folder{}, error};
    return {std::move(folder), {}};
}

Result<Identity> Folder::identity(const std::string& name) const
{
    if (!single_name(name))
        return {{}, FileError{FileErrc::invalid_name, 0}};
    Result<UniqueHandle> opened = open_relative(as_handle(handle_), name, FILE_READ_ATTRIBUTES | READ_CONTROL,
                                                FILE_OPEN, FILE_OPEN_REPARSE_POINT);
    if (!opened)
        return {{}, opened.error};
    return identity_of(opened.value.get());
}

Result<NewFile> Folder::create_temporary() const
{
    NewFile result;
    FileAccess::folder(result) = path_;
    // Names look like ".4242-abcdef.part" for process 4242.
    const std::string prefix = "." + std::to_string(process_id()) + "-";
    for (int attempt = 0;; ++attempt) {
        std::string name = prefix + detail::random_letters(6) + ".part";
        Result<UniqueHandle> made
            = open_relative(as_handle(handle_), name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_CREATE,
                            FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
                            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
        if (!made) {
            // A taken name is retried with new letters while attempt < 100, so 101 names are tried
            // at most; any other failure returns at once.
            if (made.error.code == FileErrc::exists && attempt < 100)
                continue;
            return {NewFile{}, made.error};
        }
        // named_on_disk is true only when marking for deletion failed. In that case the destructor
        // deletes the file by name.
        const HANDLE handle = made.value.release();
        FileAccess::file(result) = FileAccess::make_file(handle);
        FileAccess::name(result) = std::move(name);
        // Deleted with its last handle, even when the pass is killed.
        FileAccess::named_on_disk(result) = static_cast<bool>(set_delete_on_close(handle, true));
        return {std::move(result), {}};
    }
}

FileError Folder::publish(NewFile& file, const std::string& name, bool flush_first) const
{
    if (!single_name(name))
        return {FileErrc::invalid_name, 0};
    // flush_first writes the content to disk before it gets its final name.
    File& content = FileAccess::file(file);
    if (flush_first)
        if (const FileError error = content.flush())
            return error;
    const HANDLE handle = as_handle(content.native());
    // A file marked for deletion cannot be renamed, so the mark is cleared before the rename and
    // the flag records that only the name now keeps it.
    const bool was_pending = !FileAccess::named_on_disk(file);
    if (was_pending) {
        if (const FileError error = set_delete_on_close(handle, false))
            return error;
        FileAccess::named_on_disk(file) = true;
    }
    // No replacing: an existing NAME fails. The mark is set again, and only if that works is the
    // file left to the system once more.
    if (const FileError error = rename_handle(handle, as_handle(handle_), name, false)) {
        if (was_pending && !set_delete_on_close(handle, true))
            FileAccess::named_on_disk(file) = false;
        return error;
    }
    // Published: the destructor must not delete the file under its new name.
    FileAccess::named_on_disk(file) = false;
    return {};
}

namespace {

// Calls EACH with every entry of the folder open as HANDLE but "." and "..",
// and the entry's name in UTF-8.
FileError read_folder(HANDLE handle,
                      const std::function<void(const FILE_ID_BOTH_DIR_INFO&, std::string)>& each)
{
    // 64 KiB per call; each call returns as many entries as fit.
    std::vector<char> buffer(64 * 1024);
    // The first call uses the restart class so the listing starts from the beginning, even on a
    // handle already listed once.
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(handle, kind, buffer.data(), static_cast<DWORD>(buffer.size()))) {
            if (::GetLastError() == ERROR_NO_MORE_FILES)
                return {};
            return last_error();
        }
        // Later calls continue from where the previous one stopped, until ERROR_NO_MORE_FILES.
        kind = FileIdBothDirectoryInfo;
        for (std::size_t offset = 0;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
            // FileNameLength is in bytes and the name has no NUL, so the length bounds the view.
            std::string name = wide_to_utf8_lossy({info->FileName, info->FileNameLength / sizeof(wchar_t)});
            if (name != "." && name != "..")
                each(*info, std::move(name));
            // Entries are chained by NextEntryOffset; 0 marks the last one in this buffer.
            if (info->NextEntryOffset == 0)
                break;
            offset += info->NextEntryOffset;
        }
    }
}

} // namespace

Result<std::vector<FolderEntry>> Folder::entries() const
{
    std::vector<FolderEntry> entries;
    const FileError error
        = read_folder(as_handle(handle_), [&](const FILE_ID_BOTH_DIR_INFO& info, std::string name) {
              FolderEntry item;
              item.name = std::move(name);
              // Any reparse point counts as a link. kind is only ever directory or regular, read
              // from the attributes alone.
              item.link = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
              item.kind = (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::directory
                                                                                : FileKind::regular;
              item.modified = nanoseconds(info.LastWriteTime.QuadPart);
              // Each entry is opened again, relative to the folder, to read its owner. If that
              // fails, owned_by_user keeps its default.
              if (Result<UniqueHandle> opened = open_relative(as_handle(handle_), item.name, READ_CONTROL,
                                                              FILE_OPEN, FILE_OPEN_REPARSE_POINT))
                  item.owned_by_user = owned_by_user(opened.value.get());
              entries.push_back(std::move(item));
          });
    if (error)
        return {{}, error};
    return {std::move(entries), {}};
}

Result<std::vector<NumberedName>> Folder::numbered_names() const
{
    std::vector<NumberedName> names;
    const FileError error = read_folder(
        as_handle(handle_), [&names](const FILE_ID_BOTH_DIR_INFO& info, std::string name) {
            // FileId is the file number the volume gives the entry.
            names.push_back(NumberedName{std::move(name), static_cast<std::uint64_t>(info.FileId.QuadPart)});
        });
    if (error)
        return {{}, error};
    return {std::move(names), {}};
}

// A rename with MOVEFILE_WRITE_THROUGH is on the disk when it returns; the
// folder itself cannot be flushed without write access to it.
FileError Folder::flush() const { return {}; }

namespace {

Result<Folder> open_directory(const std::string& path, DWORD share, DWORD flags)
{
    Result<std::wstring> name = long_path(path);
    if (!name)
        return {Folder{}, name.error};
    // Backup semantics are required to open a folder with CreateFileW. FLAGS may add
    // FILE_FLAG_OPEN_REPARSE_POINT; without it, a link is followed and the checks below see the
    // folder it reaches.
    const HANDLE handle = ::CreateFileW(
        name.value.c_str(),
        FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE, share,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return {Folder{}, last_error()};
    Folder folder;
    // Stored in the folder at once, so the early returns below close the handle.
    FileAccess::handle(folder) = handle;
    FileAccess::path(folder) = path;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info))
        return {Folder{}, last_error()};
    // Reached only when the link itself was opened, or the target is itself a reparse point.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return {Folder{}, FileError{FileErrc::link_refused, 0}};
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return {Folder{}, FileError{FileErrc::not_directory, 0}};
    return {std::move(folder), {}};
}

} // namespace

// All sharing, so other programs may still rename or delete the folder while it is held.
Result<Folder> open_folder(const std::string& path) { return open_directory(path, kShareAll, 0); }

// Both kinds of folder are opened the same way here.
Result<Folder> open_folder_for_names(const std::string& path) { return open_folder(path); }

// The new folder gets the private list; an existing folder is accepted with the list it has.
FileError make_folder(const std::string& path)
{
    Result<std::wstring> name = long_path(path);
    if (!name)
        return name.error;
    return create_private_directory(name.value);
}

Result<Folder> open_private_folder(const std::string& path)
{
    Result<std::wstring> name = long_path(path);
    if (!name)
        return {Folder{}, name.error};
    // Created if missing, with the private list, before it is opened.
    if (const FileError error = create_private_directory(name.value))
        return {Folder{}, error};
    // Held without delete sharing: the folder cannot be renamed or replaced
    // while files are opened in it.
    Result<Folder> folder
        = open_directory(path, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_OPEN_REPARSE_POINT);
    // Open the folder itself, never a link standing in its place.
    if (!folder)
        return folder;
    // An existing folder is checked, not changed: a list that lets others in is refused.
    if (const FileError error = check_private(as_handle(FileAccess::handle(folder.value))))
        return {Folder{}, error};
    return folder;
}

Result<std::string> cache_base_path()
{
    // LOCALAPPDATA is preferred. USERPROFILE is used with "AppData\Local" added, so both lead to
    // the same folder.
    for (const wchar_t* variable : {L"LOCALAPPDATA", L"USERPROFILE"}) {
        const DWORD size = ::GetEnvironmentVariableW(variable, nullptr, 0);
        if (size == 0)
            continue;
        // The first call gave the size with the NUL, and the second returns the length without it;
        // a value that changed in between skips that variable.
        std::wstring value(size, L'\0');
        const DWORD used = ::GetEnvironmentVariableW(variable, value.data(), size);
        if (used == 0 || used >= size)
            continue;
        value.resize(used);
        std::string path = wide_to_utf8_lossy(value);
        if (std::wstring_view(variable) == L"USERPROFILE")
            path = join(join(path, "AppData"), "Local");
        return {std::move(path), {}};
    }
    // Neither variable is usable.
    return {{}, from_windows(ERROR_ENVVAR_NOT_FOUND)};
}

// The file that replaces a level

NewFile::~NewFile()
{
    // named_on_disk is false when the file was renamed into place, or when the system will delete
    // it with its last handle. Only otherwise is it deleted by name here.
    if (!named_on_disk_)
        return;
    // Not yet deleted by the system: the disposition could not be set.
    if (Result<std::wstring> name = long_path(join(folder_, name_)))
        ::DeleteFileW(name.value.c_str());
}

Result<NewFile> create_beside(const std::string& target)
{
    NewFile result;
    // Made in the target's folder, so the later rename stays on one volume.
    FileAccess::folder(result) = parent_of(target);
    const std::string prefix = detail::hidden_prefix(target);
    // Up to 101 names are tried while the chosen one exists; the path checks apply to each.
    for (int attempt = 0;; ++attempt) {
        std::string name = prefix + detail::random_letters(6);
        Result<std::wstring> path = long_path(join(FileAccess::folder(result), name));
        if (!path)
            return {NewFile{}, path.error};
        // Shared for reading and renaming, not for writing: until it replaces
        // the level, no other program can put its own bytes in the new file.
        const HANDLE handle
            = ::CreateFileW(path.value.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            // Both codes mean the random name is taken, so new letters are tried.
            if ((error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) && attempt < 100)
                continue;
            return {NewFile{}, from_windows(error)};
        }
        // WRITE_DAC is asked for so carry_identity can copy the level's list; DELETE covers the
        // deletion mark and the rename.
        FileAccess::file(result) = FileAccess::make_file(handle);
        FileAccess::name(result) = std::move(name);
        // Deleted by the system with the last handle, even when the pass is
        // killed, until it is renamed over the level.
        FileAccess::named_on_disk(result) = static_cast<bool>(set_delete_on_close(handle, true));
        return {std::move(result), {}};
    }
}

// The level's identity is copied once, before the loop. Each attempt then asks still_current,
// clears the deletion mark, and moves the new file over the level with write-through.
FileError replace(NewFile& new_file, const std::string& target, const std::function<bool()>& still_current)
{
    File& file = FileAccess::file(new_file);
    const HANDLE handle = as_handle(file.native());
    Result<std::wstring> from = long_path(join(FileAccess::folder(new_file), FileAccess::name(new_file)));
    if (!from)
        return from.error;
    Result<std::wstring> to = long_path(target);
    if (!to)
        return to.error;
    // A level of another owner stops here, before any rename is tried.
    if (const FileError error = carry_identity(to.value, handle))
        return error;
    // Each round asks still_current again, so a level changed during the waits is never replaced.
    for (int attempt = 0;; ++attempt) {
        if (still_current && !still_current())
            return {FileErrc::changed, 0};
        // A file waiting to be deleted cannot be renamed. Should the pass die
        // between here and the rename, the whole new level stays under its
        // hidden name, which no record names: no pass removes it.
        const bool was_pending = !FileAccess::named_on_disk(new_file);
        // The flag records that only the name keeps the file now, so the destructor will delete it
        // if this round fails.
        if (was_pending) {
            if (const FileError error = set_delete_on_close(handle, false))
                return error;
            FileAccess::named_on_disk(new_file) = true;
        }
        // Replaces the level in one rename, and returns only once the rename is on disk.
        if (::MoveFileExW(from.value.c_str(), to.value.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            // The new file now carries the level's name and must not be deleted.
            FileAccess::named_on_disk(new_file) = false;
            // Held with delete access, the level could not be opened by
            // programs that do not share deletion.
            return file.close();
        }
        const DWORD error = ::GetLastError();
        // Failed: the mark is set again, and if that works the file is left to the system once
        // more.
        if (was_pending && !set_delete_on_close(handle, true))
            FileAccess::named_on_disk(new_file) = false;
        // Access denied counts as busy only when another program holds the level without delete
        // sharing; other denials return at once.
        const bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION
                          || (error == ERROR_ACCESS_DENIED && held_open(to.value));
        if (!busy)
            return from_windows(error);
        // The last busy failure is reported as held_open with ERROR_SHARING_VIOLATION, whatever
        // code came back.
        if (attempt + 1 == kHeldOpenAttempts)
            return {FileErrc::held_open, static_cast<int>(ERROR_SHARING_VIOLATION)};
        std::this_thread::sleep_for(kHeldOpenPause);
    }
}

// Only the second name for the level is chosen here; nothing on disk changes, and it never fails.
FileError give_name(NewFile& new_file, const std::string& target)
{
    // The new file has its hidden name from the start; the level gets another.
    FileAccess::aside(new_file) = detail::hidden_prefix(target) + detail::random_letters(6);
    return {};
}

// Like replace, but before the move the old level also gets the name aside in the same folder, a
// hard link, so its content stays reachable there after the swap.
FileError exchange(NewFile& new_file, const std::string& target, const std::function<bool()>& still_current,
                   bool flush_folder)
{
    (void)flush_folder; // the move is written through
    // A caller may pick the name earlier through give_name; otherwise one is made now.
    if (FileAccess::aside(new_file).empty())
        give_name(new_file, target);
    File& file = FileAccess::file(new_file);
    const HANDLE handle = as_handle(file.native());
    const std::string& aside = FileAccess::aside(new_file);
    Result<std::wstring> from = long_path(join(FileAccess::folder(new_file), FileAccess::name(new_file)));
    if (!from)
        return from.error;
    Result<std::wstring> to = long_path(target);
    if (!to)
        return to.error;
    // The folder's handle anchors both the link and its later removal by name.
    Result<Folder> folder = open_folder(FileAccess::folder(new_file));
    if (!folder)
        return folder.error;
    const HANDLE folder_handle = as_handle(FileAccess::handle(folder.value));
    // Done before any second name exists, so a refusal here leaves the folder untouched.
    if (const FileError error = carry_identity(to.value, handle))
        return error;
    // A name that could not be taken back is tried again a while: a level
    // left with a second name would keep a file in its folder.
    const auto drop_aside = [&] {
        // Up to 20 removals, 100 ms apart, with not_found counting as done; then one last try,
        // whose result is returned.
        for (int i = 0; i < kHeldOpenAttempts; ++i) {
            const FileError error = folder.value.remove(aside);
            if (!error || error.code == FileErrc::not_found)
                return FileError{};
            std::this_thread::sleep_for(kHeldOpenPause);
        }
        return folder.value.remove(aside);
    };
    for (int attempt = 0;; ++attempt) {
        if (still_current && !still_current())
            return {FileErrc::changed, 0};
        // Stays ERROR_SUCCESS only when the level opened and was linked.
        DWORD error = ERROR_SUCCESS;
        {
            // Opened for deletion first: a level held without delete sharing
            // gets no second name it could not lose again.
            const UniqueHandle level(
                ::CreateFileW(to.value.c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            // Asked again while this handle is open: Windows renames no save
            // over an open file, so the file linked is the file checked.
            if (valid(level.get()) && still_current && !still_current())
                return {FileErrc::changed, 0};
            // A level that cannot be opened falls through to the busy test below with its error.
            if (!valid(level.get())) {
                error = ::GetLastError();
            } else if (const FileError linked = link_handle(level.get(), folder_handle, aside)) {
                if (linked.code == FileErrc::unsupported || linked.system == ERROR_INVALID_PARAMETER)
                    return {FileErrc::unsupported, linked.system};
                return linked;
            }
        }
        // The level has both names here; the move replaces only the original one.
        if (error == ERROR_SUCCESS) {
            const bool was_pending = !FileAccess::named_on_disk(new_file);
            if (was_pending) {
                if (const FileError cleared = set_delete_on_close(handle, false)) {
                    drop_aside();
                    return cleared;
                }
                FileAccess::named_on_disk(new_file) = true;
            }
            if (::MoveFileExW(from.value.c_str(), to.value.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                FileAccess::named_on_disk(new_file) = false;
                return file.close();
            }
            // The level's error is kept for the busy test after the second name is removed. If
            // that removal itself fails, its error is returned instead.
            error = ::GetLastError();
            // Not replaced: the level keeps its one name.
            if (const FileError dropped = drop_aside())
                return dropped;
            // Set the mark again, as in replace.
            if (was_pending && !set_delete_on_close(handle, true))
                FileAccess::named_on_disk(new_file) = false;
        }
        // The same busy rule as replace, applied to a failed open of the level or a failed move.
        const bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION
                          || (error == ERROR_ACCESS_DENIED && held_open(to.value));
        if (!busy)
            return from_windows(error);
        if (attempt + 1 == kHeldOpenAttempts)
            return {FileErrc::held_open, static_cast<int>(ERROR_SHARING_VIOLATION)};
        std::this_thread::sleep_for(kHeldOpenPause);
    }
}

std::uint64_t process_id() { return ::GetCurrentProcessId(); }

// False only when Windows says the process surely is gone. A failure other than
// ERROR_INVALID_PARAMETER, such as access denied, counts as possibly running.
bool process_may_run(std::uint64_t pid)
{
    const HANDLE process
        = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return ::GetLastError() != ERROR_INVALID_PARAMETER;
    // A process object is signaled once the process has ended; waiting 0 ms only reads that state.
    const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return !ended;
}

std::string boot_id() { return {}; }

// Windows has no process id namespaces that the engine sees.
std::string pid_namespace() { return {}; }

// Returns the creation time as raw FILETIME ticks, not converted by nanoseconds; empty when the
// process cannot be opened or queried.
std::optional<std::uint64_t> process_start(std::uint64_t pid)
{
    const UniqueHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (process.get() == nullptr)
        return std::nullopt;
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user))
        return std::nullopt;
    // High and low halves joined: high 1, low 2 give 0x100000002.
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The wide command line is parsed again so that non-ASCII arguments come through as UTF-8.
std::vector<std::string> arguments(int argc, char** argv)
{
    int count = 0;
    wchar_t** wide_argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // If parsing fails, or gives a different count than argc, the narrow argv is used as it
    // stands.
    if (wide_argv == nullptr || count != argc) {
        if (wide_argv != nullptr)
            ::LocalFree(wide_argv);
        return {argv, argv + argc};
    }
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i)
        result.push_back(wide_to_utf8_lossy(wide_argv[i]));
    ::LocalFree(wide_argv);
    return result;
}

} // namespace glix::files
