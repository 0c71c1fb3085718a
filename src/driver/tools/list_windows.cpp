#include "driver/tools/list_windows.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <map>
#include <set>

#include "base/async.hpp"
#include "base/text.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/desktop/tree.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/engine/results.hpp"

namespace quv::tools {

namespace text = velmoran::text;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using engine::ToolResult;

namespace {

constexpr std::string_view kListDescription =
    "List every top-level window currently known to the window manager. Each record self-contains its owning app "
    "identity so the caller never has to join back against list_apps: use list_windows, not list_apps, for "
    "window-level questions such as \"does this app have a visible window right now?\" and \"which of this pid's "
    "windows is the main one?\".\n\n"
    "Per record: window_id, pid, app_name, title, bounds {x, y, width, height} (the visible frame, in screen "
    "pixels), layer (always 0), z_index (integer or null; higher values are closer to the front; null means "
    "stacking order is unavailable and callers must not infer one), is_on_screen and minimized. A frontmost "
    "candidate is the window with the maximum integer z_index; if every value is null, use an explicit fallback "
    "instead of relying on array order. The macOS-specific on_current_space / space_ids fields are omitted on "
    "Windows; current_space_id is null.\n\n"
    "Inputs: pid (optional pid filter), app (app-name filter), on_screen_only (bool, default false).\n\n"
    "Filter with app or pid: an unfiltered call lists every window. The driver's own overlay is omitted.";

// A pid is read as a 32-bit process id: the bounds keep one past them from
// reading as no filter, which lists every window.
boost::json::object pid_filter_schema() { return contract::bounded_integer_schema(0, 4294967295); }

// The input's table, for its schema; the body reads the members with its own
// texts.
struct ListWindowsInput {
  std::optional<std::uint32_t> pid;
  std::optional<std::string> app;
  std::optional<bool> on_screen_only;
  static constexpr std::string_view json_name = "ListWindowsInput";
  static constexpr auto json_rules = contract::kClosedRules;
  using S = ListWindowsInput;
  static constexpr auto json_fields = std::tuple{
      contract::optional("pid", &S::pid)
          .with_schema(&pid_filter_schema)
          .describe("Optional pid filter. When set, only this pid's windows are returned."),
      contract::optional("app", &S::app)
          .describe("Only windows of apps with a name that contains this text (case-insensitive), or whose bundle "
                    "id equals it. On macOS an app answers to its shown, possibly localized name and to its "
                    "bundle's own name, so `Calculator` matches on every system language. Prefer this or `pid` "
                    "over an unfiltered call, which returns every window on the host."),
      contract::optional("on_screen_only", &S::on_screen_only)
          .describe("When true, drop windows that aren't currently on-screen. Default false.")};
};

constexpr std::string_view kTreeDescription =
    "Return a lightweight snapshot of the desktop: running processes and on-screen visible windows with their "
    "bounds and owner pid.\n\nFor the full UIA subtree of a single window (with interactive element indices you can "
    "click by), use get_window_state instead \xE2\x80\x94 this is a fast discovery read.";

std::optional<std::uint32_t> pid_filter(const value& arguments) {
  const auto* v = arguments.is_object() ? arguments.get_object().if_contains("pid") : nullptr;
  if (!v) return std::nullopt;
  if (v->is_uint64()) return static_cast<std::uint32_t>(v->get_uint64());
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint32_t>(v->get_int64());
  return std::nullopt;
}

struct Desktop {
  std::vector<desktop::TopLevelWindow> windows;
  std::vector<desktop::ProcessEntry> processes;
  std::optional<std::uint32_t> front_pid;
};

}  // namespace

const engine::ToolDescriptor& ListWindowsTool::descriptor() const {
  static const engine::ToolDescriptor kDescriptor{
      "list_windows", std::string(kListDescription),
      contract::input_schema_for<ListWindowsInput>(false, contract::EmptyRequired::left_out),
      contract::ToolAnnotations{.read_only = true, .destructive = false, .idempotent = true, .open_world = false}};
  return kDescriptor;
}

boost::asio::awaitable<ToolResult> ListWindowsTool::invoke(const engine::CallScope&, value arguments) const {
  const auto pid = pid_filter(arguments);
  const auto* args = arguments.is_object() ? &arguments.get_object() : nullptr;
  const auto* only = args ? args->if_contains("on_screen_only") : nullptr;
  const bool on_screen_only = only && only->is_bool() && only->get_bool();
  const auto* app_value = args ? args->if_contains("app") : nullptr;
  const std::optional<std::string> app =
      app_value && app_value->is_string() ? std::optional<std::string>(app_value->get_string()) : std::nullopt;

  auto port = parts_.port();
  const auto reading = [this, port, pid] {
    Desktop d;
    d.windows = desktop::list_top_level_windows(*port);
    if (pid) std::erase_if(d.windows, [&](const desktop::TopLevelWindow& w) { return w.pid != *pid; });
    d.processes = parts_.processes();
    if (const auto front = port->foreground_window()) d.front_pid = port->window_pid(*front);
    return d;
  };
  auto read = co_await velmoran::async::run_blocking_checked(parts_.blocking, "the window listing failed", reading);
  Desktop d = read ? std::move(*read) : Desktop{};

  std::map<std::uint32_t, std::string> names;
  for (const auto& p : d.processes) names.try_emplace(p.pid, p.name);
  const auto name_of = [&](std::uint32_t p) {
    auto it = names.find(p);
    return it == names.end() ? std::string() : it->second;
  };
  std::vector<desktop::TopLevelWindow> kept;
  const std::string filter = app ? text::unicode_lower(text::trim(*app)) : std::string();
  for (auto& w : d.windows) {
    if (on_screen_only && !w.is_on_screen) continue;
    if (parts_.own_pid != 0 && w.pid == parts_.own_pid) continue;
    if (!filter.empty() && text::unicode_lower(name_of(w.pid)).find(filter) == std::string::npos) continue;
    kept.push_back(std::move(w));
  }

  array windows;
  array legacy;
  std::set<std::uint32_t> apps;
  std::size_t on_screen = 0;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto& w = kept[i];
    const object bounds{{"x", w.bounds.x}, {"y", w.bounds.y}, {"width", w.bounds.width}, {"height", w.bounds.height}};
    windows.emplace_back(object{{"window_id", w.window},
                                {"pid", w.pid},
                                {"app_name", name_of(w.pid)},
                                {"title", w.title},
                                {"bounds", bounds},
                                {"layer", 0},
                                {"z_index", kept.size() - 1 - i},
                                {"is_on_screen", w.is_on_screen},
                                {"minimized", w.is_minimized}});
    legacy.emplace_back(object{{"window_id", w.window},
                               {"pid", w.pid},
                               {"title", w.title},
                               {"x", w.bounds.x},
                               {"y", w.bounds.y},
                               {"width", w.bounds.width},
                               {"height", w.bounds.height},
                               {"is_on_screen", w.is_on_screen},
                               {"minimized", w.is_minimized}});
    apps.insert(w.pid);
    if (w.is_on_screen) ++on_screen;
  }
  lines.push_back(fmt::format("\xE2\x9C\x85 Found {} window(s) across {} app(s); {} on-screen.", kept.size(),
                              apps.size(), on_screen));
  if (pid && kept.empty()) {
    const std::uint32_t front = d.front_pid.value_or(0);
    const std::string front_name = name_of(front);
    lines.push_back(fmt::format(
        "\xE2\x9A\xA0\xEF\xB8\x8F No windows found for pid {}. The pid may be wrong or the app may not have created a "
        "window yet. The current frontmost app appears to be \"{}\" (pid {}).",
        *pid, front_name.empty() ? "?" : front_name, front));
  }
  for (const auto& w : kept) {
    lines.push_back(fmt::format("- {} (pid {}) {} [window_id: {}]{}", desktop::escaped_text(name_of(w.pid)), w.pid,
                                desktop::quoted_text(w.title), w.window, w.is_on_screen ? "" : " [off-screen]"));
  }
  ToolResult result = engine::text_tool_result(fmt::format("{}", fmt::join(lines, "\n")));
  result.structured =
      object{{"windows", std::move(windows)}, {"current_space_id", nullptr}, {"_legacy_windows", std::move(legacy)}};
  co_return result;
}

