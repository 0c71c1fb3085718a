#pragma once

// What an element looks like and how it lays out, and the chained builder
// that every styled element shares.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ui/geometry.hpp"
#include "ui/text/style.hpp"

namespace velmoran::ui {

struct Length {
  enum class Kind : std::uint8_t { Auto, Px, Rem, Percent };
  Kind kind = Kind::Auto;
  float value = 0;

  [[nodiscard]] bool is_auto() const { return kind == Kind::Auto; }
  friend bool operator==(Length, Length) = default;
};

inline constexpr Length auto_length() { return {}; }
inline constexpr Length px(float v) { return {Length::Kind::Px, v}; }
inline constexpr Length rems(float v) { return {Length::Kind::Rem, v}; }
// A fraction of the parent's content box: relative(0.5) is 50 %.
inline constexpr Length relative(float fraction) { return {Length::Kind::Percent, fraction}; }
inline constexpr Length full() { return relative(1); }

enum class DisplayMode : std::uint8_t { Flex, None };
enum class Position : std::uint8_t { Relative, Absolute };
enum class FlexDirection : std::uint8_t { Row, Column };
enum class FlexWrap : std::uint8_t { NoWrap, Wrap };
enum class Align : std::uint8_t { Start, End, Center, Stretch };
enum class Justify : std::uint8_t { Start, End, Center, SpaceBetween, SpaceAround, SpaceEvenly };
enum class Overflow : std::uint8_t { Visible, Hidden, Scroll };
enum class CursorStyle : std::uint8_t { Arrow, PointingHand, IBeam, ResizeLeftRight, ResizeUpDown, Crosshair, NotAllowed };

struct GradientStop {
  float at = 0;  // 0..1 along the gradient line
  Rgba color;
  friend bool operator==(const GradientStop&, const GradientStop&) = default;
};

// Angle as in CSS: 0 points up, 90 right.
struct LinearGradient {
  float angle = 180;
  std::vector<GradientStop> stops;
  friend bool operator==(const LinearGradient&, const LinearGradient&) = default;
};

using Fill = std::variant<Rgba, LinearGradient>;

struct BoxShadow {
  Rgba color;
  Point offset;
  float blur = 0;
  float spread = 0;
  friend bool operator==(const BoxShadow&, const BoxShadow&) = default;
};

// What text does where its line is wider than its box: wrap onto more
// lines, or stay on one line cut with "…" at its end or at its start.
enum class TextOverflow : std::uint8_t { Wrap, EllipsisEnd, EllipsisStart };

struct FontFeature {
  std::string tag;  // "calt", "liga", ...
  bool enabled = true;
  friend bool operator==(const FontFeature&, const FontFeature&) = default;
};

// The resolved text style an element hands its text.
struct TextStyle {
  std::string font_family = "DejaVu Sans";
  float font_size = 16;  // px
  std::optional<float> line_height;  // px; font_size * 1.25 when unset
  Rgba color = kBlack;
  float weight = 400;
  bool italic = false;
  std::vector<FontFeature> features;
  TextOverflow overflow = TextOverflow::Wrap;
  bool underline = false;  // a line under every glyph, in the text's colour

  [[nodiscard]] float resolved_line_height() const { return line_height ? *line_height : font_size * 1.25f; }
  // What the text system shapes the next len bytes in this style with.
  [[nodiscard]] text::TextRun to_run(std::size_t len) const;
  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

// Text settings an element passes down to its descendants; unset ones inherit.
struct TextStyleRefinement {
  std::optional<std::string> font_family;
  std::optional<Length> font_size;
  std::optional<Length> line_height;
  std::optional<Rgba> color;
  std::optional<float> weight;
  std::optional<bool> italic;
  std::optional<std::vector<FontFeature>> features;
  std::optional<TextOverflow> overflow;
  std::optional<bool> underline;

