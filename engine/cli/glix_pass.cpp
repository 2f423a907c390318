/*
 * Runs one repair pass on DIRECTORY/FILENAME with nobody watching, prints the number of surfaces
 * repaired on standard output and exits 0. A failed pass prints its failure in words on standard
 * error and exits 1; wrong usage or a refusal from simd_refusal exits 2 before any pass runs.
 */
#include "file_layer.hpp"
#include "glix/failure_words.hpp"
#include "glix/quiet_observer.hpp"
#include "glix/repair_pass.hpp"
#include "processor.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // UTF-8 on every system: Windows hands argv over in its ANSI code page.
    const std::vector<std::string> arguments = glix::files::arguments(argc, argv);
    // The first argument is the program's name, so exactly two operands are needed.
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: glix-pass DIRECTORY FILENAME\n");
        return 2;
    }
    if (const std::optional<std::string> refused = glix::detail::simd_refusal()) {
        std::fprintf(stderr, "glix-pass: %s\n", refused->c_str());
        return 2;
    }
    glix::QuietObserver observer;
    const glix::PassResult result = glix::run_repair_pass(arguments[1], arguments[2], observer);
    if (!result.ok()) {
        std::fprintf(stderr, "%s\n", glix::describe(*result.failure).c_str());
        return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(result.repaired));
    return 0;
}
