/*
 * Tests the Dataset factories. Build fits one BinMapper per column, bins every row, computes
 * missing rates and a token plan, and logs a summary. BuildLike bins new rows with a reference's
 * mappers and plan, sharing them rather than refitting, through chains and after the reference is
 * released by shared_ptr. BuildReference fits mappers and plan without keeping rows. Other tests
 * pin the exact messages for bad shapes, weights, group sizes, category codes, categorical columns
 * and config keys. Matrix supplies a small fixed matrix, and ErrorOf turns a DataError into its
 * message text.
 */
#include "quorvel/data/dataset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quorvel/common/errors.h"
#include "quorvel/data/token_planner.h"

namespace quorvel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A small row-major matrix with distinct columns; feature 1 has 3 NaN rows.
struct Matrix {
  int32_t rows = 12;
  int32_t cols = 3;
  // Row-major: element (r, f) is at r * cols + f.
  std::vector<float> X;
  std::vector<float> labels;

  Matrix() {
    for (int32_t r = 0; r < rows; ++r) {
      X.push_back(static_cast<float>(r));
      // Rows 1, 5 and 9 are NaN, so feature 1's missing rate is 3 / 12 = 0.25.
      X.push_back(r % 4 == 1 ? kNaN : static_cast<float>((r * 7) % 5));
      // Strictly decreasing, so every row of column 2 is distinct.
      X.push_back(static_cast<float>(-2 * r) + 0.5f);
      labels.push_back(static_cast<float>(r) * 0.5f);
    }
  }
  std::unique_ptr<Dataset> Build(const Config& config = Config()) const {
    // No weights and no groups, with a group count of 0.
    return Dataset::Build(X.data(), rows, cols, labels.data(), nullptr, nullptr, 0, config);
  }
};

// Only DataError is caught; a ConfigError or any other exception escapes and fails the test.
std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const DataError& e) {
    return e.what();
  }
  // Returned when the call throws nothing, so a test can expect success by comparing with this
  // text.
  return "no DataError";
}

TEST(Dataset, BuildBinsEveryColumnWithItsOwnMapper) {
  const Matrix m;
  const std::vector<float> X_before = m.X;
  // stderr is captured to check the summary line Build logs.
  testing::internal::CaptureStderr();
  const auto ds = m.Build();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Dataset built: 12 samples, 3 features, 8 tokens\n"), std::string::npos)
      << log;

  ASSERT_EQ(ds->NumData(), 12);
  ASSERT_EQ(ds->NumFeatures(), 3);
  // A dataset made by Build holds its own mappers, unlike one made by BuildLike.
  EXPECT_TRUE(ds->OwnsBinMappers());
  EXPECT_EQ(ds->Labels(), m.labels);
  EXPECT_TRUE(ds->Weights().empty());
  EXPECT_TRUE(ds->GroupBoundaries().empty());
  ASSERT_EQ(ds->GetBinMappers().size(), 3u);
  for (int32_t f = 0; f < 3; ++f) {
    std::vector<float> column;
    for (int32_t r = 0; r < 12; ++r) column.push_back(m.X[static_cast<size_t>(r * 3 + f)]);
    BinMapper expected;
    // The expected mapper is fitted separately on the column with the default max_bin of 255.
    expected.Fit(column.data(), 12, 255, FeatureType::Numerical);
    EXPECT_EQ(ds->GetBinMapper(f), expected) << "feature " << f;
    // One bin per upper bound plus bin 0, which NaN takes.
    EXPECT_EQ(ds->NumBins(f), static_cast<int32_t>(expected.upper_bounds.size()) + 1);
    EXPECT_EQ(ds->NumBinsForFeature(f), ds->NumBins(f));
    EXPECT_FALSE(ds->IsCategorical(f));
    ASSERT_EQ(ds->Bins()[static_cast<size_t>(f)].size(), 12u);
    for (int32_t r = 0; r < 12; ++r) {
      EXPECT_EQ(ds->FeatureBins(f)[r], expected.MapValue(column[static_cast<size_t>(r)]))
          << "feature " << f << " row " << r;
    }
  }
  EXPECT_EQ(ds->MissingRate(0), 0.0);
  EXPECT_EQ(ds->MissingRate(1), 0.25);
  EXPECT_EQ(ds->GetTokenPlan().num_tokens, 8);
  // The plan is the planner's on the same bins and missing rates.
  EXPECT_EQ(ds->GetTokenPlan(), TokenPlanner::Build(ds->Bins(), 12, 3, Config(),
                                                    {false, false, false}, {0.0, 0.25, 0.0}));
  // The caller's matrix must come back unchanged; NaN is compared with isnan because NaN != NaN.
  EXPECT_EQ(m.X.size(), X_before.size());
  for (size_t i = 0; i < m.X.size(); ++i) {
    EXPECT_TRUE(m.X[i] == X_before[i] || (std::isnan(m.X[i]) && std::isnan(X_before[i])));
  }
}

