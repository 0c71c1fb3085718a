#pragma once

// One mouse text selection across the window's read-only texts: the
// transcript's rows, the step log's and the texts the root draws itself.
// Each such text is wrapped by `selectable` as its row renders; the root
// model owns the one SelectionState and hands it to the row renderers.

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/input/highlight.hpp"
#include "ui/element.hpp"
#include "ui/geometry.hpp"
#include "ui/styled_text.hpp"
#include "ui/window.hpp"

namespace velmoran::desktop::input {

enum Island : std::uint8_t { kTranscriptIsland = 0, kSidePanelIsland = 1, kWindowIsland = 2 };

struct SelectKey {
  std::uint8_t island = 0;
  std::uint64_t row = 0;
  std::uint32_t ordinal = 0;
  friend auto operator<=>(const SelectKey&, const SelectKey&) = default;
};

struct SelectPos {
  SelectKey key;
  std::size_t offset = 0;
  friend auto operator<=>(const SelectPos&, const SelectPos&) = default;
};

struct SelectRange {
  SelectPos start, end;
  friend bool operator==(const SelectRange&, const SelectRange&) = default;
};

// One text as painted this frame.
struct PaintedText {
  SelectKey key;
  Lines lines;
  ui::Point origin;
  float line_height = 0;
  ui::Bounds bounds;
  std::size_t length = 0;
};

struct SelectionState {
  std::optional<std::pair<SelectPos, SelectPos>> anchor;  // start and end, keys in one island
  std::optional<SelectPos> head;
  std::optional<std::string> pending_link;
  bool dragging = false;
  std::map<SelectKey, std::string> texts;
  std::vector<PaintedText> painted;

  // Drops the painted entries of an island before it draws again.
  void forget_painted(std::uint8_t island);
};
using SharedSelection = std::shared_ptr<SelectionState>;

struct SelectContext {
  SharedSelection state;
  std::uint8_t island = 0;
  std::uint64_t row = 0;
  std::uint32_t next_ordinal = 0;
};

struct TextLink {
  std::size_t start = 0, end = 0;
  std::string target;
};

// Dispatched by a link's click or right click; the root handles them.
struct OpenAppLink {
  static constexpr std::string_view kName = "velmoran::OpenAppLink";
  std::string target;
  friend bool operator==(const OpenAppLink&, const OpenAppLink&) = default;
};
struct LinkMenu {
  static constexpr std::string_view kName = "velmoran::LinkMenu";
  std::string target;
  ui::Point position;
  friend bool operator==(const LinkMenu&, const LinkMenu&) = default;
};

class SelectableText final : public ui::Element {
 public:
  SelectableText(ui::StyledText child, SelectKey key, std::string text, SharedSelection state)
      : child_(std::move(child)), key_(key), text_(std::make_shared<const std::string>(std::move(text))),
        state_(std::move(state)) {}
  SelectableText& links(std::vector<TextLink> links) {
    links_ = std::move(links);
    return *this;
  }

  ui::LayoutId request_layout(ui::Window& window, ui::App& app) override;
  void prepaint(ui::Bounds bounds, ui::Window& window, ui::App& app) override;
  void prepaint_hidden(ui::Bounds bounds, ui::Window& window, ui::App& app) override {
    child_.prepaint_hidden(bounds, window, app);
  }
  void paint(ui::Bounds bounds, ui::Window& window, ui::App& app) override;
  [[nodiscard]] std::string_view type_name() const override { return "SelectableText"; }

 private:
  ui::StyledText child_;
  SelectKey key_;
  std::shared_ptr<const std::string> text_;  // shared with its mouse handler, not copied each frame
  SharedSelection state_;
  std::vector<TextLink> links_;
  ui::HitboxId hitbox_ = 0;
  std::vector<ui::HitboxId> link_hitboxes_;
};

SelectableText selectable(SelectContext& context, ui::StyledText child);

std::optional<SelectRange> ordered_range(const SelectionState& state);
// Whether there was a selection.
bool clear_selection(SelectionState& state);

// The offset under a point in lines laid out from origin.
std::size_t index_for_point(const Lines& lines, ui::Point origin, float line_height, ui::Point point);
// The offset of the character exactly under the point, if any.
std::optional<std::size_t> exact_index_for_point(const Lines& lines, ui::Point origin, float line_height,
                                                 ui::Point point);

// A press on a text: a new anchor (by click count) or, with shift in the
// same island, only a new head.
void begin_selection(SelectionState& state, SelectKey key, std::string_view text, std::size_t index, int click_count,
                     bool shift, std::optional<std::string> link_under);
// Moves the head to the painted text under (or nearest) the point; whether it changed.
bool drag_hit_test(SelectionState& state, ui::Point point);

// What the window does for a drag: scrolls an island's list and redraws it.
struct DragHooks {
  // The list viewport of an island while the main pane shows a thread.
  std::function<std::optional<ui::Bounds>(std::uint8_t island)> viewport;
  std::function<void(std::uint8_t island, float dy)> scroll_by;
  // None redraws the whole window.
  std::function<void(std::optional<std::uint8_t> island)> redraw;
};
inline constexpr float kAutoScrollFactor = 0.3f;
void update_drag(SelectionState& state, ui::Point point, const DragHooks& hooks);

// The selected texts joined by "\n". render_rows(start, end) renders the
// rows of the range so their texts register again.
std::string selected_text(SelectionState& state,
                          const std::function<void(const SelectKey& start, const SelectKey& end)>& render_rows);
// The join alone, over texts already registered.
std::string join_selected(const std::map<SelectKey, std::string>& texts, const SelectRange& range);

bool looks_like_url(std::string_view text);
enum class LinkOpen : std::uint8_t { AppLink, Menu, System };
// What a click on a link does. Only web and mail addresses go to the
// system: any other scheme is offered in the link menu like a path.
LinkOpen link_open(std::string_view target);

// The bench's selection step: anchored at the earliest painted transcript
// text, dragged to a point of the transcript's viewport.
void select_bench_step(SelectionState& state, ui::Bounds viewport, float fraction, const DragHooks& hooks);

}  // namespace velmoran::desktop::input
