// Every gate of the pipeline for every tool the driver offers, in each
// permission mode, with a person who declines every consent request: which
// calls ask, which are refused without asking, which run.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "base/json_tree.hpp"
#include "driver/authorization/manifest_test_support.hpp"
#include "driver/engine/testing/engine_test_support.hpp"

namespace quv::engine {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

constexpr std::int64_t kNow = 1'800'000'000'000;

// Declines, and counts what it was asked.
struct Declining final : authorization::ConfirmationProvider {
  int asked = 0;
  [[nodiscard]] std::string_view label() const override { return "declining"; }
  asio::awaitable<velmoran::Result<authorization::ConfirmationResponse>> confirm(
      const authorization::ProtectedConsentRequest& request) override {
    ++asked;
    co_return authorization::ConfirmationResponse{request.request_sha256,
                                                  authorization::ConfirmationResponse::Decision::decline};
  }
};

// The registered tools, in their registration order.
constexpr std::string_view kTools[] = {
    "list_apps", "list_windows", "get_window_state", "verify_state", "launch_app", "kill_app", "bring_to_front",
    "set_window_frame", "invoke_menu", "debug_window_info", "click", "double_click", "right_click", "drag",
    "type_text", "press_key", "hotkey", "set_value", "scroll", "clipboard_read", "clipboard_write",
    "get_screen_size", "get_desktop_state", "get_cursor_position", "move_cursor", "set_agent_cursor_enabled",
    "set_agent_cursor_motion", "get_agent_cursor_state", "set_agent_cursor_theme", "check_permissions",
    "health_report", "get_config", "set_config", "get_accessibility_tree", "zoom", "page", "get_browser_state",
    "browser_prepare", "browser_navigate", "browser_motion_policy", "browser_click", "browser_type",
    "browser_select", "browser_dialog", "browser_set_input_files", "browser_download", "browser_pointer",
    "start_recording", "stop_recording", "get_recording_state", "replay_trajectory", "install_ffmpeg",
    "start_session", "get_session", "list_sessions", "end_session", "get_guide", "run_steps", "run_script",
    "check_for_update", "history_status", "history_query", "install_extension", "parse_visual_regions"};

// A call of each tool that reaches its gates: a window of process 10, and
// what the tool needs besides.
std::string arguments_of(std::string_view tool, const std::string& dir) {
  const std::string window = R"("pid":10,"window_id":5)";
  if (tool == "page") return R"({"action":"execute_javascript",)" + window + "}";
  if (tool == "check_permissions") return R"({"prompt":true})";
  if (tool == "set_config") return R"({"fast_path":true})";
  if (tool == "clipboard_write") return R"({"text":"x"})";
  if (tool == "launch_app") return R"({"path":"/usr/bin/editor"})";
  if (tool == "browser_navigate") return R"({"url":"https://example.test/",)" + window + "}";
  if (tool == "browser_dialog") return R"({"action":"accept",)" + window + "}";
  if (tool == "browser_set_input_files") return R"({"files":[")" + dir + R"(/upload.txt"],)" + window + "}";
  if (tool == "browser_download") return R"({"destination_root":")" + dir + "\"}";
  if (tool == "start_recording") return R"({"output_dir":")" + dir + "\"}";
  if (tool == "replay_trajectory") return R"({"dir":")" + dir + "\"}";
  if (tool == "install_ffmpeg" || tool == "install_extension") return R"({"confirm":true})";
  if (tool == "hotkey") return R"({"keys":"ctrl+a",)" + window + "}";
  if (tool == "press_key") return R"({"key":"a",)" + window + "}";
  if (tool == "type_text") return R"({"text":"a",)" + window + "}";
  if (tool == "scroll") return R"({"dy":1,)" + window + "}";
  if (tool == "invoke_menu") return R"({"path":"File>Open",)" + window + "}";
  if (tool == "get_screen_size" || tool == "get_desktop_state" || tool == "get_cursor_position") return "{}";
  return "{" + window + "}";
}