const engine::ToolDescriptor& AccessibilityTreeTool::descriptor() const {
  static const engine::ToolDescriptor kDescriptor{
      "get_accessibility_tree", std::string(kTreeDescription),
      contract::input_schema_for<contract::NoArguments>(false, contract::EmptyRequired::left_out),
      contract::ToolAnnotations{.read_only = true, .destructive = false, .idempotent = true, .open_world = false}};
  return kDescriptor;
}

boost::asio::awaitable<ToolResult> AccessibilityTreeTool::invoke(const engine::CallScope&, value) const {
  auto port = parts_.port();
  const auto reading = [this, port] {
    Desktop d;
    d.processes = parts_.processes();
    d.windows = desktop::list_visible_windows(*port);
    return d;
  };
  auto read = co_await velmoran::async::run_blocking_checked(parts_.blocking, "the desktop read failed", reading);
  Desktop d = read ? std::move(*read) : Desktop{};
  std::vector<std::string> lines{
      fmt::format("{} running process(es), {} visible window(s)", d.processes.size(), d.windows.size())};
  array processes;
  for (const auto& p : d.processes) {
    lines.push_back(fmt::format("- {} (pid {})", desktop::escaped_text(p.name), p.pid));
    processes.emplace_back(object{{"pid", p.pid}, {"name", p.name}});
  }
  array windows;
  if (!d.windows.empty()) {
    lines.emplace_back();
    lines.emplace_back("Windows:");
    for (const auto& w : d.windows) {
      lines.push_back(fmt::format("- pid={} {} [window_id: {}] {}x{}+{}+{}", w.pid,
                                  w.title.empty() ? std::string("(no title)") : desktop::quoted_text(w.title),
                                  w.window, w.bounds.width, w.bounds.height, w.bounds.x, w.bounds.y));
      windows.emplace_back(object{{"window_id", w.window},
                                  {"pid", w.pid},
                                  {"title", w.title},
                                  {"x", w.bounds.x},
                                  {"y", w.bounds.y},
                                  {"width", w.bounds.width},
                                  {"height", w.bounds.height}});
    }
    lines.emplace_back("\xE2\x86\x92 Call get_window_state(pid, window_id) to inspect a window's UI.");
  }
  ToolResult result = engine::text_tool_result(fmt::format("{}", fmt::join(lines, "\n")));
  result.structured = object{{"processes", std::move(processes)}, {"windows", std::move(windows)}};
  co_return result;
}

}  // namespace quv::tools
