/*
 * Draws a person as a round picture or, while there is none, as a coloured disc with the initial
 * that initial_of takes from the name.
 */
#include "desktop/shell/avatar.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/text.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/theme.hpp"
#include "ui/div.hpp"
#include "ui/img.hpp"

namespace velmoran::desktop::shell {

std::string initial_of(std::string_view name) {
  if (name.empty()) return {};
  std::size_t i = 0;
  (void)text::next_code_point(name, i);
  // Full case mapping: "ß" becomes "SS", which the C library's one-to-one tables cannot give.
  std::string out;
  // By now i is the byte length of the first code point, so a multi-byte letter is not cut. The
  // root locale keeps the result independent of the system's language; under Turkish rules "i"
  // would become "İ".
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(i)))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

ui::AnyElement avatar(const std::shared_ptr<ui::RenderImage>& picture, std::string_view name, ui::Rgba colour,
                      float size) {
  const float side = widgets::scaled(size);
  // A radius far beyond half the side makes the square a circle.
  if (picture) return ui::AnyElement(ui::img(picture).size(ui::px(side)).rounded(9999));
  return ui::AnyElement(ui::div()
                            .flex_none()
                            .size(ui::px(side))
                            .rounded_full()
                            .bg(colour)
                            .flex_row()
                            .items_center()
                            .justify_center()
                            .text_size(ui::px(0.6f * side))
                            .font_weight(500)
                            .text_color(widgets::current_theme().panel)
                            .child(initial_of(name)));
}

}  // namespace velmoran::desktop::shell
