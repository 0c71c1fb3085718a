/*
 * Reads the saved window entry strictly, five good words or nothing, and then holds it against the
 * displays. parse_placement feeds choose_placement, which falls back in two ways: an entry that
 * does not read gives a plain window at the default bounds, while one that reads but no longer
 * fits keeps its state and loses only its bounds. restore_window_placement puts the cache read
 * before this and the log entry after it.
 */
#include "desktop/services/placement.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace velmoran::desktop::services {
namespace {

// No display is this large: a value past it is a damaged entry.
constexpr float kLargest = 100000;

// The whole word has to be the number: "3x" stops short of the end and is refused. from_chars also
// accepts "inf" and "nan", hence the finite check, and it ignores the locale, so the decimal sign
// is a point everywhere.
std::optional<float> read_number(std::string_view word) {
  float value = 0;
  const auto* end = word.data() + word.size();
  auto [at, ec] = std::from_chars(word.data(), end, value);
  if (ec != std::errc() || at != end || !std::isfinite(value) || std::fabs(value) > kLargest) return std::nullopt;
  return value;
}

std::string rect_text(const Rect& r) { return fmt::format("{} {} {} {}", r.x, r.y, r.width, r.height); }

// The right and bottom edges are outside, so with displays side by side at 0 and 1920, x = 1920
// belongs to the second alone.
bool inside(const Rect& display, float x, float y) {
  return x >= display.x && x < display.x + display.width && y >= display.y && y < display.y + display.height;
}

}  // namespace

std::optional<Placement> parse_placement(std::string_view text) {
  std::vector<std::string_view> words;
  // The head does not advance i; each pass moves it past either white space or one whole word.
  for (std::size_t i = 0; i < text.size();) {
    if (auto space = text::leading_white_space(text.substr(i))) {
      i += space;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text::leading_white_space(text.substr(end)) == 0) ++end;
    words.push_back(text.substr(i, end - i));
    i = end;
  }
  // Checked before any word is indexed below.
  if (words.size() != 5) return std::nullopt;
  Placement p;
  if (words[0] == "windowed") {
    p.state = WindowState::Windowed;
  } else if (words[0] == "maximized") {
    p.state = WindowState::Maximized;
  } else if (words[0] == "fullscreen") {
    p.state = WindowState::Fullscreen;
  } else {
    return std::nullopt;
  }
  // In the order of the stored words 1 to 4.
  float* fields[] = {&p.bounds.x, &p.bounds.y, &p.bounds.width, &p.bounds.height};
  for (std::size_t i = 0; i < 4; ++i) {
    auto value = read_number(words[i + 1]);
    if (!value) return std::nullopt;
    *fields[i] = *value;
  }
  // Only the size has to be positive; x and y may be negative, as on a display left of or above
  // the primary one.
  if (p.bounds.width <= 0 || p.bounds.height <= 0) return std::nullopt;
  return p;
}

Placement choose_placement(const std::optional<std::string>& saved, const std::optional<std::vector<Rect>>& displays,
                           Rect centred) {
  auto placement = saved ? parse_placement(*saved) : std::nullopt;
  if (!placement) return Placement{WindowState::Windowed, centred};
  // No list means nothing to check against. An empty list goes on and ends at the centred bounds,
  // as no display holds the window.
  if (!displays) return *placement;
  Rect& b = placement->bounds;
  // Tests the point halfway across the window and 16 px below its top. For "100 -17 800 600" that
  // is (500, -1), off a display that starts at 0; with -16 it is (500, 0), just on it.
  const auto holder = std::ranges::find_if(*displays, [&](const Rect& d) { return inside(d, b.x + b.width / 2, b.y + 16); });
  // Any display large enough in both directions will do, not necessarily the one that holds the
  // window.
  const bool fits = std::ranges::any_of(*displays, [&](const Rect& d) { return d.width >= b.width && d.height >= b.height; });
  if (holder == displays->end() || !fits) {
    b = centred;
  } else {
    // Its caption, with the window's own buttons, stays below the display's top edge.
    b.y = std::max(b.y, holder->y);
  }
  return *placement;
}

Placement restore_window_placement(SharedCache& cache, const std::optional<std::vector<Rect>>& displays, Rect centred) {
  const auto saved = cache.with([](DesktopCache& c) { return c.kv_get("window"); });
  const Placement chosen = choose_placement(saved, displays, centred);
  // "none" stands for no list; an empty list is logged as an empty text.
  std::string shown_displays = "none";
  if (displays) {
    shown_displays.clear();
    for (const auto& d : *displays) shown_displays += (shown_displays.empty() ? "" : ", ") + rect_text(d);
  }
  // Indexed by the enum's value, so the order has to follow WindowState.
  constexpr const char* kStates[] = {"windowed", "maximized", "fullscreen"};
  log::info("velmoran_desktop::placement", "window opens",
            {{"saved", saved.value_or("none")},
             {"displays", shown_displays},
             {"bounds", std::string(kStates[static_cast<int>(chosen.state)]) + " " + rect_text(chosen.bounds)}});
  return chosen;
}

}  // namespace velmoran::desktop::services
