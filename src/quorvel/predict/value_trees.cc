#include "quorvel/predict/value_trees.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "quorvel/simd/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "quorvel/simd/transpose8.h"
#endif

namespace quorvel {

namespace {

// Bins 1..255 are value bins; a 256th would wrap to the missing bin.
constexpr size_t kMaxBounds = 255;
// Rows stepped together; a group stops once all its rows are in leaves.
constexpr int32_t kGroup = 16;
// Leaves of a tree routed by exclusion: one bit each in a 32-bit mask.
constexpr size_t kMaxPositions = 32;

constexpr int32_t kNaNLow = std::numeric_limits<int32_t>::min();   // below every value's key
constexpr int32_t kNaNHigh = std::numeric_limits<int32_t>::max();  // above every value's key

// Four lanes, as GCC and Clang vector extensions.
using Float4 = float __attribute__((vector_size(16)));
using Int4 = int32_t __attribute__((vector_size(16)));

// Key of non-NaN floats (one, or four lanes): x <= y exactly when
// Key(x) <= Key(y). -0.0 takes the key of 0.0; infinities lie strictly
// between kNaNLow and kNaNHigh.
template <typename Int, typename Float>
Int Key(Float x) {
  const Float sum = x + 0.0f;  // -0.0 + 0.0 is 0.0; every other x is unchanged
  Int bits;
  std::memcpy(&bits, &sum, sizeof bits);
  // Negative floats order backwards as integers: flip their magnitude bits.
  return bits ^ ((bits >> 31) & 0x7FFFFFFF);
}

// Whether MapValue of `mapper` is 1 + the count of bounds in u[0..L-2]
// below x, for every non-NaN x, without wrapping.
bool CountsBounds(const BinMapper& mapper) {
  const std::vector<float>& u = mapper.upper_bounds;
  if (mapper.type != FeatureType::Numerical || u.size() > kMaxBounds) return false;
  for (size_t i = 1; i < u.size(); ++i)
    if (!(u[i - 1] < u[i])) return false;
  return true;
}

// The key bound of a mapper that CountsBounds for `node`: a non-missing x
// goes left exactly when Key(x) <= bound, as GoesLeft routes its bin; false
// when there is none.
bool KeyBound(const Tree& tree, int32_t node, const BinMapper& mapper, int32_t* bound) {
  const std::vector<float>& u = mapper.upper_bounds;
  // Non-missing values fall in bins 1..bins (bin 1 for fewer than two bounds).
  const auto bins = static_cast<uint32_t>(std::max<size_t>(u.size(), 1));
  const TreeNode split = tree.Node(node);
  uint32_t k = 0;
  if (split.is_categorical == 0) {
    // Bins up to the threshold go left: a prefix, found without a scan.
    k = std::min<uint32_t>(split.threshold_bin, bins);
  } else {
    while (k < bins && split.GoesLeft(k + 1)) ++k;
    for (uint32_t b = k + 1; b <= bins; ++b)
      if (split.GoesLeft(b)) return false;
  }
  if (k == 0) {
    *bound = kNaNLow;  // no value key is this low
  } else if (k == bins) {
    *bound = kNaNHigh - 1;  // every value key is below
  } else {
    *bound = Key<int32_t>(u[k - 1]);
  }
  return true;
}

// Appends the bins going left at category-bin node `node`: 4 words, bit b of
// word w for bin 64 * w + b.
void AppendLeftBins(const Tree& tree, int32_t node, std::vector<uint64_t>* left_bins) {
  uint64_t words[4] = {};
  for (uint32_t b = 0; b < 256; ++b)
    if (tree.GoesLeft(node, b)) words[b >> 6] |= uint64_t{1} << (b & 63);
  left_bins->insert(left_bins->end(), words, words + 4);
}

#if defined(__x86_64__)

// Keys of eight rows, eight features at a time: the lanes of Key and of the
// NaN substitution of RowKeys. Features [0, F / 8 * 8) of rows [0, 8) of
// X; returns the features done.
QUORVEL_TARGET_AVX2 int32_t RowKeys8Avx2(const float* X, int32_t F, int32_t* keys, size_t key_stride) {
  const int32_t features = F / 8 * 8;
  const __m256i magnitude = _mm256_set1_epi32(0x7FFFFFFF);
  for (int32_t f = 0; f < features; f += 8) {
    __m256 x[8];
#pragma GCC unroll 8
    for (int32_t q = 0; q < 8; ++q) x[q] = _mm256_loadu_ps(X + static_cast<size_t>(q) * F + f);
    Transpose8(x);  // x[e]: feature f + e of the eight rows
#pragma GCC unroll 8
    for (int32_t e = 0; e < 8; ++e) {
      const __m256i bits = _mm256_castps_si256(_mm256_add_ps(x[e], _mm256_setzero_ps()));
      const __m256i key = _mm256_xor_si256(bits, _mm256_and_si256(_mm256_srai_epi32(bits, 31), magnitude));
      const __m256 missing = _mm256_cmp_ps(x[e], x[e], _CMP_UNORD_Q);
      const __m256i low = _mm256_castps_si256(
          _mm256_blendv_ps(_mm256_castsi256_ps(key), _mm256_castsi256_ps(_mm256_set1_epi32(kNaNLow)), missing));
      const __m256i high = _mm256_castps_si256(
          _mm256_blendv_ps(_mm256_castsi256_ps(key), _mm256_castsi256_ps(_mm256_set1_epi32(kNaNHigh)), missing));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(keys + (f + e) * key_stride), low);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(keys + (F + f + e) * key_stride), high);
    }
  }
  return features;
}

