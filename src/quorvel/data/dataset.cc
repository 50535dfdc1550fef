/*
 * Turns a row-major float matrix into one 8-bit bin column per feature plus a token plan. Build
 * checks the config and the categorical columns, then fits one BinMapper per column or copies a
 * model's. It bins each column while its gathered block is still at hand, then plans tokens from
 * the bins and their missing rates. BuildReference fits mappers on all rows but plans from a
 * prefix and keeps no rows. BuildLike borrows a reference's mappers and plan, so the reference
 * must outlive the result unless the shared_ptr overload holds it.
 */
#include "quorvel/data/dataset.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>

#include "quorvel/common/errors.h"
#include "quorvel/common/log.h"
#include "quorvel/data/category_codes.h"
#include "quorvel/common/parallel.h"
#include "quorvel/data/token_planner.h"

namespace quorvel {
namespace {

// Columns gathered per pass over the rows: 16 floats are one cache line, so
// a wide matrix is read about once per block instead of once per column.
constexpr int32_t kGatherBlockColumns = 16;

// Columns [first, first + count) of a row-major matrix into `block`, column
// c at c * num_data. The block is reused from pass to pass.
void GatherColumns(const float* X, int32_t num_data, int32_t num_features, int32_t first,
                   int32_t count, std::vector<float>* block) {
  const size_t rows = static_cast<size_t>(num_data);
  const size_t stride = static_cast<size_t>(num_features);
  block->resize(static_cast<size_t>(count) * rows);
  float* dst = block->data();
  for (size_t r = 0; r < rows; ++r) {
    // With num_features 40 and first 16, row r reads X[r*40 + 16] onward and writes column c at c
    // * num_data + r, which turns the block column-major.
    const float* src = X + r * stride + first;
    for (int32_t c = 0; c < count; ++c) dst[static_cast<size_t>(c) * rows + r] = src[c];
  }
}

// Calls visit(feature, column values) for every feature, blocks of columns
// in parallel: a feature's mapper and bins depend on its column alone.
template <typename Visit>
void ForEachColumn(const float* X, int32_t num_data, int32_t num_features, Visit visit) {
  // With threads, narrower blocks keep every thread busy on a few dozen features.
  const int32_t width = CurrentNumThreads() > 1 ? kGatherBlockColumns / 2 : kGatherBlockColumns;
  // One gather buffer per worker number that ParallelFor passes, so blocks handled at the same
  // time never write the same buffer.
  std::vector<std::vector<float>> blocks(CurrentNumThreads());
  // Block count rounded up: 40 features at width 8 make 5 blocks, and at width 16 make 3, the last
  // holding 8 columns by the min below.
  ParallelFor((num_features + width - 1) / width, [&](int64_t b, int32_t worker) {
    const auto first = static_cast<int32_t>(b * width);
    const int32_t count = std::min(width, num_features - first);
    std::vector<float>& block = blocks[worker];
    GatherColumns(X, num_data, num_features, first, count, &block);
    for (int32_t c = 0; c < count; ++c) {
      // The column pointer lives in the worker's reused block, so visit must be done with it
      // before it returns.
      visit(first + c, block.data() + static_cast<size_t>(c) * static_cast<size_t>(num_data));
    }
  });
}

// Each column's type, after checking the listed categorical columns hold
// category codes and agree with `mappers` when given.
std::vector<FeatureType> CheckedTypes(const float* X, int32_t num_data, int32_t num_features,
                                      const std::vector<int32_t>& categorical_features,
                                      const std::vector<BinMapper>* mappers) {
  std::vector<FeatureType> types(static_cast<size_t>(num_features), FeatureType::Numerical);
  // A column listed twice is checked twice and marked categorical once; an index outside [0,
  // num_features) throws before any value is read.
  for (const int32_t f : categorical_features) {
    if (f < 0 || f >= num_features) {
      throw DataError("categorical_features: column " + std::to_string(f) +
                      " is out of range for " + std::to_string(num_features) + " features");
    }
    const std::string problem = CategoryCodeProblem(X, num_data, num_features, f);
    if (!problem.empty()) throw DataError(problem);
    types[static_cast<size_t>(f)] = FeatureType::Categorical;
  }
  // With mappers, each column's model type must equal the type the list implies: a model column
  // that is categorical but missing from the list throws, and so does a listed column the model
  // has as numerical.
  for (int32_t f = 0; mappers != nullptr && f < num_features; ++f) {
    const FeatureType type = (*mappers)[static_cast<size_t>(f)].type;
    if (type != types[static_cast<size_t>(f)]) {
      const bool categorical = type == FeatureType::Categorical;
      throw DataError("column " + std::to_string(f) + " is " + (categorical ? "categorical" : "numerical") +
                      " in the model but " + (categorical ? "numerical" : "categorical") + " here");
    }
  }
  return types;
}

// Rows of a column in bin 0: NaN for a numerical mapper, which gives every
// other value a bin of its own range.
int64_t MissingCount(const BinMapper& mapper, const float* column, int32_t num_data) {
  int64_t missing = 0;
  if (mapper.type == FeatureType::Numerical) {
    for (int32_t r = 0; r < num_data; ++r) missing += std::isnan(column[r]);
  } else {
    // A categorical mapper also sends codes that received no bin to bin 0, so its missing count
    // comes from MapValue rather than from NaN alone.
    for (int32_t r = 0; r < num_data; ++r) missing += mapper.MapValue(column[r]) == 0;
  }
  return missing;
}

}  // namespace

std::unique_ptr<Dataset> Dataset::Build(const float* X, int32_t num_data, int32_t num_features,
                                        const float* labels, const float* weights,
                                        const int32_t* groups, int32_t num_groups,
                                        const Config& config,
                                        const std::vector<int32_t>& categorical_features,
                                        const std::vector<BinMapper>* mappers) {
  if (num_data < 1) throw DataError("num_data must be > 0");
  if (num_features < 1) throw DataError("num_features must be > 0");
  // A model's mappers are indexed by column, so their count must match X's width exactly.
  if (mappers != nullptr && static_cast<int32_t>(mappers->size()) != num_features) {
    throw DataError("the model has " + std::to_string(mappers->size()) + " features but X has " +
                    std::to_string(num_features));
  }
  // Config and column checks run before anything is allocated, so a bad call throws without
  // building anything.
  config.ValidateForDataset();
  const std::vector<FeatureType> types =
      CheckedTypes(X, num_data, num_features, categorical_features, mappers);
  ScopedNumThreads threads(config.num_threads);
  std::unique_ptr<Dataset> dataset(new Dataset(num_data, num_features));
  dataset->owns_bin_mappers_ = true;
  dataset->max_bin_ = config.max_bin;
  dataset->num_threads_ = config.num_threads;
  dataset->CopyRowData(labels, weights, groups, num_groups);

  // Each column is binned right after its mapper is fitted, while it is
  // still gathered: the same bins as fitting all first, half the gathers.
  dataset->own_bin_mappers_.resize(static_cast<size_t>(num_features));
  // bin_mappers_ points into this same object; it lives on the heap behind the unique_ptr, so its
  // address stays fixed.
  dataset->bin_mappers_ = &dataset->own_bin_mappers_;
  // All bin columns are allocated before the parallel pass, so each worker writes only into its
  // own column's existing storage and no vector is resized concurrently.
  dataset->bins_.assign(static_cast<size_t>(num_features),
                        std::vector<uint8_t>(static_cast<size_t>(num_data), 0));
  Dataset& ds = *dataset;
  ForEachColumn(X, num_data, num_features,
                [&ds, &config, &types, mappers, num_data](int32_t f, const float* column) {
    BinMapper& mapper = ds.own_bin_mappers_[static_cast<size_t>(f)];
    if (mappers != nullptr) {
      mapper = (*mappers)[static_cast<size_t>(f)];
    } else {
      mapper.Fit(column, num_data, config.max_bin, types[static_cast<size_t>(f)]);
    }
    mapper.MapArray(column, ds.bins_[static_cast<size_t>(f)].data(), num_data);
  });

  // The rates are read from the finished bins, so they count bin 0, which includes categorical
  // codes without a bin.
  std::vector<double> missing_rates(static_cast<size_t>(num_features));
  ParallelFor(num_features, [&](int64_t f, int32_t) {
    missing_rates[static_cast<size_t>(f)] = dataset->MissingRate(static_cast<int>(f));
  });
  dataset->token_plan_ = TokenPlanner::Build(dataset->bins_, num_data, num_features, config,
                                             dataset->CategoricalFlags(), missing_rates);
  Log(LogLevel::Info, "Dataset built: %d samples, %d features, %d tokens", num_data,
      num_features, dataset->token_plan_.num_tokens);
  return dataset;
}

std::unique_ptr<Dataset> Dataset::BuildReference(const float* X, int32_t num_data, int32_t num_features,
                                                 const Config& config,
                                                 const std::vector<int32_t>& categorical_features) {
  if (num_data < 1) throw DataError("num_data must be > 0");
  if (num_features < 1) throw DataError("num_features must be > 0");
  config.ValidateForDataset();
  const std::vector<FeatureType> types = CheckedTypes(X, num_data, num_features, categorical_features, nullptr);

  ScopedNumThreads threads(config.num_threads);
  // A zero-row dataset: no labels or weights are copied and its own bins_ stay empty, while the
  // mappers and the plan are kept.
  std::unique_ptr<Dataset> dataset(new Dataset(0, num_features));
  dataset->owns_bin_mappers_ = true;
  dataset->max_bin_ = config.max_bin;
  dataset->num_threads_ = config.num_threads;
  dataset->own_bin_mappers_.resize(static_cast<size_t>(num_features));
  dataset->bin_mappers_ = &dataset->own_bin_mappers_;
  // The planner reads the bins of its first rows only, and none at tier 0.
  const int32_t planned_rows = config.tier == 0 ? 0 : std::min(num_data, TokenPlanner::kClusterRows);
  std::vector<std::vector<uint8_t>> bins(static_cast<size_t>(num_features),
                                         std::vector<uint8_t>(static_cast<size_t>(planned_rows)));
  std::vector<double> missing_rates(static_cast<size_t>(num_features));
  Dataset& ds = *dataset;
  ForEachColumn(X, num_data, num_features, [&](int32_t f, const float* column) {
    const size_t c = static_cast<size_t>(f);
    BinMapper& mapper = ds.own_bin_mappers_[c];
    mapper.Fit(column, num_data, config.max_bin, types[c]);
    // Only the first planned_rows values of the column are mapped, though the mapper was fitted on
    // every row.
    mapper.MapArray(column, bins[c].data(), planned_rows);
    // The rate comes from raw values over all rows, because the kept bins cover only a prefix and
    // MissingRate would return 0 for this zero-row dataset.
    missing_rates[c] = static_cast<double>(MissingCount(mapper, column, num_data)) / num_data;
  });
  dataset->token_plan_ = TokenPlanner::Build(bins, planned_rows, num_features, config,
                                             dataset->CategoricalFlags(), missing_rates);
  return dataset;
}

std::unique_ptr<Dataset> Dataset::BuildLike(const Dataset& reference, const float* X,
                                            int32_t num_data, const float* labels,
                                            const float* weights, const int32_t* groups,
                                            int32_t num_groups) {
  // Training or early stopping on no rows has nothing to measure.
  if (num_data < 1) throw DataError("num_data must be > 0");
  // Binned with the reference's mappers and its thread count.
  ScopedNumThreads threads(reference.num_threads_);
  std::unique_ptr<Dataset> dataset(new Dataset(num_data, reference.num_features_));
  // The mappers are borrowed from the reference, so the reference must outlive this dataset; the
  // shared_ptr overload keeps it alive through reference_.
  dataset->owns_bin_mappers_ = false;
  dataset->max_bin_ = reference.max_bin_;
  dataset->num_threads_ = reference.num_threads_;
  // A reference made by BuildLike passes on the set it uses itself.
  dataset->bin_mappers_ = &reference.GetBinMappers();
  dataset->CopyRowData(labels, weights, groups, num_groups);
  // BuildBins maps through GetBinMapper, so bin_mappers_ must be set before this call.
  dataset->BuildBins(X);
  // The plan is copied, not rebuilt from these rows, so every dataset built like one reference has
  // the same token plan.
  dataset->token_plan_ = reference.token_plan_;
  return dataset;
}

std::unique_ptr<Dataset> Dataset::BuildLike(std::shared_ptr<const Dataset> reference,
                                            const float* X, int32_t num_data,
                                            const float* labels, const float* weights,
                                            const int32_t* groups, int32_t num_groups) {
  std::unique_ptr<Dataset> dataset =
      BuildLike(*reference, X, num_data, labels, weights, groups, num_groups);
  // Held after binning, so the borrowed mapper set stays valid for as long as the new dataset
  // lives.
  dataset->reference_ = std::move(reference);
  return dataset;
}

void Dataset::ValidateGroups(int32_t num_data, const int32_t* sizes, int32_t count) {
  if (count == 0) return;
  // 64 bits: sizes summing to num_data modulo 2^32 must not pass.
  int64_t total = 0;
  for (int32_t g = 0; g < count; ++g) {
    if (sizes[g] <= 0) throw DataError("Group size must be positive");
    total += sizes[g];
  }
  // Sizes {3, 4} pass for num_data 7; {3, 5} and {3, 0} throw.
  if (total != num_data) {
    throw DataError("Sum of group sizes must equal num_data");
  }
}

void Dataset::CopyRowData(const float* labels, const float* weights, const int32_t* groups,
                          int32_t num_groups) {
  // A negative row count is treated as zero, so nothing is read from the inputs.
  const size_t n = static_cast<size_t>(num_data_ > 0 ? num_data_ : 0);
  // labels must hold num_data values; only weights and groups may be null.
  labels_.assign(labels, labels + n);
  if (weights != nullptr) {
    for (size_t i = 0; i < n; ++i) {
      // Written as a negated test so that NaN, which fails every comparison, is rejected too.
      if (!(std::isfinite(weights[i]) && weights[i] >= 0.0f)) {
        std::ostringstream msg;
        msg << "weights[" << i << "] = " << weights[i] << ": weights must be finite and >= 0";
        throw DataError(msg.str());
      }
    }
    weights_.assign(weights, weights + n);
  }
  if (groups != nullptr && num_groups > 0) {
    ValidateGroups(num_data_, groups, num_groups);
    group_boundaries_.reserve(static_cast<size_t>(num_groups) + 1);
    group_boundaries_.push_back(0);
    // Prefix sums: sizes {3, 4} give boundaries {0, 3, 7}; the check above keeps every sum at most
    // num_data, so int32 does not overflow.
    int32_t boundary = 0;
    for (int32_t g = 0; g < num_groups; ++g) {
      boundary += groups[g];
      group_boundaries_.push_back(boundary);
    }
  }
}

void Dataset::BuildBins(const float* X) {
  const size_t n = static_cast<size_t>(num_data_ > 0 ? num_data_ : 0);
  bins_.assign(static_cast<size_t>(num_features_), std::vector<uint8_t>(n, 0));
  if (n == 0) return;
  ForEachColumn(X, num_data_, num_features_, [this](int32_t f, const float* column) {
    GetBinMapper(f).MapArray(column, bins_[static_cast<size_t>(f)].data(), num_data_);
  });
}

int32_t Dataset::NumBins(int feature) const {
  const BinMapper& mapper = GetBinMapper(feature);
  if (mapper.type == FeatureType::Categorical) {
    // The missing bin plus one for each code that holds a bin: category_bins {0, 2, 1} gives 3.
    return 1 + static_cast<int32_t>(std::count_if(mapper.category_bins.begin(),
                                                  mapper.category_bins.end(),
                                                  [](int32_t bin) { return bin != 0; }));
  }
  // One value bin per bound plus the missing bin: 3 bounds give bins 1 to 3 plus bin 0, so 4.
  return static_cast<int32_t>(mapper.upper_bounds.size()) + 1;
}

bool Dataset::IsCategorical(int feature) const {
  return GetBinMapper(feature).type == FeatureType::Categorical;
}

std::vector<bool> Dataset::CategoricalFlags() const {
  std::vector<bool> flags(static_cast<size_t>(num_features_));
  for (int32_t f = 0; f < num_features_; ++f) flags[static_cast<size_t>(f)] = IsCategorical(f);
  return flags;
}

double Dataset::MissingRate(int feature) const {
  // A zero-row dataset, such as one from BuildReference, reports no missing values.
  if (num_data_ <= 0) return 0.0;
  const uint8_t* column = FeatureBins(feature);
  int64_t missing = 0;
  for (int32_t r = 0; r < num_data_; ++r) missing += column[r] == 0;
  return static_cast<double>(missing) / num_data_;
}

}  // namespace quorvel
