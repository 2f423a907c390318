#pragma once

// What the engine's own tests and fuzz targets see of the surface rule beyond
// its header.

#include "glix/surface_rule.hpp"
#include "processor.hpp"

#include <string>
#include <string_view>

namespace glix::detail {

// apply_rule with KERNEL's instructions (processor.hpp), which the processor
// must run, whichever kernel apply_rule uses.
RuleOutcome apply_rule_with(Simd kernel, std::string_view line, std::string& rebuilt);

} // namespace glix::detail
