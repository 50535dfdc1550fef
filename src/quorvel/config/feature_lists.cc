/*
 * Turns the text of the two list-valued keys into vectors, using a cursor over the text that skips
 * blanks and throws ConfigError with the key, the text and the cursor position. Monotone
 * constraints are one flat list of -1, 0 or 1, bare or in brackets. Feature groups are "auto" or
 * nested lists, and a per-feature owner vector catches a feature listed twice in a single pass.
 * Checks that need the data come later: ResolveFeatureGroups checks indices against the feature
 * count, adds one group for the leftover features and caps the group count, and GroupOfFeature
 * inverts the result.
 */
#include "quorvel/config/feature_lists.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include "quorvel/common/errors.h"

namespace quorvel {

namespace {

// Messages name the key with the alias a user may have written.
constexpr char kGroupsLabel[] = "token_plan/interaction_constraints";

// A small reader of integer lists: blanks anywhere, ',' between items.
class ListReader {
 public:
  // text_ is held by reference, so the reader must not outlive the string it was given; both
  // parsers keep it inside the call that owns the text.
  ListReader(std::string key, const std::string& text) : key_(std::move(key)), text_(text) {}

  void SkipBlanks() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  // Skips blanks first, so trailing whitespace such as "1, 0 " counts as the end.
  bool Done() {
    SkipBlanks();
    return at_ >= text_.size();
  }
  bool Peek(char c) {
    SkipBlanks();
    return at_ < text_.size() && text_[at_] == c;
  }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++at_;
    return true;
  }
  void Expect(char c) {
    if (!Take(c)) Fail(std::string("expected '") + c + "'");
  }
  // Returns an int64 already limited to the int32 range, so callers can test the sign and the
  // bounds without overflow. strtoll also takes a leading sign: on "  -1,]" the cursor stops on
  // ',' for Take.
  int64_t Integer() {
    SkipBlanks();
    const char* begin = text_.c_str() + at_;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    // No digits were read, as with "]" or "x". A comma with nothing after it also lands here.
    if (end == begin) Fail("expected a whole number");
    if (errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
      Fail("number out of range");
    }
    at_ += static_cast<size_t>(end - begin);
    return value;
  }
  // The position is the cursor before the bad token, after blanks. Refuse is for text that reads
  // fine but breaks a rule, so it gives no position.
  [[noreturn]] void Fail(const std::string& what) const {
    throw ConfigError(key_ + "='" + text_ + "' is malformed: " + what + " at position " + std::to_string(at_));
  }
  [[noreturn]] void Refuse(const std::string& what) const { throw ConfigError(key_ + ": " + what); }

 private:
  std::string key_;
  const std::string& text_;
  size_t at_ = 0;
};

// Items separated by ',' up to `close` (taken); `item` reads one.
template <class Item>
void ReadItems(ListReader& reader, char close, Item&& item) {
  // "[]" yields no items. "[1,]" fails in Integer because a comma must be followed by an item.
  if (reader.Take(close)) return;
  do {
    item();
  } while (reader.Take(','));
  reader.Expect(close);
}

}  // namespace

// "" or blanks give an empty vector, meaning no constraints. '[' pairs with ']', '(' with ')', and
// '\0' marks a bare list.
std::vector<int8_t> ParseMonotoneConstraints(const std::string& text) {
  ListReader reader("monotone_constraints", text);
  std::vector<int8_t> values;
  if (reader.Done()) return values;
  const char close = reader.Take('[') ? ']' : reader.Take('(') ? ')' : '\0';
  auto item = [&] {
    const int64_t value = reader.Integer();
    // values.size() is the index of the feature being read: "1,2" refuses feature 1.
    if (value < -1 || value > 1) {
      reader.Refuse("feature " + std::to_string(values.size()) + " has " + std::to_string(value) +
                    "; each value must be -1 (decreasing), 0 (free) or 1 (increasing)");
    }
    values.push_back(static_cast<int8_t>(value));
  };
  if (close != '\0') {
    ReadItems(reader, close, item);
  } else {
    // A bare list needs at least one item: ",1" fails in Integer.
    do {
      item();
    } while (reader.Take(','));
  }
  // Catches text after the list, e.g. "1 2" at the '2' or "[1]x".
  if (!reader.Done()) reader.Fail("unexpected text");
  return values;
}

bool AnyMonotone(const std::vector<int8_t>& monotone) {
  return std::any_of(monotone.begin(), monotone.end(), [](int8_t m) { return m != 0; });
}

