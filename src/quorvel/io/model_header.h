#pragma once

#include <string>

#include "quorvel/config/config.h"

namespace quorvel {

// The one-line JSON header of a model file, nine keys of the configuration:
// {"objective":"regression","num_class":1,...,"learning_rate":0.05}
// Strings are not escaped; reals take "%g" style with the fewest significant
// digits, 6 or more, that read back as the same value.
std::string BuildModelHeader(const Config& config);

// Copies the nine header fields from `from` into `to`.
void CopyHeaderFields(const Config& from, Config& to);

// Takes the nine header values into `config` (other keys untouched). A key
// that is missing reads as an empty value: "" for strings, 0 for numbers.
// A value that is not a number throws std::invalid_argument or
// std::out_of_range from the standard conversion.
void ParseModelHeader(const std::string& header, Config& config);

}  // namespace quorvel
