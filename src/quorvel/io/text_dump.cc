#include <fstream>
#include <locale>

#include "quorvel/common/errors.h"
#include "quorvel/io/serializer.h"

namespace quorvel {

void Serializer::SaveText(const Model& model, const std::string& path) {
  std::ofstream out(path);
  if (!out) throw IOError("Cannot open file: " + path);
  out.imbue(std::locale::classic());
  out << "Quorvel model dump\n";
  out << "Blocks: " << model.blocks.size() << "\n";
  out << "C: " << model.num_outputs << "\n";
  for (const AttentiveBlock& block : model.blocks) {
    out << "Block P=" << block.num_tokens << " H=" << block.num_heads
        << " gate_leaves=" << block.gate_leaves << "\n";
  }
}

}  // namespace quorvel
