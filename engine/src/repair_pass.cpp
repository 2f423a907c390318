#include "glix/repair_pass.hpp"

namespace glix {
PassResult run_repair_pass(std::string_view, std::string_view, ProgressObserver& observer)
{
    observer.busy();
    return {0, PassFailure{PassError::read_failed, "not yet"}};
}
std::string temporary_file_path() { return {}; }
} // namespace glix