// Rows [r, r + 8 * kVectors) of a tree with exclusion tests, eight rows a
// vector: the leaf positions no test rules out, then the lowest of them.
template <int32_t kVectors, class Test>
QUORVEL_TARGET_AVX2 inline void ExcludeRowsAvx2(const Test* tests, int32_t num_tests, const uint8_t* leaf_at,
                                                const int32_t* keys, int32_t key_stride, int32_t r, int16_t* leaf,
                                                int32_t leaf_stride) {
  __m256i open[kVectors];
  for (int32_t v = 0; v < kVectors; ++v) open[v] = _mm256_set1_epi32(-1);
  for (int32_t t = 0; t < num_tests; ++t) {
    const Test& test = tests[t];
    const int32_t* column = keys + static_cast<size_t>(test.column) * key_stride + r;
    const __m256i above = _mm256_set1_epi32(test.above);
    const __m256i kept = _mm256_set1_epi32(static_cast<int32_t>(test.kept));
    // The key is the compare's second operand, so its load folds into it.
#pragma GCC unroll 8
    for (int32_t v = 0; v < kVectors; ++v) {
      const __m256i key = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(column + 8 * v));
      open[v] = _mm256_and_si256(_mm256_or_si256(_mm256_cmpgt_epi32(above, key), kept), open[v]);
    }
  }
  // The 32 leaf numbers as bytes, each half in both 128-bit lanes, looked
  // up by byte shuffles: cheaper than a gather.
  const __m256i low_leaves = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(leaf_at)));
  const __m256i high_leaves =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(leaf_at + 16)));
  const __m256i upper_bytes_zero = _mm256_set1_epi32(static_cast<int32_t>(0x80808000u));
  for (int32_t v = 0; v < kVectors; ++v) {
    // The lowest open position: its bit alone, as a float, is 2^position
    // (-2^31 for bit 31), so the position is the exponent.
    const __m256i lowest = _mm256_and_si256(open[v], _mm256_sub_epi32(_mm256_setzero_si256(), open[v]));
    const __m256i power = _mm256_castps_si256(_mm256_cvtepi32_ps(lowest));
    const __m256i exponent = _mm256_and_si256(_mm256_srli_epi32(power, 23), _mm256_set1_epi32(255));
    const __m256i position = _mm256_sub_epi32(exponent, _mm256_set1_epi32(127));
    // A shuffle reads the low four bits of the position's byte and clears
    // the three bytes above it; bit 4 (moved to bit 7) picks the half.
    const __m256i index = _mm256_or_si256(position, upper_bytes_zero);
    const __m256i leaves = _mm256_blendv_epi8(_mm256_shuffle_epi8(low_leaves, index),
                                              _mm256_shuffle_epi8(high_leaves, index), _mm256_slli_epi32(position, 3));
    int16_t* out = leaf + static_cast<size_t>(r + 8 * v) * leaf_stride;
    if (leaf_stride == 1) {
      // Leaf numbers fit in 16 bits: pack, keep the two low quarters.
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(leaves, leaves), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    } else {
      alignas(32) int32_t numbers[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(numbers), leaves);
      for (int32_t q = 0; q < 8; ++q) out[static_cast<size_t>(q) * leaf_stride] = static_cast<int16_t>(numbers[q]);
    }
  }
}

