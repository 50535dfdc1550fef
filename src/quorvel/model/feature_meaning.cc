/*
 * Checks a model's feature meaning and returns the first problem as a message, or an empty string
 * when there is none. Feature names must match the feature count and be UTF-8. Each category table
 * must name a distinct feature in range, hold values of its own kind only, contain no NaN, keep
 * its strings UTF-8 and hold no value twice. Text formats values for these messages, IsUtf8
 * decodes each sequence, and RepeatedValue sorts a copy to find duplicates.
 */
#include "quorvel/model/feature_meaning.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace quorvel {
namespace {

std::string Text(const std::string& value) { return "'" + value + "'"; }
std::string Text(int64_t value) { return std::to_string(value); }
std::string Text(double value) {
  std::ostringstream out;
  // 17 significant digits tell any two distinct doubles apart in a message.
  out.precision(17);
  out << value;
  return out.str();
}

// Well-formed UTF-8: no stray continuation bytes, overlong forms,
// surrogates or code points beyond U+10FFFF.
bool IsUtf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    const unsigned char lead = bytes[i];
    size_t length = 0;
    uint32_t code = 0;
    uint32_t lowest = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      // A two-byte lead keeps 5 payload bits; lowest rejects overlong forms, as C0 80 decodes to
      // 0, below 0x80.
      length = 2, code = lead & 0x1F, lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, lowest = 0x10000;
    } else {
      // Bytes 80..BF here are stray continuation bytes, and F8..FF start no valid sequence.
      return false;
    }
    // Rejects a sequence cut off by the end of the string.
    if (size - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    // ED A0 80 decodes to 0xD800, a surrogate, and F4 90 80 80 to 0x110000, past the limit; both
    // are rejected.
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The first value that occurs twice, as text, or "".
template <typename T>
std::string RepeatedValue(std::vector<T> values) {
  // Taking values by copy leaves the table's order untouched; after sorting, adjacent_find reports
  // the smallest repeated value.
  std::sort(values.begin(), values.end());
  const auto repeat = std::adjacent_find(values.begin(), values.end());
  return repeat == values.end() ? "" : Text(*repeat);
}

}  // namespace

size_t NumCategories(const CategoryTable& table) {
  switch (table.kind) {
    case CategoryKind::kString: return table.strings.size();
    case CategoryKind::kInteger: return table.integers.size();
    case CategoryKind::kReal: return table.reals.size();
  }
  // Reached only for a kind outside the enumerators, which then counts as holding no categories.
  return 0;
}

std::string FeatureMeaningProblem(const FeatureMeaning& meaning, size_t num_features) {
  const size_t num_names = meaning.feature_names.size();
  // When either side is zero the name count is not compared.
  if (num_names > 0 && num_features > 0 && num_names != num_features) {
    return std::to_string(num_names) + " feature names for a model with " +
           std::to_string(num_features) + " features";
  }
  for (size_t f = 0; f < num_names; ++f) {
    if (!IsUtf8(meaning.feature_names[f])) return "feature name " + std::to_string(f) + " is not UTF-8 text";
  }
  // With no feature count the names set the bound; when both are zero, any non-negative feature is
  // accepted.
  const size_t bound = num_features > 0 ? num_features : num_names;
  std::vector<int32_t> seen;
  for (const CategoryTable& table : meaning.category_tables) {
    const std::string what = "category table of feature " + std::to_string(table.feature);
    if (table.feature < 0 || (bound > 0 && static_cast<size_t>(table.feature) >= bound)) {
      return what + ": the model has " + std::to_string(bound) + " features";
    }
    if (std::find(seen.begin(), seen.end(), table.feature) != seen.end()) {
      return what + " is given twice";
    }
    seen.push_back(table.feature);
    // held equals NumCategories only when the vectors of the other kinds are empty: a kInteger
    // table with 3 integers and 1 string gives 4 against 3.
    const size_t held = table.strings.size() + table.integers.size() + table.reals.size();
    if (table.kind != CategoryKind::kString && table.kind != CategoryKind::kInteger &&
        table.kind != CategoryKind::kReal) {
      return what + ": unknown kind " + std::to_string(static_cast<int>(table.kind));
    }
    if (held != NumCategories(table)) return what + " holds values of another kind than its own";
    // Runs before RepeatedValue, whose sort needs an ordering that NaN would break.
    if (std::any_of(table.reals.begin(), table.reals.end(), [](double v) { return std::isnan(v); })) {
      return what + " holds NaN, which is no category";
    }
    for (size_t i = 0; i < table.strings.size(); ++i) {
      if (!IsUtf8(table.strings[i])) return what + ": category " + std::to_string(i) + " is not UTF-8 text";
    }
    std::string repeated;
    switch (table.kind) {
      case CategoryKind::kString: repeated = RepeatedValue(table.strings); break;
      case CategoryKind::kInteger: repeated = RepeatedValue(table.integers); break;
      case CategoryKind::kReal: repeated = RepeatedValue(table.reals); break;
    }
    if (!repeated.empty()) return what + " holds the value " + repeated + " twice";
  }
  return "";
}

}  // namespace quorvel
