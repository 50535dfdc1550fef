#include "quorvel/tree/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quorvel/tree/bin_blocks.h"
#include "tree/learner_fixture.h"

namespace quorvel {
namespace {

using tree_internal::BinLayout;
using tree_internal::BuildHistogram;
using tree_internal::BuildHistogramMO;
using tree_internal::RowMajorBins;
using tree_test::AllFeatures;
using tree_test::MakeRandomData;
using tree_test::RandomData;

// Random bins in both layouts the builders read, with every feature's section
// as wide as its largest bin needs.
struct HistFixture {
  RandomData data;
  std::vector<uint8_t> row_major;
  std::vector<int32_t> features;
  std::vector<int32_t> offsets;

  HistFixture(const std::vector<int>& max_bin, int K, uint64_t seed)
      : data(MakeRandomData(12000, max_bin, K, 0.1, seed)) {
    const int32_t num_features = static_cast<int32_t>(max_bin.size());
    row_major = RowMajorBins(data.bins, data.num_data, num_features);
    features = AllFeatures(num_features);
    offsets.assign(1, 0);
    for (int32_t f : features) {
      const uint8_t top = *std::max_element(data.bins[f].begin(), data.bins[f].end());
      offsets.push_back(offsets.back() + std::max(2, 1 + static_cast<int32_t>(top)));
    }
  }

  BinLayout Layout() const {
    return BinLayout{&data.bins, row_major.data(), features.size()};
  }
};

// The histogram builder reads consecutive rows in place, rows dense in their
// span through the columns, and sparse rows through a transposed copy; each
// must give every bin the plain row-order sums bit for bit. Steps 9 and 23
// take the transposed path over more than one block; 7 features leave a
// remainder after the groups of four.
TEST(Histogram, EntriesAreExactForEveryRowSpacing) {
  const HistFixture fixture({3, 255, 9, 1, 40, 17, 200}, 1, 11);
  const RandomData& data = fixture.data;
  const std::vector<int32_t>& features = fixture.features;
  const std::vector<int32_t>& offsets = fixture.offsets;
  for (const int32_t step : {1, 2, 9, 23}) {
    std::vector<int32_t> rows;
    std::vector<double> row_grad, row_hess;
    for (int32_t r = 1; r < data.num_data; r += step) {
      rows.push_back(r);
      row_grad.push_back(data.grad[r]);
      row_hess.push_back(data.hess[r]);
    }
    std::vector<HistEntry> expected(offsets.back());
    for (size_t i = 0; i < rows.size(); ++i) {
      for (size_t p = 0; p < features.size(); ++p) {
        HistEntry& e = expected[offsets[p] + data.bins[features[p]][rows[i]]];
        e.sum_grad += row_grad[i];
        e.sum_hess += row_hess[i];
        ++e.count;
      }
    }
    // Stale contents must not survive.
    std::vector<HistEntry> hist(offsets.back(), HistEntry{7.0, 7.0, 7});
    BuildHistogram(fixture.Layout(), features, offsets, rows.data(),
                   static_cast<int32_t>(rows.size()), row_grad.data(), row_hess.data(),
                   hist.data());
    for (int32_t e = 0; e < offsets.back(); ++e) {
      EXPECT_EQ(hist[e].sum_grad, expected[e].sum_grad) << "step " << step << " entry " << e;
      EXPECT_EQ(hist[e].sum_hess, expected[e].sum_hess) << "step " << step << " entry " << e;
      EXPECT_EQ(hist[e].count, expected[e].count) << "step " << step << " entry " << e;
    }
  }
}

// The K-output builder by the same three paths. Step 23 spans more than one
// transposed block; 5 features leave an odd one out of the pairs.
TEST(Histogram, MultiOutputEntriesAreExactForEveryRowSpacing) {
  constexpr int K = 2;
  const HistFixture fixture({3, 255, 9, 40, 200}, K, 13);
  const RandomData& data = fixture.data;
  const std::vector<int32_t>& features = fixture.features;
  const std::vector<int32_t>& offsets = fixture.offsets;
  const size_t entries = static_cast<size_t>(offsets.back());
  for (const int32_t step : {1, 2, 23}) {
    std::vector<int32_t> rows;
    std::vector<double> row_grad, row_hess;
    for (int32_t r = 0; r < data.num_data; r += step) {
      rows.push_back(r);
      for (int k = 0; k < K; ++k) {
        row_grad.push_back(data.grad[r * K + k]);
        row_hess.push_back(data.hess[r * K + k]);
      }
    }
    std::vector<double> expected_grad(entries * K, 0.0), expected_hess(entries * K, 0.0);
    std::vector<int64_t> expected_count(entries, 0);
    for (size_t i = 0; i < rows.size(); ++i) {
      for (size_t p = 0; p < features.size(); ++p) {
        const size_t e = offsets[p] + data.bins[features[p]][rows[i]];
        ++expected_count[e];
        for (int k = 0; k < K; ++k) {
          expected_grad[e * K + k] += row_grad[i * K + k];
          expected_hess[e * K + k] += row_hess[i * K + k];
        }
      }
    }
    std::vector<double> hist_grad(entries * K, 7.0), hist_hess(entries * K, 7.0);
    std::vector<int64_t> hist_count(entries, 7);
    BuildHistogramMO(fixture.Layout(), features, offsets, K, rows.data(),
                     static_cast<int32_t>(rows.size()), row_grad.data(), row_hess.data(),
                     hist_grad.data(), hist_hess.data(), hist_count.data());
    EXPECT_EQ(hist_grad, expected_grad) << "step " << step;
    EXPECT_EQ(hist_hess, expected_hess) << "step " << step;
    EXPECT_EQ(hist_count, expected_count) << "step " << step;
  }
}

}  // namespace
}  // namespace quorvel
