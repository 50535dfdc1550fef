#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

// How readout scores are formed: query.key products of leaf vectors, or one
// direct score per (gate leaf, head, token).
enum class AttentionMode : uint8_t { kQkLeaf, kScoreTree };

// Which tokens a token may attend to in self-attention.
enum class AttnMask : uint8_t { kFull, kFeatureLocal };

// The names used in parameters, model files and messages: "qk_leaf",
// "score_tree", "full", "feature_local".
const char* Name(AttentionMode mode);
const char* Name(AttnMask mask);

// False, leaving *out alone, when `name` is none of the names above.
bool Parse(const std::string& name, AttentionMode* out);
bool Parse(const std::string& name, AttnMask* out);

}  // namespace quorvel
