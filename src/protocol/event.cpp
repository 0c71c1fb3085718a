/*
 * Decides whether a screen event's cursor is left out of the written JSON.
 */
#include "protocol/event.hpp"

#include <cmath>

namespace velmoran::protocol::event {

bool Screen::no_cursor(const std::optional<Cursor>& c) {
  return !c || !std::isfinite((*c)[0]) || !std::isfinite((*c)[1]);
}

}  // namespace velmoran::protocol::event
