#pragma once

// What the engine's own fuzz targets see of the surface rule beyond its header.

#include "glix/surface_rule.hpp"

#include <string>
#include <string_view>

namespace glix::detail {

// apply_rule as a processor without AVX2 runs it, so that both paths are
// checked on any machine.
RuleOutcome apply_rule_without_avx2(std::string_view line, std::string& rebuilt);

} // namespace glix::detail
