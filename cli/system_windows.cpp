#include "command_line.hpp"
#include "system.hpp"

#include "file_layer.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

namespace glix::cli {

namespace {

DWORD attributes(const std::string& path)
{
    const std::optional<std::wstring> name = files::utf8_to_wide(path);
    return path.empty() || !name ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(name->c_str());
}

bool has_handle(DWORD which)
{
    const HANDLE handle = ::GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

} // namespace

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
    for (int i = 0; i < count; ++i)
        arguments.push_back(files::wide_to_utf8_lossy(wide.get()[i]));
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
