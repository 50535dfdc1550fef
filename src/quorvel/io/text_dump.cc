/*
 * Writes a readable text dump of a model: a header with the block and output counts, one line per
 * named or tabled feature, then, for each block, a line with P, H and G followed by one line per
 * category-set node of its token trees and its gate tree. The dump lists only category-set splits;
 * thresholds, leaf values and attention weights are not written. DumpMeaning and DumpCategorySets
 * share the open stream, so they inherit its classic locale.
 */
#include <charconv>
#include <fstream>
#include <locale>
#include <map>
#include <string>

#include "quorvel/common/errors.h"
#include "quorvel/io/serializer.h"

namespace quorvel {

namespace {

// One line per category-set node of `tree`: the categories sent left, as
// codes when the feature's mapper is categorical, else as bins.
void DumpCategorySets(std::ostream& out, const Tree& tree, const std::string& name,
                      const std::vector<BinMapper>& mappers) {
  for (int32_t node = 0; node < tree.NumNodes(); ++node) {
    // is_categorical may be shorter than the node count; any node past its end counts as an
    // ordinary split and is skipped.
    if (static_cast<size_t>(node) >= tree.is_categorical.size() || tree.is_categorical[node] == 0) {
      continue;
    }
    const int32_t f = tree.split_feature[node];
    // Codes are printed only when the split feature indexes a mapper that is categorical; an
    // out-of-range feature falls back to listing raw bins.
    const bool by_code = f >= 0 && static_cast<size_t>(f) < mappers.size() &&
                         mappers[f].type == FeatureType::Categorical;
    out << "  " << name << " node " << node << ": feature " << f << (by_code ? " in {" : " bins in {");
    const char* separator = "";
    if (by_code) {
      const std::vector<int32_t>& bins = mappers[f].category_bins;
      for (size_t code = 0; code < bins.size(); ++code) {
        // A code whose bin is 0 or negative is never printed, so bin 0 never appears in the code
        // list.
        if (bins[code] > 0 && tree.GoesLeft(node, static_cast<uint32_t>(bins[code]))) {
          out << separator << code;
          separator = ",";
        }
      }
    } else {
      // Each wide word adds 64 bins: num_cat_high 0 tests bins 1..63, num_cat_high 2 tests bins
      // 1..191.
      const uint32_t num_bins = 64 * (1 + static_cast<uint32_t>(tree.Node(node).num_cat_high));
      for (uint32_t bin = 1; bin < num_bins; ++bin) {
        if (tree.GoesLeft(node, bin)) {
          out << separator << bin;
          separator = ",";
        }
      }
    }
    // default_left gives the side taken by a missing value.
    out << "}, missing " << (tree.default_left[node] != 0 ? "left" : "right") << "\n";
  }
}

// "Feature 2: zip categories {10001,10002}": one line per feature that has a
// name or a category table, in feature order; code i is the i-th category.
void DumpMeaning(std::ostream& out, const FeatureMeaning& meaning) {
  // The ordered map yields one line per feature in feature order, even when a feature has both a
  // name and a table.
  std::map<int32_t, const CategoryTable*> lines;  // feature -> its table, if any
  for (int32_t f = 0; f < static_cast<int32_t>(meaning.feature_names.size()); ++f) lines[f] = nullptr;
  for (const CategoryTable& table : meaning.category_tables) lines[table.feature] = &table;
  for (const auto& [f, table] : lines) {
    out << "Feature " << f;
    // A table for a feature past the name list still gets a line, just without a name.
    if (static_cast<size_t>(f) < meaning.feature_names.size()) out << ": " << meaning.feature_names[f];
    if (table != nullptr) {
      out << " categories {";
      for (size_t i = 0; i < NumCategories(*table); ++i) {
        if (i > 0) out << ",";
        switch (table->kind) {
          case CategoryKind::kString: out << '"' << table->strings[i] << '"'; break;
          case CategoryKind::kInteger: out << table->integers[i]; break;
          case CategoryKind::kReal: {
            // The shortest text that reads back as the same value.
            char text[32];
            // to_chars without a precision writes the shortest form that reads back as the same
            // double, independent of locale; 32 bytes holds any such form.
            const auto end = std::to_chars(text, text + sizeof text, table->reals[i]).ptr;
            out.write(text, end - text);
            break;
          }
        }
      }
      out << "}";
    }
    out << "\n";
  }
}

}  // namespace

void Serializer::SaveText(const Model& model, const std::string& path) {
  std::ofstream out(path);
  if (!out) throw IOError("Cannot open file: " + path);
  // The classic locale keeps counts and indices free of a global locale's digit grouping.
  out.imbue(std::locale::classic());
  out << "Quorvel model dump\n";
  out << "Blocks: " << model.blocks.size() << "\n";
  out << "C: " << model.num_outputs << "\n";
  DumpMeaning(out, model.meaning);
  for (const AttentiveBlock& block : model.blocks) {
    out << "Block P=" << block.num_tokens << " H=" << block.num_heads
        << " gate_leaves=" << block.gate_leaves << "\n";
    for (size_t p = 0; p < block.token_trees.size(); ++p) {
      DumpCategorySets(out, block.token_trees[p], "token " + std::to_string(p), model.bin_mappers);
    }
    DumpCategorySets(out, block.gate_tree, "gate", model.bin_mappers);
  }
}

}  // namespace quorvel
