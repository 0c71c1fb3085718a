#pragma once

// Where the main window opens: where the user last left it, unless that
// would put it off every display or make it larger than all of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/services/cache.hpp"

namespace velmoran::desktop::services {

enum class WindowState : std::uint8_t { Windowed, Maximized, Fullscreen };

struct Rect {
  float x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// For maximised and full-screen windows the bounds are those it returns to.
struct Placement {
  WindowState state = WindowState::Windowed;
  Rect bounds;
  friend bool operator==(const Placement&, const Placement&) = default;
};

inline constexpr float kDefaultWidth = 1100;
inline constexpr float kDefaultHeight = 720;

// The kv entry "window": the state's word and the bounds, blank-separated.
std::optional<Placement> parse_placement(std::string_view text);

// `displays`: none when the toolkit names no primary display. `centred`:
// the default bounds, centred on the primary display. A window kept where it
// was is moved down where its caption would start above its display.
Placement choose_placement(const std::optional<std::string>& saved, const std::optional<std::vector<Rect>>& displays,
                           Rect centred);

// Reads the saved placement, chooses, and logs "window opens".
Placement restore_window_placement(SharedCache& cache, const std::optional<std::vector<Rect>>& displays, Rect centred);

}  // namespace velmoran::desktop::services
