#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

// The two keys whose values are lists of features. Both parse without
// knowing the data; the checks against the feature count come with it.
// Malformed text throws ConfigError naming the key and the fault.

// monotone_constraints: "" for none, else one of -1, 0, 1 per feature,
// comma-separated, optionally in brackets: "1,-1,0" or "[1, -1, 0]".
std::vector<int8_t> ParseMonotoneConstraints(const std::string& text);

// Whether any feature of the list is constrained.
bool AnyMonotone(const std::vector<int8_t>& monotone);

// token_plan: "auto" (the planner decides; empty result) or feature groups
// as nested lists of indices, "[[0, 1], [2, 3, 4]]". Groups are non-empty
// and a feature is in at most one of them.
std::vector<std::vector<int32_t>> ParseFeatureGroups(const std::string& text);

// The groups as tokens over `num_features` features: each group ascending,
// in the order given, then one more group gathering every feature in no
// group (if any). Throws ConfigError for an index out of range or more than
// `max_groups` resulting groups.
std::vector<std::vector<int32_t>> ResolveFeatureGroups(const std::vector<std::vector<int32_t>>& groups,
                                                       int32_t num_features, int32_t max_groups);

// Per feature: its group in `resolved` (every feature has one).
std::vector<int32_t> GroupOfFeature(const std::vector<std::vector<int32_t>>& resolved, int32_t num_features);

}  // namespace quorvel
