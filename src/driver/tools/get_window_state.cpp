#include "driver/tools/get_window_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>

#include "base/async.hpp"
#include "base/text.hpp"
#include "driver/desktop/capture.hpp"
#include "driver/desktop/observations.hpp"
#include "driver/desktop/processes.hpp"
#include "driver/desktop/tree.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"
#include "driver/input/delivery.hpp"
#include "driver/tools/capture_publication.hpp"
#include "driver/tools/window_records.hpp"
#include "driver/tools/window_state_args.hpp"

namespace quv::tools {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using engine::ContentItem;
using engine::ToolResult;
using velmoran::Result;

namespace {

constexpr auto kCaptureDeadline = std::chrono::seconds(4);

constexpr std::string_view kNote =
    "Prefer `elements` \xE2\x80\x94 `tree_markdown` will continue to work but new fields will only be added to the "
    "structured side. Issue #22865: use `max_elements` / `max_depth` to bound the UIA walk on apps with very large "
    "trees.";
constexpr std::string_view kMsaaReason =
    "msaa_fallback_partial: the UIA provider was unavailable and Quv Driver used a partial MSAA tree. Treat it as "
    "discovery evidence only; it cannot prove checked state.";
// {0} is the accessibility layer's short name, {1} what a browser needs
// before its tree fills in.
constexpr std::string_view kEmptyReason =
    "ax_tree_empty: the {0} walk returned no actionable elements. The window may be a non-{0} surface "
    "(canvas/WebGL/custom-drawn) or its accessibility tree was not ready ({1}). Do not treat element data as authoritative \xE2\x80\x94 re-snapshot if the app just launched, otherwise "
    "switch to the visual path.";
constexpr std::string_view kFrameNote =
    "Display-only preview; not registered for input actions. Obtain a normal get_window_state screenshot before "
    "acting.";

// Runs `work` on the pool and waits for it until `limit` has passed on
// `clock`: none then (the work goes on and its result is dropped), an
// error when the work threw.
//
// The wake-up channel belongs to the caller's executor and is only ever
// reached through `Handoff` while the wait lasts: neither the late work nor
// the clock's timer (whose handler another thread may drop after the
// caller's context is gone) keeps it alive past the wait.
template <class T>
struct Handoff {
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::mutex mutex;
  std::optional<Result<T>> value;
  std::shared_ptr<Wake> wake;
  void deliver(std::optional<Result<T>> v) {
    std::lock_guard lock(mutex);
    if (v) value = std::move(v);
    if (wake) wake->try_send(boost::system::error_code{});
  }
};

template <class T, class F>
asio::awaitable<std::optional<Result<T>>> run_with_deadline(asio::any_io_executor pool, velmoran::time::Clock& clock,
                                                            velmoran::time::Clock::Duration limit, F work) {
  auto handoff = std::make_shared<Handoff<T>>();
  auto wake = std::make_shared<typename Handoff<T>::Wake>(co_await asio::this_coro::executor, 1);
  handoff->wake = wake;
  asio::post(pool, [handoff, work = std::move(work)]() mutable {
    try {
      handoff->deliver(Result<T>(std::in_place, work()));
    } catch (const std::exception& e) {
      handoff->deliver(Result<T>(velmoran::fail(e.what())));
    } catch (...) {
      handoff->deliver(Result<T>(velmoran::fail("unknown failure")));
    }
  });
  auto timer = clock.call_after(limit, [weak = std::weak_ptr(handoff)] {
    if (auto h = weak.lock()) h->deliver(std::nullopt);
  });
  co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
  timer.reset();
  std::lock_guard lock(handoff->mutex);
  handoff->wake.reset();
  co_return std::move(handoff->value);
}

// What the window check found.
struct WindowCheck {
  std::optional<desktop::TopLevelWindow> window;
  std::optional<std::uint32_t> owner;  // another pid owns it
};

WindowCheck check_window(desktop::DesktopPort& port, const WindowTarget& target) {
  if (auto summary = desktop::visible_window_summary(port, target.window_id); summary && summary->pid == target.pid) {
    return {std::move(summary), std::nullopt};
  }
  for (auto& w : desktop::list_visible_windows(port)) {
    if (w.window != target.window_id) continue;
    if (w.pid == target.pid) return {std::move(w), std::nullopt};
    return {std::nullopt, w.pid};
  }
  return {};
}

struct Walk {
  desktop::UiaTreeResult tree;
  WalkTruncation truncation;
  bool minimized = false;  // the window's state as its tree was read
};

std::vector<snapshots::SnapshotRow> snapshot_rows(const std::vector<desktop::TreeElement>& elements, bool minimized) {
  std::vector<snapshots::SnapshotRow> rows;
  for (const auto& e : elements) {
    if (!e.index) continue;
    if (rows.size() <= *e.index) rows.resize(*e.index + 1, snapshots::SnapshotRow{snapshots::RowKind::no_target});
    const auto kind = e.role ? snapshots::RowKind::legacy : snapshots::RowKind::element;
    rows[*e.index] = {kind, e.object, e.center_x, e.center_y, e.has_rect, e.left, e.top, e.right, e.bottom,
                      e.role, minimized};
  }
  return rows;
}

object bounds_object(const desktop::ScreenRect& r) {
  return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

// A preview's pixels were registered for nothing: actions need a read of
// their own first.
void display_only_note(object& out) {
  out["display_only"] = true;
  out["frame_note"] = kFrameNote;
}

object sorted(object o) {
  std::vector<std::pair<std::string, value>> members;
  for (auto& m : o) members.emplace_back(std::string(m.key()), std::move(m.value()));
  std::ranges::sort(members, {}, &std::pair<std::string, value>::first);
  object out;
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}

}  // namespace

asio::awaitable<ToolResult> GetWindowStateTool::invoke(const engine::CallScope& scope, value arguments) const {
  // 1. The window named.
  auto target = read_window_target(arguments);
  if (!target) co_return engine::tool_error_result(target.error().full());
  const std::uint32_t pid = target->pid;
  const std::uint64_t window_id = target->window_id;
  auto port = parts_.port();
  auto lease = scope.lease;

  // 2. It exists and belongs to pid.
  const auto checking = [port, lease, t = *target] { return check_window(*port, t); };
  auto checked = co_await velmoran::async::run_blocking_checked(parts_.blocking, "the window check failed", checking);
  if (!checked || !checked->window) {
    if (checked && checked->owner) {
      co_return engine::tool_error_result(fmt::format(
          "window_id {} belongs to pid {}, not pid {}. Call `list_windows({{\"pid\": {}}})` to get this pid's own "
          "windows.",
          window_id, *checked->owner, pid, pid));
    }
    co_return engine::tool_error_result(fmt::format(
        "No window with window_id {} exists. Call `list_windows({{\"pid\": {}}})` for candidates.", window_id, pid));
  }
  const desktop::TopLevelWindow window = std::move(*checked->window);

  // 3. The app's name.
  const auto naming = [this, pid] { return parts_.app_name ? parts_.app_name(pid).value_or("") : std::string(); };
  auto named = co_await velmoran::async::run_blocking_checked(parts_.blocking, "the app name lookup failed", naming);
  const std::string app_name = named ? *named : std::string();

  // 4. Everything else the call asks.
  auto options = read_window_state_options(arguments, *target,
                                           parts_.settings ? parts_.settings->get() : engine::CaptureSettings{},
                                           scope.observation_only);
  if (!options) co_return engine::tool_error_result(options.error().full());
  if (auto session = scope.session_id()) options->session_key = std::string(*session);
  const auto& o = *options;
  auto& clock = *parts_.clock;

  // 5. The walk.
  std::optional<Walk> walk;
  if (!o.tree_off) {
    const auto started = clock.now();
    auto walking = [port, lease, clock = parts_.clock, window_id, query = o.query, max_depth = o.max_depth,
                    timeout_ms = o.timeout_ms, max_nodes = o.max_elements] {
      desktop::WalkBudget budget;
      budget.time_limit = std::chrono::milliseconds(timeout_ms);
      budget.timeout_ms = timeout_ms;
      budget.max_nodes = max_nodes;
      Walk w;
      w.minimized = port->is_minimized(window_id);
      w.tree = desktop::fetch_uia_tree(*port, *clock, window_id, query, max_depth, budget);
      const auto elapsed = budget.started ? clock->now() - *budget.started : velmoran::time::Clock::Duration{};
      w.truncation = {timeout_ms, budget.visited, budget.refused,
                      static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                      budget.truncation};
      return w;
    };
    auto walked = co_await run_with_deadline<Walk>(parts_.blocking, clock,
                                                   std::chrono::milliseconds(o.timeout_ms + 500), std::move(walking));
    if (walked && !*walked) co_return engine::tool_error_result(fmt::format("{} walk task panicked: {}", port->words().ax,
                                                                    (*walked).error().message));
    if (walked) {
      walk = std::move(**walked);
    } else {
      const auto& words = port->words();
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
      Walk unanswered;
      unanswered.tree.text = fmt::format(
          "(The {} provider for {}{:x}, class '{}', did not answer. Act by pixel off the screenshot, or send press_key "
          "with delivery_mode:\"foreground\" for a dialog's default accelerator.)",
          words.ax, words.log_window_hex, window_id, port->class_name(window_id).value_or(""));
      unanswered.truncation = {o.timeout_ms, 0, 0, static_cast<std::uint64_t>(spent), desktop::Truncation::timeout};
      walk = std::move(unanswered);
    }
  }

  // 6. The capture.
  std::optional<std::filesystem::path> out_file;
  if (o.screenshot_out_file) out_file = std::filesystem::path(*o.screenshot_out_file);
  auto capturing = [port, lease, window_id, capture = o.capture, bound = o.max_image_dimension, out_file] {
    return desktop::window_screenshot_worker(*port, window_id, capture, bound, out_file);
  };
  auto captured = co_await run_with_deadline<Result<desktop::WindowScreenshotOutcome>>(
      parts_.blocking, clock, kCaptureDeadline, std::move(capturing));
  desktop::WindowScreenshotOutcome shot;
  if (!captured) {
    shot.error = "window capture did not finish within 4s";
  } else if (!*captured) {
    co_return engine::tool_error_result("Error: " + (*captured).error().message);
  } else if (!**captured) {
    co_return engine::tool_error_result("Error: " + (**captured).error().message);
  } else {
    shot = std::move(***captured);
  }
  const bool image = shot.width && shot.height && (shot.base64 || shot.saved_path);
  const double scale_back = image && *shot.width != 0 && shot.captured_width
                                ? static_cast<double>(*shot.captured_width) / *shot.width
                                : 1.0;

  // 7. The response.
  std::vector<ContentItem> content;
  object out;
  out["window_id"] = window_id;
  out["pid"] = pid;
  std::vector<std::uint32_t> invalidated;
  std::optional<std::uint32_t> snapshot;
  // What a screenshot frame is captured at, and what a later read without
  // one is compared with.
  const auto bounds = desktop::window_frame_bounds(*port, window_id);
  const snapshots::FrameSize size{bounds.width, bounds.height};
  if (walk) {
    const auto& tree = walk->tree;
    std::uint64_t element_count = 0;
    bool msaa = false;
    for (const auto& e : tree.elements) {
      if (e.index) ++element_count;
      if (e.role) msaa = true;
    }
    const auto warning = partial_tree_warning(walk->truncation);
    std::string header = fmt::format("window_id={} pid={} elements={}\n", window_id, pid, element_count);
    if (warning) header += *warning + "\n";
    content.push_back(ContentItem::of_text(header + "\n" + tree.text));
    out["element_count"] = element_count;
    out["elements_complete"] = tree.complete && !o.non_registering;
    out["tree_markdown"] = tree.text;
    write_walk_truncation(walk->truncation, out);
    if (!o.non_registering) {
      auto recorded = parts_.store->record_snapshot(pid, window_id, snapshot_rows(tree.elements, walk->minimized),
                                                    o.session_key,
                                                    image ? std::optional<double>(scale_back) : std::nullopt, size);
      if (recorded) {
        snapshot = recorded->number;
        invalidated = std::move(recorded->invalidated);
      }
    }
    array elements = element_records(tree.elements, snapshot);
    if (o.query) project_elements(elements, tree.text);
    if (image && shot.captured_width && *shot.captured_width != 0) {
      // The capture starts inside the visible frame, where pixel actions
      // map screenshot points back from.
      const auto origin = input::window_point_to_screen(*port, window_id, 0, 0);
      add_screenshot_frames(elements, origin.x, origin.y, static_cast<double>(*shot.width) / *shot.captured_width);
    }
    out["total_element_count"] = element_count;
    out["returned_element_count"] = elements.size();
    out["elements"] = std::move(elements);
    auto observations = window_observations(tree.elements, o.query);
    out["observations"] = std::move(observations.rows);
    if (observations.truncated) out["observations_truncated"] = true;
    if (snapshot) out["snapshot_id"] = snapshots::format_snapshot_id(*snapshot);
    out["_note"] = kNote;
    if (msaa) {
      out["degraded"] = true;
      out["degraded_reason"] = kMsaaReason;
    } else if (element_count == 0 && !warning) {
      out["degraded"] = true;
      out["degraded_reason"] = fmt::format(fmt::runtime(kEmptyReason), port->words().ax, port->words().browser_ax_ready);
      out["escalation"] = object{
          {"recommended", "px"},
          {"reason",
           "non-AX surface \xE2\x80\x94 act by pixel (x,y) off the screenshot in this response (an element px action)."}};
    } else if (element_count == 0) {
      out["degraded"] = true;
      out["degraded_reason"] = *warning;
    }
  } else if (!o.non_registering && image) {
    if (auto kept = parts_.store->refresh_screenshot_frame(pid, window_id, o.session_key, scale_back, size)) {
      const std::string id = snapshots::format_snapshot_id(*kept);
      content.push_back(ContentItem::of_text(fmt::format(
          "Screenshot only: snapshot {0} keeps its rows, and its element_tokens ({0}:N) stay valid.", id)));
      out["snapshot_id"] = id;
      out["screenshot_refreshed_snapshot"] = true;
    } else if (auto recorded = parts_.store->record_snapshot(pid, window_id, {}, o.session_key, scale_back, size)) {
      invalidated = std::move(recorded->invalidated);
    }
  }
  if (!invalidated.empty()) {
    array ids;
    std::vector<std::string> texts;
    for (const auto n : invalidated) {
      texts.push_back(snapshots::format_snapshot_id(n));
      ids.emplace_back(texts.back());
    }
    content.push_back(ContentItem::of_text(
        fmt::format("Invalidated snapshots {}: their element_tokens are stale.", fmt::join(texts, ", "))));
    out["invalidated_snapshot_ids"] = std::move(ids);
  }
  if (image) {
    if (!o.non_registering && parts_.captures) {
      auto id = publish_capture(*parts_.captures, scope.session_id(), "Window", snapshots::CaptureTarget::window(pid, window_id),
                                shot.png.value_or(std::string()), *shot.width, *shot.height,
                                shot.captured_width.value_or(0), shot.captured_height.value_or(0));
      if (!id) co_return std::move(id.error());
      out["capture_id"] = *id;
    }
    if (shot.base64) {
      content.push_back(
          ContentItem{std::nullopt, object{{"type", "image"}, {"data", *shot.base64}, {"mimeType", "image/png"}}});
    } else {
      content.push_back(ContentItem::of_text(fmt::format("window_id={} pid={} size={}x{} screenshot written to {}",
                                                         window_id, pid, *shot.width, *shot.height,
                                                         *o.screenshot_out_file)));
      out["screenshot_file_path"] = *o.screenshot_out_file;
    }
    out["screenshot_width"] = *shot.width;
    out["screenshot_height"] = *shot.height;
    out["screenshot_mime_type"] = "image/png";
  } else if (shot.error) {
    content.push_back(ContentItem::of_text("screenshot unavailable: " + *shot.error));
    out["screenshot_error"] = *shot.error;
  }
  if (!window.title.empty()) out["window_title"] = window.title;
  out["window_bounds"] = bounds_object(window.bounds);
  if (!app_name.empty()) out["app_name"] = app_name;
  if (desktop::is_chromium_family_executable(app_name)) {
    out["capture_coverage"] = object{
        {"browser_chrome", object{{"status", "not_observable_in_window_scope"}}},
        {"recovery", object{{"when", "verified_window_action_ineffective"},
                            {"inspect", "get_desktop_state"},
                            {"act_target", object{{"kind", "desktop"}, {"display_id", "primary"}}},
                            {"verify", "get_desktop_state"}}}};
  }
  // 8.
  if (content.empty()) {
    co_return engine::tool_error_result(fmt::format(
        "No content produced for window_id {}: the accessibility tree was skipped (include_accessibility_tree:false) "
        "and no screenshot was returned.",
        window_id));
  }
  if (target->display_only) display_only_note(out);
  // 9. The view.
  if (!o.non_registering) {
    ViewKey key{o.max_depth_passed, o.query, o.max_elements, pid, window_id};
    apply_window_state_view({o.since, o.verbose, o.full_output, o.include_tree, o.tree_format}, key, content, out,
                            parts_.view);
  }
  ToolResult result;
  result.content = std::move(content);
  result.structured = sorted(std::move(out));
  co_return result;
}

}  // namespace quv::tools
