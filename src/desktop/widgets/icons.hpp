#pragma once

// The desktop's pictograms: 48 one-colour drawings of our own on a 24-unit
// grid, compiled in and served to the UI layer by one asset source; the
// icon element every view uses, and the two status marks built on it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "desktop/widgets/theme.hpp"
#include "ui/assets.hpp"
#include "ui/div.hpp"
#include "ui/img.hpp"

namespace velmoran::desktop::widgets {

struct Icon {
  std::string_view name;
  std::string_view svg;
};

// In the table's order.
std::span<const Icon> icons();

// "icons/<name>.svg" or the bare name; anything else is looked up whole.
class IconAssets final : public ui::AssetSource {
 public:
  [[nodiscard]] Result<std::optional<std::string>> load(std::string_view path) const override;
  // Every icon as "<name>.svg", whatever folder is asked for.
  [[nodiscard]] std::vector<std::string> list(std::string_view folder) const override;
};

// The named icon, 14 px square times the UI scale, never shrinking, drawn in
// one colour (alpha included); without one, in the text colour it paints in,
// so a hover style recolours it. A name not in the table draws nothing.
ui::SvgIcon render_icon(std::string_view name, std::optional<ui::Rgba> colour = std::nullopt);

// What a thread's status mark shows.
// Failed: done, but its latest reply is a failed model call. Interrupted:
// done, but the service stopped before its latest run finished. Unsettled:
// not running, but how its latest run ended is not known yet (its host went
// away mid-run, say): no mark.
enum class ThreadStatus : std::uint8_t { Running, Waiting, Asking, Done, Snoozed, Archived, Failed, Interrupted, Unsettled };
ui::AnyElement thread_status_icon(ThreadStatus status);
// Whether the thread is done, however its latest run ended.
bool is_done(ThreadStatus status);
// A round dot 7 px across times the UI scale.
ui::Div status_dot(ui::Rgba colour);

}  // namespace velmoran::desktop::widgets
