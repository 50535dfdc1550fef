#include "quorvel/tree/quantized_histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "quorvel/tree/bin_blocks.h"
#include "tree/learner_fixture.h"

namespace quorvel {
namespace {

using tree_internal::BinLayout;
using tree_internal::BuildQuantizedHistogram;
using tree_internal::NarrowestSumBytes;
using tree_internal::QuantHist;
using tree_internal::RowMajorBins;

struct QuantFixture {
  std::vector<std::vector<uint8_t>> bins;
  std::vector<uint8_t> row_major;
  std::vector<int32_t> features;
  std::vector<int32_t> offsets;
  std::vector<int8_t> grad, hess;  // num_data * K
  int32_t num_data;
  int K;

  QuantFixture(int32_t rows, const std::vector<int>& max_bin, int k, int32_t levels, uint64_t seed)
      : num_data(rows), K(k) {
    const tree_test::RandomData data = tree_test::MakeRandomData(rows, max_bin, k, 0.1, seed);
    bins = data.bins;
    const int32_t num_features = static_cast<int32_t>(max_bin.size());
    row_major = RowMajorBins(bins, num_data, num_features);
    features = tree_test::AllFeatures(num_features);
    offsets.assign(1, 0);
    for (int32_t f : features) offsets.push_back(offsets.back() + 1 + max_bin[f]);
    for (size_t i = 0; i < data.grad.size(); ++i) {
      grad.push_back(static_cast<int8_t>(std::lround(data.grad[i] * levels)));
      hess.push_back(static_cast<int8_t>(std::lround(data.hess[i] / 1.05 * levels)));
    }
  }
  BinLayout Layout() const { return BinLayout{&bins, row_major.data(), features.size()}; }
};

// Builds over rows first, first + step, ... with their integers gathered.
QuantHist Build(const QuantFixture& f, int32_t levels, int32_t step, QuantHist* expected) {
  std::vector<int32_t> rows;
  std::vector<int8_t> row_grad, row_hess;
  const size_t entries = f.offsets.back();
  *expected = QuantHist(entries, f.K);
  for (int32_t r = 0; r < f.num_data; r += step) {
    rows.push_back(r);
    for (int k = 0; k < f.K; ++k) {
      row_grad.push_back(f.grad[r * f.K + k]);
      row_hess.push_back(f.hess[r * f.K + k]);
    }
    for (size_t p = 0; p < f.features.size(); ++p) {
      const size_t e = f.offsets[p] + f.bins[f.features[p]][r];
      ++expected->count[e];
      for (int k = 0; k < f.K; ++k) {
        expected->grad[e * f.K + k] += f.grad[r * f.K + k];
        expected->hess[e * f.K + k] += f.hess[r * f.K + k];
      }
    }
  }
  QuantHist hist(entries, f.K);
  std::fill(hist.grad.begin(), hist.grad.end(), 7);  // stale contents must not survive
  BuildQuantizedHistogram(f.Layout(), f.features, f.offsets, f.K, levels, rows.data(),
                          static_cast<int32_t>(rows.size()), row_grad.data(), row_hess.data(), &hist);
  return hist;
}

// Every bin equals the brute-force sum of its rows' integers, for one and
// three outputs, every read path of the rows (consecutive, dense, sparse)
// and two accumulator widths: 12000 rows at levels 2 sum every
// leaf in 16 bits, levels 127 need 32.
TEST(QuantizedHistogram, BinsAreTheSumsOfTheirRows) {
  struct Case {
    int K;
    int32_t levels;
  };
  for (const Case c : {Case{1, 2}, Case{1, 127}, Case{3, 2}, Case{3, 127}}) {
    const QuantFixture fixture(12000, {3, 255, 9, 1, 40, 17, 200}, c.K, c.levels, 21);
    for (const int32_t step : {1, 2, 9, 23}) {
      SCOPED_TRACE(::testing::Message() << "K " << c.K << " levels " << c.levels << " step " << step);
      QuantHist expected;
      const QuantHist hist = Build(fixture, c.levels, step, &expected);
      EXPECT_EQ(hist.grad, expected.grad);
      EXPECT_EQ(hist.hess, expected.hess);
      EXPECT_EQ(hist.count, expected.count);
    }
  }
}

// The accumulator width follows the leaf's rows: a sum of num_rows integers
// of at most `levels` must fit.
TEST(QuantizedHistogram, NarrowestWidthHoldsTheLargestSum) {
  struct Case {
    int64_t rows;
    int32_t levels;
    int bytes;
  };
  for (const Case c : {Case{2047, 16, 2}, Case{2048, 16, 4}, Case{32767, 1, 2}, Case{32768, 1, 4},
                       Case{134217727, 16, 4}, Case{134217728, 16, 8}, Case{16909320, 127, 4},
                       Case{16909321, 127, 8}}) {
    EXPECT_EQ(NarrowestSumBytes(c.rows, c.levels), c.bytes) << c.rows << " rows, levels " << c.levels;
  }
}

// One bin taking 5000 rows at the top level sums to 80000 (and -80000): past
// 16 bits, so the leaf must be built in wider sums.
TEST(QuantizedHistogram, ManyRowsInOneBinPickTheWiderSums) {
  for (const int K : {1, 2}) {
    QuantFixture fixture(5000, {1, 3}, K, 16, 5);
    std::fill(fixture.bins[0].begin(), fixture.bins[0].end(), uint8_t{1});
    fixture.row_major = RowMajorBins(fixture.bins, fixture.num_data, 2);
    for (size_t i = 0; i < fixture.grad.size(); ++i) {
      fixture.grad[i] = i % K == 0 ? 16 : -16;
      fixture.hess[i] = 16;
    }
    QuantHist expected;
    const QuantHist hist = Build(fixture, 16, 1, &expected);
    EXPECT_EQ(hist.grad[1 * K], 80000) << "K " << K;
    EXPECT_EQ(hist.hess[1 * K], 80000) << "K " << K;
    if (K == 2) {
      EXPECT_EQ(hist.grad[1 * K + 1], -80000);
    }
    EXPECT_EQ(hist.count[1], 5000) << "K " << K;
    EXPECT_EQ(hist.grad, expected.grad) << "K " << K;
  }
}

}  // namespace
}  // namespace quorvel
