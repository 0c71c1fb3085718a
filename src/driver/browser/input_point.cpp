#include "driver/browser/input_point.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cmath>
#include <limits>

#include "driver/browser/action_steps.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/page_model.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using Kind = BrowserErrorKind;

namespace {

constexpr std::string_view kHitTestScript = R"(function(node) {
  /* quv_trusted_ref_hit */
  let n = node;
  while (n) {
    if (n === this) return true;
    if (n.parentNode) { n = n.parentNode; continue; }
    const root = typeof n.getRootNode === 'function' ? n.getRootNode() : null;
    n = root && root.host ? root.host : null;
  }
  return false;
})";

const value* at(const value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

std::optional<double> finite_at(const value& v, std::string_view pointer) {
  auto n = json_number(at(v, pointer));
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

object node_params(const AddressedNode& node) { return object{{"backendNodeId", node.backend_node_id}}; }

asio::awaitable<velmoran::Result<value>> send(AddressedNode node, std::string method, value params) {
  auto sending = cdp::call_cdp(node.socket, std::move(method), std::move(params), node.session_id);
  co_return co_await std::move(sending);
}

asio::awaitable<void> scroll_into_view(AddressedNode node) {
  auto scrolling = send(node, "DOM.scrollIntoViewIfNeeded", node_params(node));
  (void)co_await std::move(scrolling);
}

}  // namespace

std::optional<LayoutViewport> read_layout_viewport(const value& metrics) {
  LayoutViewport v;
  v.offset_x = finite_at(metrics, "/cssVisualViewport/offsetX").value_or(0);
  v.offset_y = finite_at(metrics, "/cssVisualViewport/offsetY").value_or(0);
  auto width = finite_at(metrics, "/cssVisualViewport/clientWidth");
  auto height = finite_at(metrics, "/cssVisualViewport/clientHeight");
  auto page_x = finite_at(metrics, "/cssLayoutViewport/pageX");
  auto page_y = finite_at(metrics, "/cssLayoutViewport/pageY");
  if (!width || !height || !page_x || !page_y || *width <= 0 || *height <= 0) return std::nullopt;
  v.client_width = *width;
  v.client_height = *height;
  v.page_x = *page_x;
  v.page_y = *page_y;
  return v;
}

bool inside_viewport(const LayoutViewport& v, ViewportPoint p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && v.offset_x <= p.x && p.x < v.offset_x + v.client_width &&
         v.offset_y <= p.y && p.y < v.offset_y + v.client_height;
}

std::int64_t document_coordinate(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kLimit = 9223372036854775807.0;
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

BrowserResult<ViewportPoint> content_quad_center(const value& box_model) {
  const value* content = at(box_model, "/model/content");
  const auto* quad = content ? content->if_array() : nullptr;
  if (!quad || quad->size() < 8) {
    return std::unexpected(cdp::browser_error(Kind::browser_ref_stale, "the ref's node returned an unusable layout box"));
  }
  double sum[2] = {0, 0};
  for (std::size_t i = 0; i < 8; ++i) {
    auto n = json_number(&(*quad)[i]);
    if (!n) {
      return std::unexpected(
          cdp::browser_error(Kind::browser_ref_stale, "the ref's node returned an unusable layout box"));
    }
    sum[i % 2] += *n;
  }
  return ViewportPoint{sum[0] / 4, sum[1] / 4};
}

asio::awaitable<BrowserResult<ViewportPoint>> node_center_point(AddressedNode node) {
  auto reading = send(node, "DOM.getBoxModel", node_params(node));
  auto box = co_await std::move(reading);
  if (!box) {
    co_return std::unexpected(
        cdp::browser_error(Kind::browser_ref_stale, "the ref's node has no layout box; it left the DOM or is hidden"));
  }
  co_return content_quad_center(*box);
}

asio::awaitable<BrowserResult<ViewportPoint>> scroll_and_center_point(AddressedNode node) {
  auto scrolling = scroll_into_view(node);
  co_await std::move(scrolling);
  auto centring = node_center_point(std::move(node));
  co_return co_await std::move(centring);
}

asio::awaitable<BrowserResult<ViewportPoint>> prove_ref_center_point(AddressedNode node) {
  auto centring = node_center_point(node);
  auto center = co_await std::move(centring);
  if (!center) co_return std::unexpected(center.error());
  const ViewportPoint point{std::floor(center->x), std::floor(center->y)};
  auto testing = ref_hit_test(std::move(node), point);
  auto outcome = co_await std::move(testing);
  if (!outcome) co_return std::unexpected(outcome.error());
  if (*outcome != HitOutcome::proven) co_return std::unexpected(trusted_point_refusal(*outcome, point));
  co_return point;
}

asio::awaitable<BrowserResult<ViewportPoint>> scroll_and_prove_ref_point(AddressedNode node) {
  auto scrolling = scroll_into_view(node);
  co_await std::move(scrolling);
  auto proving = prove_ref_center_point(std::move(node));
  co_return co_await std::move(proving);
}

asio::awaitable<BrowserResult<void>> prove_ref_point(AddressedNode node, ViewportPoint point) {
  auto testing = ref_hit_test(std::move(node), point);
  auto outcome = co_await std::move(testing);
  if (!outcome) co_return std::unexpected(outcome.error());
  if (*outcome != HitOutcome::proven) co_return std::unexpected(trusted_point_refusal(*outcome, point));
  co_return BrowserResult<void>{};
}

asio::awaitable<BrowserResult<HitOutcome>> ref_hit_test(AddressedNode node, ViewportPoint point) {
  auto measuring = send(node, "Page.getLayoutMetrics", object{});
  auto metrics = co_await std::move(measuring);
  if (!metrics) co_return std::unexpected(hit_test_failure("Page.getLayoutMetrics failed: " + metrics.error().message));
  auto viewport = read_layout_viewport(*metrics);
  if (!viewport) co_return std::unexpected(hit_test_failure("Page.getLayoutMetrics returned no usable viewport"));
  if (!inside_viewport(*viewport, point)) co_return HitOutcome::outside_viewport;
  auto locating = send(node, "DOM.getNodeForLocation",
                       object{{"x", document_coordinate(viewport->page_x + point.x)},
                              {"y", document_coordinate(viewport->page_y + point.y)},
                              {"includeUserAgentShadowDOM", false},
                              {"ignorePointerEventsNone", false}});
  auto located = co_await std::move(locating);
  if (!located) co_return HitOutcome::covered;
  auto hit = json_int64(at(*located, "/backendNodeId"));
  if (!hit) co_return HitOutcome::covered;
  if (*hit == node.backend_node_id) co_return HitOutcome::proven;
  auto resolving_ref = resolve_node_object(node);
  auto ref_object = co_await std::move(resolving_ref);
  if (!ref_object) co_return HitOutcome::covered;
  auto resolving_hit = resolve_node_object(AddressedNode{node.socket, node.session_id, *hit});
  auto hit_object = co_await std::move(resolving_hit);
  if (!hit_object) co_return HitOutcome::covered;
  auto calling = send(node, "Runtime.callFunctionOn",
                      object{{"objectId", *ref_object},
                             {"functionDeclaration", kHitTestScript},
                             {"arguments", array{object{{"objectId", *hit_object}}}},
                             {"returnByValue", true}});
  auto called = co_await std::move(calling);
  if (!called) co_return HitOutcome::covered;
  const value* inside = at(*called, "/result/value");
  co_return inside && inside->is_bool() && inside->get_bool() ? HitOutcome::proven : HitOutcome::covered;
}

asio::awaitable<std::optional<std::string>> resolve_node_object(AddressedNode node) {
  auto resolving = send(node, "DOM.resolveNode", node_params(node));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::nullopt;
  const value* id = at(*resolved, "/object/objectId");
  if (!id || !id->is_string()) co_return std::nullopt;
  co_return std::string(id->get_string());
}

BrowserError hit_test_failure(std::string_view reason) {
  return cdp::with_browser_error_detail(
      cdp::browser_error(Kind::browser_input_trust_unavailable,
                         "the trusted input hit test could not run (" + std::string(reason) + "); nothing was sent"),
      object{{"trusted_delivery_attempted", false}});
}

BrowserError trusted_point_refusal(HitOutcome outcome, ViewportPoint point) {
  const bool outside = outcome == HitOutcome::outside_viewport;
  const std::string reason =
      outside ? "is outside the visible viewport" : "does not hit the ref's element (another element covers it)";
  return cdp::with_browser_error_detail(
      cdp::browser_error(Kind::browser_input_trust_unavailable,
                         "the ref's trusted input point (" + rounded_coordinate(point.x) + ", " +
                             rounded_coordinate(point.y) + ") " + reason +
                             ", so a trusted event would land elsewhere; nothing was sent. Refresh page state, or use "
                             "input_route=\"dom_event\" to dispatch on the element itself"),
      object{{"requested_route", "trusted"},
             {"hit_test", outside ? "outside_viewport" : "covered"},
             {"x", finite_or_null(point.x)},
             {"y", finite_or_null(point.y)},
             {"alternative_route", "dom_event"},
             {"alternative_requires_ref", true},
             {"trusted_delivery_attempted", false}});
}

asio::awaitable<BrowserError> restore_focus_emulation_on_error(BrowserError error, cdp::CdpSocketRef socket,
                                                               std::string session_id) {
  auto restoring = cdp::call_cdp(std::move(socket), "Emulation.setFocusEmulationEnabled", object{{"enabled", false}},
                                 std::move(session_id));
  auto restored = co_await std::move(restoring);
  if (restored) co_return error;
  error.message += " Focus emulation could not be restored afterwards (" + restored.error().message + ").";
  co_return cdp::with_browser_error_member(std::move(error), "focus_emulation_restored", false);
}

FocusEmulation::~FocusEmulation() {
  if (!armed_) return;
  asio::co_spawn(
      executor_,
      [](cdp::CdpSocketRef socket, std::string session) -> asio::awaitable<void> {
        auto restoring = cdp::call_cdp(std::move(socket), "Emulation.setFocusEmulationEnabled",
                                       object{{"enabled", false}}, std::move(session));
        (void)co_await std::move(restoring);
      }(socket_, session_id_),
      asio::detached);
}

asio::awaitable<std::optional<std::string>> FocusEmulation::enable() {
  // Armed before the command: a call dropped while it is in flight may
  // still have turned emulation on.
  armed_ = true;
  auto enabling =
      cdp::call_cdp(socket_, "Emulation.setFocusEmulationEnabled", object{{"enabled", true}}, session_id_);
  auto enabled = co_await std::move(enabling);
  if (enabled) co_return std::nullopt;
  armed_ = false;
  co_return enabled.error().message;
}

}  // namespace quv::browser
