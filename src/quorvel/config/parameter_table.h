#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

struct Config;

enum class ParamType : uint8_t { kInt32, kDouble, kUInt64, kBool, kString };

// "int32", "double", "uint64", "bool" or "string".
const char* Name(ParamType type);

// The field of Config a key writes, with its type.
struct FieldRef {
  ParamType type;
  int32_t Config::*i32 = nullptr;
  double Config::*f64 = nullptr;
  uint64_t Config::*u64 = nullptr;
  bool Config::*flag = nullptr;
  std::string Config::*str = nullptr;

  constexpr FieldRef(int32_t Config::*f) : type(ParamType::kInt32), i32(f) {}
  constexpr FieldRef(double Config::*f) : type(ParamType::kDouble), f64(f) {}
  constexpr FieldRef(uint64_t Config::*f) : type(ParamType::kUInt64), u64(f) {}
  constexpr FieldRef(bool Config::*f) : type(ParamType::kBool), flag(f) {}
  constexpr FieldRef(std::string Config::*f) : type(ParamType::kString), str(f) {}

  bool operator==(const FieldRef& other) const;
};

// What Config::Validate accepts beyond the type. Every real value must also be
// finite, whatever its rule: NaN or inf in a parameter is a fault, never a setting.
struct ValueRule {
  enum class Kind : uint8_t {
    kAny,        // no rule
    kSet,        // a non-empty string
    kRange,      // between the bounds present
    kOneOf,      // one of `values`
    kOnly,       // the one value implemented so far; others are "not supported"
  };
  Kind kind = Kind::kAny;
  bool has_lo = false, lo_open = false, has_hi = false, hi_open = false;
  double lo = 0.0, hi = 0.0;
  bool has_sentinel = false;     // one value outside the range that is allowed
  double sentinel = 0.0;
  const char* sentinel_meaning = nullptr;  // e.g. "unlimited" for max_depth -1
  const char* note = nullptr;    // what a special value means, e.g. "0 = off"
  const char* values = nullptr;  // kOneOf, kOnly: allowed values, '|' between them
  const char* label = nullptr;   // who the message names, when not just the key
};

// One row of the parameter table: a key with everything a reader, the parser,
// the validation, the bindings and the documentation need to know about it.
// An alias row names the key it stands for in `alias_of` and nothing else.
struct Parameter {
  const char* name;
  const char* alias_of;  // nullptr for a key of its own
  FieldRef field;
  double number;     // default of a numeric or bool field
  const char* text;  // default of a string field
  ValueRule rule;
  const char* doc;  // one line: what it does, when to change it
};

// The rows in parsing order: keys in Config's field order, each alias after
// the key it stands for (so when both are given, the alias wins).
const Parameter* ParameterTable(std::size_t* count);

// The row of `name` (a key or an alias); nullptr when unknown.
const Parameter* FindParameter(const std::string& name);

// The row of the key an alias stands for; `p` itself for a key.
const Parameter& KeyOf(const Parameter& p);

// The aliases of a key, in parsing order.
std::vector<std::string> AliasesOf(const Parameter& key);

// The allowed values as a user reads them: "[1, 16]", ">= 0 (0 = off)",
// "-1 (unlimited) or >= 1", "'qk_leaf' or 'score_tree'"; "" when any value
// of the type is accepted.
std::string AllowedText(const Parameter& key);

// The values of a kOneOf or kOnly rule, in order; empty otherwise.
std::vector<std::string> AllowedValues(const Parameter& key);

// The default as text in the form the parser reads back.
std::string DefaultText(const Parameter& key);

// Sets `config`'s field of `key` to the table's default.
void SetDefault(const Parameter& key, Config& config);

// Throws ConfigError with the rule's message when `config`'s field of `key`
// breaks it.
void CheckRule(const Parameter& key, const Config& config);

// Throws ConfigError naming the key and its aliases when `config`'s field of
// `key` is a real that is not finite: "learning_rate/lr must be a finite
// number, got nan".
void CheckFinite(const Parameter& key, const Config& config);

}  // namespace quorvel
