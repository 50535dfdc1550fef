/*
 * Tests the parameter table as a whole. Rows splits it into real keys and aliases. FieldText reads
 * a key's Config member through the member pointer in its FieldRef, so two records can be compared
 * as text. The tests check that each key has a doc and its own field, that default text parses
 * back to the default record, and that aliases point to an earlier real key and set its field.
 * They also check that each value rule refuses a value just outside it, and that the allowed-value
 * text and attention enum names read as expected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "quorvel/common/errors.h"
#include "quorvel/config/attention_modes.h"
#include "quorvel/config/config.h"
#include "quorvel/config/parameter_table.h"

namespace quorvel {
namespace {

// Returns pointers into the table in table order, keeping rows with alias_of set when aliases is
// true and the other rows otherwise.
std::vector<const Parameter*> Rows(bool aliases) {
  size_t count = 0;
  const Parameter* table = ParameterTable(&count);
  std::vector<const Parameter*> rows;
  for (size_t i = 0; i < count; ++i) {
    if ((table[i].alias_of != nullptr) == aliases) rows.push_back(&table[i]);
  }
  return rows;
}

// A field's value as text, for comparing two records key by key.
std::string FieldText(const Parameter& key, const Config& c) {
  const FieldRef& f = key.field;
  switch (f.type) {
    case ParamType::kInt32: return std::to_string(c.*f.i32);
    // NaN is spelled out so a NaN field compares equal whatever sign bit it carries;
    // std::to_string prints six decimals, so doubles that differ only beyond that compare equal.
    case ParamType::kDouble: return std::isnan(c.*f.f64) ? "nan" : std::to_string(c.*f.f64);
    case ParamType::kUInt64: return std::to_string(c.*f.u64);
    case ParamType::kBool: return c.*f.flag ? "true" : "false";
    case ParamType::kString: return c.*f.str;
  }
  // Reached only when type holds a value outside the listed enumerators.
  return "";
}

TEST(ParameterTable, EveryKeyIsDescribedAndOwnsOneField) {
  std::set<std::string> names;
  std::vector<FieldRef> fields;
  for (const Parameter* key : Rows(false)) {
    // set::insert reports false in second when the name was already present.
    EXPECT_TRUE(names.insert(key->name).second) << "twice: " << key->name;
    ASSERT_NE(key->doc, nullptr) << key->name;
    // A doc must be longer than 20 characters.
    EXPECT_GT(std::string(key->doc).size(), 20u) << key->name;
    // Each key's field is compared with every earlier key's, so two keys writing the same Config
    // member fail here.
    for (const FieldRef& seen : fields) EXPECT_FALSE(seen == key->field) << key->name << " shares a field";
    fields.push_back(key->field);
  }
}

// The default a user reads (parameters(), docs) parses back to the field a
// default-constructed record holds.
TEST(ParameterTable, DefaultsReadBackAsTheDefaultRecord) {
  const Config defaults;
  for (const Parameter* key : Rows(false)) {
    // Each key is parsed on its own from its default text, so a failure names that key and value.
    const Config parsed = Config::FromMap({{key->name, DefaultText(*key)}});
    EXPECT_EQ(FieldText(*key, parsed), FieldText(*key, defaults)) << key->name << "=" << DefaultText(*key);
  }
  EXPECT_EQ(DefaultText(*FindParameter("learning_rate")), "0.05");
  EXPECT_EQ(DefaultText(*FindParameter("h_min")), "1e-06");
  EXPECT_EQ(DefaultText(*FindParameter("attention_mode")), "qk_leaf");
  // A boolean default reads as "1", not "true".
  EXPECT_EQ(DefaultText(*FindParameter("force_deterministic")), "1");
}

TEST(ParameterTable, AliasesFollowTheirKeyAndSetItsField) {
  size_t count = 0;
  const Parameter* table = ParameterTable(&count);
  const Config defaults;
  for (size_t i = 0; i < count; ++i) {
    if (table[i].alias_of == nullptr) continue;
    const Parameter* key = FindParameter(table[i].alias_of);
    ASSERT_NE(key, nullptr) << table[i].name;
    EXPECT_EQ(key->alias_of, nullptr) << table[i].name << " stands for another alias";
    // Pointers into one array: the alias must sit after the key it stands for.
    EXPECT_LT(key, &table[i]) << table[i].name << " must come after " << key->name;
    EXPECT_EQ(&KeyOf(table[i]), key);
    // Every alias must accept "3" and move its key's field away from the default, which shows the
    // alias really writes that field.
    const Config c = Config::FromMap({{table[i].name, "3"}});
    EXPECT_NE(FieldText(*key, c), FieldText(*key, defaults)) << table[i].name;
  }
  EXPECT_EQ(AliasesOf(*FindParameter("num_iterations")), std::vector<std::string>{"n_estimators"});
  EXPECT_TRUE(AliasesOf(*FindParameter("tier")).empty());
  // A name absent from the table looks up as nullptr.
  EXPECT_EQ(FindParameter("num_leaves"), nullptr);
}

// A value just outside each rule is refused, with a message naming the key
// (or its label), whether or not Validate lists the key in its order.
TEST(ParameterTable, EveryRuleIsEnforced) {
  for (const Parameter* key : Rows(false)) {
    const ValueRule& r = key->rule;
    Config c;
    c.objective = "regression";
    const FieldRef& f = key->field;
    switch (r.kind) {
      case ValueRule::Kind::kAny: continue;
      // For a kSet rule an empty string is the value that counts as not set.
      case ValueRule::Kind::kSet: c.*f.str = ""; break;
      case ValueRule::Kind::kOneOf:
      case ValueRule::Kind::kOnly:
        // The string and 99 are taken as lying outside every choice list, whether the field is a
        // string or an integer.
        if (f.type == ParamType::kString) c.*f.str = "none_of_these";
        else c.*f.i32 = 99;
        break;
      case ValueRule::Kind::kRange: {
        if (f.type == ParamType::kDouble) {
          // Just below lo, e.g. -1e-9 for learning_rate's (0, 1].
          c.*f.f64 = r.lo - 1e-9;
          break;
        }
        int32_t below = static_cast<int32_t>(r.lo) - 1;
        // The sentinel is allowed although it lies outside the range, so it is stepped over: with
        // lo 1 and sentinel 0, below goes from 0 to -1.
        if (r.has_sentinel && below == r.sentinel) --below;
        c.*f.i32 = below;
        break;
      }
    }
    // Messages start with the rule's label when it has one, else the key name.
    const std::string label = r.label != nullptr ? r.label : key->name;
    try {
      c.CheckRules();
      ADD_FAILURE() << key->name << ": accepted";
    } catch (const ConfigError& e) {
      // rfind with position 0 returns 0 only when the message begins with the label.
      EXPECT_EQ(std::string(e.what()).rfind(label, 0), 0u) << key->name << ": " << e.what();
    }
  }
}

TEST(ParameterTable, AllowedTextAsUsersReadIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"learning_rate", "(0, 1]"},          {"num_tokens", "[1, 16]"},
      {"quantile_alpha", "(0, 1)"},         {"max_depth", "-1 (unlimited) or >= 1"},
      {"num_threads", ">= 0 (0 = all cores)"}, {"tier", "0, 1, or 2"},
      {"attn_mask", "'full' or 'feature_local'"}, {"token_plan", ""},
      {"seed", ""},
  };
  // Keys whose rule allows anything have empty allowed text.
  for (const auto& [name, text] : cases) EXPECT_EQ(AllowedText(*FindParameter(name)), text) << name;
}

// The attention enums parse exactly the values the table allows.
TEST(ParameterTable, AttentionValuesMatchTheEnums) {
  // Vector equality is order-sensitive, so the table must list values in the enums' order.
  EXPECT_EQ(AllowedValues(*FindParameter("attention_mode")),
            (std::vector<std::string>{Name(AttentionMode::kQkLeaf), Name(AttentionMode::kScoreTree)}));
  EXPECT_EQ(AllowedValues(*FindParameter("attn_mask")),
            (std::vector<std::string>{Name(AttnMask::kFull), Name(AttnMask::kFeatureLocal)}));
}

}  // namespace
}  // namespace quorvel
