#pragma once

// What the command line asks of the system, one file per system
// (system_posix.cpp, system_windows.cpp). Paths are the bytes given: the file
// system's own on Linux, UTF-8 on Windows.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace glix::cli {

// Links followed.
bool is_folder(const std::string& path);
bool exists(const std::string& path);

// PATH as the engine is to open it. On Windows a drive-relative path ("C:a.jed",
// "C:sub\a.jed") is made absolute against that drive's current folder: split
// into folder "." and name "C:a.jed", it would name a stream of a file "C".
std::string opened_path(const std::string& path);

// SECONDS since 1970 as the local "YYYY-MM-DD HH:MM", or "an unknown day".
std::string local_time_text(std::int64_t seconds);

// The program's arguments after the program's name, as the bytes above: on
// Windows the Unicode command line, not the code page's rendering of it, with
// the wildcards (* and ?) of the last part of a level's name expanded as a
// Windows program does itself (cmd passes them on as typed); a pattern that
// matches no file stays as it is.
std::vector<std::string> program_arguments(int argc, const char* const* argv);

// Where the cache folder lies, as --help says it: "$XDG_CACHE_HOME, by
// default ~/.cache" on Linux, "%LOCALAPPDATA%" on Windows.
std::string cache_place_text();

// Writes TEXT (the bytes above) to STREAM. On Windows a console is written in
// UTF-16, so that any name shows as it is whatever the console's code page;
// a file or a pipe gets the bytes.
void write_text(std::FILE* stream, std::string_view text);

} // namespace glix::cli
