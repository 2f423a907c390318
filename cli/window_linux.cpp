#include "window.hpp"

#include "glix/version.hpp"

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace glix::cli {

namespace {

using Entry = int (*)(const char* version, int* argc, char** argv, const char* path);

int cannot_open(const std::string& why)
{
    std::fflush(stdout);
    std::fprintf(stderr, "glix-killer: the window cannot be opened: %s\n", terminal_text(why).c_str());
    return 2;
}

// Whether only the user and root can be in GROUP: each of its members, and
// each account whose own group it is without being listed as a member.
bool only_user_and_root_in(gid_t group_id, uid_t user)
{
    const group* const entry = ::getgrgid(group_id);
    if (entry == nullptr)
        return false;
    for (char* const* member = entry->gr_mem; *member != nullptr; ++member) {
        const passwd* const account = ::getpwnam(*member);
        if (account == nullptr || (account->pw_uid != user && account->pw_uid != 0))
            return false;
    }
    bool only = true;
    ::setpwent();
    while (const passwd* const account = ::getpwent()) {
        if (account->pw_gid == group_id && account->pw_uid != user && account->pw_uid != 0) {
            only = false;
            break;
        }
    }
    ::endpwent();
    return only;
}

std::string user_text(uid_t id)
{
    const passwd* const account = ::getpwuid(id);
    return account != nullptr ? std::string(account->pw_name) + " (user id " + std::to_string(id) + ")"
                              : "user id " + std::to_string(id);
}

std::string group_text(gid_t id)
{
    const group* const entry = ::getgrgid(id);
    return entry != nullptr ? std::string(entry->gr_name) + " (group id " + std::to_string(id) + ")"
                            : "group id " + std::to_string(id);
}

// Who but the user and root may write the file or folder AT (STATUS), by its
// mode bits and by every entry of its access list: empty when nobody.
std::string other_writers(const std::string& at, const struct stat& status)
{
    const uid_t user = ::geteuid();
    if ((status.st_mode & S_IWOTH) != 0)
        return "every user";
    // The access list as the system keeps it: a version, then entries of a
    // tag, permissions and an id (acl_ea.h).
    unsigned char list[4096];
    const ssize_t size = ::lgetxattr(at.c_str(), "system.posix_acl_access", list, sizeof list);
    if (size < 0 && errno != ENODATA && errno != ENOTSUP)
        return std::string("whoever its access list names (it cannot be read: ") + std::strerror(errno) + ")";
    if (size < 0 || size < 4) {
        if ((status.st_mode & S_IWGRP) != 0 && !only_user_and_root_in(status.st_gid, user))
            return "the members of its group " + group_text(status.st_gid);
        return {};
    }
    const auto number = [&list](std::size_t at, std::size_t bytes) {
        std::uint32_t value = 0;
        for (std::size_t i = bytes; i > 0; --i)
            value = (value << 8) | list[at + i - 1];
        return value;
    };
    if (number(0, 4) != 2 || (size - 4) % 8 != 0)
        return "whoever its access list names (of a form not known here)";
    constexpr std::uint32_t kUser = 0x02, kGroupObject = 0x04, kGroup = 0x08, kMask = 0x10, kWrite = 2;
    std::uint32_t mask = kWrite; // without a mask, nothing is masked
    for (std::size_t entry = 4; entry + 8 <= static_cast<std::size_t>(size); entry += 8)
        if (number(entry, 2) == kMask)
            mask = number(entry + 2, 2);
    if ((mask & kWrite) == 0)
        return {};
    for (std::size_t entry = 4; entry + 8 <= static_cast<std::size_t>(size); entry += 8) {
        const std::uint32_t tag = number(entry, 2);
        const std::uint32_t id = number(entry + 4, 4);
        if ((number(entry + 2, 2) & kWrite) == 0)
            continue;
        if (tag == kUser && id != user && id != 0)
            return user_text(id) + ", by its access list";
        if (tag == kGroup && !only_user_and_root_in(id, user))
            return "the members of " + group_text(id) + ", by its access list";
        if (tag == kGroupObject && !only_user_and_root_in(status.st_gid, user))
            return "the members of its group " + group_text(status.st_gid);
    }
    return {};
}

// Why a file or folder of OWNER that OTHERS may write cannot be trusted.
std::string untrusted(const std::string& at, const struct stat& status, bool sticky_folder_ok)
{
    const uid_t user = ::geteuid();
    if (status.st_uid != 0 && status.st_uid != user)
        return at + " belongs to another user, " + user_text(status.st_uid);
    // In a sticky folder (as /tmp) others may add names but not replace ours.
    if (sticky_folder_ok && (status.st_mode & S_ISVTX) != 0)
        return {};
    if (const std::string writers = other_writers(at, status); !writers.empty())
        return at + " can be written by others: " + writers;
    return {};
}

// Follows PATH (absolute) one name at a time, each link by its own text, and
// gives the module's real path in REAL: empty when only root and the user
// could have put it there or changed it, else why not. Every folder a name is
// looked up in must be theirs and written by no one else (a sticky folder
// such as /tmp aside), and every link on the way theirs: another user's link
// could lead anywhere, another user's folder hold anything.
std::string not_safe(const std::string& path, std::string& real)
{
    constexpr int kMostLinks = 40;
    std::vector<std::string> pending;
    const auto push = [&pending](const std::string& text) {
        std::vector<std::string> names;
        std::stringstream parts(text);
        for (std::string name; std::getline(parts, name, '/');)
            if (!name.empty() && name != ".")
                names.push_back(name);
        pending.insert(pending.end(), names.rbegin(), names.rend());
    };
    push(path);
    std::string at = "/";
    int links = 0;
    const auto joined = [&at](const std::string& name) { return at == "/" ? "/" + name : at + "/" + name; };
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name == "..") {
            at = std::filesystem::path(at).parent_path().string();
            continue;
        }
        struct stat folder {};
        if (::lstat(at.c_str(), &folder) != 0)
            return at + ": " + std::strerror(errno);
        if (const std::string why = untrusted(at, folder, true); !why.empty())
            return why;
        const std::string next = joined(name);
        struct stat status {};
        if (::lstat(next.c_str(), &status) != 0)
            return next + ": " + std::strerror(errno);
        if (S_ISLNK(status.st_mode)) {
            if (status.st_uid != 0 && status.st_uid != ::geteuid())
                return next + " is a symbolic link of another user, " + user_text(status.st_uid);
            if (++links > kMostLinks)
                return next + ": " + std::strerror(ELOOP);
            std::string text(PATH_MAX, '\0');
            const ssize_t size = ::readlink(next.c_str(), text.data(), text.size());
            if (size <= 0)
                return next + ": " + std::strerror(size < 0 ? errno : ENOENT);
            text.resize(static_cast<std::size_t>(size));
            if (text.front() == '/')
                at = "/";
            push(text);
            continue;
        }
        const bool module = pending.empty();
        if (module ? !S_ISREG(status.st_mode) : !S_ISDIR(status.st_mode))
            return next + (module ? " is not a file" : " is not a folder");
        if (module) {
            if (const std::string why = untrusted(next, status, false); !why.empty())
                return why;
        }
        at = next;
    }
    real = at;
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
        std::string real_module;
        if (const std::string why = not_safe(module, real_module); !why.empty())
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
