#pragma once

#include "glix/repair_pass.hpp"

#include <string>

namespace glix {

// The failure in words, ready to show: what failed, the files it concerns,
// the system's reason and what became of the level. One table
// (engine/src/failure_words.cpp) holds every sentence.
std::string describe(const PassFailure& failure);

// The same without what became of the level ("Nothing was changed."), for a
// check, which changes nothing anyway.
std::string describe_without_outcome(const PassFailure& failure);

// For a failure at one line of the level: what is wrong with that line, in one
// line that names neither the file nor the line number. Empty for any other.
std::string describe_line_problem(const PassFailure& failure);

} // namespace glix
