/*
 * Snapshots a theme, two fonts and a scale into a look, and uses it to decide whether a visual's
 * source must be rendered again. visual_image compares looks and queues; filling asked and images
 * is left to whoever drains pending.
 */
#include "desktop/thread/visuals.hpp"

namespace velmoran::desktop::thread {

VisualLook visual_look(const widgets::Theme& theme, std::string prose_font, std::string code_font, float scale) {
  VisualLook look{std::move(prose_font), std::move(code_font), scale, {}};
  // Colours are stored by position in kThemeKeys, the order visual_params searches, so the table
  // may not outgrow the array of 25.
  for (std::size_t i = 0; i < widgets::kThemeKeys.size(); ++i) look.colours[i] = theme.*widgets::kThemeKeys[i].field;
  return look;
}

bool looks_equal(const VisualLook& a, const VisualLook& b) {
  return a.scale == b.scale && a.colours == b.colours && a.prose_font == b.prose_font && a.code_font == b.code_font;
}

ui::visual::VisualParams visual_params(const VisualLook& look) {
  const auto colour = [&](std::string_view key) {
    for (std::size_t i = 0; i < widgets::kThemeKeys.size(); ++i) {
      if (widgets::kThemeKeys[i].name == key) return look.colours[i];
    }
    return ui::Rgba{};
  };
  return ui::visual::VisualParams{
      look.prose_font, look.code_font, look.scale,
      ui::visual::VisualTheme{colour("fg"), colour("fg_1"), colour("line"), colour("raised"), colour("accent_ink"),
                              colour("working"), colour("done"), colour("warn"), colour("error"), colour("canvas")}};
}

const ui::visual::Visual* visual_image(VisualsState& state, const std::string& source) {
  const auto asked = state.asked.find(source);
  if (state.look && (asked == state.asked.end() || !looks_equal(asked->second, *state.look))) {
    state.pending.push_back(source);
  }
  const auto image = state.images.find(source);
  // Points into the map, so it holds until that entry is erased.
  return image == state.images.end() ? nullptr : &image->second;
}

}  // namespace velmoran::desktop::thread
