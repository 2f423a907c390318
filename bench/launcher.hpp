#pragma once

// Starts the glix-pass driver as a separate process and times it.

#include <string>

#include <sys/types.h>

namespace glix_bench {

struct DriverRun {
    double seconds = 0;
    double peak_mib = 0;
    int wait_status = 0;
    std::string out;
    std::string err;
};

// A forked child starts out with its parent's resident pages counted as its
// own, and exec carries that count into ru_maxrss. So the driver is started
// by a launcher forked first thing in main, while this process is still
// small; a measured peak is then the driver's own.
class Launcher {
public:
    Launcher();
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Runs DRIVER DIRECTORY FILE_NAME with XDG_CACHE_HOME=CACHE_HOME, its
    // output in OUT_PATH and ERR_PATH, and waits for it to end.
    DriverRun run(const std::string& driver, const std::string& directory, const std::string& file_name,
                  const std::string& cache_home, const std::string& out_path, const std::string& err_path);

private:
    pid_t pid_ = -1;
    int to_launcher_ = -1;
    int from_launcher_ = -1;
};

// "exit status 1", "killed by signal 9 (Killed)".
std::string describe_status(int status);

} // namespace glix_bench
