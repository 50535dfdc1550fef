#include "quorvel/config/attention_modes.h"

namespace quorvel {

// Every mode other than kQkLeaf is named score_tree.
const char* Name(AttentionMode mode) { return mode == AttentionMode::kQkLeaf ? "qk_leaf" : "score_tree"; }

const char* Name(AttnMask mask) { return mask == AttnMask::kFull ? "full" : "feature_local"; }

// Parse tries each value's Name in turn, so every name string is written only once.
bool Parse(const std::string& name, AttentionMode* out) {
  for (const AttentionMode mode : {AttentionMode::kQkLeaf, AttentionMode::kScoreTree}) {
    if (name == Name(mode)) {
      *out = mode;
      return true;
    }
  }
  // *out stays unchanged when no name matches.
  return false;
}

bool Parse(const std::string& name, AttnMask* out) {
  for (const AttnMask mask : {AttnMask::kFull, AttnMask::kFeatureLocal}) {
    if (name == Name(mask)) {
      *out = mask;
      return true;
    }
  }
  return false;
}

}  // namespace quorvel
