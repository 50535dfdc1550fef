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

int32_t IntValue(const std::string& header, const char* key) {
  return NumberValue(key, FindValue(header, key), [](const std::string& s) { return std::stoi(s); });
}

double RealValue(const std::string& header, const char* key) {
  return NumberValue(key, FindValue(header, key), [](const std::string& s) { return std::stod(s); });
}

void CheckFinite(const char* key, double value) {
  if (!std::isfinite(value)) BadValue(key, FormatReal(value), "is not a finite number");
}

bool SameHeaderFields(const Config& a, const Config& b) {
  return a.objective == b.objective && a.num_class == b.num_class && a.tier == b.tier &&
         a.num_tokens == b.num_tokens && a.num_heads == b.num_heads && a.d_attn == b.d_attn &&
         a.attention_mode == b.attention_mode && a.eta_attn == b.eta_attn &&
         a.learning_rate == b.learning_rate;
}

}  // namespace

std::string BuildModelHeader(const Config& config) {
  return "{\"objective\":\"" + config.objective + "\"" +
         ",\"num_class\":" + std::to_string(config.num_class) +
         ",\"tier\":" + std::to_string(config.tier) +
         ",\"num_tokens\":" + std::to_string(config.num_tokens) +
         ",\"num_heads\":" + std::to_string(config.num_heads) +
         ",\"d_attn\":" + std::to_string(config.d_attn) +
         ",\"attention_mode\":\"" + config.attention_mode + "\"" +
         ",\"eta_attn\":" + FormatReal(config.eta_attn) +
         ",\"learning_rate\":" + FormatReal(config.learning_rate) + "}";
}

void CopyHeaderFields(const Config& from, Config& to) {
  to.objective = from.objective;
  to.num_class = from.num_class;
  to.tier = from.tier;
  to.num_tokens = from.num_tokens;
  to.num_heads = from.num_heads;
  to.d_attn = from.d_attn;
  to.attention_mode = from.attention_mode;
  to.eta_attn = from.eta_attn;
  to.learning_rate = from.learning_rate;
}

void ParseModelHeader(const std::string& header, Config& config) {
  config.objective = StringValue(FindValue(header, "objective"));
  config.num_class = IntValue(header, "num_class");
  config.tier = IntValue(header, "tier");
  config.num_tokens = IntValue(header, "num_tokens");
  config.num_heads = IntValue(header, "num_heads");
  config.d_attn = IntValue(header, "d_attn");
  config.attention_mode = StringValue(FindValue(header, "attention_mode"));
  config.eta_attn = RealValue(header, "eta_attn");
  config.learning_rate = RealValue(header, "learning_rate");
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
