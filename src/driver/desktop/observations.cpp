#include "driver/desktop/observations.hpp"

#include <algorithm>

namespace quv::desktop {

std::vector<contract::WindowObservation> build_observation_entries(const std::vector<TreeElement>& records) {
  std::vector<contract::WindowObservation> out;
  for (const auto& e : records) {
    if (e.index) continue;
    const std::optional<std::string>* label = &e.name;
    for (const auto* source : {&e.value, &e.automation_id, &e.help_text}) {
      if (*label) break;
      label = source;
    }
    if (!*label) continue;
    contract::WindowObservation o;
    o.role = e.control_type;
    o.label = **label;
    if (e.value && !e.value->empty()) o.value = e.value;
    o.depth = static_cast<std::uint32_t>(e.depth);
    o.parent_index = e.parent_index;
    if (e.has_rect) {
      o.frame = contract::ElementFrame{
          static_cast<double>(e.left), static_cast<double>(e.top),
          static_cast<double>(std::max<std::int64_t>(static_cast<std::int64_t>(e.right) - e.left, 0)),
          static_cast<double>(std::max<std::int64_t>(static_cast<std::int64_t>(e.bottom) - e.top, 0))};
    }
    if (e.in_web_content) o.in_web_content = true;
    out.push_back(std::move(o));
  }
  return out;
}

velmoran::Result<CaptureGeometry> capture_scale(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  if (a == 0 || b == 0 || c == 0 || d == 0) return velmoran::fail("capture dimensions must be positive");
  return CaptureGeometry{a, b, c, d, static_cast<double>(c) / a, static_cast<double>(d) / b};
}

}  // namespace quv::desktop