// Rows [0, count / 8 * 8) by ExcludeRowsAvx2, up to 64 rows a pass (each
// test's bound and leaves loaded once for them). Returns the rows done.
template <class Test>
QUORVEL_TARGET_AVX2 int32_t ExcludeAvx2(const Test* tests, int32_t num_tests, const uint8_t* leaf_at,
                                        const int32_t* keys, int32_t key_stride, int32_t count, int16_t* leaf,
                                        int32_t leaf_stride) {
  int32_t r = 0;
  for (; r + 64 <= count; r += 64)
    ExcludeRowsAvx2<8>(tests, num_tests, leaf_at, keys, key_stride, r, leaf, leaf_stride);
  for (; r + 32 <= count; r += 32)
    ExcludeRowsAvx2<4>(tests, num_tests, leaf_at, keys, key_stride, r, leaf, leaf_stride);
  for (; r + 8 <= count; r += 8)
    ExcludeRowsAvx2<1>(tests, num_tests, leaf_at, keys, key_stride, r, leaf, leaf_stride);
  return r;
}

#endif

}  // namespace

ValueTrees::ValueTrees(const std::vector<BinMapper>& mappers)
    : num_features_(static_cast<int32_t>(mappers.size())), category_column_(mappers.size(), -1) {
  for (size_t f = 0; f < mappers.size(); ++f) {
    if (mappers[f].type != FeatureType::Categorical) continue;
    category_column_[f] = 2 * num_features_ + static_cast<int32_t>(category_features_.size());
    category_features_.push_back(static_cast<int32_t>(f));
    category_mappers_.push_back(mappers[f]);
  }
}

int32_t ValueTrees::Add(const Tree& tree, const std::vector<BinMapper>& mappers) {
  if (mappers.size() != static_cast<size_t>(num_features_)) return -1;
  const auto start = static_cast<int32_t>(nodes_.size());
  const size_t start_sets = left_bins_.size();
  const auto undo = [this, start, start_sets]() {
    nodes_.resize(start);
    leaf_.resize(start);
    left_bins_.resize(start_sets);
    return -1;
  };
  // Breadth first: slot i holds tree reference ref[i - start]. A tree has
  // 2 * NumNodes() + 1 slots; more means shared subtrees, left to Tree.
  std::vector<int32_t> ref{tree.num_leaves <= 1 ? ~0 : 0};
  std::vector<int32_t> slot_depth{0};
  const int32_t num_nodes = tree.NumNodes();
  const size_t max_slots = 2 * static_cast<size_t>(num_nodes) + 1;
  int32_t depth = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    const int32_t c = ref[i];
    const auto index = static_cast<int32_t>(start + i);
    // A leaf reads a column where NaN is high, so every key is above its bound.
    Node n{num_features_, kNaNLow, index - 1};
    int16_t leaf = 0;
    if (c < 0) {
      if (~c > std::numeric_limits<int16_t>::max()) return undo();
      leaf = static_cast<int16_t>(~c);
      depth = std::max(depth, slot_depth[i]);
    } else {
      const int32_t f = c < num_nodes ? tree.split_feature[c] : -1;
      if (f < 0 || f >= num_features_ || ref.size() + 2 > max_slots) return undo();
      if (static_cast<size_t>(f) < category_column_.size() && category_column_[f] >= 0) {
        if (mappers[f].type != FeatureType::Categorical) return undo();
        n.column = category_column_[f];
        n.bound = static_cast<int32_t>(left_bins_.size());
        AppendLeftBins(tree, c, &left_bins_);
      } else {
        if (counts_bounds_.size() < mappers.size()) counts_bounds_.resize(mappers.size(), -1);
        if (counts_bounds_[f] < 0) counts_bounds_[f] = CountsBounds(mappers[f]) ? 1 : 0;
        if (counts_bounds_[f] == 0 || !KeyBound(tree, c, mappers[f], &n.bound)) return undo();
        n.column = tree.GoesLeft(c, 0) ? f : num_features_ + f;
      }
      n.first_child = static_cast<int32_t>(start + ref.size());
      ref.push_back(tree.left_child[c]);
      ref.push_back(tree.right_child[c]);
      slot_depth.push_back(slot_depth[i] + 1);
      slot_depth.push_back(slot_depth[i] + 1);
    }
    nodes_.push_back(n);
    leaf_.push_back(leaf);
  }
  root_.push_back(start);
  depth_.push_back(depth);
  has_category_bins_.push_back(left_bins_.size() > start_sets ? 1 : 0);
  AddTests(start);
  return static_cast<int32_t>(root_.size()) - 1;
}

