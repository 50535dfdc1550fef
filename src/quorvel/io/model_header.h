#pragma once

#include <string>

#include "quorvel/config/config.h"

namespace quorvel {

// The one-line JSON header of a model file, nine keys of the configuration:
// {"objective":"regression","num_class":1,...,"learning_rate":0.05}
// Strings are not escaped; reals keep 6 significant digits ("%g" style).
std::string BuildModelHeader(const Config& config);

// Takes the nine header values into `config` (other keys untouched). A key
// that is missing reads as an empty value: "" for strings, 0 for numbers.
// A value that is not a number throws std::invalid_argument or
// std::out_of_range from the standard conversion.
void ParseModelHeader(const std::string& header, Config& config);

}  // namespace quorvel
