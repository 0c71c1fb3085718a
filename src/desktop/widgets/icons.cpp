/*
 * Holds the drawings in one compile-time table and serves them by name. An icon element carries
 * only a path such as "icons/check.svg"; the asset source cuts the name out of that path, scans
 * the table and hands back a copy of the SVG text. An unknown name is therefore noticed when the
 * drawing is loaded, not when the element is built. The status marks sit on top of this and pick a
 * drawing, or a plain dot, and a theme colour for each thread status.
 */
#include "desktop/widgets/icons.hpp"

#include <algorithm>

#include "desktop/widgets/scale.hpp"

namespace velmoran::desktop::widgets {
namespace {

// Outline drawings: no fill, strokes 2 units wide with round ends.
#define OUTLINE(body)                                                                                       \
  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" fill=\"none\" " \
  "stroke=\"currentColor\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\">" body "</svg>"
// Filled marks without a declared size.
#define FILLED(body) \
  "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"currentColor\">" body "</svg>"
// Spans 3 to 21 on both axes; the 2-unit stroke adds one unit on each side, which leaves 2 units
// free at the grid's edge.
#define RING "<circle cx=\"12\" cy=\"12\" r=\"9\"/>"
// The same 3 to 21 extent as the ring, so framed and ringed icons look equally large.
#define FRAME "<rect x=\"3\" y=\"3\" width=\"18\" height=\"18\" rx=\"2\"/>"
// A mouse pointer with its tip at the top left.
#define POINTER_PATH                                                                                      \
  "M4.037 4.688a.495.495 0 0 1 .651-.651l16 6.5a.5.5 0 0 1-.063.947l-6.124 1.58a2 2 0 0 0-1.438 1.435l-1.579 " \
  "6.126a.5.5 0 0 1-.947.063z"
// Filled and stroked in the same colour, so a wider stroke only makes the silhouette grow, by half
// the stroke's width. At 4.5 it reaches 2.25 units past the path and at 1 only 0.5, so the wide
// one laid under the narrow one shows a rim of 1.75 units. The width is a string literal, pasted
// into the markup.
#define POINTER(width)                                                                                      \
  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" fill=\"currentColor\" " \
  "stroke=\"currentColor\" stroke-width=\"" width "\" stroke-linecap=\"round\" stroke-linejoin=\"round\"><path d=\"" \
  POINTER_PATH "\"/></svg>"

// Sorted by name for the reader; the lookup is a plain scan and does not rely on it. Drawings
// paint with currentColor only, since a fixed colour would ignore the tint. Names and drawings are
// string literals, so views of them stay valid for the whole run. The icon test repeats the names
// in this order and their count, so an added, removed or moved entry needs a change there as well.
constexpr Icon kIcons[] = {
    {"archive", OUTLINE("<rect x=\"3\" y=\"4\" width=\"18\" height=\"4\" rx=\"1\"/><path d=\"M5 8v11h14V8M10 12h4\"/>")},
    {"archive-restore",
     OUTLINE("<rect x=\"3\" y=\"4\" width=\"18\" height=\"4\" rx=\"1\"/><path d=\"M5 8v11h14V8M12 17v-5M9.5 14.5 12 12l2.5 2.5\"/>")},
    {"arrow-down", OUTLINE("<path d=\"M12 4v16M6 14l6 6 6-6\"/>")},
    {"arrow-up", OUTLINE("<path d=\"M12 20V4M6 10l6-6 6 6\"/>")},
    {"chart-no-axes-combined", OUTLINE("<path d=\"M5 21v-5M10 21v-8M15 21v-4M20 21V11M4 10l5-5 5 4 6-6\"/>")},
    {"check", OUTLINE("<path d=\"M5 12.5 9.5 17 19 7\"/>")},
    {"chevron-down", OUTLINE("<path d=\"m6 9 6 6 6-6\"/>")},
    {"chevron-left", OUTLINE("<path d=\"m15 6-6 6 6 6\"/>")},
    {"chevron-right", OUTLINE("<path d=\"m9 6 6 6-6 6\"/>")},
    {"chevron-up", OUTLINE("<path d=\"m6 15 6-6 6 6\"/>")},
    {"circle-arrow-down", OUTLINE(RING "<path d=\"M12 7.5v8M8.5 12.5 12 16l3.5-3.5\"/>")},
    {"circle-check", OUTLINE(RING "<path d=\"m8 12.5 3 3 5-6\"/>")},
    {"circle-help", OUTLINE(RING "<path d=\"M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .8-1 1.5v.7M12 17h.01\"/>")},
    {"circle-x", OUTLINE(RING "<path d=\"m9 9 6 6m0-6-6 6\"/>")},
    {"claude", FILLED("<path d=\"M12 1.5 13.61 8.12 19.42 4.58 15.88 10.39 22.5 12 15.88 13.61 19.42 19.42 13.61 15.88 12 "
                      "22.5 10.39 15.88 4.58 19.42 8.12 13.61 1.5 12 8.12 10.39 4.58 4.58 10.39 8.12z\"/>")},
    {"copy", OUTLINE("<rect x=\"8\" y=\"8\" width=\"12\" height=\"12\" rx=\"2\"/><path d=\"M4 16V6a2 2 0 0 1 2-2h10\"/>")},
    {"corner-down-right", OUTLINE("<path d=\"M4 4v7a4 4 0 0 0 4 4h12m-5-5 5 5-5 5\"/>")},
    {"crown", OUTLINE("<path d=\"m3 8 4.5 4L12 5l4.5 7L21 8l-2 11H5z\"/>")},
    {"ellipsis", OUTLINE("<circle cx=\"5\" cy=\"12\" r=\"1\"/><circle cx=\"12\" cy=\"12\" r=\"1\"/><circle cx=\"19\" cy=\"12\" r=\"1\"/>")},
    {"folder", OUTLINE("<path d=\"M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 "
                       "1.5 0 0 1 3 18.5z\"/>")},
    {"git-branch", OUTLINE("<circle cx=\"6\" cy=\"18\" r=\"3\"/><circle cx=\"18\" cy=\"6\" r=\"3\"/><path d=\"M6 3v12M18 9a9 9 0 0 1-9 9\"/>")},
    {"git-fork", OUTLINE("<circle cx=\"6\" cy=\"5\" r=\"2.5\"/><circle cx=\"18\" cy=\"5\" r=\"2.5\"/><circle cx=\"12\" cy=\"19\" "
                         "r=\"2.5\"/><path d=\"M6 7.5v2a3 3 0 0 0 3 3h6a3 3 0 0 0 3-3v-2M12 12.5v4\"/>")},
    {"hourglass", OUTLINE("<path d=\"M6 3h12M6 21h12M7 3v3a5 5 0 0 0 10 0V3M7 21v-3a5 5 0 0 1 10 0v3\"/>")},
    {"list", OUTLINE("<path d=\"M9 6h11M9 12h11M9 18h11M4.5 6h.01M4.5 12h.01M4.5 18h.01\"/>")},
    {"logs", OUTLINE("<path d=\"M4 5h16M4 10h10M4 15h16M4 20h8\"/>")},
    {"message-circle-question",
     OUTLINE("<path d=\"M20.5 11.5a8.5 8.5 0 0 1-12.3 7.6l-4.7 1.4 1.4-4.7a8.5 8.5 0 1 1 15.6-4.3z\"/><path d=\"M9.8 9.2a2.3 "
             "2.3 0 1 1 3.2 2.1c-.6.3-1 .8-1 1.4M12 16h.01\"/>")},
    {"minus", OUTLINE("<path d=\"M5 12h14\"/>")},
    {"moon", OUTLINE("<path d=\"M20 14.5A8.5 8.5 0 1 1 9.5 4 6.5 6.5 0 0 0 20 14.5z\"/>")},
    {"network", OUTLINE("<rect x=\"9\" y=\"2\" width=\"6\" height=\"6\" rx=\"1\"/><rect x=\"2\" y=\"16\" width=\"6\" height=\"6\" "
                        "rx=\"1\"/><rect x=\"16\" y=\"16\" width=\"6\" height=\"6\" rx=\"1\"/><path d=\"M12 8v4M5 16v-2h14v2\"/>")},
    {"openai", FILLED("<path fill-rule=\"evenodd\" d=\"M20.66 17 12 22l-8.66-5V7L12 2l8.66 5zM16.76 14.75 12 17.5l-4.76-2.75v-5.5L12 "
                      "6.5l4.76 2.75z\"/>")},
    {"panel-left-close", OUTLINE(FRAME "<path d=\"M9 3v18m7-12-3 3 3 3\"/>")},
    {"panel-left-open", OUTLINE(FRAME "<path d=\"M9 3v18m4-12 3 3-3 3\"/>")},
    {"panel-right-close", OUTLINE(FRAME "<path d=\"M15 3v18M8 9l3 3-3 3\"/>")},
    {"panel-right-open", OUTLINE(FRAME "<path d=\"M15 3v18m-4-12-3 3 3 3\"/>")},
    {"pencil", OUTLINE("<path d=\"m15.5 4.5 4 4L8 20H4v-4zM13 7l4 4\"/>")},
    {"pin", OUTLINE("<path d=\"M9 3h6m-5 0v6.5L7 13v3h10v-3l-3-3.5V3m-2 13v5\"/>")},
    {"play", OUTLINE("<path d=\"M6 3 20 12 6 21z\"/>")},
    {"plus", OUTLINE("<path d=\"M12 5v14M5 12h14\"/>")},
    {"pointer", POINTER("1")},
    {"pointer-outline", POINTER("4.5")},
    {"server", OUTLINE("<rect x=\"3\" y=\"3\" width=\"18\" height=\"8\" rx=\"2\"/><rect x=\"3\" y=\"13\" width=\"18\" height=\"8\" "
                       "rx=\"2\"/><path d=\"M7 7h.01M7 17h.01\"/>")},
    {"settings", OUTLINE("<path d=\"M19.42 10.37 21.91 10.63 21.91 13.37 19.42 13.63 18.4 16.1 19.97 18.04 18.04 19.97 16.1 18.4 "
                         "13.63 19.42 13.37 21.91 10.63 21.91 10.37 19.42 7.9 18.4 5.96 19.97 4.03 18.04 5.6 16.1 4.58 13.63 "
                         "2.09 13.37 2.09 10.63 4.58 10.37 5.6 7.9 4.03 5.96 5.96 4.03 7.9 5.6 10.37 4.58 10.63 2.09 13.37 "
                         "2.09 13.63 4.58 16.1 5.6 18.04 4.03 19.97 5.96 18.4 7.9z\"/><circle cx=\"12\" cy=\"12\" r=\"3\"/>")},
    {"sparkles", OUTLINE("<path d=\"m12 3 1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8zM19 15v4m-2-2h4M5 3v3M3.5 4.5h3\"/>")},
    {"square", FILLED("<rect x=\"3\" y=\"3\" width=\"18\" height=\"18\" rx=\"3\"/>")},
    {"square-outline", OUTLINE(FRAME)},
    {"trash-2", OUTLINE("<path d=\"M3 6h18M8 6V4h8v2m-10.5 0 1 14a1 1 0 0 0 1 1h9a1 1 0 0 0 1-1l1-14M10 10.5v6m4-6v6\"/>")},
    {"triangle-alert",
     OUTLINE("<path d=\"M10.3 4.3a2 2 0 0 1 3.4 0l7.4 12.9a2 2 0 0 1-1.7 3H4.6a2 2 0 0 1-1.7-3zM12 9.5v4M12 17h.01\"/>")},
    {"x", OUTLINE("<path d=\"m6 6 12 12M18 6 6 18\"/>")},
};

#undef OUTLINE
#undef FILLED
#undef RING
#undef FRAME
#undef POINTER_PATH
#undef POINTER

// The prefix takes 6 characters and the suffix 4, hence the 10: "icons/check.svg" is 15 long and
// gives the 5 characters from position 6, "check". "icons/.svg" leaves nothing, which names no
// icon. The result is a view into the argument and lives no longer than that text.
std::string_view icon_name(std::string_view path) {
  if (path.size() >= 10 && path.starts_with("icons/") && path.ends_with(".svg")) return path.substr(6, path.size() - 10);
  return path;
}

}  // namespace

std::span<const Icon> icons() { return kIcons; }

// An unknown name is not an error: the result succeeds and holds an empty optional. Names are
// compared exactly, so "Check" does not find "check".
Result<std::optional<std::string>> IconAssets::load(std::string_view path) const {
  const std::string_view name = icon_name(path);
  for (const auto& icon : kIcons) {
    if (icon.name == name) return std::optional<std::string>(icon.svg);
  }
  return std::optional<std::string>();
}

// The names are relative to the icon folder. To load one of them, put "icons/" in front:
// "check.svg" on its own is looked up whole and finds nothing.
std::vector<std::string> IconAssets::list(std::string_view) const {
  std::vector<std::string> out;
  for (const auto& icon : kIcons) out.push_back(std::string(icon.name) + ".svg");
  return out;
}

// Does not check the name against the table; an unknown one still gives an element of the full
// size. The size is read from the UI scale at the time of the call, and a caller may set another
// on the result, as the menu's small items do with 12 px.
ui::SvgIcon render_icon(std::string_view name, std::optional<ui::Rgba> colour) {
  ui::SvgIcon icon("icons/" + std::string(name) + ".svg");
  icon.size(spx(14)).flex_shrink_0();
  if (colour) icon.color(*colour);
  return icon;
}

// Without the shrink guard a crowded row could squeeze the dot into an oval.
ui::Div status_dot(ui::Rgba colour) {
  ui::Div dot;
  dot.size(spx(7)).flex_shrink_0().rounded_full().bg(colour);
  return dot;
}

// Several statuses share a colour and differ by shape alone: Asking, Snoozed and Interrupted all
// use `warn`, Running and Waiting both use `working`. The theme is read at each call, so marks
// built after a theme change have the new colours.
ui::AnyElement thread_status_icon(ThreadStatus status) {
  const Theme theme = current_theme();
  // There is no default case, so a compiler that checks enum switches can point out a status added
  // without a mark.
  switch (status) {
    case ThreadStatus::Running:
      // The 7 px dot sits in a 16 px box, with 4.5 px free on each side.
      return ui::div().size(spx(16)).flex_shrink_0().flex().items_center().justify_center().child(status_dot(theme.working));
    case ThreadStatus::Waiting: return render_icon("hourglass", theme.working);
    case ThreadStatus::Asking: return render_icon("circle-help", theme.warn);
    case ThreadStatus::Done: return render_icon("circle-check", theme.done);
    case ThreadStatus::Snoozed: return render_icon("moon", theme.warn);
    case ThreadStatus::Archived: return render_icon("archive", theme.fg_2);
    case ThreadStatus::Failed: return render_icon("circle-x", theme.error);
    case ThreadStatus::Interrupted: return render_icon("triangle-alert", theme.warn);
    // The mark's place stays, so the row does not shift when it comes.
    case ThreadStatus::Unsettled: return ui::div().size(spx(14)).flex_shrink_0();
  }
  // All nine statuses have returned by now; this line only serves a value outside the enum.
  return render_icon("", theme.fg_2);
}

// Snoozed and Archived do not count as done, while Unsettled does although it shows no mark. A new
// status is not done until it is listed here, and no switch warns about it.
bool is_done(ThreadStatus status) {
  return status == ThreadStatus::Done || status == ThreadStatus::Failed || status == ThreadStatus::Interrupted ||
         status == ThreadStatus::Unsettled;
}

}  // namespace velmoran::desktop::widgets
