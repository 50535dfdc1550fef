#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/model/attentive_block.h"
#include "quorvel/predict/tree_shap.h"

namespace quorvel {

// Per-feature attribution of one block's score update, learning_rate * f(x)
// with f = sum_p c_p(x) * v_p(x): c_p the value weights the attention gives
// token p (the readout weights, mixed through self-attention at tier 2),
// v_p the leaf value of token tree p. docs/contributions.md derives it:
//
//   value part   feature i gets sum_p c_p(x) * phi_i(tree p), TreeSHAP of each
//                token tree: exact when the weights do not vary by row;
//   weight part  m(x) = sum_p c_p(x) * mu_p (mu_p: tree p's expected value)
//                varies with the trees that set the weights; its change from
//                m0 (every such tree at its cover-weighted mean) is shared
//                among those trees by their Shapley values, and each tree's
//                share among its features by the TreeSHAP values of the
//                tree's attention parameters, projected on the row's
//                displacement from their mean.
//
// Bias() is learning_rate * m0, the same for every row. Needs covers on every
// tree of the block (Tree::HasCovers). The weight part enumerates the 2^T
// coalitions of the T trees that move the weights (T <= P + 1; 0 when P is 1).
class BlockContributions {
 public:
  // Per-thread buffers of Add.
  struct Workspace {
    TreeShap shap;
    std::vector<double> scores, self_scores, score_exps, self_exps, game, rows, scalar, share, row, delta, mixed;
    std::vector<double> own, pair;  // AddInteractions: one tree's values by its features
    std::vector<int32_t> slot;      // feature -> its place among one tree's features
  };

  BlockContributions(const AttentiveBlock& block, double learning_rate, double eta_attn);

  // V values: learning_rate times the block's output at the mean of every tree.
  const std::vector<double>& Bias() const { return bias_; }

  // Adds the row's attribution to phi[f * V + k] (feature f, output k); the
  // row gives its bin of feature f as row_bins[f].
  void Add(const uint8_t* row_bins, double* phi, Workspace* work) const;

  // Whether the value weights differ between rows (the attention has trees
  // that move them); AddInteractions needs them fixed.
  bool WeightsVary() const { return !players_.empty(); }

  // Adds the row's pairwise SHAP interaction values of the block to
  // out[(k * width + i) * width + j] (features i, j < width - 1, output k):
  // with fixed weights, each token tree's interaction values scaled by its
  // weight. The matrix is symmetric and row i sums to feature i's value of
  // Add; the diagonal holds what is left, the main effect.
  void AddInteractions(const uint8_t* row_bins, int32_t width, double* out, Workspace* work) const;

  // Whether every tree of the block carries covers.
  static bool HasCovers(const AttentiveBlock& block);

 private:
  // Tree t: the gate tree when t == 0, token tree t - 1 otherwise.
  const Tree& TreeOf(int32_t t) const { return t == 0 ? block_.gate_tree : block_.token_trees[t - 1]; }
  // The attention parameters of tree t's leaf `leaf` (leaf < 0: their
  // cover-weighted mean), concatenated; Width(t) values.
  void Params(int32_t t, int32_t leaf, double* out) const;
  int32_t Width(int32_t t) const;
  // Fills work->scores and work->self_scores for the row's leaves: every
  // attention score with each tree at its leaf (state 1) or mean (state 0).
  void ScoreTables(const int32_t* leaf, Workspace* work) const;
  // Value weights c (P values) with tree t at its leaf when bit t of
  // `present` is set, else at its mean.
  void ValueWeights(const Workspace& work, uint32_t present, double* c) const;
  // The readout weights w (P values) and, for head h and query token j, the
  // self-attention weights beta (P values), with the trees of `present` at
  // their leaves.
  void ReadoutWeights(const Workspace& work, uint32_t present, double* w) const;
  void SelfAttention(const Workspace& work, uint32_t present, int32_t h, int32_t j, double* beta) const;
  // m(present) = sum_p c_p * mu_p, V values.
  void GameValue(Workspace* work, uint32_t present, double* value) const;
  static void ShiftedExpTable(int32_t groups, int32_t count, const std::vector<double>& scores,
                              std::vector<double>* exps);
  // Softmax of `count` scores, from their ShiftedExpTable entries `exps`.
  static void Normalise(const double* scores, const double* exps, int32_t count, double* out);

  const AttentiveBlock& block_;
  int32_t P_, H_, V_, d_, dq_;
  double learning_rate_, eta_;
  bool score_tree_, self_attention_;
  double score_scale_;
  std::vector<int64_t> key_offset_, value_offset_;
  std::vector<size_t> param_at_;                  // tree t's two parameter rows in Workspace::rows
  std::vector<std::vector<double>> leaf_share_;   // per tree t: LeafShares
  std::vector<std::vector<double>> mean_params_;  // per tree t: Params(t, -1)
  std::vector<double> mean_value_;                // mu_p[k] at p * V + k
  std::vector<std::vector<int32_t>> token_features_;  // per token tree: the features it tests, once each
  std::vector<int32_t> players_;                  // trees that move the weights
  std::vector<double> coalition_weight_;          // s! (T - s - 1)! / T! by coalition size s
  std::vector<double> fixed_weights_;             // c of every row when there are no players
  std::vector<double> bias_;
};

}  // namespace quorvel
