#include "quorvel/boosting/head_similarity.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

HeadPair FindNearIdenticalHeads(const std::vector<double>& head_stats, int32_t num_heads,
                                int32_t num_tokens) {
  const size_t cells = static_cast<size_t>(std::max(num_tokens * num_tokens, 1));
  const double uniform = 1.0 / num_tokens;
  for (int32_t a = 0; a < num_heads; ++a) {
    for (int32_t b = a + 1; b < num_heads; ++b) {
      double dot = 0.0;
      double norm_a = 0.0;
      double norm_b = 0.0;
      // Centred on uniform attention, so two heads that both attend evenly
      // (nothing learnt yet) do not count as alike.
      for (size_t e = 0; e < cells; ++e) {
        const double xa = head_stats[a * cells + e] - uniform;
        const double xb = head_stats[b * cells + e] - uniform;
        dot += xa * xb;
        norm_a += xa * xa;
        norm_b += xb * xb;
      }
      if (norm_a > 1e-4 && norm_b > 1e-4 && dot / std::sqrt(norm_a * norm_b) > 0.99) {
        return HeadPair{a, b};
      }
    }
  }
  return HeadPair{};
}

}  // namespace quorvel
