/*
 * Trains one attentive block per boosting iteration. TrainOneIter computes objective gradients
 * from the current scores. It then draws the bag and every feature sample from one generator keyed
 * by seed and iteration. Next it grows one tree per token on attention-weighted targets and a gate
 * tree on gradients built from the token leaves. AttentionEngine, Refitter and LineSearch then fit
 * leaf values and attention, and learning_rate times the output is added to the scores. Leaf
 * numbers for all rows live in work_.leaf_index, one N-entry slot per token tree, with slot P for
 * the gate tree. StartAt, called before the first TrainOneIter of a resumed run, restores the bag,
 * head statistics and warning state.
 */
#include "quorvel/boosting/block_trainer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "quorvel/attention/line_search.h"
#include "quorvel/attention/refitter.h"
#include "quorvel/boosting/head_similarity.h"
#include "quorvel/boosting/row_sampler.h"
#include "quorvel/boosting/tree_targets.h"
#include "quorvel/common/collective.h"
#include "quorvel/common/errors.h"
#include "quorvel/common/log.h"
#include "quorvel/common/parallel.h"
#include "quorvel/config/feature_lists.h"
#include "quorvel/data/dataset.h"
#include "quorvel/objective/objective.h"
#include "quorvel/tree/leaf_router.h"

namespace quorvel {

namespace {

// At tier 0 the one tree per block carries the constraints itself; above
// it, monotone constraints are refused and the groups are the tokens.
TreeConstraints TreeConstraintsOf(const Config& config, int32_t num_features) {
  TreeConstraints constraints;
  // Above tier 0 the returned constraints are empty.
  if (config.tier != 0) return constraints;
  std::vector<int8_t> monotone = ParseMonotoneConstraints(config.monotone_constraints);
  // Monotone constraints are stored only when at least one feature has one.
  if (AnyMonotone(monotone)) constraints.monotone = std::move(monotone);
  const std::vector<std::vector<int32_t>> groups = ParseFeatureGroups(config.token_plan);
  if (!groups.empty()) {
    constraints.group_of = GroupOfFeature(
        ResolveFeatureGroups(groups, num_features, std::numeric_limits<int32_t>::max()), num_features);
  }
  return constraints;
}

}  // namespace

// The initialisers run in header declaration order. num_data_ and num_outputs_ are declared before
// grad_ and hess_, so they are set before sizing them, and own_time_split_ precedes time_split_.
BlockTrainer::BlockTrainer(const Config& config, const Dataset& dataset, const Objective& objective,
                           TimeSplit* time_split)
    : config_(config),
      dataset_(dataset),
      objective_(objective),
      num_data_(dataset.NumData()),
      num_tokens_(config.tier > 0 ? config.num_tokens : 1),
      num_heads_(config.tier > 0 ? config.num_heads : 1),
      num_outputs_(config.num_class >= 2 ? config.num_class : 1),
      d_attn_(config.d_attn),
      attention_mode_(config.Mode()),
      attn_mask_(config.Mask()),
      grad_(static_cast<size_t>(num_data_) * num_outputs_, 0.0),
      hess_(static_cast<size_t>(num_data_) * num_outputs_, 0.0),
      warmup_iters_(WarmupIters(config.num_iterations, config.attn_warmup)),
      bins_(dataset.Bins()),
      rows_(GlobalRows(dataset.NumData())),
      learner_(config, dataset.Bins(), num_data_, dataset.NumFeatures(), dataset.CategoricalFlags(),
               TreeConstraintsOf(config, dataset.NumFeatures())),
      time_split_(time_split != nullptr ? time_split : &own_time_split_) {
  // The cache budget is given in megabytes and shifted into bytes. Example: 256 becomes 268435456.
  work_.Allocate(num_data_, num_tokens_, num_heads_, num_outputs_, config.tier, int64_t{config.attn_cache_mb} << 20);
}

int32_t BlockTrainer::WarmupIters(int32_t num_iterations, int32_t attn_warmup) {
  // Warm-up never exceeds a fifth of the iterations, or 1 below 10 iterations. Example: 100
  // iterations with attn_warmup 50 gives min(20, 50) = 20.
  const int32_t ramp = num_iterations < 10 ? 1 : num_iterations / 5;
  return std::min(ramp, attn_warmup);
}

void BlockTrainer::StartAt(int32_t iter, const std::vector<double>& head_stats, bool head_stats_valid,
                           bool heads_warned) {
  // Empty statistics are accepted and leave the current ones in place.
  if (!head_stats.empty() && head_stats.size() != work_.head_stats.size()) {
    throw TrainError("head statistics of " + std::to_string(head_stats.size()) + " values, expected " +
                     std::to_string(work_.head_stats.size()));
  }
  if (!head_stats.empty()) work_.head_stats = head_stats;
  // Statistics are valid only when some were given.
  work_.head_stats_valid = head_stats_valid && !head_stats.empty();
  heads_warned_ = heads_warned;
  // The bag in use at `iter` is the one drawn by the last redraw before it;
  // the generator of that iteration draws it again.
  const int32_t period = std::max(config_.bagging_freq, 1);
  // Bags are redrawn at iterations 1, 1 + period, 1 + 2*period and so on. Example: with period 5,
  // iteration 8 uses the bag drawn at 8 - (7 % 5) = 6, while iteration 6 returns early because
  // TrainOneIter redraws it itself.
  const int32_t drawn_at = iter - (iter - 1) % period;
  if (drawn_at == iter || BaggingDisabled(config_.bagging_fraction)) return;
  // This is the same generator that iteration drew with, so the replayed bag is identical.
  Xorshift128Plus rng = MakeIterationGenerator(config_.seed, drawn_at);
  bag_.clear();
  UpdateBag(config_.bagging_fraction, config_.bagging_freq, drawn_at, num_data_, rng, bag_, rows_.first,
            rows_.total);
}

namespace {

// How token `token`'s tree targets weigh the gradients.
TokenWeighting WeightingOf(const Config& config, int32_t num_tokens, int32_t token,
                           const std::vector<float>& weights) {
  TokenWeighting weighting;
  weighting.num_tokens = num_tokens;
  weighting.token = token;
  weighting.beta_uniform_mix = config.beta_uniform_mix;
  weighting.h_min = config.h_min;
  // A pointer, not a copy: `weights` must outlive every use of the returned weighting.
  weighting.readout_weight = &weights;
  return weighting;
}

}  // namespace

const std::vector<double>& BlockTrainer::MakeGateGH(const std::vector<Tree>& token_trees, bool* vanishes) {
  std::vector<int32_t> token_leaves(token_trees.size());
  for (size_t p = 0; p < token_trees.size(); ++p) token_leaves[p] = token_trees[p].num_leaves;
  // Reads the token leaves in work_.leaf_index, so every row's token leaves must be written before
  // this call.
  GateGradients(work_.leaf_index, token_leaves, grad_, hess_, num_data_, num_outputs_, config_.lambda_v,
                &gate_grad_, vanishes);
  // A reference to a member, overwritten by the next call.
  return gate_grad_;
}

int16_t* BlockTrainer::LeavesFromLearner(int32_t slot) {
  // Under bagging the learner gets null and writes no leaves. AssignLeaves routes every row
  // afterwards.
  return bag_.empty() ? work_.leaf_index.data() + static_cast<size_t>(slot) * num_data_ : nullptr;
}

void BlockTrainer::AssignLeaves(const Tree& tree, int32_t slot) {
  int16_t* leaf_of = work_.leaf_index.data() + static_cast<size_t>(slot) * num_data_;
  // A tree of at most one leaf sends every row to leaf 0, so no routing is needed.
  if (tree.num_leaves <= 1) {
    std::fill(leaf_of, leaf_of + num_data_, int16_t{0});
    return;
  }
  const LeafRouter router(tree, bins_);
  // Each worker writes only its own row range of leaf_of.
  ParallelForRange(num_data_, kRowGrain,
                   [&](int64_t begin, int64_t end, int32_t) { router.Route(begin, end, leaf_of, 1); });
}

AttentiveBlock BlockTrainer::TrainOneIter(int32_t iter, std::vector<double>& scores,
                                          const std::vector<float>& prev_readout_weight) {
  const int32_t n = num_data_;
  const int32_t num_tokens = num_tokens_;
  const int32_t num_outputs = num_outputs_;
  const int32_t tier = config_.tier;

  TimeSplit::Timer timer(*time_split_);
  const std::vector<float>& weights = dataset_.Weights();
  // Gradients and Hessians come from the scores of all previous blocks.
  objective_.GetGradients(scores.data(), n, dataset_.Labels().data(),
                          weights.empty() ? nullptr : weights.data(), grad_.data(), hess_.data());
  timer.Lap(TimeSplit::kGradients);

  // The bag, the token feature samples and the gate feature sample are drawn from this one
  // generator in that order. Changing the order changes every draw and the bag StartAt replays.
  Xorshift128Plus rng = MakeIterationGenerator(config_.seed, iter);
  UpdateBag(config_.bagging_fraction, config_.bagging_freq, iter, n, rng, bag_, rows_.first, rows_.total);

  const TokenPlan& plan = dataset_.GetTokenPlan();
  std::vector<int32_t> all_features(dataset_.NumFeatures());
  std::iota(all_features.begin(), all_features.end(), 0);

  // Through warm-up, or without previous weights, tokens get unweighted targets.
  const bool attention_weighted = iter > warmup_iters_ && !prev_readout_weight.empty();
  // Kept alive for the whole call, because WeightingOf stores a pointer to whichever vector is
  // chosen.
  const std::vector<float> no_weights;
  const std::vector<float>& token_weights = attention_weighted ? prev_readout_weight : no_weights;

  // Every token's features are drawn first, in token order: the draws do not
  // depend on how the trees are then grown.
  std::vector<std::vector<int32_t>> token_features(num_tokens);
  for (int32_t p = 0; p < num_tokens; ++p) {
    // Tokens the plan does not cover sample from all features.
    const bool planned = p < plan.num_tokens && p < static_cast<int32_t>(plan.token_features.size());
    token_features[p] =
        SampleFeatures(rng, planned ? plan.token_features[p] : all_features, config_.feature_fraction);
  }
  // With threads, each token tree is grown whole on one of them: a tree alone
  // is the same tree on any thread, and the few features of a token split
  // poorly into parallel histogram tasks. Across ranks the trees' collective
  // calls must come in one order, so there they grow one after another.
  const int32_t slots =
      CurrentCollective() == nullptr ? std::max(1, std::min(CurrentNumThreads(), num_tokens)) : 1;
  // Only ever grows, so targets allocated in earlier iterations are reused.
  if (static_cast<int32_t>(token_targets_.size()) < slots) token_targets_.resize(slots);
  std::vector<Tree> token_trees(num_tokens);
  // Each call writes only token_trees[p] and its own targets, so calls for different tokens on
  // different workers do not collide.
  auto grow_token = [&](int32_t p, TokenTargets& targets) {
    const TokenWeighting weighting = WeightingOf(config_, num_tokens, p, token_weights);
    if (num_outputs == 1) {
      MakeTokenTargets(weighting, grad_, hess_, n, targets.grad, targets.hess);
    } else {
      MakeTokenTargetsMO(weighting, grad_, hess_, n, num_outputs, targets.grad, targets.hess);
    }
    token_trees[p] = GrowTree(iter, p, targets.grad, targets.hess, num_outputs, token_features[p],
                              config_.token_num_leaves, &targets.quantized);
  };
  if (slots > 1) {
    // At most `slots` workers take part, so worker < slots.
    ParallelFor(num_tokens, [&](int64_t p, int32_t worker) {
      grow_token(static_cast<int32_t>(p), token_targets_[worker]);
    });
  } else {
    for (int32_t p = 0; p < num_tokens; ++p) grow_token(p, token_targets_[0]);
  }
  // Every row gets its leaves, bagged or not: the refits and scores cover all
  // rows. Without bagging the learners wrote them as they grew.
  if (!bag_.empty()) {
    // Under bagging the learners got null leaf pointers, so every row is routed here, token by
    // token.
    for (int32_t p = 0; p < num_tokens; ++p) AssignLeaves(token_trees[p], p);
  }

  bool gate_vanishes = false;
  // Needs every token tree's leaves, written just above or by the learners.
  const std::vector<double>& gate_grad = MakeGateGH(token_trees, &gate_vanishes);
  const std::vector<int32_t> gate_features =
      SampleFeatures(rng, all_features, config_.feature_fraction);
  // Gradients that are zero by construction (one token) grow nothing.
  const bool gate_grown = !(gate_vanishes && learner_.ZeroGradientsGiveOneLeaf());
  // Allocated once at size n. Later iterations find it sized and reuse it.
  if (gate_grown && gate_hess_.size() != static_cast<size_t>(n)) gate_hess_.assign(n, 1.0);  // only ever read
  // The gate tree uses slot num_tokens, after the token slots, both for its leaves and for its
  // quantisation draw.
  const Tree gate_tree = gate_grown ? GrowTree(iter, num_tokens, gate_grad, gate_hess_, 1, gate_features,
                                              config_.gate_num_leaves, &gate_quantized_)
                                    : Tree{};
  // Without bagging a grown gate tree's leaves were written by the learner. Every other case
  // writes them here.
  if (!gate_grown || !bag_.empty()) AssignLeaves(gate_tree, num_tokens);
  timer.Lap(TimeSplit::kTrees);

  std::vector<int32_t> token_leaves(num_tokens);
  for (int32_t p = 0; p < num_tokens; ++p) token_leaves[p] = token_trees[p].num_leaves;
  // Reinitialised every iteration, since leaf counts and the gate size change from tree to tree.
  params_.Init(num_tokens, num_heads_, num_outputs, d_attn_, attention_mode_,
               gate_tree.num_leaves, token_leaves, tier);
  params_.SetValueBounds(token_trees);

  const AttentionEngine engine(config_, n, plan);
  engine.InitParams(params_, grad_, hess_, work_);
  engine.BuildReadoutLUT(params_, readout_lut_);
  // Only above tier 1 is self-attention used.
  if (tier > 1) engine.BuildSelfAttnLUT(params_, self_attn_lut_);

  // During warm-up and at tier 0 only leaf values are refitted.
  const bool frozen = iter <= warmup_iters_ || tier == 0;
  engine.Forward(params_, readout_lut_, self_attn_lut_, grad_, hess_, work_, frozen, ForwardOpts::Start());

  Refitter refitter(config_, grad_, hess_, work_, params_, engine, readout_lut_, self_attn_lut_, csr_);
  refitter.BuildCSR();
  LineSearch search(config_, refitter, params_, work_, engine, readout_lut_, self_attn_lut_, grad_,
                    hess_, frozen);
  timer.Lap(TimeSplit::kForward);
  for (int32_t step = 0; step < config_.inner_refit_steps; ++step) {
    // A step that starts where the last acceptance test evaluated Q reuses it.
    const double q0 = step > 0 && search.QIsCurrent() ? search.CurrentQ() : refitter.EvaluateQ();
    timer.Lap(TimeSplit::kLineSearch);
    // Frozen, nothing changes the state between the value refit and the
    // acceptance test: the refit's last pass evaluates Q on the way.
    double q_values = 0.0;
    // Only when frozen does the refit report Q, because no attention refit runs between it and the
    // check.
    refitter.RefitValues(frozen ? &q_values : nullptr);
    timer.Lap(TimeSplit::kRefitValues);
    search.SaveState();
    timer.Lap(TimeSplit::kLineSearch);
    if (!frozen) {
      refitter.RefitReadout();
      timer.Lap(TimeSplit::kRefitReadout);
      if (tier > 1) {
        refitter.RefitSelfAttn();
        timer.Lap(TimeSplit::kRefitSelfAttn);
      }
      refitter.RefitHeads();
      timer.Lap(TimeSplit::kRefitHeads);
    }
    // Compares against q0, the Q at the start of this step.
    search.Check(q0, frozen ? &q_values : nullptr);
    timer.Lap(TimeSplit::kLineSearch);
  }
  // Head statistics are only recomputed where CheckHeads can use them: unfrozen, tier 2 or more, a
  // diversity penalty and several heads.
  if (!frozen && tier >= 2 && config_.lambda_div > 0.0 && num_heads_ > 1) {
    engine.RecomputeHeadStats(self_attn_lut_, work_);
  }

  const size_t num_scores = static_cast<size_t>(n) * num_outputs;
  // The flat N*V score array is split into disjoint ranges, one per worker.
  ParallelForRange(static_cast<int64_t>(num_scores), kRowGrain, [&](int64_t begin, int64_t end, int32_t) {
    for (int64_t at = begin; at < end; ++at) scores[at] += config_.learning_rate * work_.output[at];
  });

  CheckHeads(iter);
  AttentiveBlock block = PackBlock(token_trees, gate_tree, params_, frozen);
  timer.Lap(TimeSplit::kFinish);
  return block;
}

Tree BlockTrainer::GrowTree(int32_t iter, int32_t tree, const std::vector<double>& grad,
                            const std::vector<double>& hess, int K, const std::vector<int32_t>& features,
                            int num_leaves, QuantizedGH* quantized) {
  int16_t* leaf_of = LeavesFromLearner(tree);
  if (config_.quantized_gradients) {
    // The draw is keyed by seed, iteration, tree and this rank's first row.
    QuantizeGradients(grad, hess, K, config_.quantized_levels, QuantizeDraw{config_.seed, iter, tree, rows_.first},
                      quantized);
    // The learner writes leaves directly only when leaf_of is non-null, that is without bagging.
    return learner_.GrowQuantized(*quantized, features, num_leaves, bag_, leaf_of);
  }
  // A single output uses scalar targets. More outputs use K values per row.
  if (K == 1) return learner_.Grow(grad, hess, features, num_leaves, bag_, leaf_of);
  return learner_.GrowMultiOutput(grad, hess, K, features, num_leaves, bag_, leaf_of);
}

void BlockTrainer::CheckHeads(int32_t iter) {
  // The check is skipped once warned, without valid statistics, or with fewer than two heads.
  if (heads_warned_ || !work_.head_stats_valid || num_heads_ < 2) return;
  const HeadPair pair = FindNearIdenticalHeads(work_.head_stats, num_heads_, num_tokens_);
  // A negative first index means no near-identical pair was found.
  if (pair.first < 0) return;
  Log(LogLevel::Warn,
      "attention heads %d/%d are near-identical (cos>0.99) at iteration %d — consider fewer heads "
      "or larger lambda_div (T6)",
      pair.first, pair.second, iter);
  // Warns only once per run, and StartAt can carry this flag over on resume.
  heads_warned_ = true;
}

AttentiveBlock BlockTrainer::PackBlock(const std::vector<Tree>& token_trees, const Tree& gate_tree,
                                       const BlockParams& params, bool attention_frozen) const {
  AttentiveBlock block;
  block.token_trees = token_trees;
  block.gate_tree = gate_tree;
  block.num_tokens = params.num_tokens;
  block.num_heads = params.num_heads;
  block.num_outputs = params.num_outputs;
  block.d_attn = params.d_attn;
  block.attention_mode = Name(params.attention_mode);
  block.tier = config_.tier;
  block.leaf_values = params.leaf_values;
  block.token_leaves = params.token_leaves;
  block.gate_table = params.gate_table;
  block.gate_leaves = params.gate_leaves;
  block.keys = params.keys;

  const int32_t num_tokens = params.num_tokens;
  const int32_t num_heads = params.num_heads;
  // Flattened head-major to h*P + p, the index ApplyBlock and BuildBlockLUT read.
  block.readout_bias.reserve(static_cast<size_t>(num_heads) * num_tokens);
  for (int32_t h = 0; h < num_heads; ++h) {
    for (int32_t p = 0; p < num_tokens; ++p) block.readout_bias.push_back(params.readout_bias[h][p]);
  }
  // Bounded by the block's rho array as well as by the head count.
  for (int32_t h = 0; h < num_heads && h < static_cast<int32_t>(block.rho.size()); ++h) {
    block.rho[h] = params.rho[h];
    block.rho_a[h] = params.rho_a[h];
  }

  // A frozen block was trained as the plain mean of its token values; zero
  // readout scores and no self-attention make prediction do the same.
  if (attention_frozen && config_.tier >= 1) {
    // With all these zero, every readout score is 0 in both dot-product and score_tree modes, so
    // each head's softmax gives 1/P per token. Example: P = 4 gives 0.25 each. Returning before
    // sa_queries is copied also makes ApplyBlock skip self-attention.
    std::fill(block.gate_table.begin(), block.gate_table.end(), 0.0f);
    std::fill(block.keys.begin(), block.keys.end(), 0.0f);
    std::fill(block.readout_bias.begin(), block.readout_bias.end(), 0.0f);
    return block;
  }

  if (config_.tier > 1 && !params.sa_queries.empty()) {
    block.sa_queries = params.sa_queries;
    block.sa_keys = params.sa_keys;
    // Flattened to (h*P + j)*P + m, the index ApplyBlock and BuildBlockLUT read.
    block.sa_bias.reserve(static_cast<size_t>(num_heads) * num_tokens * num_tokens);
    for (int32_t h = 0; h < num_heads; ++h) {
      for (int32_t j = 0; j < num_tokens; ++j) {
        for (int32_t m = 0; m < num_tokens; ++m) block.sa_bias.push_back(params.sa_bias[h][j][m]);
      }
    }
    const std::vector<uint32_t>& masks = dataset_.GetTokenPlan().attn_masks;
    // Masks are stored only with a non-full mask mode and one mask per token. Otherwise they stay
    // empty, and ApplyBlock lets every token attend to all tokens.
    if (attn_mask_ != AttnMask::kFull && static_cast<int32_t>(masks.size()) == num_tokens) {
      block.attn_masks.assign(masks.begin(), masks.end());
    }
  }
  return block;
}

}  // namespace quorvel
