#include "protocol/images.hpp"

#include "base/text.hpp"

namespace velmoran::protocol {

std::vector<std::pair<std::size_t, std::size_t>> markdown_image_refs(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> refs;
  std::size_t pos = 0;
  for (;;) {
    std::size_t start = text.find("![", pos);
    if (start == std::string_view::npos) return refs;
    pos = start + 2;  // where to look next when this is no image
    // Brackets are not balanced: the alt text ends at the first "](".
    std::size_t close = text.find("](", start);
    if (close == std::string_view::npos) continue;
    if (text.substr(start, close + 2 - start).find('\n') != std::string_view::npos) continue;
    std::size_t target_start = close + 2;
    std::size_t end = text.find(')', target_start);
    if (end == std::string_view::npos) continue;
    pos = end;

    std::string_view target = text.substr(target_start, end - target_start);
    std::string_view trimmed = text::trim(target);
    std::size_t lead = trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - target.data());
    // The reference stops at the first white space (a title may follow).
    std::size_t len = 0;
    while (len < trimmed.size() && text::leading_white_space(trimmed.substr(len)) == 0) ++len;
    if (len > 0) refs.emplace_back(target_start + lead, target_start + lead + len);
  }
}

}  // namespace velmoran::protocol
