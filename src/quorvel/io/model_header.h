#pragma once

#include <string>

#include "quorvel/config/config.h"

namespace quorvel {

// The one-line JSON header of a model file, nine keys of the configuration:
// {"objective":"regression","num_class":1,...,"learning_rate":0.05}
// Strings are not escaped; reals take "%g" style with the fewest significant
// digits, 6 or more, that read back as the same value.
std::string BuildModelHeader(const Config& config);

// Calls visit(key, field) for each of the nine header fields in file order,
// `field` a pointer to the Config member: the one list of what a model file's
// header holds, for writing, reading, copying and comparing it.
template <class Visit>
void ForEachHeaderField(Visit&& visit) {
  visit("objective", &Config::objective);
  visit("num_class", &Config::num_class);
  visit("tier", &Config::tier);
  visit("num_tokens", &Config::num_tokens);
  visit("num_heads", &Config::num_heads);
  visit("d_attn", &Config::d_attn);
  visit("attention_mode", &Config::attention_mode);
  visit("eta_attn", &Config::eta_attn);
  visit("learning_rate", &Config::learning_rate);
}

// Copies the nine header fields from `from` into `to`.
void CopyHeaderFields(const Config& from, Config& to);

// Takes the nine header values into `config` (other keys untouched). A key
// that is missing reads as an empty value: "" for strings, 0 for numbers.
// A value that is not a number throws IOError naming the key and the value:
// "Invalid model header: num_heads='x' is not a number".
void ParseModelHeader(const std::string& header, Config& config);

// Throws IOError unless the reals are finite, the objective is one the
// library knows, and the header BuildModelHeader writes for `config` reads
// back as the same nine values (so a loaded model can be saved and loaded).
void CheckHeaderValues(const Config& config);

}  // namespace quorvel
