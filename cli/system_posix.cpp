#include "command_line.hpp"
#include "system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace glix::cli {

std::string cache_place_text() { return "$XDG_CACHE_HOME, by default ~/.cache"; }

void write_text(std::FILE* stream, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
}

bool is_folder(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool exists(const std::string& path)
{
    struct stat status {};
    return !path.empty() && ::stat(path.c_str(), &status) == 0;
}

std::string local_time_text(std::int64_t seconds)
{
    char text[32] = "an unknown day";
    const std::time_t when = static_cast<std::time_t>(seconds);
    if (std::tm local{}; ::localtime_r(&when, &local) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

std::vector<std::string> program_arguments(int argc, const char* const* argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

void open_standard_streams()
{
    // A closed standard stream would hand its number to the next file opened,
    // a level among them, and what is printed would go there. Read-only, the
    // stand-in makes every write to it fail, so a closed stdout is still noticed.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = ::open("/dev/null", O_RDONLY);
            if (opened != fd && opened >= 0)
                ::close(opened);
        }
    }
}

std::string opened_path(const std::string& path) { return path; }

} // namespace glix::cli