void ValueTrees::AddTests(int32_t root) {
  first_test_.push_back(-1);
  num_tests_.push_back(0);
  first_position_.push_back(static_cast<int32_t>(leaf_at_.size()));
  if (has_category_bins_.back() != 0) return;
  const auto is_leaf = [this](int32_t n) { return nodes_[n].first_child == n - 1; };
  // Leaf positions left to right, and the positions below each node.
  std::vector<int16_t> leaves;
  std::vector<Test> tests;
  std::vector<std::pair<int32_t, bool>> stack{{root, false}};
  std::vector<uint32_t> below(nodes_.size() - root, 0);
  while (!stack.empty()) {
    const auto [n, children_done] = stack.back();
    stack.pop_back();
    if (is_leaf(n)) {
      // Positions are bits of a 32-bit mask; leaf numbers are looked up as bytes.
      if (leaves.size() == kMaxPositions || leaf_[n] > 255) return;
      below[n - root] = uint32_t{1} << leaves.size();
      leaves.push_back(leaf_[n]);
      continue;
    }
    const int32_t left = nodes_[n].first_child;
    if (children_done) {
      below[n - root] = below[left - root] | below[left + 1 - root];
      tests.push_back({nodes_[n].column, nodes_[n].bound + 1, ~below[left - root]});
      continue;
    }
    stack.push_back({n, true});
    stack.push_back({left + 1, false});
    stack.push_back({left, false});
  }
  first_test_.back() = static_cast<int32_t>(tests_.size());
  num_tests_.back() = static_cast<int32_t>(tests.size());
  tests_.insert(tests_.end(), tests.begin(), tests.end());
  leaf_at_.insert(leaf_at_.end(), leaves.begin(), leaves.end());
  leaf_at_.resize(leaf_at_.size() + (kMaxPositions - leaves.size()), 0);
}

void ValueTrees::RowKeys(const float* x, int32_t* keys, int32_t key_stride) const {
  const int32_t F = num_features_;
  const size_t stride = static_cast<size_t>(key_stride);
  // Four features at a time; a last partial group through a padded copy.
  for (int32_t f = 0; f < F; f += 4) {
    const int32_t n = std::min(4, F - f);
    Float4 value = {};
    std::memcpy(&value, x + f, sizeof(float) * n);
    const Int4 missing = value != value;  // all ones in NaN lanes
    const Int4 key = Key<Int4>(value);
    const Int4 low = (missing & kNaNLow) | (~missing & key);
    const Int4 high = (missing & kNaNHigh) | (~missing & key);
    for (int32_t q = 0; q < n; ++q) {
      keys[(f + q) * stride] = low[q];
      keys[(F + f + q) * stride] = high[q];
    }
  }
  for (size_t j = 0; j < category_features_.size(); ++j)
    keys[(2 * F + j) * stride] = category_mappers_[j].MapValue(x[category_features_[j]]);
}

