#include "desktop/widgets/theme.hpp"

namespace velmoran::desktop::widgets {

using ui::Rgba;

Theme default_theme() {
  return Theme{
      .canvas = Rgba::hex(0x060709),
      .panel = Rgba::hex(0x0c0d10),
      .raised = Rgba::hex(0x13151a),
      .hover = Rgba::hex(0x161c29),
      .popup = Rgba::hex(0x161c29),
      .line = Rgba::hex(0x2c3242),
      .line_soft = Rgba::hex(0x191b21),
      .pattern = Rgba::hexa(0x2c32424d),
      .fg = Rgba::hex(0xcbcdd2),
      .fg_1 = Rgba::hex(0x9a9fab),
      .fg_2 = Rgba::hex(0x646a77),
      .accent = Rgba::hex(0x263556),
      .accent_active = Rgba::hex(0x2e4068),
      .accent_line = Rgba::hex(0xf47c63),
      .accent_ink = Rgba::hex(0xf88f78),
      .selection = Rgba::hexa(0x6f8fd455),
      .bubble = Rgba::hex(0x1a243b),
      .glow = Rgba::hex(0x1a243b),
      .danger = Rgba::hex(0x4a1a24),
      .danger_active = Rgba::hex(0x5e2230),
      .danger_ink = Rgba::hex(0xf2a0ad),
      .working = Rgba::hex(0x6f8fd4),
      .done = Rgba::hex(0x5fbf7a),
      .error = Rgba::hex(0xe0465f),
      .warn = Rgba::hex(0xe9c15a),
  };
}

const Theme& current_theme(ui::App& app) {
  if (!app.has_global<Theme>()) app.set_global(default_theme());
  return app.global<Theme>();
}

void set_current_theme(ui::App& app, Theme theme) { app.set_global(std::move(theme)); }

}  // namespace velmoran::desktop::widgets
