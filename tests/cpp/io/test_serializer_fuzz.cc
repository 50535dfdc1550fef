// Mutation fuzzing of Serializer::LoadFromBuffer.
//
// Valid files of every tier, both attention modes and every format version
// (covers included) are mutated (bit flips, byte and word overwrites with boundary values,
// truncation, extension, insertion, deletion, duplication, header edits) and,
// nearly always, given a fresh checksum so that the mutation reaches the
// parser. Every input must either load or fail with IOError. A model that
// loads is walked the way prediction walks it, with checked indexing, and
// must save and load again.
//
// The default run (100,000 files) is part of `make test`. Longer runs:
//   QUORVEL_FUZZ_ITERATIONS=10000000 QUORVEL_FUZZ_SEED=7 \
//     build-io-asan/tests/cpp/quorvel_tests --gtest_filter='SerializerFuzz*'
// (build with -DQUORVEL_SANITIZE=ON for AddressSanitizer and UBSan).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <string>

#include "io/io_fixtures.h"
#include "quorvel/common/errors.h"
#include "quorvel/common/random.h"
#include "quorvel/io/model_header.h"
#include "quorvel/io/serializer.h"

namespace quorvel {
namespace {

using testing_io::ExpectModelsEqual;
using testing_io::MakeModel;
using testing_io::ModelShape;
using testing_io::SealChecksum;
using testing_io::WithHeader;
using testing_io::WriteRawModel;
using Bytes = std::vector<uint8_t>;

// Reads an unsigned decimal from the named environment variable, and uses the fallback when it is
// unset or empty. strtoull is not checked for an end position, so text that is not a number gives
// 0; for example "abc" runs zero iterations.
uint64_t EnvOr(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

// Returns 19 seed files. The first is an empty model. Next come 12 from the tier and mode loop,
// each as a normal save and as a raw write. Then 4 with names and category tables, and 2 with
// covers.
std::vector<Bytes> SeedCorpus() {
  std::vector<Bytes> corpus;
  corpus.push_back(Serializer::SaveToBuffer(Model{}));
  for (int32_t tier = 0; tier <= 2; ++tier) {
    for (const char* mode : {"qk_leaf", "score_tree"}) {
      ModelShape shape;
      shape.tier = tier;
      shape.attention_mode = mode;
      shape.num_tokens = 2;
      shape.d_attn = 2;
      // Tier 1 gets two blocks and no features, tiers 0 and 2 get one block. Only tier 2 in
      // score_tree mode (mode[0] is 's') has two outputs.
      shape.num_blocks = 1 + tier % 2;
      shape.num_features = tier == 1 ? 0 : 4;
      shape.num_outputs = tier == 2 && mode[0] == 's' ? 2 : 1;
      Model model = MakeModel(shape);
      corpus.push_back(Serializer::SaveToBuffer(model));
      // The file saved at 62 keeps the attention masks. The raw file is written from the same
      // model with every block's masks cleared, so the corpus holds blocks both with and without
      // masks.
      for (AttentiveBlock& block : model.blocks) block.attn_masks.clear();
      corpus.push_back(WriteRawModel(model, 2));
    }
  }
  // Version 4: names and category tables of every kind, with and without bin mappers.
  for (const int32_t num_features : {4, 0}) {
    ModelShape shape;
    shape.num_tokens = 2;
    shape.d_attn = 2;
    shape.num_blocks = 1;
    shape.num_features = num_features;
    shape.with_meaning = true;
    corpus.push_back(Serializer::SaveToBuffer(MakeModel(shape)));
    // ... and category sets past bin 63.
    shape.with_wide_sets = true;
    corpus.push_back(Serializer::SaveToBuffer(MakeModel(shape)));
  }
  // Version 4 with the trees' covers, alone and after names and tables.
  for (const bool with_meaning : {false, true}) {
    ModelShape shape;
    shape.num_tokens = 2;
    shape.d_attn = 2;
    shape.with_covers = true;
    shape.with_meaning = with_meaning;
    // Covers are written only because with_covers is passed as true here.
    corpus.push_back(Serializer::SaveToBuffer(MakeModel(shape), /*with_covers=*/true));
  }
  return corpus;
}

// Indexes everything prediction (table build and per-row evaluation) would,
// with checked access; throws std::out_of_range on any stray index.
class CheckedWalk {
 public:
  // Holds a reference, so the model must outlive the walk. In the test the walk is a temporary on
  // a local model.
  explicit CheckedWalk(const Model& model) : model_(model) {}

  // Makes three random rows, and for each block routes the row through every token tree and the
  // gate tree. It then indexes the block with those leaves. The random generator is shared with
  // the test loop, so the walk shifts the stream used for later mutations.
  void Run(Xorshift128Plus& rng) {
    const size_t num_features = model_.bin_mappers.size();
    std::vector<uint8_t> row(std::max<size_t>(num_features, 1));
    for (int rep = 0; rep < 3; ++rep) {
      // The top 8 bits give bins 0 to 255. Bin 0 takes the default path, bins up to 63 use
      // cat_mask, and higher bins use cat_high.
      for (uint8_t& bin : row) bin = static_cast<uint8_t>(rng.Next() >> 56);
      for (const AttentiveBlock& block : model_.blocks) {
        std::vector<int32_t> leaves;
        for (const Tree& tree : block.token_trees) leaves.push_back(Route(tree, row));
        Block(block, leaves, Route(block.gate_tree, row));
      }
    }
  }

 private:
  // Starts at node 0 and follows at most 64 splits. A negative child ends the walk at leaf ~next.
  // Any out-of-range array index, a leaf number past num_leaves, or a path longer than 64 steps
  // throws std::out_of_range.
  int32_t Route(const Tree& tree, const std::vector<uint8_t>& row) const {
    const bool have_mappers = !model_.bin_mappers.empty();
    auto bin_of = [&](int32_t feature) -> uint32_t {
      // Without mappers the feature count is the booster's to check.
      return have_mappers ? row.at(static_cast<size_t>(feature)) : (feature * 7u) & 0xFFu;
    };
    // A tree with at most one leaf gives leaf 0 without reading any node array.
    if (tree.num_leaves <= 1) return 0;
    int32_t node = 0;
    for (int steps = 0; steps < 64; ++steps) {
      const uint32_t bin = bin_of(tree.split_feature.at(node));
      bool left;
      if (bin == 0) {
        left = tree.default_left.at(node) != 0;
      } else if (tree.is_categorical.at(node) != 0) {
        if (bin <= 63) {
          left = ((tree.cat_mask.at(node) >> bin) & 1u) != 0;
        } else {
          // Bins above 63 index 64-bit words of cat_high. For example, bin 130 uses word
          // (130-64)/64 = 1 and bit (130-64)%64 = 2.
          const size_t word = (bin - 64) / 64;
          const std::vector<uint64_t> none;
          // A node past the end of cat_high counts as having no high words, so every bin above 63
          // goes right there.
          const std::vector<uint64_t>& high = node < static_cast<int32_t>(tree.cat_high.size())
                                                  ? tree.cat_high.at(node) : none;
          left = word < high.size() && ((high.at(word) >> ((bin - 64) % 64)) & 1u) != 0;
        }
      } else {
        left = bin <= tree.threshold_bin.at(node);
      }
      const int32_t next = left ? tree.left_child.at(node) : tree.right_child.at(node);
      if (next < 0) {
        // ~next maps -1 to leaf 0 and -3 to leaf 2.
        if (~next >= tree.num_leaves) throw std::out_of_range("leaf number");
        // The tree's own LeafOfRow is compared only when there are mappers, because only then is
        // the row indexed by real feature numbers.
        if (have_mappers) EXPECT_EQ(tree.LeafOfRow(row.data()), ~next);
        return ~next;
      }
      node = next;
    }
    throw std::out_of_range("routing does not end");
  }

  // Rejects blocks larger than prediction's fixed bounds (16 tokens, 4 heads) and leaf lists whose
  // length is not num_tokens. It then reads every readout entry through checked .at() calls. The
  // values are summed into sink only so that each read is used.
  static void Block(const AttentiveBlock& b, const std::vector<int32_t>& leaves, int32_t gate) {
    const int32_t P = b.num_tokens, H = b.num_heads, V = b.num_outputs, d = b.d_attn;
    if (P > 16 || H > 4 || static_cast<int32_t>(leaves.size()) != P) {
      throw std::out_of_range("fixed arrays of prediction");
    }
    // These are prefix offsets per token. vo steps by V values per leaf, and ko steps by H*d
    // entries per leaf. With V=2, H=1, d=2 and token_leaves {3,4}, both vo and ko are {0,6,14}.
    std::vector<size_t> vo(P + 1, 0), ko(P + 1, 0);
    for (int32_t p = 0; p < P; ++p) {
      vo[p + 1] = vo[p] + static_cast<size_t>(V) * b.token_leaves.at(p);
      ko[p + 1] = ko[p] + static_cast<size_t>(H) * b.token_leaves.at(p) * d;
    }
    float sink = 0;
    const bool score_tree = b.attention_mode == "score_tree";
    // The readout table covers every gate leaf and every leaf of every token.
    for (int32_t h = 0; h < H; ++h) {
      sink += b.rho.at(h) + b.rho_a.at(h);
      for (int32_t p = 0; p < P; ++p) {
        sink += b.readout_bias.at(h * P + p);
        for (int32_t g = 0; g < b.gate_leaves; ++g) {
          for (int32_t l = 0; l < b.token_leaves.at(p); ++l) {
            // The two modes lay out gate_table differently. score_tree holds P entries per gate
            // leaf and head, indexed (g*H+h)*P+p. qk_leaf holds d entries, and each is multiplied
            // by the key of token leaf l at ko[p]+(l*H+h)*d+i.
            if (score_tree) {
              sink += b.gate_table.at((static_cast<size_t>(g) * H + h) * P + p);
            } else {
              for (int32_t i = 0; i < d; ++i) {
                sink += b.gate_table.at((static_cast<size_t>(g) * H + h) * d + i) *
                        b.keys.at(ko[p] + (static_cast<size_t>(l) * H + h) * d + i);
              }
            }
          }
        }
      }
    }
    for (int32_t p = 0; p < P; ++p) {
      // Only the routed leaf's V values are read, starting at vo[p]+leaf*V.
      for (int32_t k = 0; k < V; ++k) sink += b.leaf_values.at(vo[p] + leaves[p] * V + k);
    }
    // Self-attention tables are read only for tier 2 blocks that have queries. sa_bias is laid out
    // as a P by P matrix per head, and queries and keys use the routed leaves of tokens j and m.
    if (b.tier > 1 && !b.sa_queries.empty()) {
      for (int32_t h = 0; h < H; ++h) {
        for (int32_t j = 0; j < P; ++j) {
          // Masks are indexed per token and only when present, since the corpus includes blocks
          // whose masks were cleared.
          if (!b.attn_masks.empty()) sink += static_cast<float>(b.attn_masks.at(j));
          for (int32_t m = 0; m < P; ++m) {
            sink += b.sa_bias.at((static_cast<size_t>(h) * P + j) * P + m);
            for (int32_t i = 0; i < d; ++i) {
              sink += b.sa_queries.at(ko[j] + (static_cast<size_t>(leaves[j]) * H + h) * d + i) *
                      b.sa_keys.at(ko[m] + (static_cast<size_t>(leaves[m]) * H + h) * d + i);
            }
          }
        }
      }
    }
    (void)sink;
  }

  const Model& model_;
};

constexpr uint32_t kBoundaryWords[] = {0,  1,  2,  3,  4,  7,  8,  9,  15, 16, 17, 63, 64,
                                       65, 255, 256, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu,
                                       0xFFFFFFFFu};
// These are the characters written by header edits. sizeof minus 1 at 259 leaves out the
// terminating NUL.
constexpr char kHeaderChars[] = "\",:{}0123456789.-e xa";

// Applies one of nine mutations chosen by rng % 9, and the default branch is case 8. below(0)
// returns 0, so size-based picks on an empty file do not divide by zero.
void Mutate(Bytes& file, Xorshift128Plus& rng) {
  auto below = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng.Next() % n); };
  switch (below(9)) {
    case 0:  // flip one bit
      if (!file.empty()) file[below(file.size())] ^= static_cast<uint8_t>(1u << below(8));
      break;
    case 1:  // overwrite one byte
      if (!file.empty()) file[below(file.size())] = static_cast<uint8_t>(rng.Next());
      break;
    case 2: {  // overwrite a word with a boundary value (counts, sizes, limits)
      if (file.size() < 4) break;
      // below(size-3) keeps the four-byte write inside the file. A 10-byte file gets at from 0 to
      // 6, covering bytes 6 to 9 at most.
      const size_t at = below(file.size() - 3);
      uint32_t word = kBoundaryWords[below(std::size(kBoundaryWords))];
      // One time in four a small random value under 100 replaces the boundary word.
      if (below(4) == 0) word = static_cast<uint32_t>(rng.Next() % 100);
      // The word is stored low byte first.
      for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(word >> (8 * i));
      break;
    }
    case 3:  // truncate
      // below(size+1) can empty the file entirely or leave it unchanged.
      file.resize(below(file.size() + 1));
      break;
    case 4: {  // extend
      const size_t extra = 1 + below(64);
      for (size_t i = 0; i < extra; ++i) file.push_back(static_cast<uint8_t>(rng.Next()));
      break;
    }
    case 5: {  // delete a range
      if (file.empty()) break;
      const size_t at = below(file.size());
      // The deletion length is clipped to what remains after at, so it never runs past the end.
      const size_t count = std::min(file.size() - at, 1 + below(16));
      file.erase(file.begin() + at, file.begin() + at + count);
      break;
    }
    case 6: {  // insert random bytes
      const size_t at = below(file.size() + 1);
      const size_t count = 1 + below(16);
      Bytes bytes(count);
      for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(rng.Next());
      file.insert(file.begin() + at, bytes.begin(), bytes.end());
      break;
    }
    case 7: {  // duplicate a chunk elsewhere
      if (file.empty()) break;
      const size_t from = below(file.size());
      const size_t count = std::min(file.size() - from, 1 + below(32));
      const Bytes chunk(file.begin() + from, file.begin() + from + count);
      // The insertion point is drawn after the chunk is copied, so it may fall inside or next to
      // the source range.
      file.insert(file.begin() + below(file.size() + 1), chunk.begin(), chunk.end());
      break;
    }
    default: {  // edit the header text (it starts at offset 12)
      if (file.size() < 16) break;
      // The edit stays within the first 200 bytes after offset 12 and inside the file. A 50-byte
      // file gets at from 12 to 49. Files under 16 bytes are left untouched.
      const size_t at = 12 + below(std::min<size_t>(file.size() - 12, 200));
      file[at] = static_cast<uint8_t>(kHeaderChars[below(sizeof kHeaderChars - 1)]);
      break;
    }
  }
}

// Each iteration copies a random seed file, applies one to three mutations, and usually reseals
// the checksum before loading. A load that succeeds must survive the checked walk and a save and
// reload. An IOError is counted by its message prefix. Any other std::exception, including
// std::out_of_range from the walk, fails the test.
TEST(SerializerFuzzTest, MutatedFilesLoadOrFailCleanly) {
  const uint64_t iterations = EnvOr("QUORVEL_FUZZ_ITERATIONS", 100000);
  const uint64_t seed = EnvOr("QUORVEL_FUZZ_SEED", 1);
  // Different offsets of kGolden64 give the two state words different inputs.
  Xorshift128Plus rng(SplitMix64(seed + kGolden64), SplitMix64(seed + 2 * kGolden64));
  const std::vector<Bytes> corpus = SeedCorpus();

  uint64_t loaded = 0, checksum_errors = 0, content_errors = 0, header_errors = 0;
  for (uint64_t iter = 0; iter < iterations; ++iter) {
    Bytes file = corpus[rng.Next() % corpus.size()];
    const uint64_t mutations = 1 + rng.Next() % 3;
    for (uint64_t m = 0; m < mutations; ++m) Mutate(file, rng);
    // About one file in 16 keeps a stale checksum, so the checksum check itself is exercised.
    if (rng.Next() % 16 != 0) SealChecksum(file);

    try {
      const Model model = Serializer::LoadFromBuffer(file.data(), file.size());
      ++loaded;
      CheckedWalk(model).Run(rng);
      // What loads must save and load again, as the same model.
      const Bytes again = Serializer::SaveToBuffer(model, /*with_covers=*/true);
      // Saving with covers keeps any covers the loaded model has, so the reload can compare equal.
      ExpectModelsEqual(model, Serializer::LoadFromBuffer(again.data(), again.size()));
    } catch (const IOError& error) {
      const std::string message = error.what();
      // rfind(prefix, 0) == 0 is a starts-with test. Checksum and magic failures share one
      // counter.
      if (message.rfind("Model file CRC", 0) == 0 || message.rfind("Invalid model file", 0) == 0) {
        ++checksum_errors;
      } else if (message.rfind("Invalid model header", 0) == 0) {
        ++header_errors;
      } else {
        ++content_errors;
      }
    } catch (const std::exception& error) {
      FAIL() << "iteration " << iter << ": unexpected " << error.what();
    }
  }
  std::printf("fuzz: %llu files, %llu loaded, %llu checksum/magic, %llu content, %llu header\n",
              static_cast<unsigned long long>(iterations), static_cast<unsigned long long>(loaded),
              static_cast<unsigned long long>(checksum_errors),
              static_cast<unsigned long long>(content_errors),
              static_cast<unsigned long long>(header_errors));
  // The mutations must reach every stage of the parser.
  if (iterations >= 10000) {
    EXPECT_GT(loaded, iterations / 100);
    EXPECT_GT(content_errors, iterations / 100);
    EXPECT_GT(header_errors, 0u);
    EXPECT_GT(checksum_errors, 0u);
  }
}

// `header` with the value of `key` replaced.
std::string EditedHeader(std::string header, const std::string& key, const std::string& value) {
  const std::string pattern = "\"" + key + "\":";
  // This finds the text after `"key":` up to the next ',' or '}'. For example, editing tier to 7
  // in {"tier":2,"d_attn":2} gives {"tier":7,"d_attn":2}. A value that contains ',' or '}' is
  // inserted whole, but a later edit of the same key stops at that character.
  const size_t begin = header.find(pattern) + pattern.size();
  const size_t end = header.find_first_of(",}", begin);
  return header.replace(begin, end - begin, value);
}

// This is a two-token model with d_attn 2 and objective set to regression, so that every key the
// header tests edit is present.
Model HeaderFuzzModel() {
  ModelShape shape;
  shape.num_tokens = 2;
  shape.d_attn = 2;
  Model model = MakeModel(shape);
  model.config.objective = "regression";
  return model;
}

// Header values a user could never have passed: the file is refused with the
// user's own validation message, so nothing downstream ever sees them.
TEST(SerializerHeaderFuzzTest, OutOfRangeHeaderValuesAreRefusedNamingTheField) {
  const Model model = HeaderFuzzModel();
  const Bytes file = Serializer::SaveToBuffer(model);
  struct Case { const char* key; const char* value; const char* message; };
  const Case cases[] = {
      {"num_heads", "0", "num_heads must be in [1, 4]"},
      {"num_heads", "5", "num_heads must be in [1, 4]"},
      {"num_heads", "9", "num_heads must be in [1, 4]"},
      {"num_tokens", "0", "num_tokens must be in [1, 16]"},
      {"d_attn", "0", "d_attn must be in [1, 8]"},
      {"d_attn", "100", "d_attn must be in [1, 8]"},
      {"tier", "7", "tier must be 0, 1, or 2"},
      {"num_class", "0", "num_class must be >= 1"},
      {"learning_rate", "0", "learning_rate must be in (0, 1]"},
      {"eta_attn", "2", "eta_attn must be in [0, 1]"},
      {"objective", "\"\"", "objective must be set"},
      {"attention_mode", "\"QK\"", "attention_mode must be 'qk_leaf' or 'score_tree'"},
      {"tier", "1", "tier=1 but block 0 has tier 2"},
      {"num_class", "3", "num_class=3 but the model has 1 outputs"},
      // Every prediction would be NaN.
      {"learning_rate", "nan", "learning_rate='nan' is not a finite number"},
      {"eta_attn", "nan", "eta_attn='nan' is not a finite number"},
      {"eta_attn", "-nan", "eta_attn='-nan' is not a finite number"},
      {"objective", "\"regresion\"", "Unknown objective: regresion"},
      {"num_heads", "x", "num_heads='x' is not a number"},
      {"learning_rate", ".", "learning_rate='.' is not a number"},
      {"num_class", "99999999999", "num_class='99999999999' is out of range"},
      {"eta_attn", "1e999", "eta_attn='1e999' is out of range"},
  };
  // Each case rebuilds the header from the saved model's config and changes one field. It expects
  // the exact message after the "Invalid model header: " prefix.
  for (const Case& c : cases) {
    const Bytes edited = WithHeader(file, EditedHeader(BuildModelHeader(model.config), c.key, c.value));
    try {
      Serializer::LoadFromBuffer(edited.data(), edited.size());
      ADD_FAILURE() << c.key << "=" << c.value << " loaded";
    } catch (const IOError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid model header: ") + c.message);
    }
  }
  // In range, the same edits load.
  const Bytes fine = WithHeader(file, EditedHeader(BuildModelHeader(model.config), "num_heads", "4"));
  // 4 is the top of the accepted range for num_heads, so the same edit that fails at 5 must load.
  EXPECT_EQ(Serializer::LoadFromBuffer(fine.data(), fine.size()).config.num_heads, 4);
}

// Random values in every header field, checksum recomputed: a file either
// fails with IOError or yields a configuration that passes every rule and
// saves to a file that loads again.
TEST(SerializerHeaderFuzzTest, EditedHeadersLoadValidOrFailCleanly) {
  // Runs a twentieth of the mutation test's count, which is 5,000 by default.
  const uint64_t iterations = EnvOr("QUORVEL_FUZZ_ITERATIONS", 100000) / 20;
  const uint64_t seed = EnvOr("QUORVEL_FUZZ_SEED", 1);
  // Offsets 3 and 4 keep this stream apart from the mutation test's offsets 1 and 2.
  Xorshift128Plus rng(SplitMix64(seed + 3 * kGolden64), SplitMix64(seed + 4 * kGolden64));
  const Model model = HeaderFuzzModel();
  const Bytes file = Serializer::SaveToBuffer(model);
  const char* keys[] = {"objective", "num_class",  "tier",           "num_tokens", "num_heads",
                        "d_attn",    "attention_mode", "eta_attn", "learning_rate"};
  // The values mix in-range numbers, boundaries, non-finite and malformed text, and quoted
  // strings. Some contain the ',' or '}' at which EditedHeader stops.
  const char* values[] = {"0",    "1",   "2",     "3",  "4",   "5",      "7",    "8",   "9",   "16",
                          "17",   "100", "-1",    "2147483647", "-2147483648", "99999999999",
                          "0.5",  "1e-300", "1e999", "nan", "inf", "-0",  "",     "x",   "\"\"",
                          "\"qk_leaf\"", "\"score_tree\"", "\"binary\"", " 3", "3x",
                          "\"regression\"&\"", "\"a,b\"", "\"}\""};
  uint64_t loaded = 0, refused = 0;
  for (uint64_t iter = 0; iter < iterations; ++iter) {
    std::string header = BuildModelHeader(model.config);
    const uint64_t edits = 1 + rng.Next() % 3;
    for (uint64_t e = 0; e < edits; ++e) {
      const char* key = keys[rng.Next() % std::size(keys)];
      header = EditedHeader(header, key, values[rng.Next() % std::size(values)]);
    }
    const Bytes edited = WithHeader(file, header);
    try {
      const Model result = Serializer::LoadFromBuffer(edited.data(), edited.size());
      // A header that loads must yield a configuration passing CheckRules, and its save must load
      // again.
      EXPECT_NO_THROW(result.config.CheckRules()) << header;
      const Bytes again = Serializer::SaveToBuffer(result);
      EXPECT_NO_THROW(Serializer::LoadFromBuffer(again.data(), again.size())) << header;
      ++loaded;
    } catch (const IOError&) {
      ++refused;
    }
  }
  // Both outcomes must occur, checked only on runs of 1,000 or more iterations.
  if (iterations >= 1000) {
    EXPECT_GT(loaded, 0u);
    EXPECT_GT(refused, 0u);
  }
}

}  // namespace
}  // namespace quorvel
