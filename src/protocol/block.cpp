#include "protocol/block.hpp"

namespace velmoran::protocol {

std::string content_text(const std::vector<Block>& blocks) {
  std::string out;
  bool first = true;
  for (const auto& b : blocks) {
    const auto* t = std::get_if<Block::Text>(&b);
    if (t == nullptr || t->text.empty()) continue;
    if (!first) out += '\n';
    out += t->text;
    first = false;
  }
  return out;
}

}  // namespace velmoran::protocol
