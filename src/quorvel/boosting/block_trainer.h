#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/attention/attention_engine.h"
#include "quorvel/attention/block_params.h"
#include "quorvel/attention/block_work.h"
#include "quorvel/attention/leaf_csr.h"
#include "quorvel/model/attentive_block.h"
#include "quorvel/common/collective.h"
#include "quorvel/common/time_split.h"
#include "quorvel/config/config.h"
#include "quorvel/tree/tree.h"
#include "quorvel/tree/tree_learner.h"

namespace quorvel {

class Dataset;
class Objective;

// Builds one attentive block per boosting iteration: token trees on
// attention-reweighted gradients, a gate tree on the tokens' disagreement,
// then leaf values and attention refitted under a line search. Lives for one
// training run; the three references must outlive it.
class BlockTrainer {
 public:
  // `time_split`, when given, accumulates the time of each iteration's stages.
  BlockTrainer(const Config& config, const Dataset& dataset, const Objective& objective,
               TimeSplit* time_split = nullptr);

  // `iter` is 1-based. Adds learning_rate * block output to `scores`
  // (N*V, row-major) and returns the packed block. `prev_readout_weight` is
  // empty or the previous call's work().readout_weight (N*P).
  AttentiveBlock TrainOneIter(int32_t iter, std::vector<double>& scores,
                              const std::vector<float>& prev_readout_weight);

  // Makes the next TrainOneIter call (iteration `iter`) behave as in a run
  // that had done iterations 1 .. iter - 1: the bag those drew, and the head
  // statistics and warning state they left. Throws TrainError when
  // `head_stats` is neither empty nor of this trainer's size.
  void StartAt(int32_t iter, const std::vector<double>& head_stats, bool head_stats_valid, bool heads_warned);

  // The gate tree's gradients (N) from the current gradients and the token
  // trees' leaves in work().leaf_index. `vanishes` as GateGradients sets it.
  const std::vector<double>& MakeGateGH(const std::vector<Tree>& token_trees, bool* vanishes = nullptr);

  // A frozen iteration above tier 0 stores neutral attention (zero scores,
  // no self-attention), since its output was the plain mean of token values.
  AttentiveBlock PackBlock(const std::vector<Tree>& token_trees, const Tree& gate_tree,
                           const BlockParams& params, bool attention_frozen) const;

  // W: the first W iterations keep the attention frozen.
  static int32_t WarmupIters(int32_t num_iterations, int32_t attn_warmup);

  const BlockWork& work() const { return work_; }
  const SelfAttnLUT& self_attn_lut() const { return self_attn_lut_; }
  int32_t warmup_iters() const { return warmup_iters_; }
  const std::vector<bool>& bag() const { return bag_; }
  const std::vector<double>& grad() const { return grad_; }
  const std::vector<double>& hess() const { return hess_; }
  bool heads_warned() const { return heads_warned_; }

 private:
  // Writes the leaf every row reaches in `tree` into leaf_index row `slot`.
  void AssignLeaves(const Tree& tree, int32_t slot);
  // Where a learner writes the leaves of tree `slot` as it grows: leaf_index
  // row `slot` when every row is in the bag, else null (rows outside the bag
  // are routed afterwards).
  int16_t* LeavesFromLearner(int32_t slot);
  // Tree `tree` of iteration `iter` from these gradients: grown on them, or
  // on their quantized integers (written to `quantized`) with quantized_gradients.
  Tree GrowTree(int32_t iter, int32_t tree, const std::vector<double>& grad, const std::vector<double>& hess,
                int K, const std::vector<int32_t>& features, int num_leaves, QuantizedGH* quantized);
  // Warns once per run when two heads' mean self-attention nearly coincide.
  void CheckHeads(int32_t iter);

  const Config& config_;
  const Dataset& dataset_;
  const Objective& objective_;
  int32_t num_data_;      // N
  int32_t num_tokens_;    // P: num_tokens above tier 0, else 1
  int32_t num_heads_;     // H: num_heads above tier 0, else 1
  int32_t num_outputs_;   // V: num_class when >= 2, else 1
  int32_t d_attn_;        // d
  AttentionMode attention_mode_;  // config.attention_mode, parsed once
  AttnMask attn_mask_;            // config.attn_mask, parsed once
  std::vector<double> grad_;  // N*V objective gradients of this iteration
  std::vector<double> hess_;  // N*V objective Hessians of this iteration
  int32_t warmup_iters_;      // W
  const std::vector<std::vector<uint8_t>>& bins_;  // dataset's feature-major bins
  RowSpan rows_;              // this rank's rows among all ranks' (all rows alone)
  std::vector<bool> bag_;     // rows of the current sample; empty = every row
  BlockWork work_;
  BlockParams params_;
  ReadoutLUT readout_lut_;
  SelfAttnLUT self_attn_lut_;
  TreeLearner learner_;
  // A token tree's targets (N, or N*V for V outputs), one pair per thread
  // growing token trees; sized by their first use.
  struct TokenTargets {
    std::vector<double> grad;
    std::vector<double> hess;
    QuantizedGH quantized;  // with quantized_gradients
  };
  std::vector<TokenTargets> token_targets_;
  // Per-iteration arrays of N or more entries, kept from one iteration to
  // the next: a fresh large allocation costs page faults each time (every
  // one, where the allocator hands large blocks back to the system at once,
  // as Dask's workers make it).
  std::vector<double> gate_grad_;
  std::vector<double> gate_hess_;  // ones
  QuantizedGH gate_quantized_;     // with quantized_gradients
  LeafCSR csr_;
  bool heads_warned_ = false;
  TimeSplit own_time_split_;  // stands in when the caller keeps none
  TimeSplit* time_split_;
};

}  // namespace quorvel