// More columns than one gather block, the last block partial.
TEST(Dataset, WideMatrixColumnsLandInTheirOwnFeature) {
  const int32_t rows = 23;
  const int32_t cols = 37;
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
  std::vector<float> X(static_cast<size_t>(rows * cols));
  // Every 11th element is NaN, so NaN rows fall in different columns.
  for (size_t i = 0; i < X.size(); ++i) X[i] = i % 11 == 3 ? kNaN : dist(gen);
  const std::vector<float> y(static_cast<size_t>(rows), 1.0f);
  Config config;
  config.max_bin = 9;
  const auto train = Dataset::Build(X.data(), rows, cols, y.data(), nullptr, nullptr, 0, config);
  const auto valid = Dataset::BuildLike(*train, X.data(), rows, y.data(), nullptr, nullptr, 0);
  // BuildLike on the same rows must reproduce the training bins exactly.
  EXPECT_EQ(valid->Bins(), train->Bins());
  for (int32_t f = 0; f < cols; ++f) {
    std::vector<float> column;
    for (int32_t r = 0; r < rows; ++r) column.push_back(X[static_cast<size_t>(r * cols + f)]);
    BinMapper expected;
    expected.Fit(column.data(), rows, 9, FeatureType::Numerical);
    ASSERT_EQ(train->GetBinMapper(f), expected) << "feature " << f;
    for (int32_t r = 0; r < rows; ++r) {
      ASSERT_EQ(train->FeatureBins(f)[r], expected.MapValue(column[static_cast<size_t>(r)]))
          << "feature " << f << " row " << r;
    }
  }
}

TEST(Dataset, MaxBinAndTierReachTheBuild) {
  const Matrix m;
  Config config;
  config.max_bin = 3;
  config.tier = 0;
  const auto ds = m.Build(config);
  // max_bin 3 leaves two bounds, plus bin 0, for 3 bins.
  EXPECT_EQ(ds->NumBins(0), 3);  // two bounds
  // With tier 0 this build plans a single token.
  EXPECT_EQ(ds->GetTokenPlan().num_tokens, 1);
}

TEST(Dataset, AllNaNColumn) {
  const std::vector<float> X = {kNaN, 1.0f, kNaN, 2.0f, kNaN, 3.0f};
  const std::vector<float> y = {0, 1, 2};
  const auto ds = Dataset::Build(X.data(), 3, 2, y.data(), nullptr, nullptr, 0, Config());
  // Column 0 is all NaN: rate 1.0, one bound plus bin 0, and every row in bin 0.
  EXPECT_EQ(ds->MissingRate(0), 1.0);
  EXPECT_EQ(ds->NumBins(0), 2);
  for (int32_t r = 0; r < 3; ++r) EXPECT_EQ(ds->FeatureBins(0)[r], 0);
}

struct BuildErrorCase {
  int32_t rows;
  int32_t cols;
  const char* message;
};

TEST(Dataset, BuildRejectsEmptyShapes) {
  const std::vector<float> X(8, 1.0f);
  const std::vector<float> y(8, 0.0f);
  // When both rows and columns are bad, the rows message wins, since rows are checked first.
  const BuildErrorCase cases[] = {
      {0, 3, "num_data must be > 0"},
      {0, 0, "num_data must be > 0"},  // rows are checked first
      {-1, 2, "num_data must be > 0"},
      {4, 0, "num_features must be > 0"},
      {4, -2, "num_features must be > 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] {
                Dataset::Build(X.data(), c.rows, c.cols, y.data(), nullptr, nullptr, 0, Config());
              }),
              c.message)
        << c.rows << " x " << c.cols;
  }
}

