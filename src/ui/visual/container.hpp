/*
 * Gathers in one Scene the drawing that litehtml asks for: the caller lays out and draws a
 * document with this object as host, then takes the result from scene(). Layout calls for font
 * metrics, text widths and sizes come before the drawing calls, and both use the fonts kept in
 * fonts_. Measured widths stay in widths_, so their keys depend on the order of fonts_. Parsed SVG
 * handles sit in svgs_ beside weak references to their elements.
 */
#pragma once

// What litehtml asks of its host, answered with the layer's pieces: fonts
// and widths from the text system, drawing as scene commands, inline SVG
// as replaced elements drawn by librsvg. It loads nothing: images,
// imported and linked style sheets are never fetched.

#include <litehtml/litehtml.h>
#include <litehtml/el_image.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ui/scene.hpp"
#include "ui/text/text_system.hpp"
#include "ui/visual/markup.hpp"

// Repeats librsvg's own typedef, which C++ allows when both name the same type, so users of this
// header need not include librsvg's.
typedef struct _RsvgHandle RsvgHandle;

namespace velmoran::ui::visual {

class VisualContainer final : public litehtml::document_container {
 public:
  // text and markup are held as references, so both must outlive the container. The default font
  // name is kept as a copy.
  VisualContainer(text::TextSystem& text, const PreparedMarkup& markup, std::string default_font, int css_width,
                  float scale, Clock::time_point deadline);
  ~VisualContainer();

  // What draw() recorded.
  [[nodiscard]] Scene& scene() { return scene_; }

  litehtml::uint_ptr create_font(const litehtml::tchar_t* face, int size, int weight, litehtml::font_style italic,
                                 unsigned int decoration, litehtml::font_metrics* fm) override;
  // Fonts are not released one by one: fonts_ keeps its entries, so the font indexes inside the
  // keys of widths_ stay valid.
  void delete_font(litehtml::uint_ptr) override {}
  int text_width(const litehtml::tchar_t* text, litehtml::uint_ptr font) override;
  void draw_text(litehtml::uint_ptr, const litehtml::tchar_t* text, litehtml::uint_ptr font, litehtml::web_color color,
                 const litehtml::position& pos) override;
  // Multiplies before it divides, since 96 / 72 alone is 1 in integers. The result rounds down:
  // 9pt gives 12, 10pt gives 960 / 72 = 13.
  int pt_to_px(int pt) const override { return pt * 96 / 72; }
  int get_default_font_size() const override { return 14; }
  // The pointer is into default_font_, which must not change while litehtml may still read it.
  const litehtml::tchar_t* get_default_font_name() const override { return default_font_.c_str(); }
  void draw_list_marker(litehtml::uint_ptr, const litehtml::list_marker& marker) override;
  void load_image(const litehtml::tchar_t*, const litehtml::tchar_t*, bool) override {}
  void get_image_size(const litehtml::tchar_t* src, const litehtml::tchar_t* baseurl, litehtml::size& sz) override;
  void draw_background(litehtml::uint_ptr, const litehtml::background_paint& bg) override;
  void draw_borders(litehtml::uint_ptr, const litehtml::borders& borders, const litehtml::position& pos, bool root) override;
  void set_caption(const litehtml::tchar_t*) override {}
  void set_base_url(const litehtml::tchar_t*) override {}
  void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
  void on_anchor_click(const litehtml::tchar_t*, const litehtml::element::ptr&) override {}
  void set_cursor(const litehtml::tchar_t*) override {}
  void transform_text(litehtml::tstring& text, litehtml::text_transform tt) override;
  void import_css(litehtml::tstring&, const litehtml::tstring&, litehtml::tstring&) override {}
  void set_clip(const litehtml::position& pos, const litehtml::border_radiuses& radius, bool valid_x, bool valid_y) override;
  // Records one pop without looking at the depth, so the clip stack balances only if set_clip
  // records exactly one push per call.
  void del_clip() override { scene_.commands.emplace_back(PopClip{}); }
  void get_client_rect(litehtml::position& client) const override;
  std::shared_ptr<litehtml::element> create_element(const litehtml::tchar_t* tag, const litehtml::string_map& attributes,
                                                    const std::shared_ptr<litehtml::document>& doc) override;
  void get_media_features(litehtml::media_features& media) const override;
  void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override;

 private:
  struct FontEntry {
    text::Font font;
    float size = 0;
    unsigned decoration = 0;
    float ascent = 0;
  };
  struct Svg {
    // A plain pointer: copying an Svg shares the handle and takes no new reference.
    RsvgHandle* handle = nullptr;
    // Weak, so this table does not keep the element alive; lock it and test for null before use.
    std::weak_ptr<litehtml::element> element;
  };
  Svg* svg_for(std::string_view src);
  text::ShapedLine shape(std::string_view text, const FontEntry& font, litehtml::web_color color);

  text::TextSystem& text_;
  const PreparedMarkup& markup_;
  std::string default_font_;
  int css_width_;
  float scale_;
  Clock::time_point deadline_;
  Scene scene_;
  std::vector<FontEntry> fonts_;
  std::unordered_map<std::string, int> widths_;  // by font index and text
  std::vector<Svg> svgs_;
};

}  // namespace velmoran::ui::visual
