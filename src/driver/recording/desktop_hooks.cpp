#include "driver/recording/desktop_hooks.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json_tree.hpp"
#include "driver/desktop/capture.hpp"
#include "driver/desktop/click_marker.hpp"
#include "driver/desktop/tree.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/snapshots/resolve.hpp"
#include "driver/snapshots/window_target.hpp"

namespace quv::recording {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

constexpr std::uint64_t kMaxDepth = 25;
constexpr std::uint64_t kMaxNodes = 250;

// The process's front window that is on screen.
std::optional<desktop::WindowId> front_window(desktop::DesktopPort& port, std::uint64_t pid) {
  for (const auto& candidate : snapshots::list_eligible_windows(port, pid)) {
    if (candidate.is_on_screen) return candidate.window_id;
  }
  return std::nullopt;
}

std::variant<std::string, std::string> screenshot(desktop::DesktopPort& port, const CaptureTarget& target) {
  using Shot = std::variant<std::string, std::string>;
  if (!target.window && !target.pid) {
    auto png = desktop::capture_desktop_bitblt(port);
    if (!png) return Shot(std::in_place_index<1>, "capture_failed");
    return Shot(std::in_place_index<0>, std::move(*png));
  }
  std::optional<desktop::WindowId> window = target.window;
  if (!window) window = front_window(port, *target.pid);
  if (!window || !port.window_exists(*window)) return Shot(std::in_place_index<1>, "target_unavailable");
  if (port.is_minimized(*window)) return Shot(std::in_place_index<1>, "target_minimized");
  auto shot = desktop::capture_window_screenshot(port, *window);
  if (!shot) return Shot(std::in_place_index<1>, "capture_failed");
  if (shot->occluded) return Shot(std::in_place_index<1>, "background_occluded");
  return Shot(std::in_place_index<0>, std::move(shot->png));
}

object element_json(const desktop::TreeElement& e) {
  object o{{"role", e.control_type}, {"depth", e.depth}};
  if (e.index) o["index"] = *e.index;
  if (e.name) o["name"] = *e.name;
  if (e.value) o["value"] = *e.value;
  if (e.has_rect) o["rect"] = array{e.left, e.top, e.right - e.left, e.bottom - e.top};
  if (e.enabled) o["enabled"] = *e.enabled;
  if (e.selected) o["selected"] = *e.selected;
  if (!e.actions.empty()) o["actions"] = array(e.actions.begin(), e.actions.end());
  return o;
}

std::optional<std::string> walk(desktop::DesktopPort& port, velmoran::time::Clock& clock,
                                std::optional<std::uint64_t> window, std::uint64_t pid, std::uint64_t budget_ms) {
  if (!window) window = front_window(port, pid);
  if (!window) return std::nullopt;
  desktop::WalkBudget budget;
  budget.time_limit = std::chrono::milliseconds(budget_ms);
  budget.timeout_ms = budget_ms;
  budget.max_nodes = kMaxNodes;
  const auto tree = desktop::fetch_uia_tree(port, clock, *window, std::nullopt, kMaxDepth, budget);
  const auto elapsed = budget.started ? clock.now() - *budget.started : velmoran::time::Clock::Duration{};
  array elements;
  for (const auto& e : tree.elements) elements.push_back(element_json(e));
  object doc{{"pid", pid},
             {"window_id", *window},
             {"tree", tree.text},
             {"elements", std::move(elements)},
             {"truncated", budget.truncation != desktop::Truncation::none},
             {"nodes_visited", budget.visited},
             {"nodes_pending", budget.refused},
             {"timeout_ms", budget_ms},
             {"walk_elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}};
  if (auto reason = desktop::truncation_name(budget.truncation)) doc["truncation_reason"] = *reason;
  return velmoran::json::write_sorted(doc);
}

}  // namespace

RecorderPlatform desktop_recorder_platform(DesktopRecordingParts parts) {
  RecorderPlatform p;
  p.video = std::move(parts.video);
  p.session_ended = std::move(parts.session_ended);
  auto port = parts.port;
  p.pointer = [port] { return port()->pointer_position(); };
  StateCaptureHooks hooks;
  hooks.screenshot = [port](const CaptureTarget& target) { return screenshot(*port(), target); };
  hooks.walk = [port, clock = parts.clock](std::optional<std::uint64_t> window, std::uint64_t pid,
                                           std::uint64_t budget) { return walk(*port(), *clock, window, pid, budget); };
  p.state = std::make_shared<StateCapture>(std::move(hooks));
  p.click_marker_renderer = [](std::string_view png, double x, double y) -> std::optional<std::string> {
    auto marked = desktop::mark_click_point(png, x, y);
    if (!marked) return std::nullopt;
    return std::move(*marked);
  };
  p.recording_target_resolver = [port, store = parts.store](std::int64_t pid, const value& arguments, bool click,
                                                 std::optional<std::string_view> session) -> std::optional<ResolvedTarget> {
    if (pid <= 0 || pid > UINT32_MAX) return std::nullopt;
    auto& desktop = *port();
    if (auto snapshots = store ? store() : nullptr) {
      // Bare rows name reads of the call's own session.
      auto resolution = snapshots::resolve_element_target(*snapshots, static_cast<std::uint32_t>(pid), arguments,
                                                          session ? std::optional<std::string>(*session) : std::nullopt);
      if (const auto* element = std::get_if<snapshots::ElementTarget>(&resolution)) {
        ResolvedTarget target{element->window_id, std::nullopt};
        const auto point = snapshots::row_point(element->row);
        if (click && point) {
          if (auto bounds = desktop::window_bounds(desktop, element->window_id)) {
            target.point = std::pair{static_cast<double>(point->x - bounds->left),
                                     static_cast<double>(point->y - bounds->top)};
          }
        }
        return target;
      }
    }
    const auto* o = arguments.if_object();
    if (o && o->contains("window_id")) return std::nullopt;  // the call names its window
    auto window = front_window(desktop, static_cast<std::uint64_t>(pid));
    if (!window) return std::nullopt;
    return ResolvedTarget{*window, std::nullopt};
  };
  // As the click tool reads them: scaled by its window's latest screenshot,
  // or from its zoomed image. A capture's pixels stay as given.
  p.map_click = [store = parts.store](const value& arguments, std::optional<std::uint64_t>,
                                      std::optional<std::int64_t> pid, double x, double y,
                                      std::optional<std::string_view> session) -> std::optional<std::pair<double, double>> {
    auto snapshots = store ? store() : nullptr;
    const auto* o = arguments.if_object();
    if (!snapshots || !o || !pid || *pid <= 0 || *pid > UINT32_MAX || o->contains("capture_id")) return std::pair{x, y};
    const auto pid32 = static_cast<std::uint32_t>(*pid);
    const auto window = snapshots::window_id_argument(arguments);
    const std::optional<std::string> label = session ? std::optional<std::string>(*session) : std::nullopt;
    const auto* zoomed = o->if_contains("from_zoom");
    auto mapped = snapshots::image_mapping(*snapshots, pid32, window, {label, false},
                                           zoomed && zoomed->is_bool() && zoomed->get_bool());
    const auto* m = std::get_if<snapshots::ImageMapping>(&mapped);
    if (!m) return std::nullopt;
    return std::pair{m->origin_x + x * m->factor, m->origin_y + y * m->factor};
  };
  p.capture_window = [port](std::uint64_t window) -> Result<WindowShot> {
    auto& desktop = *port();
    auto shot = desktop::capture_window_screenshot(desktop, window);
    if (!shot) return std::unexpected(shot.error());
    WindowShot out;
    out.png = std::move(shot->png);
    out.covered = shot->occluded || desktop::window_is_occluded(desktop, window);
    if (shot->frame) {
      out.left = shot->frame->x;
      out.top = shot->frame->y;
      out.width = shot->frame->width;
      out.height = shot->frame->height;
      out.origin_known = true;
    }
    return out;
  };
  return p;
}

}  // namespace quv::recording
