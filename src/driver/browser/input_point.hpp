#pragma once

// Where trusted input for a page ref may land: the centre of the ref's
// layout box, proven by a hit test to reach the ref's own element (or a
// descendant, across shadow roots) before any event is sent; the two
// refusals of the trusted route; and focus emulation switched off again
// after a failed or dropped background delivery.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/browser/cdp/socket.hpp"
#include "driver/browser/platform.hpp"

namespace quv::browser {

// A node as the page addresses it: the connection, the session of its
// frame, its backend DOM node id.
struct AddressedNode {
  cdp::CdpSocketRef socket;
  std::string session_id;
  std::int64_t backend_node_id = 0;
};

// CSS pixels of the tab's viewport.
struct ViewportPoint {
  double x = 0, y = 0;
  friend bool operator==(const ViewportPoint&, const ViewportPoint&) = default;
};

enum class HitOutcome : std::uint8_t { proven, outside_viewport, covered };

// The visible area and the layout viewport's scroll, from
// Page.getLayoutMetrics.
struct LayoutViewport {
  double offset_x = 0, offset_y = 0, client_width = 0, client_height = 0, page_x = 0, page_y = 0;
};
std::optional<LayoutViewport> read_layout_viewport(const boost::json::value& metrics);
bool inside_viewport(const LayoutViewport& viewport, ViewportPoint point);
// A document coordinate as DOM.getNodeForLocation takes it: cut toward
// zero, saturated, 0 for what is not a number.
std::int64_t document_coordinate(double v);
// The centre of a DOM.getBoxModel reply's content quad.
BrowserResult<ViewportPoint> content_quad_center(const boost::json::value& box_model);

boost::asio::awaitable<BrowserResult<ViewportPoint>> node_center_point(AddressedNode node);
boost::asio::awaitable<BrowserResult<ViewportPoint>> scroll_and_center_point(AddressedNode node);
boost::asio::awaitable<BrowserResult<ViewportPoint>> prove_ref_center_point(AddressedNode node);
boost::asio::awaitable<BrowserResult<ViewportPoint>> scroll_and_prove_ref_point(AddressedNode node);
boost::asio::awaitable<BrowserResult<void>> prove_ref_point(AddressedNode node, ViewportPoint point);
boost::asio::awaitable<BrowserResult<HitOutcome>> ref_hit_test(AddressedNode node, ViewportPoint point);
// The node's runtime object id; none when it does not resolve.
boost::asio::awaitable<std::optional<std::string>> resolve_node_object(AddressedNode node);

BrowserError hit_test_failure(std::string_view reason);
BrowserError trusted_point_refusal(HitOutcome outcome, ViewportPoint point);
// Focus emulation off after a failed delivery: the error, amended when
// even that fails.
boost::asio::awaitable<BrowserError> restore_focus_emulation_on_error(BrowserError error, cdp::CdpSocketRef socket,
                                                                      std::string session_id);

// Focus emulation on a tab session while an action delivers trusted input.
// A call dropped with it still on would leave the tab emulating focus: the
// guard then turns it off from its destructor, on its own detached task.
class FocusEmulation {
 public:
  FocusEmulation(cdp::CdpSocketRef socket, std::string session_id, boost::asio::any_io_executor executor)
      : socket_(std::move(socket)), session_id_(std::move(session_id)), executor_(std::move(executor)) {}
  FocusEmulation(const FocusEmulation&) = delete;
  FocusEmulation& operator=(const FocusEmulation&) = delete;
  ~FocusEmulation();

  // Emulation.setFocusEmulationEnabled {"enabled": true}; the failure text.
  boost::asio::awaitable<std::optional<std::string>> enable();
  // Turned off by the caller from here on (or it never went on).
  void release() { armed_ = false; }
  // Turned on by someone else; still turned off if the call is dropped.
  void adopt() { armed_ = true; }

 private:
  cdp::CdpSocketRef socket_;
  std::string session_id_;
  boost::asio::any_io_executor executor_;
  bool armed_ = false;
};

}  // namespace quv::browser
