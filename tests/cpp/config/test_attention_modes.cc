/*
 * Checks the naming of the two attention enums. Name gives the fixed strings. Parse accepts
 * exactly those strings and leaves its output untouched when it returns false. Config's Mode and
 * Mask turn the string fields into enum values, or throw ConfigError with the same messages that
 * Validate uses.
 */
#include "quorvel/config/attention_modes.h"

#include <gtest/gtest.h>

#include <string>

#include "quorvel/common/errors.h"
#include "quorvel/config/config.h"

namespace quorvel {
namespace {

TEST(AttentionModes, NamesParseBackToTheirValue) {
  for (const AttentionMode mode : {AttentionMode::kQkLeaf, AttentionMode::kScoreTree}) {
    // Starts from the other value, so a Parse that reports success without writing its output
    // cannot pass.
    AttentionMode parsed = mode == AttentionMode::kQkLeaf ? AttentionMode::kScoreTree : AttentionMode::kQkLeaf;
    EXPECT_TRUE(Parse(Name(mode), &parsed));
    EXPECT_EQ(parsed, mode);
  }
  for (const AttnMask mask : {AttnMask::kFull, AttnMask::kFeatureLocal}) {
    AttnMask parsed = mask == AttnMask::kFull ? AttnMask::kFeatureLocal : AttnMask::kFull;
    EXPECT_TRUE(Parse(Name(mask), &parsed));
    EXPECT_EQ(parsed, mask);
  }
  // The names written to model files and logs.
  EXPECT_STREQ(Name(AttentionMode::kQkLeaf), "qk_leaf");
  EXPECT_STREQ(Name(AttentionMode::kScoreTree), "score_tree");
  EXPECT_STREQ(Name(AttnMask::kFull), "full");
  EXPECT_STREQ(Name(AttnMask::kFeatureLocal), "feature_local");
}

TEST(AttentionModes, OnlyExactNamesParse) {
  // Near misses: a trailing space, another letter case, empty text, a prefix, and the two names
  // that belong to the mask enum.
  for (const std::string name : {"qk_leaf ", "QK_LEAF", "", "score", "full", "feature_local"}) {
    AttentionMode mode = AttentionMode::kScoreTree;
    EXPECT_FALSE(Parse(name, &mode)) << name;
    EXPECT_EQ(mode, AttentionMode::kScoreTree) << "left alone: " << name;
  }
  // Includes a mode name and a trailing newline; the mask enum must refuse both.
  for (const std::string name : {"Full", "local", "", "qk_leaf", "feature_local\n"}) {
    AttnMask mask = AttnMask::kFeatureLocal;
    EXPECT_FALSE(Parse(name, &mask)) << name;
    EXPECT_EQ(mask, AttnMask::kFeatureLocal) << "left alone: " << name;
  }
}

TEST(AttentionModes, ConfigReadsThemOrThrowsTheValidateMessage) {
  Config config;
  config.attention_mode = "score_tree";
  config.attn_mask = "feature_local";
  EXPECT_EQ(config.Mode(), AttentionMode::kScoreTree);
  EXPECT_EQ(config.Mask(), AttnMask::kFeatureLocal);
  // A single trailing space makes the mode invalid, as in OnlyExactNamesParse.
  config.attention_mode = "qk_leaf ";
  config.attn_mask = "local";
  try {
    config.Mode();
    FAIL() << "no throw";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "attention_mode must be 'qk_leaf' or 'score_tree'");
  }
  try {
    config.Mask();
    FAIL() << "no throw";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "attn_mask must be 'full' or 'feature_local'");
  }
}

}  // namespace
}  // namespace quorvel
