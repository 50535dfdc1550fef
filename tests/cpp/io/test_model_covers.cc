// The covers section of the model file: written on request, read back to the
// bits, refused when it does not fit the model's trees.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "io/io_fixtures.h"
#include "quorvel/common/errors.h"
#include "quorvel/io/serializer.h"
#include "quorvel/model/model_trees.h"

namespace quorvel {
namespace {

using testing_io::ExpectModelsEqual;
using testing_io::MakeModel;
using testing_io::ModelShape;
using testing_io::RawSection;
using testing_io::WithSections;
using Bytes = std::vector<uint8_t>;
using LeafCovers = std::vector<std::vector<double>>;  // per tree in model order

// Tag byte of the covers section in the section list that WithSections appends.
constexpr uint8_t kCoversTag = 4;

// with_covers gives every tree leaf covers, some fractional and some zero.
Model CoveredModel(int32_t tier, bool with_meaning = false) {
  ModelShape shape;
  shape.tier = tier;
  shape.with_covers = true;
  shape.with_meaning = with_meaning;
  return MakeModel(shape);
}

// Collects leaf covers in ForEachTree order; the section lists trees in this order, and the error
// messages number trees by it.
LeafCovers LeafCoversOf(const Model& model) {
  LeafCovers covers;
  ForEachTree(model, [&](const Tree& tree) { covers.push_back(tree.leaf_cover); });
  return covers;
}

// The payload written independently of the writer under test.
Bytes CoversPayload(const LeafCovers& trees) {
  Bytes payload;
  Serializer::WriteU32(payload, static_cast<uint32_t>(trees.size()));
  for (const std::vector<double>& leaves : trees) {
    Serializer::WriteU32(payload, static_cast<uint32_t>(leaves.size()));
    for (double cover : leaves) Serializer::WriteF64(payload, cover);
  }
  return payload;
}

Model Load(const Bytes& file) { return Serializer::LoadFromBuffer(file.data(), file.size()); }

// The sentinel is not a prefix of any expected message, so a load that succeeds fails the prefix
// check.
std::string LoadErrorOf(const Bytes& file) {
  try {
    Load(file);
  } catch (const IOError& error) {
    return error.what();
  }
  return "<no IOError>";
}

TEST(ModelCoversTest, WrittenOnRequestAndReadBackToTheBits) {
  for (int32_t tier = 0; tier <= 2; ++tier) {
    for (const bool with_meaning : {false, true}) {
      SCOPED_TRACE("tier " + std::to_string(tier) + (with_meaning ? ", with names and tables" : ""));
      const Model model = CoveredModel(tier, with_meaning);
      Model bare = model;
      ForEachTree(bare, [](Tree& tree) {
        tree.node_cover.clear();
        tree.leaf_cover.clear();
      });
      // Unasked, the file is the one of a model without covers.
      const Bytes plain = Serializer::SaveToBuffer(model);
      // Without the flag, covers leave the bytes unchanged.
      EXPECT_EQ(plain, Serializer::SaveToBuffer(bare));
      EXPECT_FALSE(HasAllCovers(Load(plain)));

      // Asked, the covers section comes last, after any names and tables.
      const Bytes covered = Serializer::SaveToBuffer(model, /*with_covers=*/true);
      // Byte 4 is the version; writing covers makes the file version 4, as WithSections produces.
      EXPECT_EQ(covered[4], 4);
      // The covered file is exactly the plain file with one covers section appended.
      EXPECT_EQ(covered, WithSections(plain, RawSection(kCoversTag, CoversPayload(LeafCoversOf(model)))));
      const Model loaded = Load(covered);
      ExpectModelsEqual(model, loaded);  // node covers included, derived from the leaves
      const Tree& first = loaded.blocks[0].token_trees[0];
      ASSERT_EQ(first.num_leaves, 4);
      // Node 0 is the root, and its cover is rebuilt as the sum of the covers of all four leaves.
      EXPECT_EQ(first.node_cover[0], first.leaf_cover[0] + first.leaf_cover[1] + first.leaf_cover[2] +
                                         first.leaf_cover[3]);
      // Resaving what was loaded gives the same bytes.
      EXPECT_EQ(Serializer::SaveToBuffer(loaded, true), covered);
    }
  }
}

TEST(ModelCoversTest, NotWrittenWhenSomeTreeHasNone) {
  Model model = CoveredModel(2);
  // If even one tree lacks covers, the whole section is silently left out rather than the save
  // failing.
  model.blocks.back().gate_tree.leaf_cover.clear();
  EXPECT_EQ(Serializer::SaveToBuffer(model, true), Serializer::SaveToBuffer(model));
}

TEST(ModelCoversTest, SectionsThatDoNotFitTheTreesAreRefusedNamingTheCause) {
  const Model model = CoveredModel(2);
  const Bytes plain = Serializer::SaveToBuffer(model);
  const LeafCovers good = LeafCoversOf(model);
  // Copies the good covers, applies one edit, and wraps the result as a covers section.
  auto with = [&](auto edit) {
    LeafCovers trees = good;
    edit(trees);
    return RawSection(kCoversTag, CoversPayload(trees));
  };
  Bytes slack = CoversPayload(good);
  // Eight zero bytes follow a complete payload, and the section length counts them.
  slack.insert(slack.end(), 8, 0);
  Bytes short_values = CoversPayload(good);  // the last tree's count claims one value more
  // Drops the last f64 while the counts stay the same, so the reader runs out of bytes inside the
  // section.
  short_values.resize(short_values.size() - 8);
  Bytes twice = with([](LeafCovers&) {});
  const Bytes once = twice;
  // Two identical covers sections, one after the other.
  twice.insert(twice.end(), once.begin(), once.end());
  // Each case gives a section list and the start of its expected error. In sum_past_a_double,
  // every leaf is a finite 1e308, but two of them already exceed the largest double (about
  // 1.8e308), so the sum overflows.
  const struct {
    const char* name;
    Bytes sections;
    std::string message;  // the start of the error
  } cases[] = {
      {"a_tree_short", with([](LeafCovers& t) { t.pop_back(); }),
       "Invalid model: the covers section holds " + std::to_string(good.size() - 1) + " trees, the model has " +
           std::to_string(good.size())},
      {"a_leaf_short", with([](LeafCovers& t) { t[1].pop_back(); }),
       "Invalid model: covers of tree 1: " + std::to_string(good[1].size() - 1) + " values for " +
           std::to_string(good[1].size()) + " leaves"},
      {"negative", with([](LeafCovers& t) { t[2][0] = -0.5; }),
       "Invalid model: covers of tree 2: a cover is negative or not finite"},
      {"nan", with([](LeafCovers& t) { t[0][3] = std::numeric_limits<double>::quiet_NaN(); }),
       "Invalid model: covers of tree 0: a cover is negative or not finite"},
      {"infinite", with([](LeafCovers& t) { t.back()[0] = std::numeric_limits<double>::infinity(); }),
       "Invalid model: covers of tree " + std::to_string(good.size() - 1) + ": a cover is negative"},
      {"sum_past_a_double", with([](LeafCovers& t) { t[0].assign(t[0].size(), 1e308); }),
       "Invalid model: covers of tree 0: the covers add up to more than a double holds"},
      {"values_past_the_section", RawSection(kCoversTag, short_values), "Model data read out of bounds: covers ("},
      {"slack_after_the_content", RawSection(kCoversTag, slack),
       "Invalid model: the covers section is " + std::to_string(slack.size()) + " bytes long but its content ends"},
      {"twice", twice, "Invalid model: the covers section appears twice"},
  };
  for (const auto& c : cases) {
    const std::string error = LoadErrorOf(WithSections(plain, c.sections));
    // rfind with position 0 tests for a prefix, so only the start of each message is fixed.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.name << ": " << error;
  }
  // Zero and negative zero are covers a tree may have (a leaf no row reached).
  const Bytes zeros = WithSections(plain, with([](LeafCovers& t) { t[0] = {0.0, -0.0, 0.0, 0.0}; }));
  // A leaf with zero or negative-zero cover is accepted, and the root's cover sums to 0.0.
  EXPECT_EQ(Load(zeros).blocks[0].token_trees[0].node_cover[0], 0.0);
}

}  // namespace
}  // namespace quorvel
