#include "desktop/widgets/scale.hpp"

#include <atomic>
#include <cmath>

namespace velmoran::desktop::widgets {
namespace {

std::atomic<float> scale{1.f};

}  // namespace

float ui_scale() { return scale.load(std::memory_order_relaxed); }

void set_ui_scale(float s) { scale.store(std::isfinite(s) && s > 0 ? s : 1.f, std::memory_order_relaxed); }

}  // namespace velmoran::desktop::widgets
