#include "glix/surface_rule.hpp"

namespace glix {
RuleOutcome apply_rule(std::string_view, std::string&) { return RuleOutcome::unchanged; }
bool read_number(std::string_view, double& value) { value = 0; return true; }
void append_number(double, std::string& out) { out += '0'; }
} // namespace glix
