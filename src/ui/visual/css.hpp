#pragma once

// Rewrites of CSS text that the layout engine needs before it can read a
// visual's style sheets: it knows neither custom properties nor the
// prefers-color-scheme media feature, and lays flex and grid containers
// out as inline boxes unless told they are blocks.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmoran::ui::visual {

enum class ColorScheme : std::uint8_t { light, dark };

// Whether a media query list holds for the scheme, as far as its
// prefers-color-scheme features decide it.
struct SchemeMatch {
  enum class Kind : std::uint8_t { always, never, conditional } kind;
  std::string rest;  // conditional: the queries without the feature
};
bool mentions_color_scheme(std::string_view media);
SchemeMatch match_color_scheme(std::string_view media, ColorScheme scheme);

// @media rules on the colour scheme resolved: the matching ones unwrapped,
// the others dropped; other media conditions left to the engine.
std::string apply_color_scheme(std::string_view css, ColorScheme scheme);

// display: flex and grid as blocks, their inline forms as inline blocks.
std::string blockify_display(std::string_view css);

// Colours written with an alpha digit pair ("#rrggbbaa", "#rgba") in the
// forms the layout engine reads: "#rrggbb" when opaque, else rgba().
std::string expand_alpha_hex(std::string_view css);

// The custom properties a document declares ("--name: value"), and var()
// replaced by them. Later declarations win; there is one scope for the
// whole document. A var() with neither a declared name nor a fallback is
// left as written.
class CustomProperties {
 public:
  // Takes the declarations of a style sheet or a style attribute.
  void collect(std::string_view css);
  // css with every var() resolved; fails when the expansion grows past
  // what any honest document needs (properties that double each other).
  Result<std::string> substitute(std::string_view css);
  [[nodiscard]] bool empty() const { return raw_.empty(); }

 private:
  Result<std::string> substitute(std::string_view css, int depth, bool& unresolved);
  Result<std::optional<std::string>> resolve(const std::string& name, int depth);

  std::map<std::string, std::string, std::less<>> raw_;
  std::map<std::string, std::optional<std::string>, std::less<>> resolved_;
  std::set<std::string, std::less<>> resolving_;
  std::size_t budget_ = 4u << 20;  // bytes substitution may still add
};

}  // namespace velmoran::ui::visual
