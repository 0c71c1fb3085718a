/*
 * Walks a window listing once and turns each string title into a quoted preview, leaving the
 * shortening and the joining of lines to the shared text helper.
 */
#include "driver/contract/title_previews.hpp"

#include "base/text.hpp"

namespace quv::contract {

std::vector<std::string> window_title_previews(std::span<const boost::json::value> windows) {
  std::vector<std::string> previews;
  for (const auto& w : windows) {
    const auto* o = w.if_object();
    const auto* title = o ? o->if_contains("title") : nullptr;
    if (!title || !title->is_string()) continue;
    previews.push_back("\"" + velmoran::text::single_line_preview(title->get_string(), 40) + "\"");
  }
  return previews;
}

}  // namespace quv::contract
