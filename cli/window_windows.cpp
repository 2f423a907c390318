/*
 * Runs the window inside this program, passing only the invocation's first file, or null without
 * one.
 */
#include "window.hpp"

#include "window_program.hpp"

namespace glix::cli {

int open_window(int& argc, char** argv, const Invocation& invocation)
{
    return ui::run_window(argc, argv, invocation.files.empty() ? nullptr : invocation.files.front().c_str());
}

} // namespace glix::cli
