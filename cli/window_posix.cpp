/*
 * Finds the window's module beside the running program, by the program's real path from
 * /proc/self/exe, loads it with dlopen and hands control to its glix_killer_window entry with the
 * version, argc, argv and the invocation's first file. The installed folder is tried before the
 * program's own folder, and only the first place where the module exists is loaded: a failure
 * there ends the search. Every failure becomes one line on standard error and exit status 2.
 */
#include "window.hpp"

#include "glix/version.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace glix::cli {

namespace {

using Entry = int (*)(const char* version, int* argc, char** argv, const char* path);

// Newlines in WHY become spaces so the message stays on one line, and stdout is flushed first so
// what was already printed comes before it.
int cannot_open(std::string why)
{
    for (char& c : why) {
        if (c == '\n')
            c = ' ';
    }
    std::fflush(stdout);
    std::fprintf(stderr, "glix-killer: the window cannot be opened: %s\n", why.c_str());
    return 2;
}

} // namespace

int open_window(int& argc, char** argv, const Invocation& invocation)
{
    // Only where the program itself is, by its real path: never the current
    // folder, the environment or the library path, which could hand another
    // module to a program that opens the user's files.
    char* const self = ::realpath("/proc/self/exe", nullptr);
    if (self == nullptr)
        return cannot_open(std::string("the program's own file is not known (/proc/self/exe: ")
                           + std::strerror(errno) + ").");
    const std::filesystem::path program_folder = std::filesystem::path(self).parent_path();
    std::free(self);
    // Installed, then in the build folder.
    const std::filesystem::path places[]
        = {(program_folder / GLIX_WINDOW_MODULE_FOLDER).lexically_normal(), program_folder};
    for (const std::filesystem::path& place : places) {
        const std::string module = (place / GLIX_WINDOW_MODULE).string();
        struct stat status {};
        // A place without the module is skipped; a module that exists but cannot be loaded or
        // lacks the entry is reported, not passed over for the next place.
        if (::stat(module.c_str(), &status) != 0)
            continue;
        void* const handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return cannot_open(std::string(::dlerror()) + ".");
        void* const symbol = ::dlsym(handle, "glix_killer_window");
        if (symbol == nullptr)
            return cannot_open(module + " is not the window's module.");
        Entry entry = nullptr;
        static_assert(sizeof entry == sizeof symbol);
        // The object pointer from dlsym is copied bit for bit into the function pointer rather
        // than cast, and the static_assert keeps the two sizes equal.
        std::memcpy(&entry, &symbol, sizeof entry);
        // Only the first file named reaches the window; with none it gets null.
        const char* const path = invocation.files.empty() ? nullptr : invocation.files.front().c_str();
        return entry(GLIX_VERSION, &argc, argv, path);
    }
    return cannot_open("its module " GLIX_WINDOW_MODULE " is neither in " + places[0].string() + " nor in "
                       + places[1].string() + ".");
}

} // namespace glix::cli
