#pragma once

// The images of agents' visual blocks, each valid for the look it was
// rendered in (fonts, UI scale, the theme's 25 colours): the lookup every
// frame makes, and the list of sources waiting for a render.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/widgets/theme.hpp"
#include "ui/visual/render.hpp"

namespace velmoran::desktop::thread {

struct VisualLook {
  std::string prose_font, code_font;
  float scale = 1;
  std::array<ui::Rgba, 25> colours{};
};
VisualLook visual_look(const widgets::Theme& theme, std::string prose_font, std::string code_font, float scale);
// Equal scales (a NaN never is), colours and font families.
bool looks_equal(const VisualLook& a, const VisualLook& b);
// What the renderer is asked to draw with.
ui::visual::VisualParams visual_params(const VisualLook& look);

struct VisualsState {
  std::optional<VisualLook> look;
  std::map<std::string, VisualLook, std::less<>> asked;  // the look each source was last asked in
  std::map<std::string, ui::visual::Visual, std::less<>> images;
  std::vector<std::string> pending;  // in the order asked; a source may repeat
};

// The last image rendered from the source, whatever its look; queues the
// source when it has not been asked for in the current look.
const ui::visual::Visual* visual_image(VisualsState& state, const std::string& source);

}  // namespace velmoran::desktop::thread
