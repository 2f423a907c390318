#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace glix {

// A surface line carries a material name followed by this many numeric fields.
inline constexpr std::size_t kFieldSlots = 12;

// The GLIX signature, on slots numbered from 1 as the fields of the line are:
// the three flags a repair sets to 0 all hold kGlixFlags, the surface has an
// adjoin (neither of its slots holds kNoAdjoin), and the adjoin flags hold
// kGlixAdjoinFlags.
inline constexpr std::array<std::size_t, 3> kResetSlots
    = {1, 2, 3}; // surface flags, face flags, geometry mode
inline constexpr std::array<std::size_t, 2> kAdjoinSlots = {8, 9};
inline constexpr std::size_t kAdjoinFlagsSlot = 10;
inline constexpr double kGlixFlags = 4;
inline constexpr double kNoAdjoin = -1;
inline constexpr double kGlixAdjoinFlags = 7;

enum class RuleOutcome {
    unchanged,        // write the line exactly as it was read
    repaired,         // write the rebuilt text instead
    field_table_full, // more than kFieldSlots fields after the material name
};

// Decides one line of a level file. The line is given without its terminator.
// On `repaired` the rebuilt text replaces the contents of `rebuilt`; otherwise
// `rebuilt` is left alone. The rule keeps no state from one line to the next.
RuleOutcome apply_rule(std::string_view line, std::string& rebuilt);

// Reads the leading decimal number of a field text ("7.0", ".5", "-1", "1E+16",
// "12abc" -> 12); text that does not start with a number reads as 0. Spaces,
// tabs and line feeds anywhere in the text are ignored. Never uses the locale.
// Returns false only when the number is too large for a double.
bool read_number(std::string_view field_text, double& value);

// Appends the value rounded to 15 significant digits in the level editor's
// style: "0", "-1", "7", ".5", "-.25", "1E+16", "5E-05".
void append_number(double value, std::string& out);

} // namespace glix