  [[nodiscard]] bool empty() const {
    return !font_family && !font_size && !line_height && !color && !weight && !italic && !features && !overflow &&
           !underline;
  }
  // Applies this refinement over an inherited style; rem and percent sizes
  // resolve against the rem size and the inherited font size.
  void apply_to(TextStyle& style, float rem) const;
};

struct Style;
using StyleRefiner = std::function<void(Style&)>;

// The part of a style the layout engine reads.
struct LayoutStyle {
  DisplayMode display = DisplayMode::Flex;
  Position position = Position::Relative;
  FlexDirection flex_direction = FlexDirection::Row;
  FlexWrap flex_wrap = FlexWrap::NoWrap;
  float flex_grow = 0;
  float flex_shrink = 1;
  Length flex_basis;
  std::optional<Align> align_items;  // stretch when unset
  std::optional<Align> align_self;
  std::optional<Align> align_content;
  Justify justify_content = Justify::Start;
  Length width, height, min_width, min_height, max_width, max_height;
  Edges<Length> margin = Edges<Length>::all(px(0));
  Edges<Length> padding = Edges<Length>::all(px(0));
  Edges<float> border_widths;
  Edges<Length> inset;
  Length gap_x = px(0), gap_y = px(0);
  Overflow overflow_x = Overflow::Visible, overflow_y = Overflow::Visible;
};

struct Style : LayoutStyle {
  // Paint.
  std::optional<Fill> background;
  Rgba border_color;
  Corners corner_radii;
  std::vector<BoxShadow> box_shadows;
  std::optional<float> opacity;
  TextStyleRefinement text;
  std::optional<CursorStyle> cursor;
  StyleRefiner hover;
  StyleRefiner active;  // while the left button pressed on it is held over it
  std::optional<std::string> group;  // name that descendants' group_hover refers to
  std::optional<std::pair<std::string, StyleRefiner>> group_hover;
};

// Chained style setters for anything that holds a Style. Self provides
// `Style& style()`.
template <class Self>
class Styled {
 public:
  Self& flex() { return set([](Style& s) { s.display = DisplayMode::Flex; }); }
  Self& hidden() { return set([](Style& s) { s.display = DisplayMode::None; }); }
  Self& flex_row() { return set([](Style& s) { s.flex_direction = FlexDirection::Row; }); }
  Self& flex_col() { return set([](Style& s) { s.flex_direction = FlexDirection::Column; }); }
  Self& flex_wrap() { return set([](Style& s) { s.flex_wrap = FlexWrap::Wrap; }); }
  // grow 1, shrink 1, basis 0
  Self& flex_1() { return set([](Style& s) { s.flex_grow = 1, s.flex_shrink = 1, s.flex_basis = px(0); }); }
  Self& flex_none() { return set([](Style& s) { s.flex_grow = 0, s.flex_shrink = 0; }); }
  Self& flex_grow(float v = 1) { return set([v](Style& s) { s.flex_grow = v; }); }
  Self& flex_shrink(float v = 1) { return set([v](Style& s) { s.flex_shrink = v; }); }
  Self& flex_shrink_0() { return flex_shrink(0); }
  Self& flex_basis(Length l) { return set([l](Style& s) { s.flex_basis = l; }); }
  Self& items_start() { return set([](Style& s) { s.align_items = Align::Start; }); }
  Self& items_center() { return set([](Style& s) { s.align_items = Align::Center; }); }
  Self& items_end() { return set([](Style& s) { s.align_items = Align::End; }); }
  Self& self_start() { return set([](Style& s) { s.align_self = Align::Start; }); }
  Self& self_center() { return set([](Style& s) { s.align_self = Align::Center; }); }
  Self& self_end() { return set([](Style& s) { s.align_self = Align::End; }); }
  Self& content_start() { return set([](Style& s) { s.align_content = Align::Start; }); }
  Self& content_center() { return set([](Style& s) { s.align_content = Align::Center; }); }
  Self& content_end() { return set([](Style& s) { s.align_content = Align::End; }); }
  Self& justify_start() { return set([](Style& s) { s.justify_content = Justify::Start; }); }
  Self& justify_center() { return set([](Style& s) { s.justify_content = Justify::Center; }); }
  Self& justify_end() { return set([](Style& s) { s.justify_content = Justify::End; }); }
  Self& justify_between() { return set([](Style& s) { s.justify_content = Justify::SpaceBetween; }); }
  Self& justify_around() { return set([](Style& s) { s.justify_content = Justify::SpaceAround; }); }
  Self& justify_evenly() { return set([](Style& s) { s.justify_content = Justify::SpaceEvenly; }); }