std::vector<std::vector<int32_t>> ParseFeatureGroups(const std::string& text) {
  std::vector<std::vector<int32_t>> groups;
  ListReader reader(kGroupsLabel, text);
  // The comparison is exact: " auto" falls through to the bracket check and is refused.
  if (text == "auto") return groups;
  if (!reader.Peek('[')) {
    reader.Refuse("'" + text + "' is neither 'auto' nor a list of feature groups such as [[0, 1], [2, 3]]");
  }
  reader.Expect('[');
  // Grows on demand to the largest index seen. In "[[0,1],[1]]" feature 1 is owned by group 0 when
  // group 1 reads it, so the message names both groups.
  std::vector<int32_t> group_of;  // -1: in no group yet
  ReadItems(reader, ']', [&] {
    reader.Expect('[');
    const int32_t g = static_cast<int32_t>(groups.size());
    groups.emplace_back();
    ReadItems(reader, ']', [&] {
      const int64_t f = reader.Integer();
      if (f < 0) reader.Refuse("group " + std::to_string(g) + " holds the negative index " + std::to_string(f));
      if (static_cast<size_t>(f) >= group_of.size()) group_of.resize(static_cast<size_t>(f) + 1, -1);
      int32_t& owner = group_of[static_cast<size_t>(f)];
      if (owner >= 0) {
        reader.Refuse("feature " + std::to_string(f) + " is in group " + std::to_string(owner) +
                      (owner == g ? " twice" : " and in group " + std::to_string(g)) +
                      "; a feature may be in one group only");
      }
      owner = g;
      groups.back().push_back(static_cast<int32_t>(f));
    });
    // An inner "[]" is refused here, after ReadItems has accepted it.
    if (groups.back().empty()) reader.Refuse("group " + std::to_string(g) + " is empty");
  });
  if (!reader.Done()) reader.Fail("unexpected text");
  // An outer "[]" parses as no groups; only "auto" may give an empty result.
  if (groups.empty()) reader.Refuse("the list of feature groups is empty");
  return groups;
}

// Expects ParseFeatureGroups output: non-empty groups, no negative index and no feature twice, so
// sorted.back() exists and only the upper bound needs checking. Example: 5 features and [[3,1]]
// give [[1,3],[0,2,4]].
std::vector<std::vector<int32_t>> ResolveFeatureGroups(const std::vector<std::vector<int32_t>>& groups,
                                                       int32_t num_features, int32_t max_groups) {
  std::vector<std::vector<int32_t>> resolved;
  // A negative feature count gives an empty mask instead of a negative size.
  std::vector<bool> grouped(static_cast<size_t>(std::max(num_features, 0)), false);
  for (const std::vector<int32_t>& group : groups) {
    std::vector<int32_t> sorted = group;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.back() >= num_features) {
      throw ConfigError(std::string(kGroupsLabel) + " names feature " + std::to_string(sorted.back()) + " but the data has " +
                        std::to_string(num_features) + " features");
    }
    for (int32_t f : sorted) grouped[static_cast<size_t>(f)] = true;
    resolved.push_back(std::move(sorted));
  }
  std::vector<int32_t> rest;
  for (int32_t f = 0; f < num_features; ++f) {
    if (!grouped[static_cast<size_t>(f)]) rest.push_back(f);
  }
  if (!rest.empty()) resolved.push_back(std::move(rest));
  // The leftover group counts toward max_groups; the example above makes 2.
  if (static_cast<int32_t>(resolved.size()) > max_groups) {
    throw ConfigError(std::string(kGroupsLabel) + " makes " + std::to_string(resolved.size()) +
                      " groups (counting the one of features in no group); at most " +
                      std::to_string(max_groups) + " are allowed");
  }
  return resolved;
}

// Features absent from `resolved` keep -1; with ResolveFeatureGroups output every index below
// num_features is covered.
std::vector<int32_t> GroupOfFeature(const std::vector<std::vector<int32_t>>& resolved, int32_t num_features) {
  std::vector<int32_t> group_of(static_cast<size_t>(std::max(num_features, 0)), -1);
  for (size_t g = 0; g < resolved.size(); ++g) {
    for (int32_t f : resolved[g]) group_of[static_cast<size_t>(f)] = static_cast<int32_t>(g);
  }
  return group_of;
}

}  // namespace quorvel
