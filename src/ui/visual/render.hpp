#pragma once

// Agents' "visual" blocks: an HTML document, perhaps with inline SVG,
// turned into a picture in the theme's colours and fonts. Layout by
// litehtml, SVG by librsvg, painting through the layer's scene and text
// system, all in-process; nothing is ever fetched. The markup is untrusted,
// so a render runs on a thread of its own with a bounded stack and a time
// limit, and refuses documents that are too large, too deep or that point
// outside themselves.

#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "ui/geometry.hpp"
#include "ui/image.hpp"
#include "ui/visual/markup.hpp"

namespace velmoran::ui::visual {

inline constexpr std::size_t kMaxSource = 65536;
inline constexpr float kWidth = 720;       // logical pixels at scale 1
inline constexpr int kMaxHeight = 4096;    // device pixels; taller documents are cut
inline constexpr std::chrono::milliseconds kTimeLimit{2000};

// The theme colours a visual uses, by the theme's own keys.
struct VisualTheme {
  Rgba fg, fg_1, line, raised, accent_ink, working, done, warn, error, canvas;
};

struct VisualParams {
  std::string text_font;
  std::string code_font;
  float scale = 1;  // 1 gives 720 device pixels of width
  VisualTheme theme;
};

struct CssVariable {
  std::string_view name;
  std::string value;  // "#rrggbbaa"
};
std::array<CssVariable, 9> theme_css_variables(const VisualTheme& theme);
// "name: value;" for each, with nothing between them.
std::string css_declarations(std::span<const CssVariable> variables);

struct Visual {
  std::shared_ptr<RenderImage> image;  // straight-alpha BGRA, one frame; null when refused
  float aspect_ratio = 0;              // width ÷ height, with an image
};

// Renders on a thread of its own and waits for it at most the time limit;
// every refusal or failure gives no image.
Visual render_visual(std::string_view source, const VisualParams& params, std::chrono::milliseconds limit = kTimeLimit);

// The render itself, on the calling thread (which needs a deep enough
// stack), with the reason when it gives no image.
Result<Visual> draw_visual(std::string_view source, const VisualParams& params,
                           Clock::time_point deadline = Clock::time_point::max());

}  // namespace velmoran::ui::visual