  Self& w(Length l) { return set([l](Style& s) { s.width = l; }); }
  Self& h(Length l) { return set([l](Style& s) { s.height = l; }); }
  Self& size(Length l) { return set([l](Style& s) { s.width = l, s.height = l; }); }
  Self& size_full() { return size(full()); }
  Self& w_full() { return w(full()); }
  Self& h_full() { return h(full()); }
  Self& min_w(Length l) { return set([l](Style& s) { s.min_width = l; }); }
  Self& min_h(Length l) { return set([l](Style& s) { s.min_height = l; }); }
  Self& max_w(Length l) { return set([l](Style& s) { s.max_width = l; }); }
  Self& max_h(Length l) { return set([l](Style& s) { s.max_height = l; }); }

  Self& m(Length l) { return set([l](Style& s) { s.margin = Edges<Length>::all(l); }); }
  Self& mx(Length l) { return set([l](Style& s) { s.margin.left = s.margin.right = l; }); }
  Self& my(Length l) { return set([l](Style& s) { s.margin.top = s.margin.bottom = l; }); }
  Self& mt(Length l) { return set([l](Style& s) { s.margin.top = l; }); }
  Self& mr(Length l) { return set([l](Style& s) { s.margin.right = l; }); }
  Self& mb(Length l) { return set([l](Style& s) { s.margin.bottom = l; }); }
  Self& ml(Length l) { return set([l](Style& s) { s.margin.left = l; }); }
  Self& p(Length l) { return set([l](Style& s) { s.padding = Edges<Length>::all(l); }); }
  Self& padding_x(Length l) { return set([l](Style& s) { s.padding.left = s.padding.right = l; }); }
  Self& padding_y(Length l) { return set([l](Style& s) { s.padding.top = s.padding.bottom = l; }); }
  Self& pt(Length l) { return set([l](Style& s) { s.padding.top = l; }); }
  Self& pr(Length l) { return set([l](Style& s) { s.padding.right = l; }); }
  Self& pb(Length l) { return set([l](Style& s) { s.padding.bottom = l; }); }
  Self& pl(Length l) { return set([l](Style& s) { s.padding.left = l; }); }
  Self& gap(Length l) { return set([l](Style& s) { s.gap_x = s.gap_y = l; }); }
  Self& gap_x(Length l) { return set([l](Style& s) { s.gap_x = l; }); }
  Self& gap_y(Length l) { return set([l](Style& s) { s.gap_y = l; }); }

  Self& relative_position() { return set([](Style& s) { s.position = Position::Relative; }); }
  Self& absolute() { return set([](Style& s) { s.position = Position::Absolute; }); }
  Self& top(Length l) { return set([l](Style& s) { s.inset.top = l; }); }
  Self& right(Length l) { return set([l](Style& s) { s.inset.right = l; }); }
  Self& bottom(Length l) { return set([l](Style& s) { s.inset.bottom = l; }); }
  Self& left(Length l) { return set([l](Style& s) { s.inset.left = l; }); }
  Self& inset(Length l) { return set([l](Style& s) { s.inset = Edges<Length>::all(l); }); }

  Self& overflow_hidden() { return set([](Style& s) { s.overflow_x = s.overflow_y = Overflow::Hidden; }); }
  Self& overflow_x_hidden() { return set([](Style& s) { s.overflow_x = Overflow::Hidden; }); }
  Self& overflow_y_hidden() { return set([](Style& s) { s.overflow_y = Overflow::Hidden; }); }
  Self& overflow_y_scroll() { return set([](Style& s) { s.overflow_y = Overflow::Scroll; }); }

