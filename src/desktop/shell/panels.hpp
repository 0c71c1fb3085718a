#pragma once

// The window's regions beside the transcript: which section of the side
// panel is hidden, the per-thread choice to show or hide the panel, the
// divider widths as the cache keeps them, and the agent lineage the panel
// lists. No drawing here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/host_entry.hpp"
#include "desktop/shell/thread_tree.hpp"

namespace velmoran::desktop::thread {

enum class HiddenPanelSection : std::uint8_t { Lineage = 0, Log = 1, None = 2 };
enum class PanelOverride : std::uint8_t { Auto = 0, Shown = 1, Hidden = 2 };

inline constexpr float kMinSidebarWidth = 180, kMinLogWidth = 280;
inline constexpr float kDefaultSidebarWidth = 240, kDefaultLogWidth = 400;
// The transcript and composer stay usable down to this width.
inline constexpr float kMinMainWidth = 360;

// The side panel's width in `room` (what the sidebar leaves of the window)
// beside a main column of at least kMinMainWidth: the wanted width, narrowed
// down to kMinLogWidth; none when even that does not fit.
std::optional<float> fitted_panel_width(float wanted, float room);

// "panel_hidden" as stored, and back: exactly "lineage" or "log", else none.
std::string_view panel_hidden_text(HiddenPanelSection section);
HiddenPanelSection parse_panel_hidden(std::optional<std::string_view> stored);
// A stored width, or the default when missing or unreadable.
float parse_width(std::optional<std::string_view> stored, float fallback);
// The width as stored: rounded half away from zero, no fraction ("240").
std::string width_text(float width);
// What a click on a section's button makes of the hidden section; none
// when it changes nothing (the only section shown stays).
std::optional<HiddenPanelSection> toggled_section(HiddenPanelSection hidden, HiddenPanelSection clicked);


// The whole family of a thread: from its topmost cached ancestor down,
// archived children folded unless their parent's fold is open, the thread
// and its ancestors always rows. None for a thread not in the list or one
// without parent and children. Cycles in host data end the walks.
std::optional<std::vector<TreeRow>> collect_lineage(const shell::ThreadList& list, std::string_view thread_id,
                                                    const IdSet& expanded_archived);

// The lineage's spend line; none when the tree spent nothing.
std::optional<std::string> spend_line(const protocol::Spend& spend);

// Which lineage rows to build for a scroll position: [first, end), and the
// heights of the spacers before and after them. Rows are 30 px (threads)
// and 20 px (folds) with 2 px between, the first 8 px down.
struct LineageWindow {
  std::size_t first = 0, end = 0;
  float before = 0, after = 0;
};
LineageWindow lineage_window(const std::vector<TreeRow>& rows, float viewport_height, float scrolled);

}  // namespace velmoran::desktop::thread
