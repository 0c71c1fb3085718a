#pragma once

// A visual's markup made fit for the layout engine and the SVG renderer:
// parsed with gumbo, refused when nested too deep, its SVG elements
// rewritten so that they take the theme's colours and fonts and cannot
// name an outside resource, checked once more as written out, and its
// style sheets passed through the CSS rewrites of css.hpp.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "ui/visual/css.hpp"

namespace velmoran::ui::visual {

inline constexpr std::size_t kMaxAncestors = 256;
inline constexpr int kMaxExtent = 16384;  // CSS pixels, of any element and of its content

using Clock = std::chrono::steady_clock;

// Thrown from deep inside a render when its time is up; caught where the
// render started.
struct OutOfTime {};
inline void check_deadline(Clock::time_point deadline) {
  if (Clock::now() > deadline) throw OutOfTime{};
}

struct MarkupOptions {
  std::string theme_css;  // the first style sheet of the document
  ColorScheme scheme = ColorScheme::light;
  // The nine theme variables, as "var(--name)" in SVG attributes takes them.
  std::array<std::pair<std::string_view, std::string>, 9> variables;
  std::optional<std::string> svg_font_family;
  Clock::time_point deadline = Clock::time_point::max();
};

struct PreparedMarkup {
  // The document for layout. Each outermost <svg> stands in it empty, with
  // its attributes and src="<kSvgSource><index>", to be drawn as a
  // replaced element.
  std::string html;
  std::vector<std::string> svgs;  // the outermost SVGs as XML documents
  std::string css;                // every style sheet after the rewrites, for the SVGs to use too
};

inline constexpr std::string_view kSvgSource = "velmoran-svg:";

Result<PreparedMarkup> prepare_markup(std::string_view source, const MarkupOptions& options);

// The check every written-out SVG passes: each href attribute in it is
// quoted and empty or a fragment ("#id") without "&", "/" or "\".
bool hrefs_are_local(std::string_view markup);

}  // namespace velmoran::ui::visual