// Whatever a tool may be asked to attest.
std::optional<value> identity_of(std::string_view tool, const value& arguments) {
  if (tool == "kill_app") {
    return boost::json::parse(R"({"kind":"process_instance","fingerprint":{"executable":"/usr/bin/editor","pid":)" +
                              velmoran::json::serialize(arguments.at("pid")) + R"(,"start_time":7}})");
  }
  if (tool.starts_with("browser_") || tool == "get_browser_state") {
    return boost::json::parse(R"({"kind":"authenticated_browser_tab","live_origin":"https://example.test"})");
  }
  return std::nullopt;
}

// Allows every tool and the resources of the calls above.
std::shared_ptr<const CapabilityManifest> manifest(const std::string& dir) {
  auto m = std::make_shared<CapabilityManifest>();
  for (auto tool : kTools) m->allowed_tools.emplace(tool);
  m->desktop_windows = {{10, 5}};
  m->desktop_applications = {10};
  m->desktop_display = true;
  m->applications = {{std::nullopt, "/usr/bin/editor", true, authorization::TerminateScope::any}};
  m->terminate_pids = {10};
  m->browser_origins = {"https://example.test"};
  m->history_operations = {"status", "query"};
  m->configuration_changes = {{"fast_path", true}};
  m->files_read.directory_roots = {{dir, true}};
  m->files_write.directory_roots = {{dir, true}};
  authorization::testing::start_lifetime(*m, authorization::testing::fixed_clocks(kNow), 3600, 3600);
  return m;
}

// "runs", "asks" (the person was asked, and declined), or "refused <code>".
std::string outcome(PermissionMode mode, std::string_view tool, const std::string& dir) {
  auto person = std::make_shared<Declining>();
  bool ran = false;
  RuntimeOptions options = test_options([&](ToolRegistry& r) {
    for (auto name : kTools) {
      // The engine reads the screen size and the running apps for its consent
      // texts: only the called tool's own body counts as running.
      Body body = [&ran, name, tool](const CallScope&, value) -> asio::awaitable<ToolResult> {
        ran = ran || name == tool;
        ToolResult out = text_tool_result("ok");
        if (name == "get_screen_size") out.structured = boost::json::parse(R"({"width":800,"height":600,"scale_factor":1})");
        if (name == "list_apps") out.structured = boost::json::parse(R"({"apps":[{"pid":10,"launch_path":"/usr/bin/editor"}]})");
        co_return out;
      };
      auto tool_object = fake(std::string(name), std::move(body),
                              name == "set_config" ? object{{"properties", object{{"fast_path", object{}}}}} : object{});
      tool_object->attest = [name](const HookRequest& request) { return identity_of(name, request.arguments); };
      r.register_tool(std::move(tool_object));
    }
  });
  options.authorization->mode = mode;
  if (mode == PermissionMode::bounded) options.authorization->manifest = manifest(dir);
  options.confirmation_provider = person;
  options.wall_clock = [] { return kNow; };
  options.gates = std::make_shared<LeaseGates>(std::make_shared<velmoran::test_support::ManualClock>());
  auto runtime = *build_session_runtime(std::move(options));
  std::optional<ToolResult> result;
  run([&](asio::io_context&) -> asio::awaitable<void> {
    result = co_await call_tool(runtime, std::string(tool), boost::json::parse(arguments_of(tool, dir)), {});
  });
  if (person->asked) return "asks";
  if (ran) return "runs";
  return "refused " + result->refusal_code().value_or(result->first_text() ? *result->first_text() : "?");
}

TEST(Gates, EveryToolInEveryModeWithAPersonWhoDeclines) {
  velmoran::test_support::TempDir temp;
  const std::string dir = stdfs::canonical(temp.path()).string();
  std::ofstream(dir + "/upload.txt") << "x";
  std::string table;
  auto row = [&](std::string_view tool) {
    table += std::string(tool) + ":";
    for (auto mode : {PermissionMode::standard, PermissionMode::bounded, PermissionMode::unrestricted}) {
      table += " " + outcome(mode, tool, dir) + (mode == PermissionMode::unrestricted ? "" : " |");
    }
    table += "\n";
  };
  row("nope");
  for (auto tool : kTools) row(tool);
  // standard | bounded (with a manifest that grants each call's resource)
  // | unrestricted
  EXPECT_EQ(table,
      "nope: refused Unknown tool: nope | refused Unknown tool: nope | refused Unknown tool: nope\n"
      "list_apps: runs | runs | runs\n"
      "list_windows: runs | runs | runs\n"
      "get_window_state: runs | runs | runs\n"
      "verify_state: runs | runs | runs\n"
      "launch_app: runs | runs | runs\n"
      "kill_app: refused foreign_process_termination_denied | runs | runs\n"
      "bring_to_front: runs | runs | runs\n"
      "set_window_frame: runs | runs | runs\n"
      "invoke_menu: runs | runs | runs\n"
      "debug_window_info: runs | runs | runs\n"
      "click: runs | runs | runs\n"
      "double_click: runs | runs | runs\n"
      "right_click: runs | runs | runs\n"
      "drag: runs | runs | runs\n"
      "type_text: runs | runs | runs\n"
      "press_key: runs | runs | runs\n"
      "hotkey: runs | runs | runs\n"
      "set_value: runs | runs | runs\n"
      "scroll: runs | runs | runs\n"
      "clipboard_read: runs | refused bounded_resource_outside_manifest | runs\n"
      "clipboard_write: runs | refused bounded_resource_outside_manifest | runs\n"
      "get_screen_size: runs | runs | runs\n"
      "get_desktop_state: runs | runs | runs\n"
      "get_cursor_position: runs | runs | runs\n"
      "move_cursor: runs | runs | runs\n"
      "set_agent_cursor_enabled: runs | runs | runs\n"
      "set_agent_cursor_motion: runs | runs | runs\n"
      "get_agent_cursor_state: runs | runs | runs\n"
      "set_agent_cursor_theme: runs | runs | runs\n"
      "check_permissions: refused os_permission_prompt_requires_trusted_host | refused os_permission_prompt_requires_trusted_host | refused os_permission_prompt_requires_trusted_host\n"
      "health_report: runs | runs | runs\n"
      "get_config: runs | runs | runs\n"
      "set_config: runs | runs | runs\n"
      "get_accessibility_tree: runs | runs | runs\n"
      "zoom: runs | runs | runs\n"
      "page: refused unbounded_operation_requires_unrestricted | refused unbounded_operation_requires_unrestricted | runs\n"
      "get_browser_state: runs | runs | runs\n"
      "browser_prepare: runs | runs | runs\n"
      "browser_navigate: runs | runs | runs\n"
      "browser_motion_policy: runs | runs | runs\n"
      "browser_click: runs | runs | runs\n"
      "browser_type: runs | runs | runs\n"
      "browser_select: runs | runs | runs\n"
      "browser_dialog: runs | runs | runs\n"
      "browser_set_input_files: runs | runs | runs\n"
      "browser_download: runs | runs | runs\n"
      "browser_pointer: runs | runs | runs\n"
      "start_recording: runs | runs | runs\n"
      "stop_recording: runs | runs | runs\n"
      "get_recording_state: runs | runs | runs\n"
      "replay_trajectory: runs | runs | runs\n"
      "install_ffmpeg: runs | runs | runs\n"
      "start_session: runs | runs | runs\n"
      "get_session: runs | runs | runs\n"
      "list_sessions: runs | runs | runs\n"
      "end_session: runs | runs | runs\n"
      "get_guide: runs | runs | runs\n"
      "run_steps: runs | runs | runs\n"
      "run_script: runs | runs | runs\n"
      "check_for_update: runs | runs | runs\n"
      "history_status: asks | runs | runs\n"
      "history_query: asks | runs | runs\n"
      "install_extension: runs | refused bounded_resource_outside_manifest | runs\n"
      "parse_visual_regions: runs | runs | runs\n");
}

}  // namespace
}  // namespace quv::engine
