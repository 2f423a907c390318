// Another program for the file layer's tests: it takes hold of a file the way
// the level editor or a virus scanner would, says so by creating READY, and
// keeps holding until it is killed.
//   file-layer-helper lock PATH READY   takes the pass lock in PATH
//   file-layer-helper hold PATH READY   opens PATH sharing reading only (Windows)
//   file-layer-helper scan PATH READY   reads PATH sharing reading and writing (Windows)
//   file-layer-helper share PATH READY  reads PATH sharing reading, writing and deleting (Windows)
//   file-layer-helper create PATH READY creates PATH, its name taken from the command line as UTF-8
#include "file_layer.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

int ready(const std::string& path)
{
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fclose(file);
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return 3;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments = glix::files::arguments(argc, argv);
    if (arguments.size() != 4)
        return 2;
    const std::string& command = arguments[1];
    const std::string& path = arguments[2];
    if (command == "lock") {
        glix::files::Result<glix::files::Folder> folder
            = glix::files::open_folder(glix::files::parent_of(path));
        if (!folder)
            return 3;
        glix::files::Result<glix::files::File> lock
            = folder.value.open(glix::files::name_of(path), glix::files::OpenMode::read_write);
        if (!lock || lock.value.try_lock())
            return 3;
        return ready(argv[3]);
    }
    if (command == "create") {
        glix::files::Result<glix::files::Folder> folder
            = glix::files::open_folder(glix::files::parent_of(path));
        if (!folder || !folder.value.open(glix::files::name_of(path), glix::files::OpenMode::create_new))
            return 3;
        return ready(argv[3]);
    }
#if defined(_WIN32)
    if (command == "hold" || command == "scan" || command == "share") {
        const std::u16string name = glix::files::utf8_to_utf16(path).value_or(u"");
        const bool hold = command == "hold";
        const DWORD sharing = hold                ? FILE_SHARE_READ
                              : command == "scan" ? FILE_SHARE_READ | FILE_SHARE_WRITE
                                                  : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        const HANDLE handle = ::CreateFileW(reinterpret_cast<const wchar_t*>(name.c_str()),
                                            hold ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, sharing,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return 3;
        return ready(argv[3]);
    }
#endif
    return 2;
}