  Self& bg(Rgba c) { return set([c](Style& s) { s.background = Fill{c}; }); }
  Self& bg(LinearGradient g) { return set([g = std::move(g)](Style& s) { s.background = Fill{g}; }); }
  Self& border(float w) { return set([w](Style& s) { s.border_widths = Edges<float>::all(w); }); }
  Self& border_t(float w) { return set([w](Style& s) { s.border_widths.top = w; }); }
  Self& border_b(float w) { return set([w](Style& s) { s.border_widths.bottom = w; }); }
  Self& border_l(float w) { return set([w](Style& s) { s.border_widths.left = w; }); }
  Self& border_r(float w) { return set([w](Style& s) { s.border_widths.right = w; }); }
  Self& border_color(Rgba c) { return set([c](Style& s) { s.border_color = c; }); }
  Self& rounded(float r) { return set([r](Style& s) { s.corner_radii = Corners::all(r); }); }
  Self& rounded_full() { return rounded(9999); }
  Self& corner_radii(Corners c) { return set([c](Style& s) { s.corner_radii = c; }); }
  Self& shadow(std::vector<BoxShadow> shadows) {
    return set([sh = std::move(shadows)](Style& s) { s.box_shadows = sh; });
  }
  Self& opacity(float o) { return set([o](Style& s) { s.opacity = o; }); }
  Self& cursor(CursorStyle c) { return set([c](Style& s) { s.cursor = c; }); }
  Self& cursor_pointer() { return cursor(CursorStyle::PointingHand); }

  Self& text_color(Rgba c) { return set([c](Style& s) { s.text.color = c; }); }
  Self& text_size(Length l) { return set([l](Style& s) { s.text.font_size = l; }); }
  Self& line_height(Length l) { return set([l](Style& s) { s.text.line_height = l; }); }
  Self& font_family(std::string f) { return set([f = std::move(f)](Style& s) { s.text.font_family = f; }); }
  Self& font_weight(float w) { return set([w](Style& s) { s.text.weight = w; }); }
  Self& italic() { return set([](Style& s) { s.text.italic = true; }); }
  Self& underline(bool on = true) { return set([on](Style& s) { s.text.underline = on; }); }
  Self& font_features(std::vector<FontFeature> f) {
    return set([f = std::move(f)](Style& s) { s.text.features = f; });
  }
  // One line, clipped, cut with "…" at its end (or its start, which keeps
  // the end of a path in view) where it does not fit.
  Self& truncate() { return one_line(TextOverflow::EllipsisEnd); }
  Self& truncate_start() { return one_line(TextOverflow::EllipsisStart); }

  // Applied while the pointer is over the element.
  Self& hover(StyleRefiner f) { return set([f = std::move(f)](Style& s) { s.hover = f; }); }
  // Applied over the hover style while a left press on the clickable element
  // is held over it.
  Self& active(StyleRefiner f) { return set([f = std::move(f)](Style& s) { s.active = f; }); }
  // Names this element as a hover group for its descendants.
  Self& group(std::string name) { return set([n = std::move(name)](Style& s) { s.group = n; }); }
  // Applied while the pointer is over the nearest ancestor of that group.
  Self& group_hover(std::string name, StyleRefiner f) {
    return set([n = std::move(name), f = std::move(f)](Style& s) { s.group_hover = std::pair{n, f}; });
  }

 private:
  Self& one_line(TextOverflow cut) {
    return set([cut](Style& s) { s.text.overflow = cut, s.overflow_x = s.overflow_y = Overflow::Hidden; });
  }
  template <class F>
  Self& set(F&& f) {
    auto& self = static_cast<Self&>(*this);
    f(self.style());
    return self;
  }
};

// A style built on its own, for refiners and cached views: style_of().size_full().
class StyleBuilder : public Styled<StyleBuilder> {
 public:
  StyleBuilder() = default;
  explicit StyleBuilder(Style& target) : target_(&target) {}
  Style& style() { return target_ ? *target_ : own_; }
  operator Style() const { return target_ ? *target_ : own_; }  // NOLINT

 private:
  Style own_;
  Style* target_ = nullptr;
};

inline StyleBuilder style_of() { return {}; }

}  // namespace velmoran::ui
