#pragma once

// Other programs the benchmarks start and wait for.

#include <string>
#include <vector>

#include <sys/types.h>

namespace glix_bench {

// A program run with its own environment, its output sent to a file.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log);
    explicit Child(pid_t started) : pid_(started) {}
    ~Child(); // ends it with SIGTERM (then SIGKILL) if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits for it to end and gives its wait status.
    int wait();
    // Ends it and gives its wait status.
    int stop();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// This process's environment without the variables named, plus EXTRA.
std::vector<std::string> environment_with(const std::vector<std::string>& drop,
                                          const std::vector<std::string>& extra);

// Starts ARGV (looked up in PATH) with ENV, its standard output and error
// appended to LOG and descriptor EXTRA_FD, when not -1, as its descriptor 3.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log,
            int extra_fd = -1);

} // namespace glix_bench
