/*
 * Splits an attentive block's output for one row into per-feature contributions. The output is
 * learning_rate times the sum over tokens of a weight c_p times that token tree's leaf values. c_p
 * comes from a rho-weighted softmax readout over heads, optionally mixed with self-attention, and
 * both are driven by the gate and token trees' leaf parameters. The constructor precomputes mean
 * parameters and values, the player trees, Shapley weights and the all-mean bias. Add gives the
 * value part by TreeSHAP at the row's weights, and the weight part by a Shapley game over trees at
 * their leaf or their mean. AddInteractions handles only row-independent weights.
 */
#include "quorvel/predict/block_contributions.h"

#include <algorithm>
#include <cmath>

#include "quorvel/common/errors.h"
#include "quorvel/objective/output_transform.h"

namespace quorvel {

namespace {

// Softmax in place, the largest score first subtracted as the block does.
void Softmax(double* s, int32_t n) {
  const double z = ShiftedExps(s, n, s);
  for (int32_t i = 0; i < n; ++i) s[i] /= z;
}

double Dot(const double* a, const double* b, int32_t n) {
  double s = 0.0;
  for (int32_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

bool BlockContributions::HasCovers(const AttentiveBlock& block) {
  // A single-leaf tree needs no covers, since its mean is its one leaf.
  if (!block.gate_tree.HasCovers() && block.gate_tree.num_leaves > 1) return false;
  for (const Tree& tree : block.token_trees)
    if (!tree.HasCovers() && tree.num_leaves > 1) return false;
  return true;
}

BlockContributions::BlockContributions(const AttentiveBlock& block, double learning_rate, double eta_attn)
    : block_(block),
      P_(block.num_tokens),
      H_(block.num_heads),
      V_(block.num_outputs),
      d_(block.d_attn),
      learning_rate_(learning_rate),
      eta_(eta_attn) {
  if (!HasCovers(block)) {
    throw DataError("feature contributions need the training covers of every tree, and this model has none "
                    "(a model read from a file saved without covers keeps none)");
  }
  // In score_tree mode the gate row holds the readout scores themselves, P per head, and token
  // trees carry no keys.
  score_tree_ = block.attention_mode == "score_tree";
  dq_ = score_tree_ ? P_ : d_;
  // Self-attention needs a block tier above 1 and stored queries.
  self_attention_ = block.tier > 1 && !block.sa_queries.empty();
  // 1 / sqrt(d), rounded to float precision, with d below 1 treated as 1; d = 16 gives 0.25.
  score_scale_ = static_cast<double>(static_cast<float>(1.0 / std::sqrt(static_cast<double>(std::max(1, d_)))));
  key_offset_.assign(P_ + 1, 0);
  value_offset_.assign(P_ + 1, 0);
  // Prefix sums over tokens: token p's keys start at key_offset_[p] with H * d entries per leaf,
  // and its values start at value_offset_[p] with V entries per leaf.
  for (int32_t p = 0; p < P_; ++p) {
    key_offset_[p + 1] = key_offset_[p] + int64_t{H_} * block.token_leaves[p] * d_;
    value_offset_[p + 1] = value_offset_[p] + int64_t{V_} * block.token_leaves[p];
  }

  param_at_.assign(P_ + 2, 0);
  // Each tree owns 2 * Width slots in a workspace row: its mean parameters first, then the row's
  // leaf.
  for (int32_t t = 0; t <= P_; ++t) param_at_[t + 1] = param_at_[t] + 2 * static_cast<size_t>(Width(t));
  leaf_share_.resize(P_ + 1);
  mean_params_.resize(P_ + 1);
  for (int32_t t = 0; t <= P_; ++t) {
    const Tree& tree = TreeOf(t);
    // A tree with one leaf puts share 1 on that leaf, so its mean parameters are that leaf's.
    if (tree.num_leaves > 1) {
      LeafShares(tree, &leaf_share_[t]);
    } else {
      leaf_share_[t].assign(1, 1.0);
    }
    const int32_t width = Width(t);
    mean_params_[t].assign(width, 0.0);
    std::vector<double> row(width);
    for (int32_t l = 0; l < tree.num_leaves; ++l) {
      Params(t, l, row.data());
      // mean_params_ is the share-weighted average of the leaves' parameters; it is the state used
      // for a tree absent from a coalition.
      for (int32_t i = 0; i < width; ++i) mean_params_[t][i] += leaf_share_[t][l] * row[i];
    }
  }
  mean_value_.assign(static_cast<size_t>(P_) * V_, 0.0);
  // mean_value_[p * V + k] is token p's share-weighted mean leaf value for output k.
  for (int32_t p = 0; p < P_; ++p)
    for (int32_t l = 0; l < block.token_leaves[p]; ++l)
      for (int32_t k = 0; k < V_; ++k)
        mean_value_[p * V_ + k] +=
            leaf_share_[p + 1][l] * static_cast<double>(block.leaf_values[value_offset_[p] + l * V_ + k]);

  token_features_.resize(P_);
  for (int32_t p = 0; p < P_; ++p) {
    std::vector<int32_t>& features = token_features_[p];
    features = block.token_trees[p].split_feature;
    // Sorted and deduplicated, so each split feature of a token tree appears once; AddInteractions
    // indexes its buffers by position in this list.
    std::sort(features.begin(), features.end());
    features.erase(std::unique(features.begin(), features.end()), features.end());
  }

  // A one-token block gives its token the whole weight on every row.
  if (P_ > 1) {
    // A player is a tree whose leaf can move its parameters: more than one leaf and a nonzero
    // width. Token trees in score_tree mode without self-attention have width 0, so there only the
    // gate tree can be a player.
    for (int32_t t = 0; t <= P_; ++t)
      if (TreeOf(t).num_leaves > 1 && Width(t) > 0) players_.push_back(t);
  }
  const auto T = static_cast<int32_t>(players_.size());
  coalition_weight_.assign(std::max(T, 1), 0.0);
  for (int32_t s = 0; s < T; ++s) {
    // s! (T - s - 1)! / T!, as a product of ratios that stays in range.
    double w = 1.0 / T;
    // Example T = 3: s 0 gives 1/3, s 1 gives 1/3 * 1/2 = 1/6, and s 2 gives 1/6 * 2 = 1/3,
    // matching 2! 0! / 3!.
    for (int32_t i = 1; i <= s; ++i) w *= static_cast<double>(i) / (T - i);
    coalition_weight_[s] = w;
  }

  Workspace work;
  const std::vector<int32_t> leaves(P_ + 1, 0);
  // Leaf 0 is only a placeholder, because present 0 reads every tree in its mean state.
  ScoreTables(leaves.data(), &work);
  std::vector<double> c(P_);
  ValueWeights(work, 0, c.data());
  // Without players the weights are the same on every row.
  if (players_.empty()) fixed_weights_ = c;
  bias_.assign(V_, 0.0);
  for (int32_t k = 0; k < V_; ++k) {
    double m = 0.0;
    for (int32_t p = 0; p < P_; ++p) m += c[p] * mean_value_[p * V_ + k];
    // bias_ is the output with every tree at its mean parameters and every token at its mean
    // value.
    bias_[k] = learning_rate_ * m;
  }
}

int32_t BlockContributions::Width(int32_t t) const {
  // The gate's width is H * dq: H * P scores in score_tree mode, otherwise H query vectors of
  // length d. A token's width is its keys (absent in score_tree mode) plus its self-attention
  // queries and keys.
  if (t == 0) return H_ * dq_;
  return (score_tree_ ? 0 : H_ * d_) + (self_attention_ ? 2 * H_ * d_ : 0);
}

void BlockContributions::Params(int32_t t, int32_t leaf, double* out) const {
  const int32_t width = Width(t);
  // Leaf -1 selects the mean parameters.
  if (leaf < 0) {
    std::copy(mean_params_[t].begin(), mean_params_[t].end(), out);
    return;
  }
  if (t == 0) {
    const float* row = block_.gate_table.data() + static_cast<size_t>(leaf) * width;
    for (int32_t i = 0; i < width; ++i) out[i] = row[i];
    return;
  }
  const int32_t p = t - 1;
  const int32_t span = H_ * d_;
  // Keys, self-attention queries and self-attention keys share one layout, so one offset finds the
  // leaf in all three arrays.
  const size_t at = key_offset_[p] + static_cast<size_t>(leaf) * span;
  int32_t i = 0;
  if (!score_tree_)
    for (int32_t e = 0; e < span; ++e) out[i++] = block_.keys[at + e];
  if (self_attention_) {
    for (int32_t e = 0; e < span; ++e) out[i++] = block_.sa_queries[at + e];
    for (int32_t e = 0; e < span; ++e) out[i++] = block_.sa_keys[at + e];
  }
}

void BlockContributions::ScoreTables(const int32_t* leaf, Workspace* work) const {
  // Each tree's parameters at its mean (state 0) and at the row's leaf (state 1).
  work->rows.resize(param_at_[P_ + 1]);
  for (int32_t t = 0; t <= P_; ++t) {
    Params(t, -1, work->rows.data() + param_at_[t]);
    Params(t, leaf[t], work->rows.data() + param_at_[t] + Width(t));
  }
  auto param = [&](int32_t t, int32_t state) { return work->rows.data() + param_at_[t] + state * Width(t); };
  work->scores.resize(static_cast<size_t>(H_) * P_ * 4);
  for (int32_t h = 0; h < H_; ++h)
    for (int32_t p = 0; p < P_; ++p)
      for (int32_t gs = 0; gs < 2; ++gs)
        for (int32_t ts = 0; ts < 2; ++ts) {
          const double bias = block_.readout_bias[h * P_ + p];
          // gs picks the gate's state and ts the token's. In score_tree mode the score ignores ts,
          // so both token states hold the same value.
          const double s = score_tree_ ? param(0, gs)[h * P_ + p] + bias
                                       : Dot(param(0, gs) + h * d_, param(p + 1, ts) + h * d_, d_) * score_scale_ + bias;
          // Layout is head, token, gate state, token state, so there are four entries per (h, p).
          work->scores[((h * P_ + p) * 2 + gs) * 2 + ts] = s;
        }
  ShiftedExpTable(H_, P_, work->scores, &work->score_exps);
  if (!self_attention_) return;
  const int32_t span = H_ * d_;
  // Inside a token's parameter row, the self-attention queries start after the keys, or at 0 when
  // there are no keys. The self-attention keys follow one span later.
  const int32_t query_at = score_tree_ ? 0 : span;
  // Masks apply only when there is one per token, and bit m of token j's mask lets j attend to m.
  const bool masked = block_.attn_masks.size() == static_cast<size_t>(P_);
  work->self_scores.resize(static_cast<size_t>(H_) * P_ * P_ * 4);
  for (int32_t h = 0; h < H_; ++h)
    for (int32_t j = 0; j < P_; ++j)
      for (int32_t m = 0; m < P_; ++m)
        for (int32_t js = 0; js < 2; ++js)
          for (int32_t ms = 0; ms < 2; ++ms) {
            // A masked pair keeps -1e30, whose exponent underflows to 0 after the shift.
            double s = -1e30;
            if (!masked || ((static_cast<uint32_t>(block_.attn_masks[j]) >> m) & 1u) != 0) {
              s = Dot(param(j + 1, js) + query_at + h * d_, param(m + 1, ms) + query_at + span + h * d_, d_) *
                      score_scale_ +
                  block_.sa_bias[(h * P_ + j) * P_ + m];
            }
            // Layout is head, query token j, key token m, j's state, m's state.
            work->self_scores[(((h * P_ + j) * P_ + m) * 2 + js) * 2 + ms] = s;
          }
  ShiftedExpTable(H_ * P_, P_, work->self_scores, &work->self_exps);
}

void BlockContributions::ShiftedExpTable(int32_t groups, int32_t count, const std::vector<double>& scores,
                                         std::vector<double>* exps) {
  // Each group's softmax over `count` entries (4 states each) shifted by the
  // group's largest score in any state: a coalition's softmax is then the
  // ratio of table entries, with no exp per coalition.
  exps->resize(scores.size());
  const int32_t stride = count * 4;
  for (int32_t g = 0; g < groups; ++g) {
    const double* s = scores.data() + static_cast<size_t>(g) * stride;
    double mx = s[0];
    // The maximum spans all four states, so whichever states a coalition picks, no exponent
    // exceeds 1.
    for (int32_t i = 1; i < stride; ++i) mx = std::max(mx, s[i]);
    for (int32_t i = 0; i < stride; ++i) (*exps)[static_cast<size_t>(g) * stride + i] = std::exp(s[i] - mx);
  }
}

void BlockContributions::Normalise(const double* scores, const double* exps, int32_t count, double* out) {
  double z = 0.0;
  for (int32_t i = 0; i < count; ++i) z += exps[i];
  // Example: if the group maximum is 0 in another state and the chosen scores are all -800, every
  // exponent underflows and z is 0, so the softmax is recomputed from the scores.
  if (z > 0.0 && std::isfinite(z)) {
    const double inv = 1.0 / z;
    for (int32_t i = 0; i < count; ++i) out[i] = exps[i] * inv;
    return;
  }
  // Every entry fell far below the group's largest score: shift by this one's.
  std::copy(scores, scores + count, out);
  Softmax(out, count);
}

void BlockContributions::ReadoutWeights(const Workspace& work, uint32_t present, double* w) const {
  double a[kMaxTokens] = {}, e[kMaxTokens] = {}, s[kMaxTokens] = {};
  // Bit 0 of present puts the gate tree at the row's leaf, and bit p + 1 does the same for token
  // p; a clear bit means the mean state.
  const int32_t gs = static_cast<int32_t>(present & 1u);
  std::fill(w, w + P_, 0.0);
  for (int32_t h = 0; h < H_; ++h) {
    double z = 0.0;
    for (int32_t p = 0; p < P_; ++p) {
      e[p] = work.score_exps[((h * P_ + p) * 2 + gs) * 2 + static_cast<int32_t>((present >> (p + 1)) & 1u)];
      z += e[p];
    }
    if (z > 0.0 && std::isfinite(z)) {
      const double scale = block_.rho[h] / z;
      // Each head's softmax over tokens is weighted by rho[h] and summed into w.
      for (int32_t p = 0; p < P_; ++p) w[p] += scale * e[p];
      continue;
    }
    // Fallback for a head whose exponents underflowed: recompute its softmax from the raw scores.
    for (int32_t p = 0; p < P_; ++p)
      s[p] = work.scores[((h * P_ + p) * 2 + gs) * 2 + static_cast<int32_t>((present >> (p + 1)) & 1u)];
    Normalise(s, e, P_, a);
    for (int32_t p = 0; p < P_; ++p) w[p] += block_.rho[h] * a[p];
  }
}

void BlockContributions::SelfAttention(const Workspace& work, uint32_t present, int32_t h, int32_t j,
                                       double* beta) const {
  double e[kMaxTokens] = {}, s[kMaxTokens] = {};
  const int32_t js = static_cast<int32_t>((present >> (j + 1)) & 1u);
  for (int32_t m = 0; m < P_; ++m) {
    const size_t at = (((h * P_ + j) * P_ + m) * 2 + js) * 2 + static_cast<int32_t>((present >> (m + 1)) & 1u);
    s[m] = work.self_scores[at];
    e[m] = work.self_exps[at];
  }
  Normalise(s, e, P_, beta);
}

void BlockContributions::ValueWeights(const Workspace& work, uint32_t present, double* c) const {
  double w[kMaxTokens];
  ReadoutWeights(work, present, w);
  if (!self_attention_) {
    std::copy(w, w + P_, c);
    return;
  }
  double beta[kMaxTokens];
  // c = (1 - eta) w + eta * sum over heads h and query tokens j of rho_a[h] * w[j] * beta_{h,j}.
  for (int32_t m = 0; m < P_; ++m) c[m] = (1.0 - eta_) * w[m];
  for (int32_t h = 0; h < H_; ++h)
    for (int32_t j = 0; j < P_; ++j) {
      SelfAttention(work, present, h, j, beta);
      const double share = eta_ * block_.rho_a[h] * w[j];
      for (int32_t m = 0; m < P_; ++m) c[m] += share * beta[m];
    }
}

void BlockContributions::GameValue(Workspace* work, uint32_t present, double* value) const {
  // m = sum_p c_p mu_p, with the self-attention mix of each query summed
  // straight into it rather than into c.
  const int32_t V = V_;
  double w[kMaxTokens];
  ReadoutWeights(*work, present, w);
  const double keep = self_attention_ ? 1.0 - eta_ : 1.0;
  for (int32_t k = 0; k < V; ++k) {
    double m = 0.0;
    for (int32_t p = 0; p < P_; ++p) m += w[p] * mean_value_[p * V + k];
    value[k] = keep * m;
  }
  if (!self_attention_) return;
  std::vector<double>& mixed = work->mixed;
  mixed.resize(V);
  for (int32_t h = 0; h < H_; ++h)
    for (int32_t j = 0; j < P_; ++j) {
      const int32_t js = static_cast<int32_t>((present >> (j + 1)) & 1u);
      // exps points at query j in state js, and key m's entry sits at m * 4 plus m's state.
      const double* exps = work->self_exps.data() + static_cast<size_t>((h * P_ + j) * P_) * 4 + js * 2;
      double z = 0.0;
      std::fill(mixed.begin(), mixed.end(), 0.0);
      for (int32_t m = 0; m < P_; ++m) {
        const double e = exps[m * 4 + static_cast<int32_t>((present >> (m + 1)) & 1u)];
        z += e;
        // Left unnormalised: the sum of exponents is divided out once through share rather than
        // per key.
        for (int32_t k = 0; k < V; ++k) mixed[k] += e * mean_value_[m * V + k];
      }
      // Same underflow fallback as Normalise. mixed then holds normalised weights, so z becomes 1.
      if (!(z > 0.0 && std::isfinite(z))) {
        double beta[kMaxTokens];
        SelfAttention(*work, present, h, j, beta);
        std::fill(mixed.begin(), mixed.end(), 0.0);
        for (int32_t m = 0; m < P_; ++m)
          for (int32_t k = 0; k < V; ++k) mixed[k] += beta[m] * mean_value_[m * V + k];
        z = 1.0;
      }
      const double share = eta_ * block_.rho_a[h] * w[j] / z;
      for (int32_t k = 0; k < V; ++k) value[k] += share * mixed[k];
    }
}

void BlockContributions::Add(const uint8_t* row_bins, double* phi, Workspace* work) const {
  int32_t leaf[kMaxTokens + 1];
  // Each tree's leaf for this row, with the gate tree at index 0.
  for (int32_t t = 0; t <= P_; ++t) leaf[t] = TreeOf(t).LeafOfRow(row_bins);
  auto bin_of = [row_bins](int32_t feature) -> uint32_t { return row_bins[feature]; };
  const int32_t V = V_;

  const auto T = static_cast<int32_t>(players_.size());
  double c[kMaxTokens];
  if (T == 0) {
    std::copy(fixed_weights_.begin(), fixed_weights_.end(), c);
  } else {
    ScoreTables(leaf, work);
    // ~0u puts every tree at the row's leaf, giving the row's actual weights.
    ValueWeights(*work, ~0u, c);
  }

  // Value part: each token tree's TreeSHAP, scaled by the row's weight of it.
  for (int32_t p = 0; p < P_; ++p) {
    const double scale = learning_rate_ * c[p];
    const float* values = block_.leaf_values.data() + value_offset_[p];
    // shap.Run reports (feature, coefficient, leaf) triples, and each adds the coefficient times
    // that leaf's values, scaled by the token's weight.
    work->shap.Run(block_.token_trees[p], bin_of, [&](int32_t f, double coef, int32_t l) {
      const double x = scale * coef;
      for (int32_t k = 0; k < V; ++k) phi[static_cast<size_t>(f) * V + k] += x * values[l * V + k];
    });
  }
  // With no players the weights do not depend on the row, so there is no weight part.
  if (T == 0) return;

  // Weight part: m(S) for every coalition S of the players, then each
  // player's Shapley value.
  const size_t coalitions = size_t{1} << T;
  work->game.assign(V, 0.0);
  // Shapley values in one pass: m(S) enters a_t with weight W(|S| - 1) when
  // t is in S and -W(|S|) when it is not.
  work->share.assign(static_cast<size_t>(T) * V, 0.0);
  for (size_t mask = 0; mask < coalitions; ++mask) {
    uint32_t present = 0;
    int32_t size = 0;
    for (int32_t i = 0; i < T; ++i)
      if ((mask >> i) & 1u) {
        // Player i's tree index sets its bit in present, the same bits that ReadoutWeights and
        // GameValue read.
        present |= 1u << players_[i];
        ++size;
      }
    double* m = work->game.data();
    GameValue(work, present, m);
    for (int32_t i = 0; i < T; ++i) {
      double* a = work->share.data() + static_cast<size_t>(i) * V;
      // coalition_weight_[size - 1] is read only when i is in the mask, so size is at least 1.
      // coalition_weight_[size] is read only when i is absent, so size is below T.
      const double w = ((mask >> i) & 1u) ? coalition_weight_[size - 1] : -coalition_weight_[size];
      for (int32_t k = 0; k < V; ++k) a[k] += w * m[k];
    }
  }
  std::vector<double>& scalar = work->scalar;
  for (int32_t i = 0; i < T; ++i) {
    const double* a = work->share.data() + static_cast<size_t>(i) * V;
    // The tree's share goes to its features by how far each moves the tree's
    // parameters along the row's displacement from their mean.
    const int32_t t = players_[i];
    const Tree& tree = TreeOf(t);
    const int32_t width = Width(t);
    const double* mean = mean_params_[t].data();
    std::vector<double>& row = work->row;
    std::vector<double>& delta = work->delta;
    row.resize(width);
    delta.resize(width);
    Params(t, leaf[t], row.data());
    for (int32_t e = 0; e < width; ++e) delta[e] = row[e] - mean[e];
    const double norm2 = Dot(delta.data(), delta.data(), width);
    // A row whose leaf parameters equal the mean has no direction to project on, and its share is
    // not distributed.
    if (norm2 == 0.0) continue;
    scalar.resize(tree.num_leaves);
    for (int32_t l = 0; l < tree.num_leaves; ++l) {
      Params(t, l, row.data());
      for (int32_t e = 0; e < width; ++e) row[e] -= mean[e];
      // Projection of each leaf's displacement onto the row's; the row's own leaf gets 1 up to
      // rounding.
      scalar[l] = Dot(row.data(), delta.data(), width) / norm2;
    }
    work->shap.Run(tree, bin_of, [&](int32_t f, double coef, int32_t l) {
      const double x = learning_rate_ * coef * scalar[l];
      for (int32_t k = 0; k < V; ++k) phi[static_cast<size_t>(f) * V + k] += x * a[k];
    });
  }
}

void BlockContributions::AddInteractions(const uint8_t* row_bins, int32_t width, double* out,
                                         Workspace* work) const {
  // Interactions use fixed_weights_, so blocks whose weights depend on the row are refused.
  if (WeightsVary()) throw DataError("AddInteractions: the block's value weights vary by row");
  auto bin_of = [row_bins](int32_t feature) -> uint32_t { return row_bins[feature]; };
  const int32_t V = V_;
  const size_t plane = static_cast<size_t>(width) * width;
  // slot is indexed by feature id, so every split feature must be below width.
  if (work->slot.size() < static_cast<size_t>(width)) work->slot.resize(width);
  for (int32_t p = 0; p < P_; ++p) {
    const std::vector<int32_t>& features = token_features_[p];
    const auto u = static_cast<int32_t>(features.size());
    if (u == 0) continue;
    const Tree& tree = block_.token_trees[p];
    const double scale = learning_rate_ * fixed_weights_[p];
    const float* values = block_.leaf_values.data() + value_offset_[p];
    // Maps each of this tree's features to its position in token_features_[p].
    for (int32_t a = 0; a < u; ++a) work->slot[features[a]] = a;
    work->own.assign(static_cast<size_t>(u) * V, 0.0);
    work->pair.assign(static_cast<size_t>(u) * u * V, 0.0);
    double* own = work->own.data();
    double* pair = work->pair.data();
    const int32_t* slot = work->slot.data();
    // Half the change feature i makes to every other feature's value.
    const double half = 0.5 * scale;
    work->shap.RunWithPairs(
        tree, bin_of,
        [&](int32_t f, double coef, int32_t l) {
          const double x = scale * coef;
          for (int32_t k = 0; k < V; ++k) own[static_cast<size_t>(slot[f]) * V + k] += x * values[l * V + k];
        },
        [&](int32_t i, int32_t j, double coef, int32_t l) {
          const double x = half * coef;
          double* at = pair + (static_cast<size_t>(slot[i]) * u + slot[j]) * V;
          for (int32_t k = 0; k < V; ++k) at[k] += x * values[l * V + k];
        });
    // The two halves of a pair are equal in exact arithmetic; their mean
    // makes the matrix symmetric to the bit.
    for (int32_t k = 0; k < V; ++k) {
      // out holds V planes, each width by width, and accumulates over tokens.
      double* plane_k = out + k * plane;
      for (int32_t a = 0; a < u; ++a) {
        const int32_t i = features[a];
        double off = 0.0;
        for (int32_t b = 0; b < u; ++b) {
          if (b == a) continue;
          const double value =
              0.5 * (pair[(static_cast<size_t>(a) * u + b) * V + k] + pair[(static_cast<size_t>(b) * u + a) * V + k]);
          plane_k[static_cast<size_t>(i) * width + features[b]] += value;
          off += value;
        }
        // The diagonal takes the main effect minus the row's off-diagonal sum, so each row of the
        // matrix sums to that feature's TreeSHAP value. Example: main effect 0.6 with
        // off-diagonals 0.1 and 0.2 gives a diagonal of 0.3.
        plane_k[static_cast<size_t>(i) * width + i] += own[static_cast<size_t>(a) * V + k] - off;
      }
    }
  }
}

}  // namespace quorvel
