#include "glix/quiet_observer.hpp"
#include "glix/repair_pass.hpp"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: glix-pass DIRECTORY FILENAME\n");
        return 2;
    }
    glix::QuietObserver observer;
    const glix::PassResult result = glix::run_repair_pass(argv[1], argv[2], observer);
    if (!result.ok()) {
        std::fprintf(stderr, "%s\n", result.failure->message.c_str());
        return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(result.repaired));
    return 0;
}
