#include "command_line.hpp"
#include "system.hpp"

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <ctime>
#include <memory>

namespace glix::cli {

namespace {

QFileInfo info(const std::string& path) { return QFileInfo(QString::fromStdString(path)); }

bool has_handle(DWORD which)
{
    const HANDLE handle = ::GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

} // namespace

QString argument_text(const char* argument) { return QString::fromUtf8(argument); }

std::string name_bytes(const QString& name) { return name.toStdString(); }

std::string opened_path(const std::string& path)
{
    const bool drive_relative = path.size() >= 2 && path[1] == ':'
        && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))
        && (path.size() == 2 || (path[2] != '/' && path[2] != '\\'));
    if (!drive_relative)
        return path;
    // Qt asks GetFullPathNameW, which knows each drive's current folder.
    return QDir::toNativeSeparators(info(path).absoluteFilePath()).toStdString();
}

bool is_folder(const std::string& path) { return !path.empty() && info(path).isDir(); }

bool exists(const std::string& path) { return !path.empty() && info(path).exists(); }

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
    const std::unique_ptr<LPWSTR, decltype(&::LocalFree)> wide(::CommandLineToArgvW(::GetCommandLineW(), &count),
                                                               ::LocalFree);
    if (!wide)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i)
        arguments.push_back(QString::fromWCharArray(wide.get()[i]).toStdString());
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
