#include "command_line.hpp"
#include "system.hpp"

#include "file_layer.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cwctype>
#include <memory>
#include <optional>
#include <string_view>

namespace glix::cli {

namespace {

DWORD attributes(const std::string& path)
{
    const std::optional<std::wstring> name = files::utf8_to_wide(path);
    return path.empty() || !name ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(name->c_str());
}

// The console STREAM writes to, or nullptr when it goes to a file or a pipe.
HANDLE console_of(std::FILE* stream)
{
    const DWORD which = stream == stderr ? STD_ERROR_HANDLE : stream == stdout ? STD_OUTPUT_HANDLE : 0;
    if (which == 0)
        return nullptr;
    const HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode))
        return nullptr;
    return handle;
}

bool has_handle(DWORD which)
{
    const HANDLE handle = ::GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// Whether NAME matches PATTERN (* any run, ? any one character), without
// regard to case, as Windows compares names. FindFirstFileW alone would also
// match by the short 8.3 names ("*.jed" finding "level.jedx" by "LEVEL~1.JED").
bool matches(std::wstring_view pattern, std::wstring_view name)
{
    const auto upper = [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); };
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::wstring_view::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] != L'*'
            && (pattern[p] == L'?' || upper(pattern[p]) == upper(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            resume = n;
        } else if (star != std::wstring_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*')
        ++p;
    return p == pattern.size();
}

// The files that PATTERN's last part matches in its folder, sorted, each named
// with PATTERN's folder part; PATTERN alone when it has no wildcard there or
// matches nothing.
std::vector<std::string> expanded(const std::string& pattern)
{
    const std::size_t cut = pattern.find_last_of("/\\:");
    const std::size_t name_start = cut == std::string::npos ? 0 : cut + 1;
    if (pattern.find_first_of("*?") < name_start
        || pattern.find_first_of("*?", name_start) == std::string::npos)
        return {pattern};
    const std::optional<std::wstring> wide = files::utf8_to_wide(pattern);
    if (!wide)
        return {pattern};
    const std::size_t wide_cut = wide->find_last_of(L"/\\:");
    const std::wstring_view last
        = std::wstring_view(*wide).substr(wide_cut == std::wstring::npos ? 0 : wide_cut + 1);
    WIN32_FIND_DATAW found{};
    const HANDLE search
        = ::FindFirstFileExW(wide->c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return {pattern};
    std::vector<std::string> names;
    do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L".." || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
            || !matches(last, name))
            continue;
        names.push_back(pattern.substr(0, name_start) + files::wide_to_utf8_lossy(found.cFileName));
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    if (names.empty())
        return {pattern};
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

std::string cache_place_text() { return "%LOCALAPPDATA%"; }

void write_text(std::FILE* stream, std::string_view text)
{
    const HANDLE console = console_of(stream);
    const std::optional<std::wstring> wide = console == nullptr ? std::nullopt : files::utf8_to_wide(text);
    if (!wide) {
        std::fwrite(text.data(), 1, text.size(), stream);
        return;
    }
    // What went through the C library before goes first.
    std::fflush(stream);
    for (std::size_t done = 0; done < wide->size();) {
        DWORD written = 0;
        const DWORD part = static_cast<DWORD>(std::min<std::size_t>(wide->size() - done, 8192));
        if (!::WriteConsoleW(console, wide->data() + done, part, &written, nullptr) || written == 0) {
            // Written through the C library, whose stream then reports the
            // failure at the end; a part already shown is not shown twice.
            if (done == 0)
                std::fwrite(text.data(), 1, text.size(), stream);
            return;
        }
        done += written;
    }
}

std::string opened_path(const std::string& path)
{
    const bool drive_relative = path.size() >= 2 && path[1] == ':'
                                && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))
                                && (path.size() == 2 || (path[2] != '/' && path[2] != '\\'));
    if (!drive_relative)
        return path;
    // GetFullPathNameW knows each drive's current folder.
    const std::optional<std::wstring> name = files::utf8_to_wide(path);
    if (!name)
        return path;
    std::wstring full(MAX_PATH, L'\0');
    DWORD length = ::GetFullPathNameW(name->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length >= full.size()) {
        full.resize(length);
        length = ::GetFullPathNameW(name->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (length == 0 || length >= full.size())
        return path;
    full.resize(length);
    // It drops the dots and spaces that end a name: given back, the engine
    // refuses the name as it refuses "a.jed." rather than opening "a.jed".
    const std::size_t name_start = path.find_last_of("/\\:") + 1;
    const std::string_view last(path.data() + name_start, path.size() - name_start);
    if (last != "." && last != "..") {
        const std::size_t kept = last.find_last_not_of(". ");
        const std::string_view trail = last.substr(kept == std::string_view::npos ? 0 : kept + 1);
        if (!trail.empty() && !full.ends_with(std::wstring(trail.begin(), trail.end())))
            full.append(trail.begin(), trail.end());
    }
    return files::wide_to_utf8_lossy(full);
}

// Links followed: a link's own attributes say nothing of what it names.
bool is_folder(const std::string& path)
{
    const DWORD found = attributes(path);
    if (found == INVALID_FILE_ATTRIBUTES || (found & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return false;
    if ((found & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return true;
    const files::Result<files::Identity> identity = files::identity_at(path);
    return identity && identity.value.kind == files::FileKind::directory;
}

bool exists(const std::string& path)
{
    const DWORD found = attributes(path);
    if (found == INVALID_FILE_ATTRIBUTES)
        return false;
    return (found & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || static_cast<bool>(files::identity_at(path));
}

std::string local_time_text(std::int64_t seconds)
{
    char text[32] = "an unknown day";
    const std::time_t when = static_cast<std::time_t>(seconds);
    if (std::tm local{}; ::localtime_s(&local, &when) == 0)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

std::vector<std::string> program_arguments(int argc, const char* const* argv)
{
    int count = 0;
    const std::unique_ptr<LPWSTR, decltype(&::LocalFree)> wide(
        ::CommandLineToArgvW(::GetCommandLineW(), &count), ::LocalFree);
    if (!wide)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    bool options_ended = false;
    for (int i = 0; i < count; ++i) {
        const std::string argument = files::wide_to_utf8_lossy(wide.get()[i]);
        if (i == 0 || (!options_ended && argument.starts_with('-'))) {
            options_ended = options_ended || argument == "--";
            arguments.push_back(argument);
            continue;
        }
        for (std::string& name : expanded(argument))
            arguments.push_back(std::move(name));
    }
    return arguments;
}

void open_standard_streams()
{
    // The program is a window program: started from a console, it has no
    // standard streams of its own unless they were redirected. The console's
    // then carry what --check, --repair and --restore print.
    const bool out = has_handle(STD_OUTPUT_HANDLE);
    const bool err = has_handle(STD_ERROR_HANDLE);
    if ((out && err) || !::AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    if (!out)
        (void)std::freopen("CONOUT$", "w", stdout);
    if (!err)
        (void)std::freopen("CONOUT$", "w", stderr);
}

} // namespace glix::cli
