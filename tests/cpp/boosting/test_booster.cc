/*
 * Tests the booster and its model records: defaults and deep copies, prediction from hand-built
 * models loaded through a model file, error messages for bad feature counts and labels, bounded
 * memory with many outputs, training with callbacks and stop requests, validation sets, loading,
 * truncation, slicing and feature importance. The BoosterTest fixture builds 40 rows of 3 small
 * integer features with labels cycling 0..4, plus a temporary model path that is removed after
 * each test. LoadedBooster saves a hand-built Model to that path and loads it into a fresh
 * booster, so each prediction of a hand-built model goes through the serializer. OneLeafBlock
 * makes blocks whose readout weights are a softmax of the given biases, so expected scores can be
 * worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/memory_limited_child.h"
#include "quorvel/boosting/booster.h"
#include "quorvel/model/model.h"
#include "quorvel/common/errors.h"
#include "quorvel/data/dataset.h"
#include "quorvel/io/serializer.h"
#include "quorvel/objective/output_transform.h"

namespace quorvel {
namespace {

// A default block has no token trees, a gate tree of one leaf, zero counts and an all-zero rho.
// Copying a Model must copy its blocks' vectors: the copy is changed and the original is read
// back.
TEST(ModelRecords, DefaultsAndDeepCopy) {
  const AttentiveBlock block;
  EXPECT_TRUE(block.token_trees.empty());
  EXPECT_EQ(block.gate_tree.num_leaves, 1);
  EXPECT_TRUE(block.gate_tree.split_feature.empty());
  EXPECT_EQ(block.num_tokens + block.num_heads + block.num_outputs + block.tier, 0);
  EXPECT_EQ(block.rho, (std::array<float, 4>{}));

  Model model;
  EXPECT_EQ(model.num_outputs, 1);
  EXPECT_EQ(model.config.num_iterations, Config().num_iterations);
  AttentiveBlock filled;
  filled.leaf_values = {1.0f, 2.0f};
  model.blocks.push_back(filled);
  Model copy = model;
  copy.blocks[0].leaf_values[0] = 9.0f;
  EXPECT_EQ(model.blocks[0].leaf_values[0], 1.0f);
}

// A tier-1 "score_tree" block with one-leaf trees: readout scores are the
// biases, so the readout weights are a softmax of them.
AttentiveBlock OneLeafBlock(int32_t num_outputs, std::vector<float> bias, std::vector<float> values) {
  // Each token has one leaf, so leaf_values holds num_outputs values per token, token-major. In
  // the tests below, {1, 2, 4} means one token with three outputs, and {1, -3} means two tokens
  // with one output each.
  AttentiveBlock b;
  b.num_tokens = static_cast<int32_t>(bias.size());
  b.num_heads = 1;
  b.num_outputs = num_outputs;
  b.d_attn = 4;
  b.attention_mode = "score_tree";
  b.tier = 1;
  b.token_trees.resize(b.num_tokens);
  b.token_leaves.assign(b.num_tokens, 1);
  b.leaf_values = std::move(values);
  b.gate_leaves = 1;
  b.gate_table.assign(b.num_tokens, 0.0f);
  // keys hold H * d * total leaves floats, which is 1 * 4 * P here because every token has exactly
  // one leaf.
  b.keys.assign(static_cast<size_t>(b.num_tokens) * 4, 0.0f);
  b.readout_bias = std::move(bias);
  b.rho = {1.0f, 0, 0, 0};
  b.rho_a = {1.0f, 0, 0, 0};
  return b;
}

class BoosterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Feature f of row r is (r * (f + 3)) % 11, a whole number in 0..10. For example, row 2 gives
    // 6, 8 and 10.
    for (int r = 0; r < 40; ++r) {
      for (int f = 0; f < 3; ++f) X_.push_back(static_cast<float>((r * (f + 3)) % 11));
      y_.push_back(static_cast<float>(r % 5));
    }
    config_.objective = "regression";
    data_ = Dataset::Build(X_.data(), 40, 3, y_.data(), nullptr, nullptr, 0, config_);
    // The file is removed in TearDown, so no test reads a model left behind by another test.
    path_ = ::testing::TempDir() + "booster_test_model.qvgb";
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // Plain gradient boosting on the fixture's rows.
  Config TierZero(int32_t num_iterations) const {
    // min_data_in_leaf 5 lets the 40 fixture rows split into several leaves.
    Config config = config_;
    config.tier = 0;
    config.min_data_in_leaf = 5;
    config.num_iterations = num_iterations;
    return config;
  }

  // Loads `model` into a fresh booster through a model file.
  std::unique_ptr<Booster> LoadedBooster(Model model) {
    // These header fields are set from the model itself, so the saved file agrees with its blocks.
    // num_class is taken from num_outputs.
    model.config.objective = "regression";
    model.config.num_class = model.num_outputs;
    if (!model.blocks.empty()) model.config.tier = model.blocks[0].tier;
    Serializer::Save(model, path_);
    auto booster = std::make_unique<Booster>(config_, data_);
    booster->LoadModel(path_);
    return booster;
  }

  std::vector<float> X_, y_;
  Config config_;
  std::shared_ptr<const Dataset> data_;
  std::string path_;
};

// With no blocks, every row scores 0. The stale contribution 7 is cleared, and zero rows give an
// empty result.
TEST_F(BoosterTest, UntrainedBoosterPredictsNothingButZeros) {
  Booster booster(config_, data_);
  EXPECT_EQ(booster.BestIteration(), 0);
  std::vector<float> contrib = {7.0f};
  const std::vector<double> scores = booster.PredictContrib(X_.data(), 40, 3, &contrib);
  EXPECT_EQ(scores, std::vector<double>(40, 0.0));
  EXPECT_TRUE(contrib.empty());
  EXPECT_TRUE(booster.Predict(X_.data(), 0, 3).empty());
}

// The message names both the count given and the trained count. The second check inspects the
// text, then rethrows so that EXPECT_THROW sees the DataError.
TEST_F(BoosterTest, FeatureCountMismatchNamesBothCounts) {
  Booster booster(config_, data_);
  try {
    booster.Predict(X_.data(), 2, 2);
    FAIL() << "no error";
  } catch (const DataError& e) {
    EXPECT_STREQ(e.what(), "Predict: num_features=2 does not match the 3 features the model was trained on");
  }
  std::vector<float> contrib;
  EXPECT_THROW(
      {
        try {
          booster.PredictContrib(X_.data(), 2, 4, &contrib);
        } catch (const DataError& e) {
          EXPECT_STREQ(e.what(),
                       "PredictContrib: num_features=4 does not match the 3 features the model was trained on");
          throw;
        }
      },
      DataError);
}

// init_score has one entry for three outputs, so only output 0 starts at 0.5. With learning rate
// 0.5, output 0 is 0.5 + 0.5 * 1 = 1, output 1 is 0 + 0.5 * 2 = 1, and output 2 is 0 + 0.5 * 4 =
// 2. One-leaf trees ignore features, so both rows give the same three scores.
TEST_F(BoosterTest, ShortInitScoreLeavesLaterOutputsAtZero) {
  Model model;
  model.num_outputs = 3;
  model.init_score = {0.5};
  model.config.learning_rate = 0.5;
  model.blocks.push_back(OneLeafBlock(3, {0.0f}, {1.0f, 2.0f, 4.0f}));
  auto booster = LoadedBooster(model);
  const std::vector<double> scores = booster->Predict(X_.data(), 2, 3);
  const std::vector<double> expected = {1.0, 1.0, 2.0, 1.0, 1.0, 2.0};  // init + 0.5 * value
  EXPECT_EQ(scores, expected);
}

TEST_F(BoosterTest, ContributionsAreTheMeanReadoutWeightOverBlocks) {
  Model model;
  model.config.learning_rate = 0.1;
  model.init_score = {0.0};
  const std::vector<std::vector<float>> biases = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 2.0f}};
  double expected_w0 = 0.0, expected_score = 0.0;
  for (const auto& bias : biases) {
    model.blocks.push_back(OneLeafBlock(1, bias, {1.0f, -3.0f}));
    // This is the softmax weight of token 0 over two biases. For bias {1, 0}, w0 = 1 / (1 + e^-1)
    // ≈ 0.731, and the block adds 0.1 * (0.731 - 0.269 * 3) ≈ -0.0076.
    const double w0 = 1.0 / (1.0 + std::exp(bias[1] - bias[0]));
    expected_w0 += w0 / 3.0;
    expected_score += 0.1 * (w0 * 1.0 - (1.0 - w0) * 3.0);
  }
  auto booster = LoadedBooster(model);
  std::vector<float> contrib;
  const std::vector<double> scores = booster->PredictContrib(X_.data(), 4, 3, &contrib);
  // Contributions are row-major with one column per token, so 4 rows times P = 2 gives 8 values.
  ASSERT_EQ(contrib.size(), 8u);
  for (int r = 0; r < 4; ++r) {
    EXPECT_NEAR(contrib[2 * r], expected_w0, 1e-6);
    EXPECT_NEAR(contrib[2 * r] + contrib[2 * r + 1], 1.0, 1e-6);
    EXPECT_NEAR(scores[r], expected_score, 1e-6);
  }
  EXPECT_EQ(booster->Predict(X_.data(), 4, 3), scores);
}

// A model without bin mappers whose one token tree splits on `feature`.
Model ModelSplittingOn(int32_t feature) {
  Model model;
  model.init_score = {0.0};
  // The token tree is given two leaves with value 1 each. keys.assign(8) sizes the keys for 1
  // head, d = 4 and 2 leaves.
  AttentiveBlock block = OneLeafBlock(1, {0.0f}, {1.0f, 1.0f});
  block.token_trees[0].num_leaves = 2;
  block.token_trees[0].split_feature = {feature};
  block.token_trees[0].threshold_bin = {1};
  block.token_trees[0].default_left = {1};
  block.token_trees[0].left_child = {~0};
  block.token_trees[0].right_child = {~1};
  block.token_trees[0].is_categorical = {0};
  block.token_trees[0].cat_mask = {0};
  block.token_leaves = {2};
  block.keys.assign(8, 0.0f);  // H * d * leaves
  model.blocks.push_back(block);
  return model;
}

// The training data has 3 features. Feature 2^31 - 1 once made prediction
// size a table by feature + 1, and importance resize to it.
TEST_F(BoosterTest, ModelWithoutMappersMayNotTestMissingFeatures) {
  // Both features lie past the 3 that rows have. Predict must throw with the feature named, and so
  // must split importance.
  for (int32_t feature : {5, 0x7FFFFFFF}) {
    auto booster = LoadedBooster(ModelSplittingOn(feature));
    try {
      booster->Predict(X_.data(), 1, 3);
      ADD_FAILURE() << "feature " << feature << " predicted";
    } catch (const DataError& e) {
      EXPECT_EQ(std::string(e.what()), "Predict: the model tests feature " + std::to_string(feature) +
                                           " but rows have only 3 features");
    }
    EXPECT_THROW(booster->FeatureImportance(ImportanceType::kSplit), DataError);
  }
}

// A model with many outputs and a tiny body: prediction's buffers follow the
// rows asked for, not a full batch, so one row needs little memory; scores
// that cannot fit say so. Each case runs in a child with 128 MB to spare.
TEST_F(BoosterTest, ManyOutputsPredictWithinModestMemory) {
  // There are 65536 outputs with values k % 7 - 3, in -3..3. There is no init score, so each score
  // must equal exactly 0.5 times its value.
  constexpr int32_t kOutputs = 1 << 16;
  std::vector<float> values(kOutputs);
  for (int32_t k = 0; k < kOutputs; ++k) values[k] = static_cast<float>(k % 7) - 3.0f;
  Model model;
  model.config.learning_rate = 0.5;
  model.blocks.push_back(OneLeafBlock(kOutputs, {0.0f}, values));
  model.num_outputs = kOutputs;
  config_.num_threads = 1;
  auto booster = LoadedBooster(model);
  constexpr size_t kHeadroom = size_t{128} << 20;

  // The lambda runs in a child process limited to 128 MB above its current use. The test requires
  // the child's result to be 0.
  const int one_row = testing_common::RunWithMemoryHeadroom(kHeadroom, [&] {
    const std::vector<double> scores = booster->Predict(X_.data(), 1, 3);
    bool exact = scores.size() == static_cast<size_t>(kOutputs);
    for (int32_t k = 0; exact && k < kOutputs; ++k) exact = scores[k] == 0.5 * values[k];
    return exact;
  });
  EXPECT_EQ(one_row, 0);

  // When refused allocations cannot be caught as bad_alloc, the second case cannot run.
  if (!testing_common::kRefusedAllocationsThrow) GTEST_SKIP() << "allocation failures abort under AddressSanitizer";
  const int too_many = testing_common::RunWithMemoryHeadroom(kHeadroom, [&] {
    // 2^20 rows times 2^16 outputs is 2^36 doubles, far past the headroom. Predict must refuse
    // with bad_alloc and a message naming both counts.
    constexpr int32_t kRows = 1 << 20;  // 2^36 scores
    const std::vector<float> X(static_cast<size_t>(kRows) * 3, 0.0f);
    try {
      booster->Predict(X.data(), kRows, 3);
    } catch (const std::bad_alloc& e) {
      return std::string(e.what()) == "Predict: 1048576 rows x 65536 outputs do not fit in memory";
    }
    return false;
  });
  EXPECT_EQ(too_many, 0);
}

// A binary objective cannot fill three outputs. Train throws ConfigError before any block is
// stored.
TEST_F(BoosterTest, TrainRejectsOutputCountTheObjectiveCannotFill) {
  Config config = config_;
  config.objective = "binary";
  config.num_class = 3;
  config.num_iterations = 2;
  Booster booster(config, data_);
  EXPECT_THROW(booster.Train(), ConfigError);
  EXPECT_TRUE(booster.GetModel().blocks.empty());
}

// A missing file throws IOError, and the trained blocks, the config and the predictions stay
// unchanged.
TEST_F(BoosterTest, FailedLoadKeepsModelAndConfig) {
  Config config = config_;
  config.num_iterations = 3;
  config.tier = 0;
  Booster booster(config, data_);
  booster.Train();
  const std::vector<double> before = booster.Predict(X_.data(), 40, 3);
  EXPECT_THROW(booster.LoadModel(path_ + ".missing"), IOError);
  EXPECT_EQ(booster.GetModel().blocks.size(), 3u);
  EXPECT_EQ(booster.GetConfig().num_iterations, 3);
  EXPECT_EQ(booster.Predict(X_.data(), 40, 3), before);
}

TEST_F(BoosterTest, TrainRecordsEachIterationAndACallbackStopsIt) {
  Config config = config_;
  config.num_iterations = 6;
  config.tier = 0;
  config.min_data_in_leaf = 5;
  Booster booster(config, data_);
  std::vector<double> seen;
  // The callback receives a 1-based iteration and the train metric, with a null validation metric
  // because there is no validation data. Returning true at iteration 3 stops training with three
  // blocks.
  booster.Train([&](int32_t iter, const double* train_metric, const double* valid_metric) {
    EXPECT_EQ(valid_metric, nullptr);
    EXPECT_EQ(iter, static_cast<int32_t>(seen.size()) + 1);
    seen.push_back(*train_metric);
    return iter == 3;
  });
  EXPECT_EQ(booster.GetModel().blocks.size(), 3u);
  EXPECT_EQ(booster.TrainMetricHistory(), seen);
  EXPECT_TRUE(booster.ValidMetricHistory().empty());
  EXPECT_EQ(booster.MetricName(), "rmse");
  // RMSE is expected to fall between the first and third iterations on this data.
  EXPECT_LT(seen[2], seen[0]);

  // Gains exist for every split of a grown tree, never for a loaded one.
  size_t splits = 0;
  for (const AttentiveBlock& block : booster.GetModel().blocks) {
    for (const Tree& tree : block.token_trees) {
      // split_gain runs parallel to split_feature in freshly grown trees. The model file drops
      // gains, so a reloaded tree has none.
      ASSERT_EQ(tree.split_gain.size(), tree.split_feature.size());
      splits += tree.split_feature.size();
      for (double gain : tree.split_gain) EXPECT_GT(gain, 0.0);
    }
  }
  EXPECT_GT(splits, 0u);
  const std::vector<uint8_t> bytes = booster.SaveModelToBuffer();
  const Model loaded = Serializer::LoadFromBuffer(bytes.data(), bytes.size());
  EXPECT_TRUE(loaded.blocks[0].token_trees[0].split_gain.empty());
}

TEST_F(BoosterTest, BoosterFromAModelPredictsAlikeAndCannotTrain) {
  Config config = config_;
  config.num_iterations = 3;
  Booster trained(config, data_);
  trained.Train();
  const std::vector<uint8_t> bytes = trained.SaveModelToBuffer();
  // A booster built from a Model alone reports the model's feature count, predicts and
  // re-serializes identically, but throws TrainError from Train.
  Booster restored(Serializer::LoadFromBuffer(bytes.data(), bytes.size()));
  EXPECT_EQ(restored.NumFeatures(), 3);
  EXPECT_EQ(restored.Predict(X_.data(), 40, 3), trained.Predict(X_.data(), 40, 3));
  EXPECT_EQ(restored.SaveModelToBuffer(), bytes);
  EXPECT_THROW(restored.Train(), TrainError);
}

// Validation data must be binned by the training mappers and have rows.
TEST_F(BoosterTest, AddValidRefusesDataBinnedDifferently) {
  Booster booster(config_, data_);
  std::vector<float> X4;
  for (int r = 0; r < 10; ++r) {
    for (int f = 0; f < 4; ++f) X4.push_back(static_cast<float>(r + f));
  }
  const std::shared_ptr<const Dataset> wider =
      Dataset::Build(X4.data(), 10, 4, y_.data(), nullptr, nullptr, 0, config_);
  // The wider data has 4 features, and the shifted data builds its own bin mappers from values
  // moved by 100. Both are refused.
  EXPECT_THROW(booster.AddValidData(wider), DataError);
  std::vector<float> shifted = X_;
  for (float& v : shifted) v += 100.0f;
  const std::shared_ptr<const Dataset> own =
      Dataset::Build(shifted.data(), 40, 3, y_.data(), nullptr, nullptr, 0, config_);
  EXPECT_THROW(booster.AddValidData(own), DataError);
  // Same mappers: built like the training data, or binned identically.
  booster.AddValidData(Dataset::BuildLike(data_, X_.data(), 40, y_.data(), nullptr, nullptr, 0));
  // Building from the same rows and config yields mappers identical to the training ones, so this
  // set is accepted.
  booster.AddValidData(Dataset::Build(X_.data(), 40, 3, y_.data(), nullptr, nullptr, 0, config_));
}

struct LabelCase {
  const char* objective;
  int32_t num_class;
  float bad_label;
  const char* message;
};

// Each label case reuses the fixture's rows and temporary path.
class BoosterLabelTest : public BoosterTest, public testing::WithParamInterface<LabelCase> {};

// The first bad label is named with its row, in training and validation data.
TEST_P(BoosterLabelTest, FirstBadLabelIsNamedWithItsRow) {
  const LabelCase& c = GetParam();
  Config config = config_;
  config.objective = c.objective;
  config.num_class = c.num_class;
  config.num_iterations = 1;
  config.tier = 0;
  std::vector<float> good(40);
  // Labels 0 and 1 are valid for all three objectives. Row 7 alone gets the bad label.
  for (int r = 0; r < 40; ++r) good[r] = static_cast<float>(r % 2);
  std::vector<float> bad = good;
  bad[7] = c.bad_label;
  const std::vector<int32_t> groups = {20, 20};
  // Lambdarank needs query groups, here two groups of 20 rows. The other objectives get none.
  const int32_t* g = std::string(c.objective) == "lambdarank" ? groups.data() : nullptr;
  const int32_t num_groups = g != nullptr ? 2 : 0;
  auto with_labels = [&](const std::vector<float>& labels) {
    return std::shared_ptr<const Dataset>(
        Dataset::Build(X_.data(), 40, 3, labels.data(), nullptr, g, num_groups, config));
  };
  const auto train_good = with_labels(good);
  {
    Booster booster(config, with_labels(bad));
    try {
      booster.Train();
      ADD_FAILURE() << "trained";
    } catch (const DataError& e) {
      // rfind with position 0 checks that the message starts with the row prefix.
      EXPECT_EQ(std::string(e.what()).rfind("y[7] = ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Here the training labels are valid and validation row 7 is bad, so the message must carry the
  // "validation" prefix.
  Booster booster(config, train_good);
  booster.AddValidData(Dataset::BuildLike(train_good, X_.data(), 40, bad.data(), nullptr, g, num_groups));
  try {
    booster.Train();
    ADD_FAILURE() << "trained";
  } catch (const DataError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("validation y[7] = ", 0), 0u) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Objectives, BoosterLabelTest,
    testing::Values(LabelCase{"binary", 1, 2.0f, "binary labels must be 0 or 1"},
                    LabelCase{"binary", 1, -1.0f, "binary labels must be 0 or 1"},
                    LabelCase{"binary", 1, std::nanf(""), "binary labels must be 0 or 1"},
                    LabelCase{"multiclass", 3, 2.7f, "whole numbers in 0..2"},
                    LabelCase{"multiclass", 3, 3.0f, "whole numbers in 0..2"},
                    LabelCase{"lambdarank", 1, std::nanf(""), "ranking labels must be in [0, 31]"},
                    LabelCase{"lambdarank", 1, 40.0f, "ranking labels must be in [0, 31]"}),
    [](const testing::TestParamInfo<LabelCase>& info) { return "Case" + std::to_string(info.index); });

// A loaded booster keeps its own parameters beyond the nine the file holds.
TEST_F(BoosterTest, LoadedBoosterTrainsWithItsOwnParametersUnderTheHeader) {
  // This learning rate must survive the file as the exact same double.
  Config trained = config_;
  trained.num_iterations = 2;
  trained.tier = 0;
  trained.learning_rate = 0.123456789;
  Booster source(trained, data_);
  source.Train();
  source.SaveModel(path_);

  Config own = config_;
  own.num_iterations = 3;
  own.min_data_in_leaf = 5;
  Booster booster(own, data_);
  booster.LoadModel(path_);
  // The loaded booster keeps its own num_iterations and min_data_in_leaf, but takes tier and
  // learning rate from the file.
  EXPECT_EQ(booster.GetConfig().num_iterations, 3);
  EXPECT_EQ(booster.GetConfig().min_data_in_leaf, 5);
  EXPECT_EQ(booster.GetConfig().tier, 0);
  EXPECT_EQ(booster.GetConfig().learning_rate, 0.123456789);  // exact through the file
  EXPECT_EQ(booster.Predict(X_.data(), 40, 3), source.Predict(X_.data(), 40, 3));
  // After Train the model holds 3 blocks, which is the loaded booster's own num_iterations.
  booster.Train();
  EXPECT_EQ(booster.GetModel().blocks.size(), 3u);
}

// Prediction keeps per-block tables built from the blocks and the learning
// rate; loading a model of as many blocks must not reuse them.
TEST_F(BoosterTest, LoadingOverAPredictedModelPredictsWithTheLoadedOne) {
  Config slow = TierZero(3);
  slow.learning_rate = 0.05;
  Config fast = TierZero(3);
  fast.learning_rate = 0.4;
  Booster source(fast, data_);
  source.Train();
  source.SaveModel(path_);

  Booster booster(slow, data_);
  booster.Train();
  // Predicting first builds prediction tables for the slow model's three blocks. The fast model
  // has as many blocks, so after loading, those tables must not be reused.
  const std::vector<double> before = booster.Predict(X_.data(), 40, 3);
  booster.LoadModel(path_);
  const std::vector<double> after = booster.Predict(X_.data(), 40, 3);
  EXPECT_NE(after, before);
  EXPECT_EQ(after, source.Predict(X_.data(), 40, 3));
}

// Training stops after the iteration during which a stop was requested and
// keeps a usable model of the finished blocks.
TEST_F(BoosterTest, StopRequestEndsTrainingWithTheFinishedBlocks) {
  Config config = config_;
  config.num_iterations = 50;
  config.tier = 0;
  Booster booster(config, data_);
  int asked = 0;
  // The stop check is asked once per iteration. It returns true on the second ask, so training
  // ends after two blocks and still keeps the bin mappers for all 3 features.
  booster.Train({}, [&asked] { return ++asked == 2; });
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(booster.GetModel().blocks.size(), 2u);
  EXPECT_EQ(booster.GetModel().bin_mappers.size(), 3u);
  EXPECT_EQ(booster.Predict(X_.data(), 40, 3).size(), 40u);
  booster.SaveModel(path_);
}

// Probabilities are the raw scores through the output transform, with the
// link the output count picks, and fail as Predict does.
TEST_F(BoosterTest, PredictProbaTransformsThePredictedScores) {
  for (const int32_t num_class : {1, 3}) {
    Config config = config_;
    // One class uses regression and three use multiclass. ProbabilityColumns gives the expected
    // number of columns per row for each.
    config.objective = num_class == 1 ? "regression" : "multiclass";
    config.num_class = num_class;
    config.num_iterations = 2;
    config.tier = 0;
    std::vector<float> labels(40);
    for (int r = 0; r < 40; ++r) labels[r] = static_cast<float>(r % 3);
    Booster booster(config, Dataset::Build(X_.data(), 40, 3, labels.data(), nullptr, nullptr, 0, config));
    booster.Train();
    const std::vector<double> scores = booster.Predict(X_.data(), 40, 3);
    std::vector<double> expected(40 * ProbabilityColumns(num_class));
    ScoresToProbabilities(scores.data(), 40, num_class, expected.data());
    EXPECT_EQ(booster.PredictProba(X_.data(), 40, 3), expected) << config.objective;
    // A feature count of 4 against 3 trained features must throw, as in Predict.
    EXPECT_THROW(booster.PredictProba(X_.data(), 2, 4), DataError);
  }
}

TEST_F(BoosterTest, TruncatedPredictsAsTheShorterRunAndLeavesTheOriginal) {
  Config config = config_;
  config.tier = 0;
  config.min_data_in_leaf = 5;
  config.num_iterations = 2;
  Booster shorter(config, data_);
  shorter.Train();
  config.num_iterations = 4;
  Booster full(config, data_);
  full.Train();

  // Truncated(n) keeps the first n blocks. Zero blocks leave only the initial score, a count past
  // the end keeps every block, a negative count throws, and the source model keeps all 4 blocks.
  const std::unique_ptr<Booster> two = full.Truncated(2);
  EXPECT_EQ(two->GetModel().blocks.size(), 2u);
  EXPECT_EQ(two->Predict(X_.data(), 40, 3), shorter.Predict(X_.data(), 40, 3));
  EXPECT_EQ(full.Truncated(0)->Predict(X_.data(), 40, 3),
            std::vector<double>(40, full.GetModel().init_score[0]));
  EXPECT_EQ(full.Truncated(99)->Predict(X_.data(), 40, 3), full.Predict(X_.data(), 40, 3));
  try {
    full.Truncated(-1);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "num_iterations must be >= 0");
  }
  EXPECT_EQ(full.GetModel().blocks.size(), 4u);
}

TEST_F(BoosterTest, SlicedKeepsTheBlocksOfItsRangeAfterTheInitialScores) {
  Booster full(TierZero(4), data_);
  full.Train();
  const Model& model = full.GetModel();

  // Sliced(begin, end) keeps blocks begin up to end - 1, clamped to the blocks present, and always
  // keeps the full initial score.
  const std::unique_ptr<Booster> middle = full.Sliced(1, 3);
  ASSERT_EQ(middle->GetModel().blocks.size(), 2u);
  // The same records as blocks 1 and 2: their trees and values, bit for bit.
  EXPECT_EQ(middle->GetModel().blocks[0].leaf_values, model.blocks[1].leaf_values);
  EXPECT_EQ(middle->GetModel().blocks[1].leaf_values, model.blocks[2].leaf_values);
  EXPECT_EQ(middle->GetModel().init_score, model.init_score);
  EXPECT_EQ(full.Sliced(0, 4)->Predict(X_.data(), 40, 3), full.Predict(X_.data(), 40, 3));
  EXPECT_EQ(full.Sliced(2, 99)->GetModel().blocks.size(), 2u);  // the blocks it has
  EXPECT_TRUE(full.Sliced(9, 99)->GetModel().blocks.empty());
  // Blocks 2 and 3 applied to the scores of blocks 0 and 1: the full model's bits.
  const std::vector<double> first_two = full.Truncated(2)->Predict(X_.data(), 40, 3);
  // PredictFrom starts from the given scores instead of the initial score. Blocks 2 and 3 applied
  // on top of the first two blocks' output therefore give the full model's scores bit for bit.
  EXPECT_EQ(full.Sliced(2, 4)->PredictFrom(X_.data(), 40, 3, first_two.data()), full.Predict(X_.data(), 40, 3));
  // A negative begin, or a begin past end, is refused.
  for (const auto& [begin, end] : std::vector<std::pair<int32_t, int32_t>>{{-1, 2}, {3, 2}}) {
    EXPECT_THROW(full.Sliced(begin, end), std::invalid_argument) << begin << ", " << end;
  }
}

TEST_F(BoosterTest, AppendedValidationSetsAreRecordedButOnlyTheFirstIsWatched) {
  // With early_stopping_rounds 1, training may stop as soon as the first validation set's metric
  // fails to improve. The first set holds rows 0..19 and the second holds rows 20..39.
  Config config = TierZero(5);
  config.early_stopping_rounds = 1;
  std::shared_ptr<const Dataset> first = Dataset::BuildLike(data_, X_.data(), 20, y_.data(), nullptr, nullptr, 0);
  std::shared_ptr<const Dataset> second = Dataset::BuildLike(data_, X_.data() + 20 * 3, 20, y_.data() + 20, nullptr, nullptr, 0);
  Booster alone(config, data_);
  alone.AddValidData(first);
  alone.Train();
  Booster both(config, data_);
  both.AddValidData(first);
  both.AppendValidData(second);
  both.Train();
  // The appended set must change neither the model nor the first set's history. It only records
  // its own history, of the same length.
  EXPECT_EQ(both.SaveModelToBuffer(), alone.SaveModelToBuffer());
  ASSERT_EQ(both.ValidMetricHistories().size(), 2u);
  EXPECT_EQ(both.ValidMetricHistories()[0], alone.ValidMetricHistory());
  EXPECT_EQ(both.ValidMetricHistory(), alone.ValidMetricHistory());
  EXPECT_EQ(both.ValidMetricHistories()[1].size(), alone.ValidMetricHistory().size());
  EXPECT_NE(both.ValidMetricHistories()[1], alone.ValidMetricHistory());
  // The second set's value at the kept iteration is its metric under the
  // kept model, predicted from scratch.
  const size_t kept = both.GetModel().blocks.size();
  const std::vector<double> raw = both.Predict(X_.data() + 20 * 3, 20, 3);
  double sum_sq = 0.0;
  // The RMSE is computed by hand on rows 20..39 from a fresh prediction of the kept model.
  for (int r = 0; r < 20; ++r) sum_sq += (raw[r] - y_[20 + r]) * (raw[r] - y_[20 + r]);
  EXPECT_NEAR(both.ValidMetricHistories()[1][kept - 1], std::sqrt(sum_sq / 20), 1e-9);
  // Data with 2 features does not match the 3 trained features, so appending it throws DataError.
  EXPECT_THROW(both.AppendValidData(Dataset::Build(X_.data(), 60, 2, y_.data(), nullptr, nullptr, 0, config_)),
               DataError);
}

TEST_F(BoosterTest, ImportanceCountsEverySplitAndNeedsGainsForGain) {
  Config config = config_;
  config.num_iterations = 3;
  config.min_data_in_leaf = 5;
  Booster trained(config, data_);
  trained.Train();
  double nodes = 0.0, gain = 0.0;
  for (const AttentiveBlock& block : trained.GetModel().blocks) {
    // Both counts sum over the gate tree and every token tree of every block.
    std::vector<const Tree*> trees = {&block.gate_tree};
    for (const Tree& tree : block.token_trees) trees.push_back(&tree);
    for (const Tree* tree : trees) {
      nodes += static_cast<double>(tree->split_feature.size());
      for (double g : tree->split_gain) gain += g;
    }
  }
  const std::vector<double> split = trained.FeatureImportance(ImportanceType::kSplit);
  const std::vector<double> gains = trained.FeatureImportance(ImportanceType::kGain);
  ASSERT_EQ(split.size(), 3u);
  ASSERT_EQ(gains.size(), 3u);
  EXPECT_GT(nodes, 0.0);
  EXPECT_EQ(split[0] + split[1] + split[2], nodes);
  // Gain importance is a sum of doubles, possibly added in another order, so it is compared with a
  // relative tolerance.
  EXPECT_NEAR(gains[0] + gains[1] + gains[2], gain, 1e-9 * gain);

  // Gains do not survive the model file; split counts do.
  const std::vector<uint8_t> bytes = trained.SaveModelToBuffer();
  const Booster restored(Serializer::LoadFromBuffer(bytes.data(), bytes.size()));
  EXPECT_EQ(restored.FeatureImportance(ImportanceType::kSplit), split);
  // Reloaded trees have no split gains, so gain importance is refused while split counts are
  // unchanged.
  EXPECT_THROW(restored.FeatureImportance(ImportanceType::kGain), std::invalid_argument);
}

}  // namespace
}  // namespace quorvel
