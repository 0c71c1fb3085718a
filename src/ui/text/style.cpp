/*
 * Edits a feature list by linear search, one entry a tag.
 */
#include "ui/text/style.hpp"

#include <algorithm>

namespace velmoran::ui::text {

FontFeatures& FontFeatures::set(std::string_view tag, std::uint32_t value) {
  FontFeature feature{{' ', ' ', ' ', ' '}, value};
  // Longer tags are cut: "kerning" sets "kern".
  std::copy_n(tag.begin(), std::min<std::size_t>(tag.size(), 4), feature.tag.begin());
  auto same = std::ranges::find(features_, feature.tag, &FontFeature::tag);
  if (same != features_.end()) {
    // The entry keeps its place; equality compares the lists in order.
    same->value = value;
  } else {
    features_.push_back(feature);
  }
  return *this;
}

}  // namespace velmoran::ui::text