void ValueTrees::BatchKeys(const float* X, int32_t num_rows, int32_t* keys, int32_t key_stride,
                           bool vector_lanes) const {
  const int32_t F = num_features_;
  const size_t stride = static_cast<size_t>(key_stride);
  int32_t first = 0;
#if defined(__x86_64__)
  if (vector_lanes && F >= 8 && CpuHasAvx2()) {
    for (; first + 8 <= num_rows; first += 8) {
      const float* rows = X + static_cast<size_t>(first) * F;
      const int32_t done = RowKeys8Avx2(rows, F, keys + first, stride);
      // The last features and the category bins, row by row.
      for (int32_t q = 0; q < 8; ++q) {
        const float* x = rows + static_cast<size_t>(q) * F;
        int32_t* row_keys = keys + first + q;
        for (int32_t f = done; f < F; ++f) {
          const bool missing = x[f] != x[f];
          const int32_t key = Key<int32_t>(x[f]);
          row_keys[f * stride] = missing ? kNaNLow : key;
          row_keys[(F + f) * stride] = missing ? kNaNHigh : key;
        }
        for (size_t j = 0; j < category_features_.size(); ++j)
          row_keys[(2 * F + j) * stride] = category_mappers_[j].MapValue(x[category_features_[j]]);
      }
    }
  }
#endif
  for (int32_t r = first; r < num_rows; ++r) RowKeys(X + static_cast<size_t>(r) * F, keys + r, key_stride);
}

void ValueTrees::Leaves(int32_t index, const int32_t* keys, int32_t key_stride, int32_t count, int32_t* node,
                        int16_t* leaf, int32_t leaf_stride, bool vector_lanes) const {
  int32_t done = 0;
#if defined(__x86_64__)
  if (vector_lanes && first_test_[index] >= 0 && CpuHasAvx2()) {
    done = ExcludeAvx2(tests_.data() + first_test_[index], num_tests_[index],
                       leaf_at_.data() + first_position_[index], keys, key_stride, count, leaf, leaf_stride);
  }
#endif
  if (done == count) return;
  keys += done;
  leaf += static_cast<size_t>(done) * leaf_stride;
  count -= done;
  // Trees without category-bin nodes keep the single-comparison step.
  if (has_category_bins_[index] != 0) {
    Step<true>(index, keys, key_stride, count, node);
  } else {
    Step<false>(index, keys, key_stride, count, node);
  }
  for (int32_t r = 0; r < count; ++r) leaf[static_cast<size_t>(r) * leaf_stride] = leaf_[node[r]];
}

template <bool kCategoryBins>
void ValueTrees::Step(int32_t index, const int32_t* keys, int32_t key_stride, int32_t count, int32_t* node) const {
  const Node* nodes = nodes_.data();
  const uint64_t* left_bins = left_bins_.data();
  const int32_t first_bin_column = 2 * num_features_;
  const size_t stride = static_cast<size_t>(key_stride);
  const int32_t depth = depth_[index];
  for (int32_t r = 0; r < count; ++r) node[r] = root_[index];
  // All rows of a group take one step per pass, independent of each other,
  // so the steps overlap.
  for (int32_t g = 0; g < count; g += kGroup) {
    const int32_t end = std::min(count, g + kGroup);
    for (int32_t pass = 0; pass < depth; ++pass) {
      int32_t moved = 0;
      for (int32_t r = g; r < end; ++r) {
        const Node& n = nodes[node[r]];
        const int32_t key = keys[n.column * stride + r];
        int32_t right;
        if (kCategoryBins && n.column >= first_bin_column) {
          const auto bin = static_cast<uint32_t>(key);
          // Bins are 8-bit: every one has its bit.
          right = static_cast<int32_t>(((left_bins[n.bound + (bin >> 6)] >> (bin & 63)) & 1) == 0);
        } else {
          right = static_cast<int32_t>(key > n.bound);
        }
        const int32_t next = n.first_child + right;
        moved |= next ^ node[r];
        node[r] = next;
      }
      if (moved == 0) break;
    }
  }
}

}  // namespace quorvel
