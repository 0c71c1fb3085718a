#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <set>

#include "base/async.hpp"
#include "base/log.hpp"
#include "driver/apps/discovery.hpp"
#include "driver/apps/installed_apps.hpp"
#include "driver/apps/launch_target.hpp"
#include "driver/apps/launcher.hpp"
#include "driver/apps/tools.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/desktop/processes.hpp"
#include "driver/desktop/single_flight.hpp"
#include "driver/desktop/tree.hpp"
#include "driver/engine/results.hpp"

namespace quv::apps {

namespace {

namespace asio = boost::asio;
namespace async = velmoran::async;
namespace log = velmoran::log;
using namespace std::chrono_literals;
using boost::json::object;
using boost::json::value;
using engine::ToolResult;

constexpr std::string_view kDescription =
    "Launch a Linux app hidden: the driver never brings the target to the front. Each launch carries a startup id "
    "that asks the window manager not to activate it, and a focus guard gives the front back if the app takes it "
    "anyway. Give `launch_path` (as `list_apps` returns it), `path` (an executable or any file the desktop can "
    "open), `name` (a desktop entry's Name, else a program on PATH) or `bundle_id` (one program or file name, never "
    "split); `urls` opens each http or https address in the default browser. Routing order: `launch_path`, `path`, "
    "`aumid`, `name`, `bundle_id`; if both `name` and `path` are given, `path` wins. Packaged-app ids (`aumid`, a "
    "`bundle_id` of the form A!B) are Windows-only. The result carries the pid, name, active flag and a `windows` "
    "array in the per-window shape of `list_windows`; `windows` may come back empty when no window has "
    "materialised yet (call `list_windows(pid)` explicitly a moment later). `bundle_id` in the response is null. "
    "`additional_arguments` are appended as arguments of their own; `webkit_inspector_port` and "
    "`creates_new_application_instance` are accepted for parity with other platforms and ignored.";

// The input's table, for its schema; the body reads the members with its own
// texts.
struct LaunchAppInput {
  std::optional<std::string> bundle_id, aumid, name, path, launch_path;
  std::optional<std::vector<std::string>> urls, additional_arguments;
  std::optional<std::int64_t> webkit_inspector_port;
  std::optional<bool> creates_new_application_instance, start_minimized;
  static constexpr std::string_view json_name = "LaunchAppInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = LaunchAppInput;
  static constexpr auto json_fields = std::tuple{
      contract::optional("bundle_id", &S::bundle_id)
          .describe("A program or file name handed to the launcher whole; a packaged-app id (`A!B`) is "
                    "Windows-only. Either bundle_id, name, aumid, path, or launch_path must be provided."),
      contract::optional("aumid", &S::aumid).describe("Explicit packaged-app id; packaged apps are Windows-only."),
      contract::optional("name", &S::name)
          .describe("App display name, matched against the desktop entries' Name first; on a miss, looked up as a "
                    "program on PATH."),
      contract::optional("path", &S::path)
          .describe("Full path to an executable, or a file the desktop opens with its handler. Takes precedence "
                    "over name/bundle_id/aumid (but not over `launch_path`)."),
      contract::optional("launch_path", &S::launch_path)
          .describe("Round-trip the `launch_path` returned by `list_apps`. Highest precedence: a program path "
                    "followed by its arguments, quoted as in desktop entries."),
      contract::optional("urls", &S::urls)
          .describe("http or https URLs to open in the default browser (no activation)."),
      contract::optional("additional_arguments", &S::additional_arguments)
          .describe("Extra command-line arguments passed to the launched process, each as one argument."),
      contract::optional("webkit_inspector_port", &S::webkit_inspector_port)
          .with_schema(&contract::integer_schema)
          .describe("Accepted for cross-platform parity; no-op on Linux."),
      contract::optional("creates_new_application_instance", &S::creates_new_application_instance)
          .describe("Accepted for parity; no-op on Linux (every launch starts a new process)."),
      contract::optional("start_minimized", &S::start_minimized)
          .describe("Launch the app minimized instead of shown-but-not-activated, for driving it entirely in the "
                    "background so the user's frontmost window stays on top: every window of the new process tree "
                    "that shows during start-up is iconified without activation. Accessibility and background "
                    "input still work on a minimised window; only window screenshots and "
                    "`delivery_mode:\"foreground\"` need it restored.")};
};

std::optional<std::string> string_field(const object& o, std::string_view key) {
  const value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::vector<std::string> string_list(const object& o, std::string_view key) {
  std::vector<std::string> out;
  const value* v = o.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : v->get_array()) {
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// The name-lookup gate: one lookup in flight across the process, and a
// cool-down after one that overran its wait.
std::shared_ptr<desktop::SingleFlightGate> lookup_gate(boost::asio::any_io_executor executor) {
  static const auto gate = std::make_shared<desktop::SingleFlightGate>(velmoran::time::steady_clock(executor), 30s);
  return gate;
}

enum class Lookup : std::uint8_t { found, not_found, skipped, timed_out, worker_failed };

// Runs `work` on the blocking pool and waits at most `limit`; none when it
// did not answer in time (it runs on to its end, its result dropped), an
// error when it threw: an exception must not leave the pool's thread.
template <class T, class F>
asio::awaitable<std::optional<velmoran::Result<T>>> bounded(asio::any_io_executor blocking,
                                                            velmoran::time::Clock& clock,
                                                            velmoran::time::Clock::Duration limit, F work) {
  auto ex = co_await asio::this_coro::executor;
  async::Oneshot<velmoran::Result<T>> answer(ex);
  asio::post(blocking, [answer, work = std::move(work)]() mutable {
    try {
      answer.send(velmoran::Result<T>(std::in_place, work()));
    } catch (const std::exception& e) {
      answer.send(velmoran::fail(e.what()));
    } catch (...) {
      answer.send(velmoran::fail("unknown failure"));
    }
  });
  co_return co_await answer.wait_for(clock, limit);
}

class LaunchAppTool final : public engine::DriverTool {
 public:
  explicit LaunchAppTool(AppToolParts parts) : parts_(std::move(parts)) {}

  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override {
    static const engine::ToolDescriptor kDescriptor{
        "launch_app", std::string(kDescription),
        contract::input_schema_for<LaunchAppInput>(false, contract::EmptyRequired::left_out),
        contract::ToolAnnotations{.read_only = false, .destructive = false, .idempotent = true, .open_world = true}};
    return kDescriptor;
  }

  asio::awaitable<ToolResult> invoke(const engine::CallScope&, value arguments) const override {
    static const object kEmpty;
    const object& o = arguments.is_object() ? arguments.get_object() : kEmpty;
    const auto launch_path = string_field(o, "launch_path");
    const auto path = string_field(o, "path");
    const auto aumid = string_field(o, "aumid");
    const auto name = string_field(o, "name");
    const auto bundle_id = string_field(o, "bundle_id");
    const auto urls = string_list(o, "urls");
    auto additional = string_list(o, "additional_arguments");
    const value* minimized_field = o.if_contains("start_minimized");
    const bool start_minimized = minimized_field && minimized_field->is_bool() && minimized_field->get_bool();
    const std::int32_t show_command = start_minimized ? 7 : 4;

    auto ex = co_await asio::this_coro::executor;
    const DesktopAccess desk{parts_.desktop(), parts_.blocking, velmoran::time::steady_clock(ex)};
    std::set<std::uint32_t> pre_launch;
    if (start_minimized) {
      const auto before = co_await async::run_blocking(parts_.blocking, [] { return desktop::list_processes(); });
      for (const auto& p : before) pre_launch.insert(p.pid);
    }
    auto port = desk.port;
    const std::optional<desktop::WindowId> prior_foreground =
        co_await async::run_blocking(parts_.blocking, [&] { return port->foreground_window(); });
    const bool has_identity = launch_path || path || name || bundle_id || aumid;

    if (o.contains("cdp_debugging_port")) {
      co_return engine::tool_error_result(
          "cdp_debugging_port moved to browser_prepare so DevTools is never enabled on an unproven user profile");
    }
    const bool debugging = (launch_path && refuse_debugging_flags(*launch_path)) ||
                           (path && refuse_debugging_flags(*path)) || (name && refuse_debugging_flags(*name)) ||
                           std::ranges::any_of(additional, [](const std::string& a) { return refuse_debugging_flags(a); });
    if (debugging) {
      co_return engine::tool_error_result(
          "Chromium remote-debugging flags moved to browser_prepare so DevTools is never enabled on an unproven user "
          "profile");
    }
    std::optional<std::string> target = launch_path ? launch_path : path ? path : aumid ? aumid : name ? name : bundle_id;
    if ((launch_path || path || name) && target && is_chromium_launch_target(*target)) {
      add_background_rendering_flags(additional);
    }
    if (!target && urls.empty()) {
      co_return engine::tool_error_result(
          "Provide one of: bundle_id, name, aumid, path, launch_path, or urls to identify the app to launch.");
    }

    // Packaged ids name apps of another platform.
    std::optional<std::string> packaged;
    if (!launch_path && !path) {
      if (aumid) {
        packaged = aumid;
      } else if (bundle_id && is_packaged_app_id(*bundle_id)) {
        packaged = bundle_id;
      }
    }
    if (packaged) {
      co_return engine::tool_error_result(fmt::format("Failed to activate packaged app {}: packaged apps are not "
                                                      "available on Linux",
                                                      debug_string(*packaged)));
    }

    std::optional<InstalledApp> entry;
    bool name_not_found = false;
    // A name written as an absolute path names that program: no desktop
    // entry may stand in for it, as a bounded launch has checked that path.
    if (!launch_path && !path && name && !name->starts_with('/')) {
      auto looked_up = co_await look_up(*name, *desk.clock);
      if (looked_up.first == Lookup::skipped) {
        co_return engine::tool_error_result(fmt::format(
            "App name lookup for {} is temporarily unavailable because a prior desktop-entry lookup is still running "
            "or cooling down. No app was launched; retry later, or pass an explicit path.",
            debug_string(*name)));
      }
      if (looked_up.first == Lookup::worker_failed) {
        co_return engine::tool_error_result(fmt::format(
            "App name lookup for {} is unavailable because the desktop-entry lookup worker failed. No app was "
            "launched; pass an explicit path.",
            debug_string(*name)));
      }
      if (looked_up.first == Lookup::timed_out) {
        co_return engine::tool_error_result(fmt::format(
            "App name lookup for {} is temporarily unavailable: the desktop entries were not read within 4s. No app "
            "was launched; retry later, or pass an explicit path.",
            debug_string(*name)));
      }
      entry = std::move(looked_up.second);
      name_not_found = !entry;
    }

    // What runs: the file first, then its arguments.
    const std::string final_target = entry ? entry->desktop_id : target.value_or("");
    const std::string display_name = target ? final_target : join(urls, ", ");
    std::optional<std::vector<std::string>> command;
    if (entry) {
      command = entry->argv;
    } else if (launch_path) {
      auto split = classify_launch_target(final_target);
      if (!split.file.empty()) {
        auto parameters = split_exec_arguments(split.parameters);
        if (!parameters) co_return engine::tool_error_result("Failed to launch: " + parameters.error().full());
        command = std::vector<std::string>{split.file};
        command->insert(command->end(), parameters->begin(), parameters->end());
      }
    } else if (target) {
      command = std::vector<std::string>{*target};
    }
    if (command) command->insert(command->end(), additional.begin(), additional.end());
    const std::string file = command ? command->front() : std::string();

    auto standard_user = prepare_standard_user();
    if (!standard_user) co_return engine::tool_error_result(standard_user.error().full());
    LaunchRequest request{command, urls, show_command, *standard_user, new_startup_id()};
    const std::string startup_id = request.startup_id;
    // Named: g++ 12 destroys a lambda written inside a co_await twice.
    auto launch = [request = std::move(request)] { return execute_launch(request); };
    auto launched = co_await bounded<velmoran::Result<std::uint32_t>>(parts_.blocking, *desk.clock, 15s, std::move(launch));
    if (!launched) {
      const std::string shown = command ? file : urls.empty() ? std::string() : urls.front();
      co_return engine::tool_error_result(fmt::format(
          "Launch of {} timed out after 15s; it was left to finish on its own to keep the daemon responsive.",
          debug_string(shown)));
    }
    if (!*launched) co_return engine::tool_error_result("Task error: " + launched->error().full());
    if (!**launched) {
      if (name_not_found) {
        co_return engine::tool_error_result(fmt::format("App {} was not found among the desktop entries or on PATH: {}",
                                                        debug_string(*name), (*launched)->error().full()));
      }
      co_return engine::tool_error_result("Failed to launch: " + (*launched)->error().full());
    }
    const std::uint32_t launched_pid = ***launched;
    if (has_identity) {
      asio::co_spawn(ex, restore_foreground_after_launch(desk, prior_foreground, launched_pid), asio::detached);
    }
    // Named: g++ 12 destroys a conditional's result inside a co_await twice.
    std::string own_startup_id = has_identity ? startup_id : std::string();
    auto found = co_await discover_launched_windows(desk, launched_pid, file, std::move(own_startup_id));
    if (start_minimized) co_await minimize_launched_windows(desk, found, std::move(pre_launch));

    std::string text = fmt::format("\u2705 Launched {} (pid {}) in background.", display_name, found.pid);
    if (!found.windows.empty()) {
      text += "\n\nWindows:";
      for (const auto& w : found.windows) {
        text += fmt::format("\n- {} [window_id: {}]", w.title.empty() ? "(no title)" : desktop::quoted_text(w.title), w.window);
      }
    }
    // A screen that refuses window-aimed input is read and operated by its pixels.
    auto pixels_only = [port] { return port->window_input_refusal().has_value(); };
    if (co_await async::run_blocking(parts_.blocking, pixels_only)) {
      text += "\n\u2192 Call get_desktop_state to see the screen, then act on it with target {kind: \"desktop\", "
              "display_id: \"primary\"} and x, y from that picture.";
    } else if (!found.windows.empty()) {
      text += fmt::format("\n\u2192 Call get_window_state(pid: {}, window_id) to inspect.", found.pid);
    }
    ToolResult result = engine::text_tool_result(std::move(text));
    result.structured = object{{"pid", found.pid},         {"bundle_id", nullptr}, {"name", display_name},
                               {"running", true},          {"active", false},
                               {"windows", window_entries(found.windows)}};
    co_return result;
  }

 private:
  asio::awaitable<std::pair<Lookup, std::optional<InstalledApp>>> look_up(const std::string& name,
                                                                         velmoran::time::Clock& clock) const {
    auto flight = desktop::try_begin_single_flight(lookup_gate(co_await asio::this_coro::executor));
    if (!flight) {
      log::write(log::Level::debug, "launch_app",
                 "desktop-entry name lookup skipped while a prior lookup is running or cooling down");
      co_return std::pair{Lookup::skipped, std::nullopt};
    }
    // The run ends however the lookup does, even when its task is dropped
    // unrun: a gate left in flight would refuse every later lookup.
    auto lookup = [held = desktop::FlightHolder(*flight), name, folders = parts_.application_folders]() mutable {
      return held.run(
          [&] { return find_app_by_name(list_installed_apps(folders ? folders() : application_folders()), name); });
    };
    auto answer = co_await bounded<std::optional<InstalledApp>>(parts_.blocking, clock, 4s, std::move(lookup));
    if (!answer) {
      desktop::restart_single_flight_window(*flight);
      log::warn("launch_app", "desktop-entry name lookup exceeded 4000ms; keeping its worker single-flight until it "
                              "returns");
      co_return std::pair{Lookup::timed_out, std::nullopt};
    }
    if (!*answer) {
      log::warn("launch_app", "desktop-entry lookup worker failed: " + answer->error().full());
      co_return std::pair{Lookup::worker_failed, std::nullopt};
    }
    co_return std::pair{**answer ? Lookup::found : Lookup::not_found, std::move(**answer)};
  }

  AppToolParts parts_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_launch_app_tool(AppToolParts parts) {
  return std::make_unique<LaunchAppTool>(std::move(parts));
}

}  // namespace quv::apps
