#pragma once

// What the command line asks of the system, one file per system
// (system_posix.cpp, system_windows.cpp). Paths are the bytes given: the file
// system's own on Linux, UTF-8 on Windows.

#include <cstdint>
#include <string>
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
// Windows the Unicode command line, not the code page's rendering of it.
std::vector<std::string> program_arguments(int argc, const char* const* argv);

} // namespace glix::cli
