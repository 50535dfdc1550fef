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

// Rows first, first + step, ... with their gradients gathered alongside.
struct RowSample {
  std::vector<int32_t> rows;
  std::vector<double> grad, hess;
};

RowSample SampleRows(const RandomData& data, int32_t first, int32_t step) {
  RowSample sample;
  for (int32_t r = first; r < data.num_data; r += step) {
    sample.rows.push_back(r);
    sample.grad.push_back(data.grad[r]);
    sample.hess.push_back(data.hess[r]);
  }
  return sample;
}

// The plain row-order sums of every bin.
std::vector<HistEntry> ReferenceHistogram(const RandomData& data, const std::vector<int32_t>& features,
                                          const std::vector<int32_t>& offsets, const RowSample& sample) {
  std::vector<HistEntry> expected(offsets.back());
  for (size_t i = 0; i < sample.rows.size(); ++i) {
    for (size_t p = 0; p < features.size(); ++p) {
      HistEntry& e = expected[offsets[p] + data.bins[features[p]][sample.rows[i]]];
      e.sum_grad += sample.grad[i];
      e.sum_hess += sample.hess[i];
      ++e.count;
    }
  }
  return expected;
}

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
    const RowSample sample = SampleRows(data, 1, step);
    const std::vector<HistEntry> expected = ReferenceHistogram(data, features, offsets, sample);
    // Stale contents must not survive.
    std::vector<HistEntry> hist(offsets.back(), HistEntry{7.0, 7.0, 7});
    BuildHistogram(fixture.Layout(), features, offsets, sample.rows.data(),
                   static_cast<int32_t>(sample.rows.size()), sample.grad.data(), sample.hess.data(),
                   hist.data());
    for (int32_t e = 0; e < offsets.back(); ++e) {
      EXPECT_EQ(hist[e].sum_grad, expected[e].sum_grad) << "step " << step << " entry " << e;
      EXPECT_EQ(hist[e].sum_hess, expected[e].sum_hess) << "step " << step << " entry " << e;
      EXPECT_EQ(hist[e].count, expected[e].count) << "step " << step << " entry " << e;
    }
  }
}

// The builder keeps its working sums from call to call: a call over fewer
// features, then one over more, must each see only their own rows.
TEST(Histogram, CallsOfDifferentWidthsStayApart) {
  const HistFixture fixture({3, 255, 9, 1, 40, 17, 200}, 1, 12);
  const RandomData& data = fixture.data;
  const std::vector<std::vector<int32_t>> feature_sets = {{1, 6}, {4}, {0, 1, 2, 3, 4, 5, 6}, {1, 6}};
  for (size_t call = 0; call < feature_sets.size(); ++call) {
    const std::vector<int32_t>& features = feature_sets[call];
    std::vector<int32_t> offsets = {0};
    for (int32_t f : features) offsets.push_back(offsets.back() + fixture.offsets[f + 1] - fixture.offsets[f]);
    const RowSample sample = SampleRows(data, static_cast<int32_t>(call), 3 + static_cast<int32_t>(call));
    const std::vector<HistEntry> expected = ReferenceHistogram(data, features, offsets, sample);
    std::vector<HistEntry> hist(offsets.back());
    const BinLayout layout{&data.bins, fixture.row_major.data(), fixture.features.size()};
    BuildHistogram(layout, features, offsets, sample.rows.data(), static_cast<int32_t>(sample.rows.size()),
                   sample.grad.data(), sample.hess.data(), hist.data());
    for (int32_t e = 0; e < offsets.back(); ++e) {
      ASSERT_EQ(hist[e].sum_grad, expected[e].sum_grad) << "call " << call << " entry " << e;
      ASSERT_EQ(hist[e].sum_hess, expected[e].sum_hess) << "call " << call << " entry " << e;
      ASSERT_EQ(hist[e].count, expected[e].count) << "call " << call << " entry " << e;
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
