#pragma once

// The active colour set, read by every view when it builds its elements and
// replaced whole; theme files and the ten built-in themes it comes from.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "ui/geometry.hpp"

namespace velmoran::desktop::widgets {

struct Theme {
  ui::Rgba canvas, panel, raised, hover, popup, line, line_soft, pattern;
  ui::Rgba fg, fg_1, fg_2;
  ui::Rgba accent, accent_active, accent_line, accent_ink, selection, bubble, glow;
  ui::Rgba danger, danger_active, danger_ink;
  ui::Rgba working, done, error, warn;
  friend bool operator==(const Theme&, const Theme&) = default;
};

struct ThemeKey {
  std::string_view name;
  ui::Rgba Theme::*field;
};

// The 25 keys of a theme file, in the record's order.
inline constexpr std::array<ThemeKey, 25> kThemeKeys{{
    {"canvas", &Theme::canvas},
    {"panel", &Theme::panel},
    {"raised", &Theme::raised},
    {"hover", &Theme::hover},
    {"popup", &Theme::popup},
    {"line", &Theme::line},
    {"line_soft", &Theme::line_soft},
    {"pattern", &Theme::pattern},
    {"fg", &Theme::fg},
    {"fg_1", &Theme::fg_1},
    {"fg_2", &Theme::fg_2},
    {"accent", &Theme::accent},
    {"accent_active", &Theme::accent_active},
    {"accent_line", &Theme::accent_line},
    {"accent_ink", &Theme::accent_ink},
    {"selection", &Theme::selection},
    {"bubble", &Theme::bubble},
    {"glow", &Theme::glow},
    {"danger", &Theme::danger},
    {"danger_active", &Theme::danger_active},
    {"danger_ink", &Theme::danger_ink},
    {"working", &Theme::working},
    {"done", &Theme::done},
    {"error", &Theme::error},
    {"warn", &Theme::warn},
}};

struct BuiltinTheme {
  std::string_view name;
  std::string_view text;  // its TOML text, as choosers' previews and the reference copy show it
};

// The built-in themes in the order choosers list them; the first is the default.
std::span<const BuiltinTheme> builtin_themes();
inline constexpr std::string_view kDefaultThemeName = "velmoran-dark";

// "#rrggbb" (opaque) or "#rrggbbaa", the "#" optional, either case.
Result<ui::Rgba> parse_color(std::string_view text);
// A theme document: exactly the 25 keys, each a colour string. Errors name
// the line and column the TOML reader gives.
Result<Theme> parse_theme(std::string_view toml_text);

// The theme of that name: the file theme/<name>.toml under the settings
// folder, else the built-in theme of that name (case matters;
// "velmoran-dark-transparent" is the default's other name).
Result<Theme> load_theme(std::string_view name, const std::filesystem::path& config_dir);

// theme/default.example.toml: the default theme's text under a line that
// says it is rewritten at every start.
Result<void> write_default_example(const std::filesystem::path& config_dir);

// A copy of the active theme; the built-in default until one is set. One
// process-wide slot under a reader-writer lock: views call it every frame.
Theme current_theme();
void set_current_theme(const Theme& theme);

// 0xRRGGBBAA.
constexpr std::uint32_t rgba_word(ui::Rgba c) {
  return std::uint32_t(c.r) << 24 | std::uint32_t(c.g) << 16 | std::uint32_t(c.b) << 8 | c.a;
}
constexpr ui::Rgba opaque(ui::Rgba c) { return {c.r, c.g, c.b, 255}; }
// a + (b − a) × t on each of the four channels.
ui::Rgba mix_colours(ui::Rgba a, ui::Rgba b, float t);

}  // namespace velmoran::desktop::widgets