// An empty validation set would make early stopping measure nothing.
TEST(Dataset, BuildLikeRejectsNoRows) {
  const Matrix m;
  const auto train = m.Build();
  EXPECT_EQ(ErrorOf([&] {
              Dataset::BuildLike(*train, m.X.data(), 0, m.labels.data(), nullptr, nullptr, 0);
            }),
            "num_data must be > 0");
}

TEST(Dataset, WeightsMustBeFiniteAndNonNegative) {
  const Matrix m;
  const auto train = m.Build();
  // NaN, a negative weight and infinity must each be refused.
  const float cases[] = {kNaN, -1.0f, std::numeric_limits<float>::infinity()};
  for (const float bad : cases) {
    std::vector<float> w(static_cast<size_t>(m.rows), 1.0f);
    w[5] = bad;
    const std::string error = ErrorOf([&] {
      Dataset::Build(m.X.data(), m.rows, m.cols, m.labels.data(), w.data(), nullptr, 0, Config());
    });
    // The message starts with the index of the bad weight.
    EXPECT_EQ(error.rfind("weights[5] = ", 0), 0u) << error;
    // BuildLike must refuse the same weights with the same message.
    EXPECT_EQ(ErrorOf([&] {
                Dataset::BuildLike(*train, m.X.data(), m.rows, m.labels.data(), w.data(), nullptr, 0);
              }),
              error);
  }
}

