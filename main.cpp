#include "command_line.hpp"
#include "system.hpp"
#include "window.hpp"

#include <string>
#include <vector>

int main(int argc, char* argv[])
{
    glix::cli::open_standard_streams();
    // Read before anything of the window is loaded: every mode but the window
    // must work without a display, and start without Qt.
    const std::vector<std::string> arguments = glix::cli::program_arguments(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments)
        pointers.push_back(argument.c_str());
    const glix::cli::Invocation invocation
        = glix::cli::parse_command_line(static_cast<int>(pointers.size()), pointers.data());
    if (invocation.mode != glix::cli::Invocation::Mode::window)
        return glix::cli::run(invocation);
    return glix::cli::open_window(argc, argv, invocation);
}
