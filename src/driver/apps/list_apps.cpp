#include <fmt/format.h>

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "driver/apps/installed_apps.hpp"
#include "driver/apps/list_apps.hpp"
#include "driver/apps/tools.hpp"
#include "driver/contract/windows.hpp"
#include "driver/desktop/processes.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/engine/results.hpp"

namespace quv::apps {

namespace {

namespace asio = boost::asio;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using engine::ToolResult;

constexpr std::string_view kDescription =
    "List Linux apps \u2014 both currently running and installed-but-not-running \u2014 with per-app state flags:\n"
    "- `running`: is a process for this app live? (pid is 0 when false)\n"
    "- `active`: is it the system-frontmost app? (implies running)\n"
    "- `kind`: \"desktop\" for apps resolved from desktop entries\n"
    "- `launch_path`: what `launch_app` would consume: the program's full path followed by the entry's arguments "
    "(the program is quoted when it contains a space)\n"
    "- `last_used`: RFC3339 mtime of the launcher (its desktop entry), when readable\n\n"
    "Running apps are derived from visible top-level windows + the foreground pid; background services "
    "and console processes are excluded. Installed apps come from the desktop entries of $XDG_DATA_HOME and "
    "$XDG_DATA_DIRS, with a running process and the entry that runs its program (without arguments) folded into a "
    "single entry with `running: true`.\n\n"
    "Use it both for \"is X installed?\" and for \"is X running?\"; call `list_windows` for per-window state "
    "(on-screen, minimized, titles), and open an app by calling `launch_app` directly, since list_apps is not a "
    "prerequisite.";

value nullable(const std::optional<std::string>& s) { return s ? value(*s) : value(nullptr); }

constexpr std::string_view kTarget = "quv_driver::apps::list_apps";

// Where a slow listing spends its time: each step's count and whole milliseconds.
class StepLog {
 public:
  void step(std::string_view what) {
    const auto now = std::chrono::steady_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since_).count();
    velmoran::log::write(velmoran::log::Level::debug, kTarget, fmt::format("{} ({}ms)", what, ms));
    since_ = now;
  }

