#pragma once

namespace glix::ui {

// The window mode of glix-killer: makes the application, opens the main window
// (on PATH, a level or a folder as the bytes given, when it is not null) and
// runs it until it is closed. Returns the exit status. ARGC and ARGV are
// main()'s, which the application keeps for its whole life.
int run_window(int& argc, char** argv, const char* path);

} // namespace glix::ui
