/*
 * Answers litehtml's callbacks, measuring text with the application's text system and turning
 * drawing calls into commands appended to scene_ in the order they arrive. Layout asks for fonts,
 * text widths and image sizes; drawing then uses the same font entries and SVG handles. Font
 * handles are positions in fonts_ counted from one. The document's SVGs are found through an index
 * in their placeholder source, parsed on first use, and rasterised when drawn as a background.
 */
#include "ui/visual/container.hpp"

#include <librsvg/rsvg.h>

#include <QImage>
#include <QString>

#include <cmath>

#include "ui/image.hpp"
#include "ui/text/paint.hpp"

namespace velmoran::ui::visual {
namespace {

Rgba rgba(const litehtml::web_color& c) { return {c.red, c.green, c.blue, c.alpha}; }

Bounds bounds(const litehtml::position& p) { return {{float(p.x), float(p.y)}, {float(p.width), float(p.height)}}; }

// Takes the horizontal radii only: a corner of 10 by 4 becomes a round one of 10.
Corners corners(const litehtml::border_radiuses& r) {
  return {float(r.top_left_x), float(r.top_right_x), float(r.bottom_right_x), float(r.bottom_left_x)};
}

// Strips the quotes and blanks around a name in a CSS family list; spaces inside the name stay.
std::string_view trim_family(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

Path ellipse(const Bounds& b) {
  constexpr float k = 0.5522847f;  // cubic control distance for a quarter circle
  const float rx = b.size.width / 2, ry = b.size.height / 2, cx = b.left() + rx, cy = b.top() + ry;
  Path p;
  // Starts at the rightmost point and goes through bottom, left and top, one cubic for each
  // quarter, since y grows downwards.
  p.move_to({cx + rx, cy})
      .cubic_to({cx + rx, cy + k * ry}, {cx + k * rx, cy + ry}, {cx, cy + ry})
      .cubic_to({cx - k * rx, cy + ry}, {cx - rx, cy + k * ry}, {cx - rx, cy})
      .cubic_to({cx - rx, cy - k * ry}, {cx - k * rx, cy - ry}, {cx, cy - ry})
      .cubic_to({cx + k * rx, cy - ry}, {cx + rx, cy - k * ry}, {cx + rx, cy})
      .close();
  return p;
}

// The index of a document SVG from the source its placeholder carries.
std::optional<std::size_t> svg_index(std::string_view src, std::size_t count) {
  if (!src.starts_with(kSvgSource) || src.size() == kSvgSource.size()) return std::nullopt;
  std::size_t index = 0;
  for (char c : src.substr(kSvgSource.size())) {
    // Giving up once the index passes count keeps a long digit string from overflowing: with count
    // 3, "12345" stops at the 3, when the index is 12.
    if (c < '0' || c > '9' || index > count) return std::nullopt;
    index = index * 10 + std::size_t(c - '0');
  }
  // The loop does not test the value after its last digit, so "7" with count 3 is turned down only
  // here.
  if (index >= count) return std::nullopt;
  return index;
}

std::string hex_colour(const litehtml::web_color& c) {
  // Exactly "#", eight hex digits and the terminating zero; opaque red gives "#ff0000ff".
  char buf[10];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x%02x", c.red, c.green, c.blue, c.alpha);
  return buf;
}

}  // namespace

// Makes one empty SVG slot for each SVG of the markup, under the same index; svg_for fills in the
// handles later.
VisualContainer::VisualContainer(text::TextSystem& text, const PreparedMarkup& markup, std::string default_font,
                                 int css_width, float scale, Clock::time_point deadline)
    : text_(text),
      markup_(markup),
      default_font_(std::move(default_font)),
      css_width_(css_width),
      scale_(scale),
      deadline_(deadline),
      svgs_(markup.svgs.size()) {}

VisualContainer::~VisualContainer() {
  for (auto& s : svgs_) {
    // The handle stays null for an SVG that was not asked for or did not parse.
    if (s.handle) g_object_unref(s.handle);
  }
}

// Stores the resolved font in fonts_ and returns its position plus one, which leaves 0 free to
// mean no font.
litehtml::uint_ptr VisualContainer::create_font(const litehtml::tchar_t* face, int size, int weight,
                                                litehtml::font_style italic, unsigned int decoration,
                                                litehtml::font_metrics* fm) {
  // The first family of the list that is installed or built in, else the
  // default sans-serif.
  std::string family = "sans-serif";
  std::string_view list = face ? face : "";
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = trim_family(list.substr(0, comma));
    if (!name.empty()) {
      if (auto found = text_.fonts().installed_family(name)) {
        family = *found;
        break;
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  FontEntry entry;
  entry.font.family = family;
  // Clamped before it is narrowed to 16 bits, where a weight of -1 would turn into 65535.
  entry.font.weight = std::uint16_t(std::clamp(weight, 1, 1000));
  entry.font.style = italic == litehtml::fontStyleItalic ? text::FontStyle::italic : text::FontStyle::normal;
  entry.size = float(std::clamp(size, 1, 4096));
  entry.decoration = decoration;
  const text::FontMetrics m = text_.fonts().metrics(text_.fonts().font_id(entry.font), entry.size);
  entry.ascent = m.ascent;
  if (fm) {
    fm->ascent = int(std::lround(m.ascent));
    fm->descent = int(std::lround(m.descent));
    // The sum of the rounded parts, so that the three values agree: 14.4 and 3.4 give 14 + 3 = 17,
    // though 17.8 would round to 18.
    fm->height = fm->ascent + fm->descent;
    // Half the font size stands in for the font's own x-height.
    fm->x_height = int(std::lround(entry.size / 2));
    // litehtml skips blank text unless this is set, which would leave gaps in an underline between
    // words.
    fm->draw_spaces = italic == litehtml::fontStyleItalic || decoration != 0;
  }
  fonts_.push_back(std::move(entry));
  return litehtml::uint_ptr(fonts_.size());
}

// Shapes the text as a single run. The colour travels with the run and does not affect the width,
// so measuring passes a default one.
text::ShapedLine VisualContainer::shape(std::string_view text, const FontEntry& font, litehtml::web_color color) {
  const text::TextRun run{text.size(), font.font, font.size, {color.red, color.green, color.blue, color.alpha}};
  return text_.shape_line(text, {&run, 1});
}

int VisualContainer::text_width(const litehtml::tchar_t* text, litehtml::uint_ptr font) {
  check_deadline(deadline_);
  if (font == 0 || font > fonts_.size() || !text) return 0;
  // The separator keeps keys apart: without it, font 1 with "2a" and font 12 with "a" would both
  // be "12a".
  std::string key = std::to_string(font) + '\x1f' + text;
  if (auto it = widths_.find(key); it != widths_.end()) return it->second;
  // Rounded up, so the box litehtml reserves is not narrower than the text: 20.1 becomes 21.
  const int width = int(std::ceil(shape(text, fonts_[font - 1], {}).width()));
  widths_.emplace(std::move(key), width);
  return width;
}

void VisualContainer::draw_text(litehtml::uint_ptr, const litehtml::tchar_t* text, litehtml::uint_ptr font,
                                litehtml::web_color color, const litehtml::position& pos) {
  check_deadline(deadline_);
  if (font == 0 || font > fonts_.size() || !text) return;
  const FontEntry& f = fonts_[font - 1];
  const text::ShapedLine line = shape(text, f, color);
  auto runs = text::glyph_runs(text_.fonts(), line, line.row(), QPointF(pos.x, pos.y), float(pos.height));
  // Having no glyph runs skips only the glyphs; a decoration is still drawn below.
  if (!runs.empty()) {
    const Bounds box{{float(pos.x), float(pos.y)}, {float(pos.width), float(pos.height)}};
    scene_.commands.emplace_back(
        PaintGlyphs{std::make_shared<const std::vector<text::PaintedRun>>(std::move(runs)), box});
  }
  if (f.decoration == litehtml::font_decoration_none) return;
  // A sixteenth of the font size but at least 1: size 32 gives 2, size 12 gives 1.
  const float thickness = std::max(1.f, f.size / 16);
  // Centres ascent plus descent in the box: with height 20, ascent 12 and descent 4, the top lies
  // 2 below the box's top and the baseline 14 below it.
  const float top = float(pos.y) + (float(pos.height) - (line.ascent() + line.descent())) / 2;
  const float baseline = top + line.ascent();
  auto stroke = [&](float y) {
    // Uses the shaped width, not the box's, which was rounded up for layout.
    scene_.commands.emplace_back(PaintQuad{{{float(pos.x), y}, {line.width(), thickness}}, {}, Fill{rgba(color)}, {}, {}});
  };
  // The decorations are bit flags, so one text can get several strokes.
  if (f.decoration & litehtml::font_decoration_underline) stroke(baseline + thickness);
  if (f.decoration & litehtml::font_decoration_linethrough) stroke(baseline - f.ascent * 0.3f);
  if (f.decoration & litehtml::font_decoration_overline) stroke(top);
}

void VisualContainer::draw_list_marker(litehtml::uint_ptr, const litehtml::list_marker& marker) {
  const Bounds box = bounds(marker.pos);
  const Fill fill{rgba(marker.color)};
  switch (marker.marker_type) {
    case litehtml::list_style_type_disc: scene_.commands.emplace_back(PaintPath{ellipse(box), fill, std::nullopt}); break;
    case litehtml::list_style_type_circle:
      // The outline is 1 wide and centred on its path, so the half-pixel inset keeps it inside the
      // marker's box.
      scene_.commands.emplace_back(PaintPath{ellipse(box.inset(0.5f)), fill, StrokeStyle{1, {}}});
      break;
    case litehtml::list_style_type_square: scene_.commands.emplace_back(PaintQuad{box, {}, fill, {}, {}}); break;
    default: break;  // numbered markers come as text
  }
}

// Returns null for a source that names none of the document's SVGs, and a slot with a null handle
// when parsing fails, so callers test both.
VisualContainer::Svg* VisualContainer::svg_for(std::string_view src) {
  const auto index = svg_index(src, svgs_.size());
  if (!index) return nullptr;
  Svg& svg = svgs_[*index];
  // A parsed handle is kept with its style sheet, so the text colour applied below is the one the
  // element had at first use.
  if (svg.handle) return &svg;
  const std::string& xml = markup_.svgs[*index];
  GError* error = nullptr;
  svg.handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(xml.data()), gsize(xml.size()), &error);
  if (error) g_error_free(error);
  if (!svg.handle) return &svg;
  // At 96 dots per inch, physical units match CSS: 1in is 96 pixels.
  rsvg_handle_set_dpi(svg.handle, 96);
  // The document's style sheets reach into its SVGs as in a browser; the
  // element's colour comes last so that currentColor is the text colour.
  std::string css = markup_.css;
  // The element is held weakly and may be gone or not yet created; the document's CSS then applies
  // without a colour rule.
  if (auto el = svg.element.lock()) css += "\n:root { color: " + hex_colour(el->get_color("color", true)) + " }";
  rsvg_handle_set_stylesheet(svg.handle, reinterpret_cast<const guint8*>(css.data()), gsize(css.size()), nullptr);
  return &svg;
}

void VisualContainer::get_image_size(const litehtml::tchar_t* src, const litehtml::tchar_t*, litehtml::size& sz) {
  // Any source other than a parsed SVG takes up no room.
  sz.width = sz.height = 0;
  Svg* svg = svg_for(src ? src : "");
  if (!svg || !svg->handle) return;
  double w = 0, h = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(svg->handle, &w, &h)) {
    gboolean has_w = false, has_h = false, has_box = false;
    RsvgLength lw, lh;
    RsvgRectangle box;
    rsvg_handle_get_intrinsic_dimensions(svg->handle, &has_w, &lw, &has_h, &lh, &has_box, &box);
    // Sizes in percent follow the box's proportions; with no box either,
    // the replaced element's default of 300 × 150.
    if (has_box && box.width > 0 && box.height > 0) w = box.width, h = box.height;
    else w = 300, h = 150;
  }
  sz.width = int(std::clamp(std::lround(w), 0l, long(kMaxExtent)));
  sz.height = int(std::clamp(std::lround(h), 0l, long(kMaxExtent)));
}

// Draws either an image or a colour for one background entry: an entry that names an image returns
// without reaching the colour, even when nothing could be drawn.
void VisualContainer::draw_background(litehtml::uint_ptr, const litehtml::background_paint& bg) {
  check_deadline(deadline_);
  if (!bg.image.empty()) {
    Svg* svg = svg_for(bg.image);
    if (!svg || !svg->handle) return;  // pictures are never loaded; only the document's own SVGs draw
    const Bounds box = bounds(bg.origin_box);
    // Rasterises at device resolution: a box 100 wide at scale 1.5 gets 150 pixels, which are then
    // painted back into the 100.
    const int w = int(std::lround(box.size.width * scale_)), h = int(std::lround(box.size.height * scale_));
    if (w <= 0 || h <= 0 || w > kMaxExtent || h > kMaxExtent) return;
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return;
    // A new QImage holds uninitialised pixels, and the SVG need not cover them all.
    image.fill(Qt::transparent);
    // Cairo's ARGB32 is Qt's premultiplied ARGB32.
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(image.bits(), CAIRO_FORMAT_ARGB32, w, h, int(image.bytesPerLine()));
    cairo_t* cr = cairo_create(surface);
    const RsvgRectangle viewport{0, 0, double(w), double(h)};
    GError* error = nullptr;
    const bool drawn = rsvg_handle_render_document(svg->handle, cr, &viewport, &error);
    if (error) g_error_free(error);
    // The surface borrows the image's pixels, so the context and the surface must be gone before
    // the image is moved into the command.
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    if (!drawn) return;
    scene_.commands.emplace_back(
        PaintImage{box, corners(bg.border_radius), std::make_shared<RenderImage>(std::vector<QImage>{std::move(image)})});
    return;
  }
  if (bg.color.alpha == 0) return;
  scene_.commands.emplace_back(PaintQuad{bounds(bg.clip_box), corners(bg.border_radius), Fill{rgba(bg.color)}, {}, {}});
}

// Takes one of two routes: sides alike in style and colour become a single quad that keeps the
// rounded corners; otherwise each visible side is drawn by itself.
void VisualContainer::draw_borders(litehtml::uint_ptr, const litehtml::borders& b, const litehtml::position& pos, bool) {
  auto shown = [](const litehtml::border& s) {
    return s.width > 0 && s.style != litehtml::border_style_none && s.style != litehtml::border_style_hidden &&
           s.color.alpha > 0;
  };
  // Leaves widths out on purpose of the comparison, as one quad can carry four different widths,
  // zero among them.
  auto same = [](const litehtml::border& x, const litehtml::border& y) {
    return x.style == y.style && x.color.red == y.color.red && x.color.green == y.color.green &&
           x.color.blue == y.color.blue && x.color.alpha == y.color.alpha;
  };
  const Bounds box = bounds(pos);
  const litehtml::border* sides[4] = {&b.top, &b.right, &b.bottom, &b.left};
  // Looking at the top side is enough, because the single quad also requires the other three to
  // share its style.
  const bool dashed = b.top.style == litehtml::border_style_dashed || b.top.style == litehtml::border_style_dotted;
  if (!dashed && same(b.top, b.right) && same(b.top, b.bottom) && same(b.top, b.left)) {
    if (!(shown(b.top) || shown(b.right) || shown(b.bottom) || shown(b.left)) || b.top.color.alpha == 0) return;
    auto width = [&](const litehtml::border& s) { return shown(s) ? float(s.width) : 0.f; };
    scene_.commands.emplace_back(PaintQuad{box, corners(b.radius), std::nullopt,
                                           {width(b.top), width(b.right), width(b.bottom), width(b.left)},
                                           rgba(b.top.color)});
    return;
  }
  // Sides that differ: each its own band, square at the corners; dashes
  // and dots along the band's middle.
  for (int i = 0; i < 4; ++i) {
    const litehtml::border& s = *sides[i];
    if (!shown(s)) continue;
    const float w = float(s.width);
    Bounds band = box;
    if (i == 0) band.size.height = w;
    // In a box 100 wide, a right border of 4 becomes a band from x = 96 to 100.
    if (i == 1) band.origin.x = box.right() - w, band.size.width = w;
    if (i == 2) band.origin.y = box.bottom() - w, band.size.height = w;
    if (i == 3) band.size.width = w;
    if (s.style == litehtml::border_style_dashed || s.style == litehtml::border_style_dotted) {
      const bool across = i == 0 || i == 2;
      Path line;
      // A stroke spreads evenly to both sides of its path, so a line of width w along the middle
      // fills the band exactly.
      const Point mid = band.center();
      if (across) line.move_to({band.left(), mid.y}).line_to({band.right(), mid.y});
      else line.move_to({mid.x, band.top()}).line_to({mid.x, band.bottom()});
      // Marks and gaps are equally long: at width 2, dots are 2 on and 2 off, dashes 6 on and 6
      // off.
      const float dash = s.style == litehtml::border_style_dotted ? w : 3 * w;
      scene_.commands.emplace_back(PaintPath{line, Fill{rgba(s.color)}, StrokeStyle{w, {dash, dash}}});
    } else {
      scene_.commands.emplace_back(PaintQuad{band, {}, Fill{rgba(s.color)}, {}, {}});
    }
  }
}

void VisualContainer::transform_text(litehtml::tstring& text, litehtml::text_transform tt) {
  // Goes through UTF-16 so that case mapping works on characters beyond ASCII rather than on
  // single bytes.
  QString s = QString::fromStdString(text);
  if (tt == litehtml::text_transform_uppercase) s = s.toUpper();
  else if (tt == litehtml::text_transform_lowercase) s = s.toLower();
  else if (tt == litehtml::text_transform_capitalize && !s.isEmpty()) s[0] = s[0].toUpper();
  text = s.toStdString();
}

void VisualContainer::set_clip(const litehtml::position& pos, const litehtml::border_radiuses& radius, bool valid_x,
                               bool valid_y) {
  Bounds b = bounds(pos);
  // An axis that does not clip is stretched from -1e6 to 1e6, so a single rectangle can still clip
  // the other axis.
  if (!valid_x) b.origin.x = -1e6f, b.size.width = 2e6f;
  if (!valid_y) b.origin.y = -1e6f, b.size.height = 2e6f;
  scene_.commands.emplace_back(PushClip{b, corners(radius)});
}

void VisualContainer::get_client_rect(litehtml::position& client) const {
  // Only the width is given; the height is reported as 0, here and in the media features.
  client = litehtml::position(0, 0, css_width_, 0);
}

// Makes an image element of an svg placeholder, so that litehtml asks get_image_size for its size
// and paints it as a background image. Returning null leaves the tag to litehtml's own elements.
std::shared_ptr<litehtml::element> VisualContainer::create_element(const litehtml::tchar_t* tag,
                                                                   const litehtml::string_map& attributes,
                                                                   const std::shared_ptr<litehtml::document>& doc) {
  if (std::string_view(tag) != "svg") return nullptr;
  auto src = attributes.find("src");
  if (src == attributes.end()) return nullptr;
  const auto index = svg_index(src->second, svgs_.size());
  if (!index) return nullptr;
  auto el = std::make_shared<litehtml::el_image>(doc);
  // Remembered so that svg_for can read the element's text colour when it first parses the SVG.
  svgs_[*index].element = el;
  return el;
}

void VisualContainer::get_media_features(litehtml::media_features& media) const {
  media.type = litehtml::media_type_screen;
  media.width = media.device_width = css_width_;
  media.height = media.device_height = 0;
  media.color = 8;
  media.color_index = 256;
  media.monochrome = 0;
  // In dots per inch: scale 2 reports 192, so resolution queries see the real pixel density.
  media.resolution = int(std::lround(96 * scale_));
}

void VisualContainer::get_language(litehtml::tstring& language, litehtml::tstring& culture) const {
  // A fixed answer that does not depend on the document's own language.
  language = "en";
  culture.clear();
}

}  // namespace velmoran::ui::visual
