#include "window.hpp"

#include "glix/version.hpp"

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

namespace glix::cli {

namespace {

using Entry = int (*)(const char* version, int* argc, char** argv, const char* path);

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

// A group that is the user's alone, as the group of the same name that each
// user is given: with a umask of 002, a user's own folders are writable by it.
bool users_own_group(gid_t group_id, uid_t user)
{
    const passwd* const account = ::getpwuid(user);
    if (account == nullptr || account->pw_gid != group_id)
        return false;
    const std::string name = account->pw_name;
    const group* const entry = ::getgrgid(group_id);
    if (entry == nullptr || name != entry->gr_name)
        return false;
    for (char* const* member = entry->gr_mem; *member != nullptr; ++member) {
        if (name != *member)
            return false;
    }
    return true;
}

// Why the module at PATH, a real path, is not to be loaded: empty when only root
// and the user could have put it there or changed it. Each folder on the way must
// be theirs and written by no one else, unless it is sticky as /tmp is (others may
// add names there but not replace ours).
std::string not_safe(const std::filesystem::path& path)
{
    const uid_t user = ::geteuid();
    std::filesystem::path at;
    for (auto part = path.begin(); part != path.end(); ++part) {
        at /= *part;
        const bool module = std::next(part) == path.end();
        struct stat status {};
        if (::lstat(at.c_str(), &status) != 0)
            return at.string() + ": " + std::strerror(errno);
        if (module ? !S_ISREG(status.st_mode) : !S_ISDIR(status.st_mode))
            return at.string() + (module ? " is not a file" : " is not a folder");
        if (status.st_uid != 0 && status.st_uid != user)
            return at.string() + " belongs to another user";
        const bool others_write
            = (status.st_mode & S_IWOTH) != 0
              || ((status.st_mode & S_IWGRP) != 0 && !users_own_group(status.st_gid, user));
        if (others_write && (module || (status.st_mode & S_ISVTX) == 0))
            return at.string() + " can be written by others";
    }
    return {};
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
    // In the build folder, then installed: the installed place of a program in
    // a build folder is outside it (/tmp/lib for /tmp/build).
    const std::filesystem::path places[]
        = {program_folder, (program_folder / GLIX_WINDOW_MODULE_FOLDER).lexically_normal()};
    for (const std::filesystem::path& place : places) {
        const std::string module = (place / GLIX_WINDOW_MODULE).string();
        struct stat status {};
        if (::stat(module.c_str(), &status) != 0)
            continue;
        char* const real = ::realpath(module.c_str(), nullptr);
        if (real == nullptr)
            return cannot_open(module + ": " + std::strerror(errno) + ".");
        const std::string real_module = real;
        std::free(real);
        if (const std::string why = not_safe(real_module); !why.empty())
            return cannot_open(module + " is not loaded: " + why + ".");
        void* const handle = ::dlopen(real_module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return cannot_open(std::string(::dlerror()) + ".");
        void* const symbol = ::dlsym(handle, "glix_killer_window");
        if (symbol == nullptr)
            return cannot_open(module + " is not the window's module.");
        Entry entry = nullptr;
        static_assert(sizeof entry == sizeof symbol);
        std::memcpy(&entry, &symbol, sizeof entry);
        const char* const path = invocation.files.empty() ? nullptr : invocation.files.front().c_str();
        return entry(GLIX_VERSION, &argc, argv, path);
    }
    return cannot_open("its module " GLIX_WINDOW_MODULE " is neither in " + places[0].string() + " nor in "
                       + places[1].string() + ".");
}

} // namespace glix::cli
