// Saves and loads a large tier-2 model and prints milliseconds and MB/s.
//   bench_serializer [num_blocks=200] [repeats=3] [path=/tmp/bench_serializer.qvgb]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "quorvel/common/log.h"
#include "quorvel/common/random.h"
#include "quorvel/io/serializer.h"

namespace {

using quorvel::AttentiveBlock;
using quorvel::Model;
using quorvel::Serializer;
using quorvel::Tree;
using quorvel::Xorshift128Plus;

// A left-leaning chain: node k's left child is node k + 1, its right leaf k + 1.
Tree ChainTree(int32_t num_leaves, Xorshift128Plus& rng) {
  // Calls to split a node into L - 1 internal nodes and L leaves. A child value made with ~ marks
  // a leaf, and the last internal node's left child is ~0, leaf 0. For L = 3: node 0 has left
  // child node 1 and right child ~1, and node 1 has left child ~0 and right child ~2.
  Tree tree;
  tree.num_leaves = num_leaves;
  for (int32_t k = 0; k + 1 < num_leaves; ++k) {
    // The split feature is 0..49, matching the 50 bin mappers the model gets.
    tree.split_feature.push_back(static_cast<int32_t>(rng.Next() % 50));
    // The threshold bin is the low byte of a 64-bit draw.
    tree.threshold_bin.push_back(static_cast<uint8_t>(rng.Next()));
    tree.default_left.push_back(k % 2);
    tree.is_categorical.push_back(0);
    tree.cat_mask.push_back(0);
    tree.left_child.push_back(k + 2 < num_leaves ? k + 1 : ~0);
    tree.right_child.push_back(~(k + 1));
  }
  return tree;
}

std::vector<float> Random(size_t count, Xorshift128Plus& rng) {
  std::vector<float> values(count);
  // Each value is NextDouble minus 0.5, so the values are centred on zero.
  for (float& value : values) value = static_cast<float>(rng.NextDouble() - 0.5);
  return values;
}

// Defaults of a large configuration: P 16, H 4, d 8, 31 leaves, tier 2.
Model LargeModel(int32_t num_blocks) {
  Xorshift128Plus rng(1, 2);
  // L is the leaf count of each token tree and G that of the gate tree.
  const int32_t P = 16, H = 4, d = 8, L = 31, G = 31;
  Model model;
  model.init_score = {0.25};
  model.bin_mappers.resize(50);
  // Each of the 50 features gets 254 random upper bounds.
  for (auto& mapper : model.bin_mappers) mapper.upper_bounds = Random(254, rng);
  for (int32_t b = 0; b < num_blocks; ++b) {
    AttentiveBlock block;
    block.num_tokens = P;
    block.num_heads = H;
    block.num_outputs = 1;
    block.d_attn = d;
    block.attention_mode = "qk_leaf";
    block.tier = 2;
    for (int32_t p = 0; p < P; ++p) {
      block.token_trees.push_back(ChainTree(L, rng));
      block.token_leaves.push_back(L);
    }
    block.gate_tree = ChainTree(G, rng);
    block.gate_leaves = G;
    // H·d·P·L = 4·8·16·31 = 15872 floats. keys, sa_queries and sa_keys all use this size.
    const size_t keys = static_cast<size_t>(H) * d * P * L;
    block.leaf_values = Random(static_cast<size_t>(P) * L, rng);
    block.gate_table = Random(static_cast<size_t>(G) * H * d, rng);
    block.keys = Random(keys, rng);
    block.sa_queries = Random(keys, rng);
    block.sa_keys = Random(keys, rng);
    block.readout_bias = Random(static_cast<size_t>(H) * P, rng);
    // The sa_bias table has H·P·P = 4·16·16 = 1024 entries.
    block.sa_bias = Random(static_cast<size_t>(H) * P * P, rng);
    for (int32_t h = 0; h < H; ++h) block.rho[h] = block.rho_a[h] = 0.25f;
    model.blocks.push_back(std::move(block));
  }
  return model;
}

// CPU time of this thread: the machine is shared, so wall time overstates.
double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

template <typename Fn>
double BestMs(int repeats, Fn&& fn) {
  // 1e300 serves as a start larger than any measured time.
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const double start = ThreadCpuMs();
    fn();
    best = std::min(best, ThreadCpuMs() - start);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t num_blocks = argc > 1 ? std::atoi(argv[1]) : 200;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string path = argc > 3 ? argv[3] : "/tmp/bench_serializer.qvgb";
  quorvel::GlobalLogLevel() = static_cast<int32_t>(quorvel::LogLevel::Warn);

  const Model model = LargeModel(num_blocks);
  // One untimed save fixes the model's size in MB. Every throughput line divides by that size.
  std::vector<uint8_t> buffer = Serializer::SaveToBuffer(model);
  const double mb = buffer.size() / 1048576.0;
  std::printf("model: %d blocks, %.1f MB\n", num_blocks, mb);

  auto report = [&](const char* what, double ms) {
    // Throughput is megabytes per second of CPU time. For example, 50 MB in 250 ms gives 200 MB/s.
    std::printf("%-16s %8.1f ms  %7.1f MB/s\n", what, ms, mb / (ms / 1e3));
  };
  report("crc32", BestMs(repeats, [&] {
           // Storing the result in a volatile keeps the compiler from dropping the call whose
           // result would otherwise go unused.
           volatile uint32_t crc = Serializer::CRC32(buffer.data(), buffer.size());
           (void)crc;
         }));
  report("save to buffer", BestMs(repeats, [&] { buffer = Serializer::SaveToBuffer(model); }));
  report("load from buffer", BestMs(repeats, [&] {
           volatile size_t n = Serializer::LoadFromBuffer(buffer.data(), buffer.size()).blocks.size();
           (void)n;
         }));
  // The load-from-file timing reads the file this step writes, so the two must run in this order.
  report("save to file", BestMs(repeats, [&] { Serializer::Save(model, path); }));
  report("load from file", BestMs(repeats, [&] {
           volatile size_t n = Serializer::Load(path).blocks.size();
           (void)n;
         }));
  // The model file is deleted once timing is done.
  std::remove(path.c_str());
  return 0;
}
