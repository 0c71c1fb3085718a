#pragma once

// The engine's answers about windows that reads left behind: the window of
// an element token's live snapshot, the window a snapshot id was read from
// and its current UI tree revision, and the fast path's fold of a re-read.
// Services of a runtime with a snapshot store derive from this.

#include <functional>
#include <memory>

#include "driver/engine/services.hpp"
#include "driver/snapshots/store.hpp"

namespace quv::tools {

class WindowReadAnswers : public engine::EngineServices {
 public:
  // The runtime's store, once it is built; none: no live snapshot.
  using StoreOf = std::function<std::shared_ptr<snapshots::SnapshotStore>()>;
  explicit WindowReadAnswers(StoreOf store) : store_(std::move(store)) {}

  [[nodiscard]] std::optional<engine::WindowRef> element_token_window(
      const boost::json::value& arguments) const override;
  [[nodiscard]] std::optional<engine::WindowRef> revised_window_of_token(
      std::string_view element_token) const override;
  [[nodiscard]] std::optional<std::uint64_t> window_revision(const engine::WindowRef& window) const override;
  void fold_window_reread(engine::ToolResult& result, engine::ToolResult reread) override;

 private:
  StoreOf store_;
};

}  // namespace quv::tools
