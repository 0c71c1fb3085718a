#pragma once

// The accessibility tree of one top-level window, read twice over: as the
// indented outline an agent reads and as the flat element records later
// actions address by index. The walk runs within a depth limit and a shared
// node and time budget, falls back to the other top-level elements of the
// window's process when the window's own subtree offers nothing to act on,
// and never fails: a failure comes back as a result whose text says so.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "driver/desktop/port.hpp"

namespace quv::desktop {

enum class Truncation : std::uint8_t { timeout = 0, node_budget = 1, app_lookup_timeout = 2, none = 255 };

// "timeout", "node_budget", "app_lookup_timeout"; none for none.
std::optional<std::string_view> truncation_name(Truncation truncation);

// The caller's budget, shared by the walks it runs in turn.
struct WalkBudget {
  velmoran::time::Clock::Duration time_limit{};
  std::optional<velmoran::time::Clock::Instant> started;  // set by the first visit
  std::uint64_t timeout_ms = 0;                           // the limit, for the caller's report
  std::uint64_t max_nodes = 0;
  std::uint64_t visited = 0;
  std::uint64_t charged = 0;  // spent before the walk; counts against max_nodes
  std::uint64_t refused = 0;
  Truncation truncation = Truncation::none;

  // Admits one more node, or refuses it and says why in `truncation`.
  bool try_visit(velmoran::time::Clock::Instant now);
  [[nodiscard]] bool time_exhausted(velmoran::time::Clock::Instant now) const;
};

// One element with something to show.
struct TreeElement {
  std::optional<std::uint64_t> index;         // only for elements with an action
  std::optional<std::uint64_t> parent_index;  // the nearest indexed ancestor
  std::string control_type;
  std::vector<std::string> actions;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> automation_id;
  std::optional<std::string> help_text;
  std::optional<std::int32_t> role;  // legacy records only
  ElementRef object;
  std::uint64_t depth = 0;
  bool has_rect = false;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t center_x = 0;
  std::int32_t center_y = 0;
  bool in_web_content = false;
  std::optional<bool> enabled;
  std::optional<bool> selected;
  std::optional<bool> is_password;
};

struct TreeLine {
  std::uint64_t depth = 0;
  std::string text;
};

struct UiaTreeResult {
  std::string text;  // the outline, or the failure
  std::vector<TreeElement> elements;
  bool complete = false;
};

// Two spaces a level, the text, a line feed.
std::string render_tree_lines(const std::vector<TreeLine>& lines);
// An element's outline line. Names and values are escaped (CR, LF, other
// controls, U+0085, U+2028, U+2029, quotes, backslashes) so no text can
// start a line of its own.
std::string format_element_line(const TreeElement& element);
// The text in double quotes, escaped as outline names are.
std::string quoted_text(std::string_view value);
// The text escaped as outline names are, without the quotes.
std::string escaped_text(std::string_view value);

// A window of the one toolkit family whose tree is read through the legacy
// accessibility path (Windows only).
bool legacy_tree_window(DesktopPort& port, WindowId window);
// The control type name of a legacy role.
std::string legacy_role_name(std::int32_t role);

// Reads the window's tree through the port on the calling thread.
UiaTreeResult fetch_uia_tree(DesktopPort& port, velmoran::time::Clock& clock, WindowId window,
                             const std::optional<std::string>& query, std::uint64_t max_depth, WalkBudget& budget);

}  // namespace quv::desktop
