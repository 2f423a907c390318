#pragma once

#include "command_line.hpp"

namespace glix::cli {

// Opens the window the invocation asks for and returns the exit status when
// it is closed; ARGC and ARGV are main()'s. On Linux the window is a module
// loaded only now (window_linux.cpp); on Windows it is in the program.
int open_window(int& argc, char** argv, const Invocation& invocation);

} // namespace glix::cli
