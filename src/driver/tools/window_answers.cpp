#include "driver/tools/window_answers.hpp"

#include "driver/tools/fast_path.hpp"
#include "driver/tools/revision.hpp"

namespace quv::tools {

std::optional<engine::WindowRef> WindowReadAnswers::element_token_window(const boost::json::value& arguments) const {
  auto store = store_ ? store_() : nullptr;
  if (!store) return std::nullopt;
  auto window = store->element_token_window(arguments);
  if (!window) return std::nullopt;
  return engine::WindowRef{window->first, window->second};
}

std::optional<engine::WindowRef> WindowReadAnswers::revised_window_of_token(std::string_view element_token) const {
  auto token = snapshots::parse_element_token(element_token);
  if (!token) return std::nullopt;
  auto window = RevisionStore::process().window_for_snapshot(snapshots::format_snapshot_id(token->number));
  if (!window) return std::nullopt;
  return engine::WindowRef{static_cast<std::int64_t>(window->pid), window->window_id};
}

std::optional<std::uint64_t> WindowReadAnswers::window_revision(const engine::WindowRef& window) const {
  return RevisionStore::process().revision_of_window(WindowKey{static_cast<std::uint64_t>(window.pid), window.window_id});
}

void WindowReadAnswers::fold_window_reread(engine::ToolResult& result, engine::ToolResult reread) {
  fold_fast_path_reread(result, std::move(reread));
}

}  // namespace quv::tools
