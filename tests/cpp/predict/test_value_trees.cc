#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quorvel/boosting/booster.h"
#include "quorvel/predict/value_trees.h"
#include "quorvel/data/bin_mapper.h"
#include "quorvel/data/dataset.h"
#include "quorvel/io/serializer.h"
#include "quorvel/tree/tree.h"

namespace quorvel {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

BinMapper Numerical(std::vector<float> bounds) {
  BinMapper m;
  m.upper_bounds = std::move(bounds);
  return m;
}

// Values where a bin changes or a float is special: NaN, infinities, both
// zeros, the extremes, every bound, its neighbours and a value between bounds.
std::vector<float> EdgeValues(const BinMapper& mapper) {
  std::vector<float> v{kNaN,  -kInf, kInf, 0.0f, -0.0f, std::numeric_limits<float>::max(),
                       -std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
                       -std::numeric_limits<float>::denorm_min()};
  for (int32_t code = -1; code <= mapper.max_category + 2; ++code) v.push_back(static_cast<float>(code));
  v.push_back(0.5f);
  const std::vector<float>& u = mapper.upper_bounds;
  for (size_t i = 0; i < u.size(); ++i) {
    v.push_back(u[i]);
    v.push_back(std::nextafter(u[i], -kInf));
    v.push_back(std::nextafter(u[i], kInf));
    if (i + 1 < u.size() && std::isfinite(u[i]) && std::isfinite(u[i + 1])) v.push_back(u[i] + (u[i + 1] - u[i]) / 2);
  }
  return v;
}

// A random tree over `mappers`: thresholds from 0 to past the last bin,
// either missing direction, and with `categorical` some category-set nodes
// whose masks keep the bins going left a prefix (1..k, with or without 0).
// On a categorical mapper: any set of bins 0..63, or a threshold below 64.
Tree RandomTree(const std::vector<BinMapper>& mappers, int32_t num_leaves, bool categorical, std::mt19937* rng) {
  Tree t;
  t.num_leaves = num_leaves;
  for (int32_t n = 0; n < num_leaves - 1; ++n) {
    const auto f = static_cast<int32_t>((*rng)() % mappers.size());
    const auto bins = static_cast<uint32_t>(std::max<size_t>(mappers[f].upper_bounds.size(), 1));
    t.split_feature.push_back(f);
    t.threshold_bin.push_back(static_cast<uint8_t>((*rng)() % (bins + 2)));
    t.default_left.push_back(static_cast<uint8_t>((*rng)() % 2));
    const bool cat = categorical && (*rng)() % 3 == 0;
    t.is_categorical.push_back(cat ? 1 : 0);
    const uint32_t k = (*rng)() % std::min<uint32_t>(bins + 1, 64);
    t.cat_mask.push_back(((k == 0 ? 0 : ((uint64_t{1} << k) - 1) << 1)) | ((*rng)() % 2));
    if (mappers[f].type == FeatureType::Categorical) {
      t.is_categorical.back() = (*rng)() % 4 == 0 ? 0 : 1;
      t.threshold_bin.back() = static_cast<uint8_t>((*rng)() % 64);
      t.cat_mask.back() = (uint64_t{(*rng)()} << 32) | (*rng)();
      if (t.is_categorical.back() != 0 && (*rng)() % 2 == 0) {
        t.cat_high.resize(n + 1);
        t.cat_high[n] = {(uint64_t{(*rng)()} << 32) | (*rng)() | 1};  // bins 64..127
      }
    }
  }
  // Wire node n under a random open slot, keeping children after parents.
  t.left_child.assign(num_leaves - 1, 0);
  t.right_child.assign(num_leaves - 1, 0);
  for (int32_t n = 1; n < num_leaves - 1; ++n) {
    std::vector<std::pair<int32_t, bool>> free_slots;
    for (int32_t p = 0; p < n; ++p) {
      if (t.left_child[p] == 0) free_slots.push_back({p, true});
      if (t.right_child[p] == 0) free_slots.push_back({p, false});
    }
    const auto& s = free_slots[(*rng)() % free_slots.size()];
    (s.second ? t.left_child : t.right_child)[s.first] = n;
  }
  int32_t leaf = 0;
  for (int32_t p = 0; p < num_leaves - 1; ++p) {
    if (t.left_child[p] == 0) t.left_child[p] = ~leaf++;
    if (t.right_child[p] == 0) t.right_child[p] = ~leaf++;
  }
  return t;
}

// One node on `feature`: bins <= threshold left, missing by `default_left`.
Tree Stump(int32_t feature, uint32_t threshold, bool default_left) {
  Tree t;
  t.num_leaves = 2;
  t.split_feature = {feature};
  t.threshold_bin = {static_cast<uint8_t>(threshold)};
  t.default_left = {static_cast<uint8_t>(default_left ? 1 : 0)};
  t.left_child = {~0};
  t.right_child = {~1};
  t.is_categorical = {0};
  t.cat_mask = {0};
  return t;
}

// Leaves by ValueTrees and by the routing rule on MapValue bins agree on
// every row of edge values.
void ExpectSameLeaves(const std::vector<Tree>& trees, const std::vector<BinMapper>& mappers, uint32_t seed) {
  const auto F = static_cast<int32_t>(mappers.size());
  ValueTrees value_trees(mappers);
  for (size_t i = 0; i < trees.size(); ++i) ASSERT_EQ(value_trees.Add(trees[i], mappers), static_cast<int32_t>(i));

  std::vector<std::vector<float>> edges;
  for (const BinMapper& m : mappers) edges.push_back(EdgeValues(m));
  std::mt19937 rng(seed);
  std::vector<float> X;
  for (int32_t r = 0; r < 3000; ++r)
    for (int32_t f = 0; f < F; ++f) X.push_back(edges[f][rng() % edges[f].size()]);
  const auto rows = static_cast<int32_t>(X.size() / F);

  std::vector<int32_t> keys(static_cast<size_t>(rows) * value_trees.KeyWidth());
  for (int32_t r = 0; r < rows; ++r) value_trees.RowKeys(&X[r * F], &keys[r], rows);
  std::vector<uint8_t> bins(X.size());
  for (size_t i = 0; i < X.size(); ++i) bins[i] = mappers[i % F].MapValue(X[i]);
  std::vector<int32_t> node(rows);
  // In vector lanes where the machine has them (by exclusion for trees of
  // up to 32 leaves without category sets), and stepped one row at a time;
  // leaves stored side by side and strided.
  for (const int32_t stride : {1, 3}) {
    std::vector<int16_t> leaf(static_cast<size_t>(rows) * stride);
    for (size_t i = 0; i < trees.size(); ++i) {
      for (const bool vector_lanes : {true, false}) {
        value_trees.Leaves(static_cast<int32_t>(i), keys.data(), rows, rows, node.data(), leaf.data(), stride,
                           vector_lanes);
        for (int32_t r = 0; r < rows; ++r)
          ASSERT_EQ(leaf[static_cast<size_t>(r) * stride], trees[i].LeafOfRow(&bins[static_cast<size_t>(r) * F]))
              << "tree " << i << " row " << r << " vector lanes " << vector_lanes << " stride " << stride;
      }
    }
  }
}

TEST(ValueTrees, RouteEdgeValuesAsTheBinnedTrees) {
  std::vector<float> many;
  for (int32_t i = 0; i < 255; ++i) many.push_back(-3.0f + 0.025f * static_cast<float>(i));
  const std::vector<BinMapper> mappers = {
      Numerical({-3.0f, -1e-30f, 0.0f, 1e-30f, 2.0f, 7.5f}),
      Numerical({-1.0f, -0.0f, 4.0f}),  // a negative-zero bound
      Numerical({3.5f}),                // one bound: every value in bin 1
      Numerical({}),                    // no bounds, likewise
      Numerical({-kInf, 0.0f, kInf}),   // infinite bounds
      Numerical(many),                  // 255 bounds, the most 8-bit bins hold
  };
  // Every threshold and missing direction of every feature on its own...
  std::vector<Tree> stumps;
  for (size_t f = 0; f < mappers.size(); ++f)
    for (uint32_t threshold = 0; threshold <= std::min<size_t>(mappers[f].upper_bounds.size() + 1, 255); ++threshold)
      for (const bool default_left : {false, true})
        stumps.push_back(Stump(static_cast<int32_t>(f), threshold, default_left));
  ExpectSameLeaves(stumps, mappers, 3);
  // ...and deeper trees, some with category-set nodes.
  std::mt19937 rng(5);
  for (const bool categorical : {false, true}) {
    std::vector<Tree> trees;
    for (const int32_t leaves : {1, 2, 3, 8, 31, 32, 64}) trees.push_back(RandomTree(mappers, leaves, categorical, &rng));
    ExpectSameLeaves(trees, mappers, categorical ? 2 : 1);
  }
}

// Categorical mappers route by bin: any set of bins, also past bin 63 (a
// column of 100 categories), and codes without a bin (unseen, negative,
// fractional, too large) and NaN in bin 0.
// A batch's keys, in vector lanes (eight features of eight rows at a time)
// and plain, are the rows' keys: special values, more features than one
// vector and fewer than two, a category column, rows beyond whole groups.
TEST(ValueTrees, BatchKeysAreTheRowKeys) {
  BinMapper codes;
  codes.type = FeatureType::Categorical;
  codes.category_bins = {2, 0, 1, 3};
  codes.max_category = 3;
  std::vector<BinMapper> mappers(10, Numerical({-1.0f, -0.0f, 4.0f}));
  mappers.insert(mappers.begin() + 4, codes);
  const auto F = static_cast<int32_t>(mappers.size());
  const ValueTrees value_trees(mappers);
  const std::vector<float> edges = EdgeValues(mappers[0]);
  std::mt19937 rng(13);
  constexpr int32_t kRows = 37;
  std::vector<float> X;
  for (int32_t i = 0; i < kRows * F; ++i) X.push_back(edges[rng() % edges.size()]);
  std::vector<int32_t> want(static_cast<size_t>(kRows) * value_trees.KeyWidth());
  for (int32_t r = 0; r < kRows; ++r) value_trees.RowKeys(&X[static_cast<size_t>(r) * F], &want[r], kRows);
  for (const bool vector_lanes : {true, false}) {
    std::vector<int32_t> got(want.size(), -7);
    value_trees.BatchKeys(X.data(), kRows, got.data(), kRows, vector_lanes);
    EXPECT_EQ(got, want) << "vector lanes " << vector_lanes;
  }
}

TEST(ValueTrees, RouteCategoriesAsTheBinnedTrees) {
  BinMapper few;
  few.type = FeatureType::Categorical;
  few.category_bins = {2, 0, 1, 3};  // code 1 has no bin
  few.max_category = 3;
  BinMapper many;
  many.type = FeatureType::Categorical;
  for (int32_t code = 0; code < 100; ++code) many.category_bins.push_back(1 + (code * 37) % 100);
  many.max_category = 99;
  const std::vector<BinMapper> mappers = {Numerical({-1.0f, 0.0f, 2.0f}), few, many, Numerical({0.5f})};
  std::mt19937 rng(11);
  std::vector<Tree> trees;
  for (const int32_t leaves : {2, 3, 8, 31, 64}) trees.push_back(RandomTree(mappers, leaves, true, &rng));
  // Thresholds on a bin column: sets of bins 1..t, up to and past bin 63.
  for (const uint32_t threshold : {63u, 64u, 99u}) trees.push_back(Stump(2, threshold, threshold % 2 == 0));
  ExpectSameLeaves(trees, mappers, 4);
}

TEST(ValueTrees, RefuseTreesWhoseRoutingIsNotAThreshold) {
  Tree split;  // root tests feature 0: bins <= 1 left, missing right
  split.num_leaves = 2;
  split.split_feature = {0};
  split.threshold_bin = {1};
  split.default_left = {0};
  split.left_child = {~0};
  split.right_child = {~1};
  split.is_categorical = {0};
  split.cat_mask = {0};

  BinMapper categorical;
  categorical.type = FeatureType::Categorical;
  categorical.category_bins = {1, 2, 3};
  categorical.max_category = 2;
  BinMapper too_many = Numerical({});
  for (int32_t i = 0; i < 256; ++i) too_many.upper_bounds.push_back(static_cast<float>(i));

  Tree gap = split;  // category set {1, 3}: not a prefix of the bins
  gap.is_categorical = {1};
  gap.cat_mask = {(1u << 1) | (1u << 3)};

  struct Case {
    const char* name;
    Tree tree;
    BinMapper mapper;
  };
  // Without the mappers at construction no feature is routed by its bins.
  const std::vector<Case> cases = {
      {"categorical mapper", split, categorical},
      {"bounds not increasing", split, Numerical({1.0f, 1.0f, 2.0f})},
      {"NaN bound", split, Numerical({1.0f, kNaN, 2.0f})},
      {"bin 256 wraps to missing", split, too_many},
      {"category set with a gap", gap, Numerical({1.0f, 2.0f, 3.0f, 4.0f})},
  };
  for (const Case& c : cases) {
    ValueTrees value_trees(1);
    EXPECT_EQ(value_trees.Add(c.tree, {c.mapper}), -1) << c.name;
    // Nothing of the refused tree stays behind: the next tree is number 0
    // and routes from its own root.
    Tree single;
    single.num_leaves = 1;
    ASSERT_EQ(value_trees.Add(single, {c.mapper}), 0) << c.name;
    const float x = 5.0f;
    std::vector<int32_t> keys(value_trees.KeyWidth());
    value_trees.RowKeys(&x, keys.data());
    int32_t node = 0;
    int16_t leaf = -1;
    value_trees.Leaves(0, keys.data(), 1, 1, &node, &leaf, 1);
    EXPECT_EQ(leaf, 0) << c.name;
  }
}

// An integer feature binned by a categorical mapper that gives every code
// the bin its numerical mapper gives it: the same model, now routed by
// category bins rather than by value bounds, must predict the same bits.
TEST(ValueTrees, BoosterPredictsAsThroughBins) {
  std::vector<float> X, y;
  for (int32_t r = 0; r < 200; ++r) {
    for (int32_t f = 0; f < 3; ++f) X.push_back(static_cast<float>((r * (f + 3) + r / 7) % 11));
    y.push_back(static_cast<float>((r * 7) % 13) + X[r * 3] * 0.5f);
  }
  X[5] = kNaN;  // a missing value, sent by each node's default
  const std::string path = ::testing::TempDir() + "value_trees_model.qvgb";
  for (const int32_t tier : {0, 2}) {
    Config config;
    config.objective = "regression";
    config.tier = tier;
    config.num_iterations = 4;
    config.min_data_in_leaf = 5;
    std::shared_ptr<const Dataset> data = Dataset::Build(X.data(), 200, 3, y.data(), nullptr, nullptr, 0, config);
    Booster trained(config, data);
    trained.Train();
    std::vector<float> contrib;
    const std::vector<double> scores = trained.PredictContrib(X.data(), 200, 3, &contrib);

    Model binned = trained.GetModel();
    const BinMapper numerical = binned.bin_mappers[0];
    ASSERT_GE(numerical.upper_bounds.size(), 3u);
    BinMapper& mapper = binned.bin_mappers[0];
    mapper = BinMapper();
    mapper.type = FeatureType::Categorical;
    for (int32_t code = 0; code <= 10; ++code)
      mapper.category_bins.push_back(numerical.MapValue(static_cast<float>(code)));
    mapper.max_category = 10;
    Serializer::Save(binned, path);
    Booster loaded(config, data);
    loaded.LoadModel(path);
    std::vector<float> loaded_contrib;
    EXPECT_EQ(loaded.PredictContrib(X.data(), 200, 3, &loaded_contrib), scores) << "tier " << tier;
    EXPECT_EQ(loaded_contrib, contrib) << "tier " << tier;
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace quorvel
