#pragma once

namespace glix::ui {

// The window mode of glix-killer: makes the application, opens the main window
// (on PATH, a level or a folder as the bytes given, when it is not null) and
// runs it until it is closed. Returns the exit status. ARGC and ARGV are
// main()'s; the application is given only the program's name from them.
int run_window(int& argc, char** argv, const char* path);

} // namespace glix::ui
