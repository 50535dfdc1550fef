/*
 * Softmax multiclass loss with K scores per row. GetGradients turns each row's scores into
 * probabilities through ShiftedExps, the same link that prediction uses, and writes weighted
 * gradients with floored Hessians. EvalMetric returns the mean negative log probability of each
 * row's class, summed over ranks. A label that names no class is tolerated in training but refused
 * by the metric, and CheckLabels applies the stricter whole-number rule.
 */
#include "quorvel/objective/multiclass.h"

#include <cmath>
#include <sstream>
#include <vector>

#include "quorvel/common/errors.h"
#include "quorvel/data/dataset.h"
#include "quorvel/common/chunked_sum.h"
#include "quorvel/common/collective.h"
#include "quorvel/common/parallel.h"
#include "quorvel/objective/output_transform.h"

namespace quorvel {

namespace {

// Up to this many classes keep their per-row probabilities on the stack.
constexpr int kMaxStackClasses = 64;

// The label truncated toward zero, or -1 when that names no class 0..K-1.
int ClassOf(float label, int num_class) {
  const double truncated = std::trunc(static_cast<double>(label));
  // NaN fails both comparisons and gives -1. A label of -0.5 truncates to -0.0, which compares
  // equal to 0.0 and gives class 0. A label of 2.7 with K = 3 gives 2.
  if (!(truncated >= 0.0 && truncated < static_cast<double>(num_class))) return -1;
  return static_cast<int>(truncated);
}

// Index of the row's largest score; the first one on ties.
int ArgMax(const double* row_scores, int num_class) {
  int best = 0;
  for (int k = 1; k < num_class; ++k) {
    // Strict > keeps the earlier index on ties, so scores (1, 3, 3) give index 1.
    if (row_scores[k] > row_scores[best]) best = k;
  }
  return best;
}

}  // namespace

std::vector<double> MulticlassSoftmax::InitScore(const Dataset& data) const {
  return std::vector<double>(static_cast<size_t>(data.NumData()) * num_class_, 0.0);
}

void MulticlassSoftmax::GetGradients(const double* scores, int32_t n, const float* labels,
                                     const float* weights, double* grad, double* hess) const {
  const int K = num_class_;
  // The grain is divided by K so that each chunk covers about kRowGrain score entries rather than
  // rows; the +1 keeps it at least 1 when K exceeds kRowGrain.
  ParallelForRange(n, kRowGrain / K + 1, [&](int64_t begin, int64_t end, int32_t) {
    // Each chunk owns its probability buffer, so threads never share one; the heap is used only
    // past kMaxStackClasses classes.
    double stack_probs[kMaxStackClasses];
    std::vector<double> heap_probs;
    double* probs = stack_probs;
    if (K > kMaxStackClasses) {
      heap_probs.resize(K);
      probs = heap_probs.data();
    }

    for (int64_t i = begin; i < end; ++i) {
      const size_t row = static_cast<size_t>(i) * K;
      const double* s = scores + row;
      // z is the softmax denominator: at least 1, because the row maximum contributes exp(0), plus
      // 1e-15.
      const double z = ShiftedExps(s, K, probs) + 1e-15;
      const int label_class = ClassOf(labels[i], K);
      const double w = weights != nullptr ? static_cast<double>(weights[i]) : 1.0;
      // Example: K = 3, scores (0, 0, 0), label 1, no weights. Each p is 1/3, the gradients are
      // (1/3, -2/3, 1/3) and every Hessian is 2/9 unless h_min_ is larger.
      for (int k = 0; k < K; ++k) {
        const double p = probs[k] / z;
        double h = p * (1.0 - p);
        // p(1 - p) approaches 0 as p nears 0 or 1. The floor is applied before weighting, so the
        // stored Hessian is at least w * h_min_.
        if (h < h_min_) h = h_min_;
        grad[row + k] = w * (p - (k == label_class ? 1.0 : 0.0));
        hess[row + k] = w * h;
      }
    }
  });
}

double MulticlassSoftmax::EvalMetric(const double* scores, int32_t n, const float* labels,
                                     const std::vector<int32_t>* /*groups*/) const {
  const int K = num_class_;
  // ChunkedSum rethrows the error of the lowest chunk, so the first bad
  // label's error is the one thrown.
  const double sum_loss = ChunkedSum(n, [&](int64_t i, int32_t) {
    const int label_class = ClassOf(labels[i], K);
    if (label_class < 0) {
      std::ostringstream msg;
      msg << "multi_logloss: label " << labels[i] << " of row " << i
          << " is not a class in 0.." << (K - 1);
      throw DataError(msg.str());
    }
    const double* s = scores + static_cast<size_t>(i) * K;
    // Log-sum-exp shifted by the row maximum, so the term is -log of the label's softmax
    // probability without overflow. Scores (0, 0) with label 0 give log 2, about 0.693.
    const double max_score = s[ArgMax(s, K)];
    double sum_exp = 0.0;
    for (int k = 0; k < K; ++k) sum_exp += std::exp(s[k] - max_score);
    return max_score + std::log(sum_exp) - s[label_class];
  });
  // Both the loss sum and the row count are summed over ranks, so every rank returns the mean over
  // all rows.
  return GlobalSum(sum_loss) / static_cast<double>(GlobalSum(int64_t{n}));
}

void MulticlassSoftmax::CheckLabels(const float* labels, int32_t n, const std::string& what) const {
  const int K = num_class_;
  // The test runs in float. NaN fails every comparison, and 2.5 fails the whole-number test.
  RequireLabels(labels, n, what,
                [K](float y) { return y >= 0.0f && y < static_cast<float>(K) && y == std::trunc(y); },
                "multiclass labels must be whole numbers in 0.." + std::to_string(K - 1));
}

std::unique_ptr<Objective> MakeMulticlass(int num_class, double h_min) {
  return std::make_unique<MulticlassSoftmax>(num_class, h_min);
}

}  // namespace quorvel