 private:
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

}  // namespace

const InstalledApp* claiming_entry(const std::vector<InstalledApp>& installed, std::string_view process_name) {
  const std::string key = velmoran::text::ascii_lower(process_name);
  const InstalledApp* best = nullptr;
  for (const auto& app : installed) {
    if (app.kind != "desktop" || app.launch_path != app.bundle_id) continue;
    if (velmoran::text::ascii_lower(std::filesystem::path(app.bundle_id).filename().string()) != key) continue;
    if (!best || app.last_used.value_or("") >= best->last_used.value_or("")) best = &app;
  }
  return best;
}

std::optional<ProcessApp> process_app(std::uint32_t pid, const std::vector<std::filesystem::path>& folders) {
  auto name = desktop::process_name(pid);
  if (!name) return std::nullopt;
  const auto installed = list_installed_apps(folders);
  if (const InstalledApp* claim = claiming_entry(installed, *name)) return ProcessApp{claim->bundle_id, claim->name};
  return ProcessApp{std::nullopt, std::move(*name)};
}

std::vector<value> list_apps_now(desktop::DesktopPort& port, const std::vector<std::filesystem::path>& folders) {
  StepLog log;
  std::vector<std::uint32_t> pids;
  std::unordered_set<std::uint32_t> seen;
  std::size_t titled = 0;
  for (const auto& w : desktop::list_top_level_windows(port)) {
    if (velmoran::text::is_blank(w.title)) continue;
    ++titled;
    if (w.pid != 0 && seen.insert(w.pid).second) pids.push_back(w.pid);
  }
  log.step(fmt::format("step 1 list_windows: {} wins", titled));
  std::uint32_t foreground_pid = 0;
  if (auto front = port.foreground_window()) foreground_pid = port.window_pid(*front).value_or(0);
  log.step(fmt::format("step 2 fg-window: pid={}", foreground_pid));
  // Only the window owners are named: reading every process is the
  // listing's slowest step.
  std::unordered_map<std::uint32_t, std::string> names;
  for (const auto pid : pids) {
    if (auto name = desktop::process_name(pid)) names.emplace(pid, std::move(*name));
  }
  log.step(fmt::format("step 3 list_processes: {} procs", names.size()));
  const auto installed = list_installed_apps(folders);
  log.step(fmt::format("step 4 list_installed_apps: {} installed", installed.size()));

  std::unordered_set<const InstalledApp*> claimed;
  std::vector<value> apps;
  for (const auto pid : pids) {
    const auto name = names.find(pid);
    const InstalledApp* claim = name != names.end() ? claiming_entry(installed, name->second) : nullptr;
    if (claim) claimed.insert(claim);
    object entry{{"pid", pid},
                 {"name", claim ? claim->name : name != names.end() ? name->second : std::string("<unknown>")},
                 {"bundle_id", claim ? value(claim->bundle_id) : value(nullptr)},
                 {"kind", claim ? claim->kind : std::string("desktop")},
                 {"launch_path", claim ? value(claim->launch_path) : value(nullptr)},
                 {"last_used", claim ? nullable(claim->last_used) : value(nullptr)},
                 {"running", true},
                 {"active", pid == foreground_pid},
                 {"windows", array{}}};
    apps.emplace_back(std::move(entry));
  }
  for (const auto& app : installed) {
    if (claimed.contains(&app)) continue;
    apps.emplace_back(object{{"pid", 0},
                             {"name", app.name},
                             {"bundle_id", app.bundle_id},
                             {"kind", app.kind},
                             {"launch_path", app.launch_path},
                             {"last_used", nullable(app.last_used)},
                             {"running", false},
                             {"active", false},
                             {"windows", array{}}});
  }
  return apps;
}

namespace {

class ListAppsTool final : public engine::DriverTool {
 public:
  explicit ListAppsTool(AppToolParts parts) : parts_(std::move(parts)) {}

  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override {
    static const engine::ToolDescriptor kDescriptor{
        "list_apps", std::string(kDescription),
        contract::input_schema_for<contract::ListAppsInput>(false, contract::EmptyRequired::left_out),
        contract::ToolAnnotations{.read_only = true, .destructive = false, .idempotent = true, .open_world = false}};
    return kDescriptor;
  }

  asio::awaitable<ToolResult> invoke(const engine::CallScope&, value) const override {
    std::vector<value> apps;
    try {
      apps = co_await velmoran::async::run_blocking(parts_.blocking, [&] {
        auto folders = parts_.application_folders ? parts_.application_folders() : application_folders();
        return list_apps_now(*parts_.desktop(), folders);
      });
    } catch (const std::exception&) {
      apps.clear();
    }
    array all;
    array processes;
    std::size_t running = 0;
    std::string lines;
    for (auto& app : apps) {
      const auto& o = app.get_object();
      if (o.at("running").as_bool()) {
        ++running;
        processes.push_back(object{{"pid", o.at("pid")}, {"name", o.at("name")}});
        lines += fmt::format("\n- {} (pid {})", o.at("name").as_string().c_str(), o.at("pid").to_number<std::uint64_t>());
      }
      all.push_back(std::move(app));
    }
    ToolResult result = engine::text_tool_result(fmt::format("\u2705 Found {} app(s): {} running, {} installed-not-running.{}",
                                                             all.size(), running, all.size() - running, lines));
    result.structured = object{{"apps", std::move(all)}, {"processes", std::move(processes)}};
    co_return result;
  }

 private:
  AppToolParts parts_;
};

}  // namespace

std::unique_ptr<engine::DriverTool> make_list_apps_tool(AppToolParts parts) {
  return std::make_unique<ListAppsTool>(std::move(parts));
}

}  // namespace quv::apps
