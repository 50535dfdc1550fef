#include "quorvel/io/model_header.h"

#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "quorvel/common/errors.h"
#include "quorvel/objective/objective.h"

namespace quorvel {
namespace {

// Default stream notation ("%g" style) with the fewest significant digits,
// from 6 up, that read back as the same double: 0.05 stays 0.05, 1e-05 stays
// 1e-05, and 0.123456789 is no longer cut to 0.123457.
std::string FormatReal(double value) {
  std::string text;
  for (int digits = 6; digits <= 17; ++digits) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(digits);
    out << value;
    text = out.str();
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double back = 0.0;
    if ((in >> back) && back == value) break;
  }
  return text;
}

// The raw text after "key": up to the next ',' or '}'; empty when absent.
std::string FindValue(const std::string& header, const std::string& key) {
  const std::string pattern = "\"" + key + "\":";
  const size_t at = header.find(pattern);
  if (at == std::string::npos) return "";
  const size_t begin = at + pattern.size();
  const size_t end = header.find_first_of(",}", begin);
  return header.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string StringValue(const std::string& raw) {
  if (raw.empty() || raw.front() != '"') return raw;
  if (raw.size() == 1) return "";
  return raw.substr(1, raw.size() - 2);
}

[[noreturn]] void BadValue(const char* key, const std::string& raw, const char* problem) {
  throw IOError(std::string("Invalid model header: ") + key + "='" + raw + "' " + problem);
}

// Lenient as the standard conversions are (leading blanks, trailing junk),
// but a failure names the key and the value.
template <typename Parse>
auto NumberValue(const char* key, const std::string& raw, Parse parse) -> decltype(parse(raw)) {
  if (raw.empty()) return 0;
  try {
    return parse(raw);
  } catch (const std::invalid_argument&) {
    BadValue(key, raw, "is not a number");
  } catch (const std::out_of_range&) {
    BadValue(key, raw, "is out of range");
  }
}

void ReadValue(const std::string& header, const char* key, std::string* value) {
  *value = StringValue(FindValue(header, key));
}

void ReadValue(const std::string& header, const char* key, int32_t* value) {
  *value = NumberValue(key, FindValue(header, key), [](const std::string& s) { return std::stoi(s); });
}

void ReadValue(const std::string& header, const char* key, double* value) {
  *value = NumberValue(key, FindValue(header, key), [](const std::string& s) { return std::stod(s); });
}

std::string JsonValue(const std::string& value) { return "\"" + value + "\""; }
std::string JsonValue(int32_t value) { return std::to_string(value); }
std::string JsonValue(double value) { return FormatReal(value); }

void CheckFinite(const char* key, double value) {
  if (!std::isfinite(value)) BadValue(key, FormatReal(value), "is not a finite number");
}

bool SameHeaderFields(const Config& a, const Config& b) {
  bool same = true;
  ForEachHeaderField([&](const char*, auto field) { same = same && a.*field == b.*field; });
  return same;
}

}  // namespace

std::string BuildModelHeader(const Config& config) {
  std::string header = "{";
  ForEachHeaderField([&](const char* key, auto field) {
    if (header.size() > 1) header += ",";
    header += std::string("\"") + key + "\":" + JsonValue(config.*field);
  });
  return header + "}";
}

void CopyHeaderFields(const Config& from, Config& to) {
  ForEachHeaderField([&](const char*, auto field) { to.*field = from.*field; });
}

void ParseModelHeader(const std::string& header, Config& config) {
  ForEachHeaderField([&](const char* key, auto field) { ReadValue(header, key, &(config.*field)); });
}

void CheckHeaderValues(const Config& config) {
  CheckFinite("eta_attn", config.eta_attn);
  CheckFinite("learning_rate", config.learning_rate);
  try {
    Objective::Create(config);
  } catch (const ConfigError& e) {
    throw IOError(std::string("Invalid model header: ") + e.what());
  }
  // Strings are written unescaped, so a value holding a quote, comma or brace
  // would be read back as something else (or not at all) once saved.
  bool same = false;
  try {
    Config again;
    ParseModelHeader(BuildModelHeader(config), again);
    same = SameHeaderFields(config, again);
  } catch (const IOError&) {
  }
  if (!same) {
    throw IOError("Invalid model header: " + BuildModelHeader(config) +
                  " would not read back as written");
  }
}

}  // namespace quorvel
