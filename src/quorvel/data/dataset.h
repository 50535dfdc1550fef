#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quorvel/config/config.h"
#include "quorvel/data/bin_mapper.h"
#include "quorvel/data/token_plan.h"

namespace quorvel {

// A feature matrix in binned, feature-major form with its labels, optional
// row weights and optional query groups. Immutable once built.
//
// Input matrices are row-major float32: row r, feature f at r * num_features + f.
class Dataset {
 public:
  // Fits one mapper per feature (categorical for the columns listed in
  // `categorical_features`, numerical for the rest), bins every cell and plans
  // tokens. `labels` and `weights` (may be null) hold num_data values;
  // `groups` (may be null) holds num_groups query sizes in row order. Throws
  // DataError (also for a weight that is NaN, infinite or negative, a listed
  // column out of range or holding a value that is not a category code), or
  // ConfigError for a binning or token-planning key out of range.
  // `mappers`, when given, are used in place of fitted ones (a model's, to
  // train more blocks for it): one per feature, categorical exactly for the
  // columns listed, else DataError.
  static std::unique_ptr<Dataset> Build(const float* X, int32_t num_data, int32_t num_features,
                                        const float* labels, const float* weights,
                                        const int32_t* groups, int32_t num_groups,
                                        const Config& config,
                                        const std::vector<int32_t>& categorical_features = {},
                                        const std::vector<BinMapper>* mappers = nullptr);

  // The mappers and token plan Build would fit on X, without binning or
  // keeping the rows: a dataset of no rows, only ever a BuildLike reference.
  // Same checks as Build.
  static std::unique_ptr<Dataset> BuildReference(const float* X, int32_t num_data, int32_t num_features,
                                                 const Config& config,
                                                 const std::vector<int32_t>& categorical_features = {});

  // Bins X (reference.NumFeatures() columns) with the reference's mappers and
  // copies its token plan. The result refers to the reference's mappers, so
  // the reference must outlive it. Throws DataError for num_data < 1.
  static std::unique_ptr<Dataset> BuildLike(const Dataset& reference, const float* X,
                                            int32_t num_data, const float* labels,
                                            const float* weights, const int32_t* groups,
                                            int32_t num_groups);

  // As above, but the result holds `reference` and so keeps its mappers alive.
  static std::unique_ptr<Dataset> BuildLike(std::shared_ptr<const Dataset> reference,
                                            const float* X, int32_t num_data,
                                            const float* labels, const float* weights,
                                            const int32_t* groups, int32_t num_groups);

  // Throws DataError on a size <= 0 or sizes not summing to num_data (summed
  // in 64 bits).
  static void ValidateGroups(int32_t num_data, const int32_t* sizes, int32_t count);

  Dataset(const Dataset&) = delete;  // bin_mappers_ may point into itself
  Dataset& operator=(const Dataset&) = delete;

  int32_t NumData() const { return num_data_; }
  int32_t NumFeatures() const { return num_features_; }

  // bins[f][r] is the bin of row r in feature f.
  const std::vector<std::vector<uint8_t>>& Bins() const { return bins_; }
  const uint8_t* FeatureBins(int feature) const { return bins_[feature].data(); }

  const std::vector<float>& Labels() const { return labels_; }
  // Empty when no weights were given.
  const std::vector<float>& Weights() const { return weights_; }
  // Empty without groups; else 0 then the running sums of the group sizes.
  const std::vector<int32_t>& GroupBoundaries() const { return group_boundaries_; }

  // The mapper set in use: this dataset's own, or its reference's.
  const std::vector<BinMapper>& GetBinMappers() const { return *bin_mappers_; }
  const BinMapper& GetBinMapper(int feature) const { return (*bin_mappers_)[feature]; }
  bool OwnsBinMappers() const { return owns_bin_mappers_; }

  // Numerical: length of the feature's upper_bounds + 1. Categorical: number
  // of codes with a bin + 1.
  int32_t NumBins(int feature) const;
  int32_t NumBinsForFeature(int feature) const { return NumBins(feature); }
  bool IsCategorical(int feature) const;
  // IsCategorical of every feature.
  std::vector<bool> CategoricalFlags() const;
  // Share of rows in bin 0; 0 when there are no rows.
  double MissingRate(int feature) const;

  const TokenPlan& GetTokenPlan() const { return token_plan_; }

  // The max_bin the mappers were fitted with (the reference's for BuildLike).
  int32_t MaxBin() const { return max_bin_; }

 private:
  Dataset(int32_t num_data, int32_t num_features) : num_data_(num_data), num_features_(num_features) {}

  void CopyRowData(const float* labels, const float* weights, const int32_t* groups,
                   int32_t num_groups);
  void BuildBins(const float* X);

  int32_t num_data_ = 0;
  int32_t num_features_ = 0;
  int32_t max_bin_ = 0;
  std::vector<std::vector<uint8_t>> bins_;  // feature-major, num_data bytes per feature
  std::vector<float> labels_;
  std::vector<float> weights_;
  std::vector<int32_t> group_boundaries_;
  std::vector<BinMapper> own_bin_mappers_;  // empty in a dataset made by BuildLike
  bool owns_bin_mappers_ = false;
  int32_t num_threads_ = 0;  // num_threads it was built with; BuildLike bins with the same
  const std::vector<BinMapper>* bin_mappers_ = &own_bin_mappers_;
  std::shared_ptr<const Dataset> reference_;  // keeps referenced mappers alive, may be null
  TokenPlan token_plan_;
};

}  // namespace quorvel
