#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace glix::cli {

// What the command line asks for. Everything but `window` runs without a
// display and without any Qt application object.
struct Invocation {
    enum class Mode { window, check, repair, restore, help, version, usage_error, level_error, simd_refused };

    Mode mode = Mode::window;
    // File names exactly as the bytes given: names that are not valid UTF-8
    // must reach the file system unchanged.
    std::vector<std::string> files;
    std::string message; // why the command line or the level to open was refused
};

// Gives any closed standard stream (0, 1, 2) a stand-in before files are opened;
// on Windows, where the program is a window program, gives the missing ones the
// console it was started from.
void open_standard_streams();

Invocation parse_command_line(int argc, const char* const* argv);

// Runs any mode but `window`: prints results on stdout, failures on stderr,
// and returns the exit status.
int run(const Invocation& invocation);

// TEXT (a level's line, a path, a message holding paths) as it may reach a
// terminal: every control character (C0, DEL, and C1 whether as a raw byte
// or in UTF-8) written as \t or \xHH, so that no byte of a level or a name
// moves the cursor, sets a title or splits a line. Everything else is kept
// as it is, names that are not UTF-8 among them.
std::string terminal_text(std::string_view text);

std::string usage_text();
std::string version_text(); // "glix-killer VERSION"

} // namespace glix::cli
