#pragma once

// One trusted pointer gesture as the DevTools mouse events the browser
// takes for real input: a hover, a right or double click, a wheel scroll, a
// drag with eight moves between its ends.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "driver/browser/cdp/socket.hpp"
#include "driver/browser/input_point.hpp"

namespace quv::browser {

// In the order of the `action` words.
enum class PointerAction : std::uint8_t { hover, right_click, double_click, scroll, drag };
std::string_view pointer_action_word(PointerAction action);

struct PointerGesture {
  PointerAction action = PointerAction::hover;
  ViewportPoint point;
  std::optional<ViewportPoint> destination;  // a drag's
  double delta_x = 0, delta_y = 0;           // a scroll's
};

// The Input.dispatchMouseEvent params of the gesture, in sending order.
std::vector<boost::json::object> trusted_pointer_events(const PointerGesture& gesture);

// Sends them one after another on `session_id`; the first failure ends the
// sequence and is returned.
boost::asio::awaitable<velmoran::Result<void>> dispatch_trusted_pointer(cdp::CdpSocketRef socket,
                                                                        std::string session_id,
                                                                        PointerGesture gesture);

}  // namespace quv::browser