// The keys binning and token planning read are checked as a booster would.
TEST(Dataset, BuildValidatesItsKeysWithTheBoostersMessages) {
  const Matrix m;
  struct Case { std::function<void(Config&)> set; const char* message; };
  const Case cases[] = {
      {[](Config& c) { c.max_bin = -5; }, "max_bin must be in [2, 256]"},
      {[](Config& c) { c.max_bin = 257; }, "max_bin must be in [2, 256]"},
      {[](Config& c) { c.tier = 3; }, "tier must be 0, 1, or 2"},
      {[](Config& c) { c.num_tokens = 0; }, "num_tokens must be in [1, 16]"},
      {[](Config& c) { c.attn_mask = "local"; }, "attn_mask must be 'full' or 'feature_local'"},
      {[](Config& c) { c.token_feature_fraction = 0.0; }, "token_feature_fraction must be in (0, 1]"},
      {[](Config& c) { c.token_plan = "[[0], [0]]"; },
       "token_plan/interaction_constraints: feature 0 is in group 0 and in group 1; a feature may be in one "
       "group only"},
  };
  for (const Case& c : cases) {
    Config config;
    c.set(config);
    try {
      m.Build(config);
      ADD_FAILURE() << c.message;
    } catch (const ConfigError& e) {
      // Config errors are ConfigError, not DataError, so the full message is compared here instead
      // of going through ErrorOf.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  Config fine;
  fine.max_bin = 16;
  // An accepted max_bin reaches the dataset unchanged.
  EXPECT_EQ(m.Build(fine)->MaxBin(), 16);
}

struct GroupCase {
  const char* name;
  std::vector<int32_t> sizes;
  // Only the first num_groups sizes are read, so a count of 0 ignores sizes entirely.
  int32_t num_groups;  // may differ from sizes.size()
  std::vector<int32_t> expected_boundaries;
  const char* error;  // nullptr when accepted
};

class GroupTest : public testing::TestWithParam<GroupCase> {};

// Both factories copy and check groups the same way.
TEST_P(GroupTest, BuildAndBuildLike) {
  const GroupCase& c = GetParam();
  const std::vector<float> X = {1, 2, 3, 4, 5};
  const std::vector<float> y = {0, 1, 0, 1, 0};
  const std::vector<float> w = {1, 2, 3, 4, 5};
  // An empty case passes no group array at all.
  const int32_t* groups = c.sizes.empty() ? nullptr : c.sizes.data();
  const auto build = [&] {
    return Dataset::Build(X.data(), 5, 1, y.data(), w.data(), groups, c.num_groups, Config());
  };
  // A plain training set serves as the reference for BuildLike.
  const auto train = Dataset::Build(X.data(), 5, 1, y.data(), nullptr, nullptr, 0, Config());
  const auto build_like = [&] {
    return Dataset::BuildLike(*train, X.data(), 5, y.data(), w.data(), groups, c.num_groups);
  };
  if (c.error != nullptr) {
    EXPECT_EQ(ErrorOf([&] { build(); }), c.error);
    EXPECT_EQ(ErrorOf([&] { build_like(); }), c.error);
    return;
  }
  // Both factories must give prefix-sum boundaries starting at 0 and copy weights and labels as
  // given.
  for (const auto& ds : {build(), build_like()}) {
    EXPECT_EQ(ds->GroupBoundaries(), c.expected_boundaries);
    EXPECT_EQ(ds->Weights(), w);
    EXPECT_EQ(ds->Labels(), y);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dataset, GroupTest,
    testing::Values(GroupCase{"TwoGroups", {2, 3}, 2, {0, 2, 5}, nullptr},
                    GroupCase{"OneGroup", {5}, 1, {0, 5}, nullptr},
                    GroupCase{"CountZeroSkipsChecks", {2, 2}, 0, {}, nullptr},
                    GroupCase{"NoGroups", {}, 0, {}, nullptr},
                    GroupCase{"ZeroSize", {2, 0, 3}, 3, {}, "Group size must be positive"},
                    GroupCase{"NegativeSize", {6, -1}, 2, {}, "Group size must be positive"},
                    // The size check runs over every group before the sum check.
                    GroupCase{"SumAndSizeWrong", {9, -1}, 2, {}, "Group size must be positive"},
                    GroupCase{"SumShort", {2, 2}, 2, {}, "Sum of group sizes must equal num_data"},
                    GroupCase{"SumLong", {2, 4}, 2, {}, "Sum of group sizes must equal num_data"},
                    // 2^31 - 1 + 2^31 - 1 + 7 is 5 modulo 2^32.
                    GroupCase{"SumWrapsIn32Bits", {2147483647, 2147483647, 7}, 3, {},
                              "Sum of group sizes must equal num_data"}),
    [](const testing::TestParamInfo<GroupCase>& info) { return info.param.name; });

TEST(Dataset, BuildLikeBinsWithTheTrainingMappers) {
  const Matrix m;
  const auto train = m.Build();
  // Above the training maximum, at a bound, NaN.
  const std::vector<float> X = {100.0f, kNaN, -1e6f, 0.0f, 4.0f, 0.5f};
  const std::vector<float> y = {1, 2};
  testing::internal::CaptureStderr();
  const auto valid = Dataset::BuildLike(*train, X.data(), 2, y.data(), nullptr, nullptr, 0);
  // BuildLike logs nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  EXPECT_FALSE(valid->OwnsBinMappers());
  // Same address: the validation set uses the training mappers instead of a copy.
  EXPECT_EQ(&valid->GetBinMappers(), &train->GetBinMappers());
  EXPECT_EQ(valid->GetTokenPlan(), train->GetTokenPlan());
  EXPECT_EQ(valid->NumData(), 2);
  EXPECT_EQ(valid->NumFeatures(), 3);
  // A value above every bound falls in the last bin.
  EXPECT_EQ(valid->FeatureBins(0)[0], train->NumBins(0) - 1);  // the last bin
  EXPECT_EQ(valid->FeatureBins(1)[0], 0);
  // A value below every bound falls in bin 1, the lowest non-NaN bin.
  EXPECT_EQ(valid->FeatureBins(2)[0], 1);
  for (int32_t f = 0; f < 3; ++f) {
    EXPECT_EQ(valid->FeatureBins(f)[1], train->GetBinMapper(f).MapValue(X[static_cast<size_t>(3 + f)]));
  }
  // One of the two rows has NaN in column 1.
  EXPECT_EQ(valid->MissingRate(1), 0.5);

  // A reference that was itself made by BuildLike passes on the set it uses.
  const auto chained = Dataset::BuildLike(*valid, X.data(), 2, y.data(), nullptr, nullptr, 0);
  EXPECT_EQ(&chained->GetBinMappers(), &train->GetBinMappers());
  EXPECT_EQ(chained->Bins(), valid->Bins());
}

// Column 0 holds category codes: code 4 in 6 rows, code 9 in 3, code 0 in
// 2, NaN in 1; columns 1 and 2 are numerical.
std::vector<float> CategoryMatrix() {
  const float codes[12] = {9, 4, 0, 4, kNaN, 4, 9, 4, 0, 4, 9, 4};
  std::vector<float> X;
  for (int r = 0; r < 12; ++r) {
    X.push_back(codes[r]);
    X.push_back(static_cast<float>(r));
    X.push_back(static_cast<float>(r % 3));
  }
  return X;
}

TEST(Dataset, DeclaredCategoricalColumnsGetCategoryMappers) {
  const std::vector<float> X = CategoryMatrix();
  const std::vector<float> y(12, 1.0f);
  Config config;
  config.num_tokens = 4;
  // {0} declares column 0 categorical.
  const auto train = Dataset::Build(X.data(), 12, 3, y.data(), nullptr, nullptr, 0, config, {0});
  EXPECT_EQ(train->CategoricalFlags(), (std::vector<bool>{true, false, false}));
  // The most frequent codes take the lowest bins.
  const BinMapper& mapper = train->GetBinMapper(0);
  // Indexed by code, with length 10 because the largest code is 9: code 4 (6 rows) gets bin 1,
  // code 9 (3 rows) bin 2, code 0 (2 rows) bin 3, and every other code 0.
  EXPECT_EQ(mapper.category_bins, (std::vector<int32_t>{3, 0, 0, 0, 1, 0, 0, 0, 0, 2}));
  // Three codes plus bin 0.
  EXPECT_EQ(train->NumBins(0), 4);
  // Rows 0 to 5 hold codes 9, 4, 0, 4, NaN, 4, which map to 2, 1, 3, 1, 0, 1.
  EXPECT_EQ(std::vector<uint8_t>(train->FeatureBins(0), train->FeatureBins(0) + 6),
            (std::vector<uint8_t>{2, 1, 3, 1, 0, 1}));
  // The categorical feature has a token of its own.
  const TokenPlan& plan = train->GetTokenPlan();
  EXPECT_NE(std::find(plan.token_features.begin(), plan.token_features.end(),
                      std::vector<int32_t>{0}),
            plan.token_features.end());

  // Codes unseen in training and NaN share bin 0.
  const std::vector<float> V = {5, 0, 0, kNaN, 0, 0, 9, 0, 0};
  // Column 0 of V reads 5 (never seen), NaN, 9, so the bins are 0, 0, 2.
  const auto valid = Dataset::BuildLike(*train, V.data(), 3, y.data(), nullptr, nullptr, 0);
  EXPECT_EQ(std::vector<uint8_t>(valid->FeatureBins(0), valid->FeatureBins(0) + 3),
            (std::vector<uint8_t>{0, 0, 2}));
}

TEST(Dataset, BadCategoryCodesAndColumnsAreRefused) {
  const std::vector<float> y(12, 1.0f);
  const struct {
    float value;
    const char* shown;
  } bad[] = {{-1.0f, "-1"}, {2.5f, "2.5"}, {16777216.0f, "16777216"},
             {std::numeric_limits<float>::infinity(), "inf"}};
  for (const auto& c : bad) {
    std::vector<float> X = CategoryMatrix();
    // Row 7, column 0.
    X[3 * 7] = c.value;
    EXPECT_EQ(ErrorOf([&] {
                Dataset::Build(X.data(), 12, 3, y.data(), nullptr, nullptr, 0, Config(), {0});
              }),
              std::string("categorical feature 0 has the value ") + c.shown +
                  " in row 7: category codes must be integers in [0, 16777215] (NaN for missing)");
  }
  const std::vector<float> X = CategoryMatrix();
  EXPECT_EQ(ErrorOf([&] {
              // Index 3 does not exist in a 3-column matrix.
              Dataset::Build(X.data(), 12, 3, y.data(), nullptr, nullptr, 0, Config(), {3});
            }),
            "categorical_features: column 3 is out of range for 3 features");
  // Column 1 holds 0 .. 11, all valid codes.
  EXPECT_EQ(ErrorOf([&] {
              // Column 1 holds the integers 0 to 11, all valid codes, so declaring it categorical
              // is accepted.
              Dataset::Build(X.data(), 12, 3, y.data(), nullptr, nullptr, 0, Config(), {1});
            }),
            "no DataError");
}

TEST(Dataset, SharedReferenceOutlivesItsLastOtherHolder) {
  const Matrix m;
  std::shared_ptr<const Dataset> train = m.Build();
  // The mappers are copied now, so they can be compared after every other holder is gone.
  const std::vector<BinMapper> mappers = train->GetBinMappers();
  const std::vector<float> X = {3.0f, 1.0f, -4.0f};
  const std::vector<float> y = {0};
  // The shared_ptr overload keeps the reference alive for as long as the new dataset needs it.
  std::shared_ptr<Dataset> valid = Dataset::BuildLike(train, X.data(), 1, y.data(), nullptr, nullptr, 0);
  std::shared_ptr<const Dataset> chained =
      Dataset::BuildLike(std::shared_ptr<const Dataset>(valid), X.data(), 1, y.data(), nullptr,
                         nullptr, 0);
  train.reset();
  // From here chained is the only holder of the shared mappers.
  valid.reset();
  EXPECT_EQ(chained->GetBinMappers(), mappers);  // ASan builds catch a dangling set
  EXPECT_EQ(chained->GetBinMapper(2).MapValue(-4.0f), mappers[2].MapValue(-4.0f));
}

// Rows past the ones the token planner clusters on, with NaN in a numerical
// column and, in a categorical one, codes left without a bin by max_bin
// (bin 0, never NaN), each above the missing token's rate.
class ReferenceTest : public testing::TestWithParam<int> {};

TEST_P(ReferenceTest, FitsTheMappersAndPlanOfAFullBuild) {
  // More rows than the planner clusters on, so rows beyond that count are in play.
  const int32_t rows = TokenPlanner::kClusterRows + 3000;
  const int32_t cols = 7;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::vector<float> X;
  X.reserve(static_cast<size_t>(rows) * cols);
  for (int32_t r = 0; r < rows; ++r) {
    const float u = normal(rng);
    const float v = normal(rng);
    // Columns 0–1 and 2–3 are correlated pairs, column 4 is NaN in 1 of 16 rows, column 5 holds
    // codes 0 to 12 (more than max_bin 8 can give bins), and column 6 is a product.
    X.insert(X.end(), {u, u + 0.1f * normal(rng), v, v - 0.3f * normal(rng),
                       r % 16 == 3 ? kNaN : normal(rng), static_cast<float>(r % 13),
                       u * v});
  }
  Config config;
  config.tier = GetParam();
  config.num_tokens = 8;
  config.max_bin = 8;
  const std::vector<float> y(static_cast<size_t>(rows), 0.0f);
  const auto full = Dataset::Build(X.data(), rows, cols, y.data(), nullptr, nullptr, 0, config, {5});
  // BuildReference must give the same mappers and plan as the full build while keeping no rows.
  const auto reference = Dataset::BuildReference(X.data(), rows, cols, config, {5});
  EXPECT_EQ(reference->NumData(), 0);
  EXPECT_EQ(reference->GetBinMappers(), full->GetBinMappers());
  EXPECT_EQ(reference->GetTokenPlan(), full->GetTokenPlan());
  // Only tiers above 0 are checked for the missing token.
  if (config.tier > 0) {
    // Both rare columns make the missing token.
    const auto& tokens = full->GetTokenPlan().token_features;
    EXPECT_NE(std::find(tokens.begin(), tokens.end(), std::vector<int32_t>{4, 5}), tokens.end());
  }
  // The first 64 rows, binned through the reference, must match the full build's bins.
  const auto like = Dataset::BuildLike(*reference, X.data(), 64, y.data(), nullptr, nullptr, 0);
  for (int32_t f = 0; f < cols; ++f) {
    EXPECT_TRUE(std::equal(like->FeatureBins(f), like->FeatureBins(f) + 64, full->FeatureBins(f))) << f;
  }
}

// Run once with tier 0 and once with tier 2.
INSTANTIATE_TEST_SUITE_P(Tiers, ReferenceTest, testing::Values(0, 2));

}  // namespace
}  // namespace quorvel
