// drag: one press-drag-release gesture, at desktop points or at window
// pixels of a target, with real pointer input (the target activated in the
// foreground) or posted where the platform takes it; the session's agent
// cursor follows the path meanwhile.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "base/async.hpp"
#include "driver/desktop/foreground.hpp"
#include "driver/desktop/mouse.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/input/click_routes.hpp"
#include "driver/input/element_checks.hpp"
#include "driver/input/key_prep.hpp"
#include "driver/input/tools.hpp"

namespace quv::input {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::json::object;
using desktop::Point;
using engine::member;
using velmoran::async::run_blocking_checked;

// Milliseconds and step counts, used by drag_pace for window drags and by desktop_drag for its own
// typed input, so a change here reaches both.
constexpr std::uint64_t kDefaultDuration = 500;
constexpr std::uint64_t kMaxDuration = 10000;
constexpr std::uint64_t kDefaultSteps = 20;
constexpr std::uint64_t kMaxSteps = 200;
// The agent cursor's tip sits at the pointer's hot spot: its drawing is
// offset by 8·√2 on each axis and it points up-left.
constexpr double kTrailOffset = 11.313708498984761;
constexpr double kTrailHeading = 0.7853981633974483;
// Matched against the start of the error text from desktop::foreground_drag; the wording there and
// here has to agree, or the structured refusal is lost.
constexpr std::string_view kForegroundUnavailable = "foreground_unavailable:";

// Carries its own leading space because callers put it straight after the word drag: "drag (right
// button)", or just "drag" for the left one.
std::string button_suffix(std::string_view button) {
  return button == "left" ? std::string() : fmt::format(" ({} button)", button);
}

// invoke returns this before it checks the coordinates or looks up a window, so nothing has been
// touched when the caller is told to retry in the foreground.
ToolResult drag_modifier_refusal(const desktop::DesktopWords& words) {
  ToolResult r = engine::tool_error_result(
      fmt::format("drag modifiers require delivery_mode:\"foreground\" on {}; {} cannot carry live modifier-key state",
                  words.os_name, words.posted_drag));
  r.structured = object{{"code", "background_unavailable"},
                        {"effect", "refused"},
                        {"escalation", object{{"recommended", "foreground"},
                                              {"reason", fmt::format("{} modifier drags require {} so the target "
                                                                     "observes live modifier state",
                                                                     words.os_name, words.input_call)}}}};
  return r;
}

}  // namespace

// Values out of range are pulled in, not refused: a duration_ms of 60000 becomes 10000, steps of 0
// becomes 1 and steps of 500 becomes 200, while a duration of 0 stays 0. The caps also keep both
// values inside the 32 bits that run_with_trail narrows them to.
DragPace drag_pace(const value& arguments) {
  // The published bounds hold here too: one call never keeps the pointer
  // for longer than ten seconds.
  return {std::min(unsigned_arg_or(arguments, "duration_ms", kDefaultDuration), kMaxDuration),
          std::clamp<std::uint64_t>(unsigned_arg_or(arguments, "steps", kDefaultSteps), 1, kMaxSteps)};
}

