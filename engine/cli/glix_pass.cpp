#include "glix/repair_pass.hpp"

#include <cstdio>

namespace {
class QuietObserver final : public glix::ProgressObserver {
public:
    void busy() override {}
    void no_longer_busy() override {}
    void show_count(std::uint64_t) override {}
};
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: glix-pass DIRECTORY FILENAME\n");
        return 2;
    }
    QuietObserver observer;
    const glix::PassResult result = glix::run_repair_pass(argv[1], argv[2], observer);
    if (!result.ok()) {
        std::fprintf(stderr, "%s\n", result.failure->message.c_str());
        return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(result.repaired));
    return 0;
}
