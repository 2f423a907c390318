// The window as a module that glix-killer loads only to open the window, so
// that its command-line modes start without loading Qt's libraries.
#include "window_program.hpp"

#include "glix/version.hpp"

#include <cstdio>
#include <cstring>

// The module's one visible name. A module of another version, left beside the
// program, could disagree with it on anything, so it refuses to run.
extern "C" __attribute__((visibility("default"))) int glix_killer_window(const char* version, int* argc,
                                                                         char** argv, const char* path)
{
    if (std::strcmp(version, GLIX_VERSION) != 0) {
        std::fprintf(stderr,
                     "glix-killer: the window cannot be opened: its module is of version %s, the program of "
                     "version %s.\n",
                     GLIX_VERSION, version);
        return 2;
    }
    return glix::ui::run_window(*argc, argv, path);
}