// Draws the overlay cursor at steps + 1 positions on the straight line, both ends included; the
// real pointer belongs to the job that run_with_trail starts beside it. The label is taken by
// value so that the coroutine owns it across its waits, while the overlay is only referenced and
// must outlive them.
asio::awaitable<void> drag_cursor_trail(ActionOverlay& overlay, std::string label, double sx, double sy, double ex,
                                        double ey, std::uint64_t duration_ms, std::uint64_t steps) {
  if (label.empty() || !overlay.cursor_enabled(label)) co_return;
  overlay.set_pressed(label, true);
  const std::uint64_t n = std::max<std::uint64_t>(steps, 1);
  // Integer division: 500 ms over 20 steps pauses 25 ms, and over 200 steps 2 ms, which ends after
  // about 400. With fewer milliseconds than steps the pause is 0 and the positions are drawn
  // without waiting.
  const auto pause = std::chrono::milliseconds(duration_ms / n);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::uint64_t k = 0; k <= n; ++k) {
    const double f = static_cast<double>(k) / static_cast<double>(n);
    overlay.snap_to(label, sx + (ex - sx) * f + kTrailOffset, sy + (ey - sy) * f + kTrailOffset, kTrailHeading);
    if (k < n && pause.count() > 0) {
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  overlay.set_pressed(label, false);
}

namespace {

// Sorts a call into desktop_drag for desktop scope, or else foreground_drag or background_drag by
// delivery mode. It holds only the services, so calls share no gesture state here. The pool jobs
// capture this, so the tool has to outlive each call in progress.
class DragTool final : public engine::DriverTool {
 public:
  explicit DragTool(InputServices services) : s_(std::move(services)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return drag_descriptor(); }

  asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    const std::string label = engine::session_name_arg(scope).value_or("");
    if (!arguments.is_object()) co_return engine::tool_error_result("Missing required integer field pid.");
    if (desktop_scope(arguments)) co_return co_await desktop_drag(arguments, label);
    const auto signed_pid = integer_arg(arguments);
    if (!signed_pid) co_return engine::tool_error_result("Missing required integer field pid.");
    const bool foreground = delivery_mode_arg(arguments) == DeliveryChoice::foreground;
    const auto modifiers = string_list_arg(arguments, "modifier");
    if (!modifiers.empty() && !foreground) co_return drag_modifier_refusal(s_.desktop().words());
    const auto fx = number_arg(arguments, "from_x"), fy = number_arg(arguments, "from_y");
    const auto tx = number_arg(arguments, "to_x"), ty = number_arg(arguments, "to_y");
    if (!fx || !fy || !tx || !ty) {
      co_return engine::tool_error_result("from_x, from_y, to_x, and to_y are all required (window-local pixels).");
    }
    // A negative pid goes on as its low 32 bits, which no process has; one
    // past 32 bits is refused rather than taken for another process.
    std::uint32_t pid = static_cast<std::uint32_t>(*signed_pid);
    // A pid of -1 is carried as 4294967295 for the lookups, while the gesture keeps the signed
    // value for its messages.
    if (*signed_pid >= 0) {
      auto in_range = pid_arg(arguments);
      if (!in_range) co_return std::move(in_range.error());
      pid = *in_range;
    }
    const auto window_id = unsigned_arg(arguments, "window_id");
    const auto [duration, steps] = drag_pace(arguments);
    const std::string button = string_arg_or(arguments, "button", "left");

    WindowId window = 0;
    if (window_id) {
      window = *window_id;
    } else {
      // Without a window_id the first visible window of the process is taken. 0 stands for none,
      // and a lookup that fails is answered in the same way as an empty list.
      auto first = co_await run_blocking_checked(s_.blocking, "window lookup", [this, p = pid]() -> WindowId {
        auto windows = desktop::list_visible_windows(s_.desktop().port(), p);
        return windows.empty() ? 0 : windows.front().window;
      });
      if (!first || *first == 0) co_return no_windows_result(*signed_pid);
      window = *first;
    }
    auto mapped = snapshots::image_mapping(*s_.store, pid, window, snapshots::pixel_caller(scope),
                                           flag_arg(arguments, "from_zoom"));
    if (auto* refused = std::get_if<ToolResult>(&mapped)) co_return std::move(*refused);
    const auto& m = std::get<snapshots::ImageMapping>(mapped);
    // Image pixels become window pixels as origin plus value times factor: with origin 100 and
    // factor 2, a from_x of 50 gives 100 + 50 * 2 = 200.
    const Point wfrom{saturate(m.origin_x + *fx * m.factor), saturate(m.origin_y + *fy * m.factor)};
    const Point wto{saturate(m.origin_x + *tx * m.factor), saturate(m.origin_y + *ty * m.factor)};
    // Both ends are converted in one job, back to back, which leaves little time for the window to
    // move between them.
    auto to_screen = [this, window, wfrom, wto] {
      auto& port = s_.desktop().port();
      return std::pair(window_point_to_screen(port, window, wfrom.x, wfrom.y),
                       window_point_to_screen(port, window, wto.x, wto.y));
    };
    auto points = co_await run_blocking_checked(s_.blocking, "window points", std::move(to_screen));
    if (!points) co_return task_error(points.error().message);
    const auto [from, to] = *points;
    // The routes take the gesture by reference and it lives in this coroutine's frame, so they
    // have to be awaited here and not detached.
    Gesture g{*signed_pid, window, from, to, duration, steps, button, modifiers, label};
    if (foreground) co_return co_await foreground_drag(g);
    co_return co_await background_drag(g, wfrom, wto);
  }

 private:
  // One drag after parsing: the points are screen coordinates, the duration is already capped, and
  // pid is 0 for a desktop drag. It is built with positional braces in two places, so reordering
  // the fields breaks both.
  struct Gesture {
    std::int64_t pid = 0;
    WindowId window = 0;
    Point from;
    Point to;
    std::uint64_t duration = 0;
    std::uint64_t steps = 0;
    std::string button;
    std::vector<std::string> modifiers;
    std::string label;
  };

  // The gesture on the blocking pool with the trail beside it.
  asio::awaitable<velmoran::Result<velmoran::Result<void>>> run_with_trail(const Gesture& g, WindowId window,
                                                                           bool exact) const {
    // The outer Result says whether the pool job ran, the inner one whether the drag worked, and
    // callers test them in that order. The job gets its own copy of the gesture.
    auto work = [this, g, window, exact] {
      return desktop::foreground_drag(s_.desktop(), window, g.from, g.to, static_cast<std::uint32_t>(g.duration),
                                      static_cast<std::uint32_t>(g.steps), g.button, g.modifiers, exact);
    };
    auto job = run_blocking_checked(s_.blocking, "drag", std::move(work));
    // An asio coroutine does not start when it is called: the trail begins with the combined wait
    // below. The && waits for both sides, so the result comes back after the slower of the drag
    // and its trail.
    auto trail = drag_cursor_trail(*s_.overlay, g.label, g.from.x, g.from.y, g.to.x, g.to.y, g.duration, g.steps);
    auto both = std::move(job) && std::move(trail);
    co_return co_await std::move(both);
  }

  asio::awaitable<ToolResult> foreground_drag(const Gesture& g) const {
    s_.overlay->begin_action(g.label, "drag", g.window);
    // Read before the drag, because afterwards the target itself may be the window in front.
    auto front = co_await run_blocking_checked(s_.blocking, "foreground window",
                                               [this] { return s_.desktop().port().foreground_window(); });
    auto done = co_await run_with_trail(g, g.window, true);
    // Runs before the outcome is looked at, so a failed drag gives the foreground back too. A
    // failed lookup is passed on as no previous window.
    auto give_back = [&] { desktop::give_foreground_back(s_.desktop(), front ? *front : std::nullopt, g.window); };
    co_await velmoran::async::run_blocking(s_.blocking, give_back);
    if (!done) co_return task_error(done.error().message);
    if (!*done) {
      const std::string& why = done->error().message;
      ToolResult r = engine::tool_error_result(why);
      if (why.starts_with(kForegroundUnavailable)) {
        r.structured = object{
            {"code", "foreground_unavailable"}, {"effect", "refused"}, {"pid", g.pid}, {"window_id", g.window}};
      }
      co_return r;
    }
    co_return text_result(fmt::format(
        "\u2705 Sent drag{} via {} on pid {} from screen ({},{}) \u2192 ({},{}) in {}ms / {} steps "
        "(delivery_mode:foreground).",
        button_suffix(g.button), s_.desktop().words().input_call, g.pid, g.from.x, g.from.y, g.to.x, g.to.y,
        g.duration, g.steps));
  }

  // Makes its checks before anything is posted: first the window's class, then the part of the
  // frame under the start point. Either can end the call with a refusal.
  asio::awaitable<ToolResult> background_drag(const Gesture& g, Point wfrom, Point wto) const {
    // A surface that drops posted mouse input is refused as the clicks are.
    auto gated = co_await run_blocking_checked(s_.blocking, "window class", [this, &g] {
      // A null element and a count of 1 keep winui3_click_gate off its double-invoke branch, so
      // here it can only refuse or let the drag through.
      return winui3_click_gate(s_.desktop(), nullptr, 0, g.button, g.window, 1, static_cast<std::uint32_t>(g.pid));
    });
    if (gated && *gated) co_return std::move(**gated);
    auto part = co_await run_blocking_checked(s_.blocking, "frame hit test", [this, &g] {
      return desktop::window_frame_part(s_.desktop(), g.window, g.from.x, g.from.y);
    });
    auto& port = s_.desktop().port();
    // Only the start point is tested, since a press on the title bar or a border starts a move or
    // resize wherever the drag ends.
    if (part && *part) {
      co_return classify_background_failure(
          port, g.window, BackgroundEventKind::mouse_move,
          fmt::format("the drag starts on the window's {} ({}), and moving or resizing a top-level window "
                      "requires the OS interactive move/resize loop, which posted mouse messages cannot drive. "
                      "Re-issue the same drag with delivery_mode:\"foreground\".",
                      **part, s_.desktop().words().frame_hit_test),
          "refused");
    }
    auto posted = co_await run_blocking_checked(s_.blocking, "posted drag",
                                                [this, &g] { return desktop::background_drag(s_.desktop(), g.window); });
    if (!posted) co_return task_error(posted.error().message);
    if (!*posted) {
      const std::string& why = posted->error().message;
      if (why.starts_with("background_unavailable:")) {
        co_return background_unavailable_refusal(port, g.window, BackgroundEventKind::mouse_move);
      }
      co_return engine::tool_error_result(why);
    }
    co_return text_result(fmt::format(
        "\u2705 Posted drag{} to pid {} from window-pixel ({}, {}) \u2192 ({}, {}), screen ({}, {}) \u2192 ({}, {}) in "
        "{}ms / {} steps.",
        button_suffix(g.button), g.pid, wfrom.x, wfrom.y, wto.x, wto.y, g.from.x, g.from.y, g.to.x, g.to.y,
        g.duration, g.steps));
  }

  // The points are desktop coordinates already, so no image or window mapping is applied. The
  // window in front serves as the target, and unlike in foreground_drag the foreground is not
  // handed back afterwards.
  asio::awaitable<ToolResult> desktop_drag(const value& arguments, const std::string& label) const {
    auto input = contract::read_drag_input(arguments);
    if (!input) co_return refusal_of(std::move(input.error()));
    const Point from{saturate(input->from_x), saturate(input->from_y)};
    const Point to{saturate(input->to_x), saturate(input->to_y)};
    const std::string_view button = !input->button                                    ? "left"
                                    : *input->button == contract::MouseButton::right  ? "right"
                                    : *input->button == contract::MouseButton::middle ? "middle"
                                                                                      : "left";
    auto front = co_await foreground_window(s_);
    if (!front) co_return std::move(front.error());
    Gesture g{0,
              *front,
              from,
              to,
              std::min(input->duration_ms.value_or(kDefaultDuration), kMaxDuration),
              std::clamp<std::uint64_t>(input->steps.value_or(kDefaultSteps), 1, kMaxSteps),
              std::string(button),
              input->modifier.value_or(std::vector<std::string>{}),
              label};
    auto done = co_await run_with_trail(g, *front, false);
    if (!done) co_return engine::tool_error_result("desktop drag task failed: " + done.error().message);
    if (!*done) co_return engine::tool_error_result(done->error().message);
    ToolResult r = text_result(
        fmt::format("Dragged from ({}, {}) to ({}, {}) (scope:desktop).", from.x, from.y, to.x, to.y));
    // The points are reported as used, after saturate. The effect is unverifiable because nothing
    // is read back after the drag.
    r.structured = object{{"scope", "desktop"},
                          {"path", s_.desktop().words().input_call},
                          {"from", object{{"x", from.x}, {"y", from.y}}},
                          {"to", object{{"x", to.x}, {"y", to.y}}},
                          {"effect", "unverifiable"}};
    co_return r;
  }

  InputServices s_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_drag_tool(InputServices services) {
  return std::make_unique<DragTool>(std::move(services));
}

}  // namespace quv::input
