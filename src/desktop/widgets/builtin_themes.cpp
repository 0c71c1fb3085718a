// The ten built-in themes, as TOML texts: the default one commented for the
// reference copy users start their own from, the others its 25 keys alone.

#include "desktop/widgets/theme.hpp"

namespace velmoran::desktop::widgets {
namespace {

// Each entry pairs a theme name with a raw string, so everything between the delimiters is theme
// text: a // note would become part of it, and notes there need TOML's #. The compiler doesn't
// check keys or colours. No text refers to another, so related shades are repeated by hand. In all
// ten, popup equals hover. In eight, pattern is line plus alpha 4d, as #2c3242 gives #2c32424d, or
// 77/255, about 30%; velmoran-light and gruvbox-light use a darker ink. Glow equals bubble in the
// first two and is accent_line plus alpha 60 in the rest.
constexpr BuiltinTheme kBuiltins[] = {
    {"velmoran-dark", R"toml(# Velmoran theme "velmoran-dark", the default: velmoran-soft-dark on near-black, the same navy highlights and
# coral accent over a darker canvas and main panel. Copy to <config dir>/theme/<name>.toml
# to make your own; config.toml's `theme = "<name>"` picks it. Colours are #rrggbb, or
# #rrggbbaa for a translucent one.

# Surfaces, from the window canvas (behind the sidebar) to the main panel, raised
# cards and inputs, hover fills, and the two line weights.
canvas = "#060709"
panel = "#0c0d10"
raised = "#13151a"
hover = "#161c29"
# Menus, toasts and hover cards: they float over everything, so keep them solid.
popup = "#161c29"
line = "#2c3242"
line_soft = "#191b21"
# The background pattern's ink (config.toml's `[background]`): its alpha is how strongly it shows.
pattern = "#2c32424d"

# Text: primary, secondary, tertiary.
fg = "#cbcdd2"
fg_1 = "#9a9fab"
fg_2 = "#646a77"

# The one accent, spent on live things: a fill (send button, running), a brighter fill
# for the selected menu row, a line for focus rings, and a tint that reads as text.
# Velmoran's coral is too bright to fill under light text, so fills are its navy and the coral
# is the line and the tint.
accent = "#263556"
accent_active = "#2e4068"
accent_line = "#f47c63"
accent_ink = "#f88f78"
selection = "#6f8fd455"
bubble = "#1a243b"
# The composer's glow: three rings fading out from it, the first in this colour (its alpha
# the glow's strength).
glow = "#1a243b"

# The stop button under the pointer: fill, pressed fill, square.
danger = "#4a1a24"
danger_active = "#5e2230"
danger_ink = "#f2a0ad"

# Status: working dot and the Workpool in blue, done check, errors, snoozed / pinned amber. Errors lean crimson to
# stay apart from the coral.
working = "#6f8fd4"
done = "#5fbf7a"
error = "#e0465f"
warn = "#e9c15a"
)toml"},
    {"velmoran-soft-dark", R"toml(canvas = "#0e0f12"
panel = "#161719"
raised = "#1b1d23"
hover = "#1b2130"
popup = "#1b2130"
line = "#333a4b"
line_soft = "#23262c"
pattern = "#333a4b4d"

fg = "#cbcdd2"
fg_1 = "#9a9fab"
fg_2 = "#646a77"

accent = "#263556"
accent_active = "#2e4068"
accent_line = "#f47c63"
accent_ink = "#f88f78"
selection = "#6f8fd455"
bubble = "#1f2a44"
glow = "#1f2a44"

danger = "#4a1a24"
danger_active = "#5e2230"
danger_ink = "#f2a0ad"

working = "#6f8fd4"
done = "#5fbf7a"
error = "#e0465f"
warn = "#e9c15a"
)toml"},
    {"midnight", R"toml(canvas = "#000000"
panel = "#0b0b0f"
raised = "#121218"
hover = "#1a1a22"
popup = "#1a1a22"
line = "#24242e"
line_soft = "#17171e"
pattern = "#24242e4d"

fg = "#d1d1d6"
fg_1 = "#9a9aa8"
fg_2 = "#60606e"

accent = "#2a2550"
accent_active = "#39336c"
accent_line = "#4d4690"
accent_ink = "#9d94e6"
selection = "#8a7ff055"
bubble = "#1f1b40"
glow = "#4d469060"

danger = "#4e2626"
danger_active = "#643232"
danger_ink = "#e8a0a0"

working = "#9d94e6"
done = "#67b58b"
error = "#d86a6a"
warn = "#d2a85a"
)toml"},
    {"carbon", R"toml(canvas = "#0d0d0d"
panel = "#141414"
raised = "#1a1a1a"
hover = "#212121"
popup = "#212121"
line = "#2a2a2a"
line_soft = "#1e1e1e"
pattern = "#2a2a2a4d"

fg = "#cdc9c4"
fg_1 = "#948f88"
fg_2 = "#605c57"

accent = "#4a3a2a"
accent_active = "#5e4a35"
accent_line = "#7a6044"
accent_ink = "#d1a97a"
selection = "#d1a97a55"
bubble = "#3a2d20"
glow = "#7a604460"

danger = "#4e2626"
danger_active = "#643232"
danger_ink = "#e8a0a0"

working = "#d1a97a"
done = "#8fb37a"
error = "#d26a6a"
warn = "#d9b35c"
)toml"},
    {"gruvbox-dark-hard", R"toml(canvas = "#1d2021"
panel = "#282828"
raised = "#32302f"
hover = "#3c3836"
popup = "#3c3836"
line = "#504945"
line_soft = "#32302f"
pattern = "#5049454d"

fg = "#d5c4a1"
fg_1 = "#a89984"
fg_2 = "#7c6f64"

accent = "#3a4a4a"
accent_active = "#45585a"
accent_line = "#5a7470"
accent_ink = "#83a598"
selection = "#83a59855"
bubble = "#2f3a3a"
glow = "#5a747060"

danger = "#5a2a2a"
danger_active = "#722f2f"
danger_ink = "#fb4934"

working = "#83a598"
done = "#b8bb26"
error = "#fb4934"
warn = "#fabd2f"
)toml"},
    {"tokyo-night", R"toml(canvas = "#16161e"
panel = "#1a1b26"
raised = "#1f2335"
hover = "#24283b"
popup = "#24283b"
line = "#3b4261"
line_soft = "#292e42"
pattern = "#3b42614d"

fg = "#acb5dc"
fg_1 = "#9aa5ce"
fg_2 = "#565f89"

accent = "#283457"
accent_active = "#34416f"
accent_line = "#4a5a9a"
accent_ink = "#7aa2f7"
selection = "#7aa2f755"
bubble = "#222a45"
glow = "#4a5a9a60"

danger = "#5a2a3a"
danger_active = "#70364a"
danger_ink = "#f7768e"

working = "#7aa2f7"
done = "#9ece6a"
error = "#f7768e"
warn = "#e0af68"
)toml"},
    {"kanagawa", R"toml(canvas = "#16161d"
panel = "#1f1f28"
raised = "#2a2a37"
hover = "#363646"
popup = "#363646"
line = "#54546d"
line_soft = "#2a2a37"
pattern = "#54546d4d"

fg = "#c5c1a8"
fg_1 = "#a3a08f"
fg_2 = "#727169"

accent = "#223249"
accent_active = "#2d4f67"
accent_line = "#4d7390"
accent_ink = "#7e9cd8"
selection = "#7e9cd855"
bubble = "#1e2a3c"
glow = "#4d739060"

danger = "#4a2626"
danger_active = "#5e3030"
danger_ink = "#e46876"

working = "#7e9cd8"
done = "#98bb6c"
error = "#c34043"
warn = "#e6c384"
)toml"},
    {"velmoran-light", R"toml(canvas = "#e9eaee"
panel = "#f8f8fa"
raised = "#ffffff"
hover = "#e6e7ec"
popup = "#e6e7ec"
line = "#d6d8de"
line_soft = "#e3e4e9"
pattern = "#c2c5cc4d"

fg = "#36373c"
fg_1 = "#5c6170"
fg_2 = "#8a8f9c"

accent = "#d6def2"
accent_active = "#c3cfef"
accent_line = "#8ea4d6"
accent_ink = "#3a5aa8"
selection = "#4f6fd140"
bubble = "#e3e9f8"
glow = "#8ea4d660"

danger = "#f3d4d4"
danger_active = "#ecbcbc"
danger_ink = "#9b2c2c"

working = "#3a5aa8"
done = "#2f8a5a"
error = "#c23e3e"
warn = "#b57a1a"
)toml"},
    {"gruvbox-light", R"toml(canvas = "#f2e5bc"
panel = "#fbf1c7"
raised = "#f9f5d7"
hover = "#ebdbb2"
popup = "#ebdbb2"
line = "#d5c4a1"
line_soft = "#ebdbb2"
pattern = "#bdae934d"

fg = "#504945"
fg_1 = "#665c54"
fg_2 = "#928374"

accent = "#c6d2c2"
accent_active = "#b2c3b0"
accent_line = "#8ea99a"
accent_ink = "#427b58"
selection = "#8ec07c55"
bubble = "#e0e3c8"
glow = "#8ea99a60"

danger = "#f2c6b6"
danger_active = "#eab09a"
danger_ink = "#9d0006"

working = "#427b58"
done = "#79740e"
error = "#cc241d"
warn = "#b57614"
)toml"},
    {"rose-pine-dawn", R"toml(canvas = "#f2e9e1"
panel = "#faf4ed"
raised = "#fffaf3"
hover = "#f4ede8"
popup = "#f4ede8"
line = "#cecacd"
line_soft = "#dfdad9"
pattern = "#cecacd4d"

fg = "#575279"
fg_1 = "#797593"
fg_2 = "#9893a5"

accent = "#d6e3e8"
accent_active = "#c3d6de"
accent_line = "#8fb5c3"
accent_ink = "#286983"
selection = "#56949f40"
bubble = "#e8eef0"
glow = "#8fb5c360"

danger = "#f3d9de"
danger_active = "#ecc7cf"
danger_ink = "#b4637a"

working = "#286983"
done = "#56949f"
error = "#b4637a"
warn = "#ea9d34"
)toml"},
};

}  // namespace

// The only way out of the unnamed namespace for the table. The span takes its length from the
// array, so a new entry needs no count changed here, and the array has static storage, so a caller
// may keep the span for the life of the program. Entries come in the order written, velmoran-dark
// first, and as raw TOML text: nothing is parsed or checked on this path, so turning a text into
// colours is left to whoever reads the span.
std::span<const BuiltinTheme> builtin_themes() { return kBuiltins; }

}  // namespace velmoran::desktop::widgets
