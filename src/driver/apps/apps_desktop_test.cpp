// The app tools against a real desktop: Xvfb and openbox with the GTK
// fixture, xterm and zenity as the apps, desktop entries in folders of the
// test's own, xdg-open with a recording browser, xprop and setpriv as the
// independent readers and the unprivileged runner.

#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "base/loops.hpp"
#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "driver/apps/launcher.hpp"
#include "driver/apps/tools.hpp"
#include "driver/desktop/testing/x11_session.hpp"
#include "driver/desktop/windows.hpp"
#include "driver/desktop/x11/x11_desktop.hpp"
#include "driver/engine/process_fingerprint.hpp"
#include "driver/engine/testing/engine_test_support.hpp"

namespace quv::apps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::json::value;
using desktop::testing::X11Session;

// This binary is also the launch helper an elevated launch starts, as the
// driver's own executable would be.
const bool helper_mode = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
  if (argv.size() > 1 && argv[1] == kStandardUserLaunchFlag) {
    std::_Exit(run_standard_user_shell_launch_helper(std::vector<std::string>(argv.begin() + 2, argv.end())));
  }
  standard_user_helper_available.store(true);
  return false;
}();

X11Session& session() { return X11Session::shared(); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

const std::string kFixture = ::velmoran::test_support::source_dir() + "/tests/fixtures/quv_fixture.py";

// The environment of the session's programs becomes ours, so what the
// tools launch joins the session; desktop entries come from folders of the
// test's own.
struct Environment {
  velmoran::test_support::TempDir data;
  velmoran::test_support::TempDir dirs;
  fs::path browser_log;
  Environment() {
    std::vector<std::string> env = session().environment();
    ::clearenv();
    for (const auto& entry : env) {
      const auto eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ::setenv("XDG_DATA_DIRS", dirs.path().c_str(), 1);
    browser_log = data.path() / "browser.log";
    const fs::path browser = data.path() / "browser.sh";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << browser_log.string() << "'\n";
    fs::permissions(browser, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    ::setenv("BROWSER", browser.c_str(), 1);
    fs::create_directories(data.path() / "applications");
    std::ofstream(data.path() / "applications" / "quv-fixture.desktop")
        << "[Desktop Entry]\nType=Application\nName=Quv Fixture\nExec=/usr/bin/python3 \"" << kFixture
        << "\" --title \"Quv Fixture\"\n";
    std::ofstream(data.path() / "applications" / "xterm-test.desktop")
        << "[Desktop Entry]\nType=Application\nName=XTerm Test\nExec=/usr/bin/xterm\n";
    for (auto file : {"quv-fixture.desktop", "xterm-test.desktop"}) {
      auto checked = velmoran::proc::run_capture(
          {"desktop-file-validate", (data.path() / "applications" / file).string()}, 20s);
      EXPECT_TRUE(checked && checked->exit_code == 0) << file;
    }
  }
};

// Made after the shared session and so ended before it: its folders go at exit.
Environment& environment() {
  static Environment made;
  return made;
}

struct AppTools : ::testing::Test {
  velmoran::async::WorkerPool pool{3};
  std::shared_ptr<desktop::x11::X11Desktop> port = [] {
    environment();
    return desktop::x11::X11Desktop::connect(session().display());
  }();
  AppToolParts parts{[this] { return std::shared_ptr<desktop::DesktopPort>(port); }, pool.executor(), {}};
  std::unique_ptr<engine::DriverTool> launch = make_launch_app_tool(parts);
  std::unique_ptr<engine::DriverTool> kill = make_kill_app_tool(parts);
  std::unique_ptr<engine::DriverTool> list = make_list_apps_tool(parts);
  engine::testing::TestRuntime runtime{[](engine::ToolRegistry&) {}};
  engine::AuthorizationContext authorization;
  engine::CallOptions options;
  std::vector<pid_t> started;

  ~AppTools() override {
    for (pid_t pid : started) ::kill(pid, SIGKILL);
  }

  // `fingerprint`: what the process-control admission would have proved.
  engine::ToolResult call(const engine::DriverTool& tool, value arguments, const value* fingerprint = nullptr) {
    engine::ToolResult out;
    engine::CallScope scope{*runtime.runtime, authorization, options, nullptr};
    scope.process_fingerprint = fingerprint;
    engine::testing::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
      out = co_await tool.invoke(scope, std::move(arguments));
    });
    return out;
  }
  engine::ToolResult call(const engine::DriverTool& tool, const char* arguments) {
    return call(tool, boost::json::parse(arguments));
  }
  // A launch that succeeded: its pid, kept to be stopped at the end.
  std::uint32_t launched(const engine::ToolResult& r) {
    EXPECT_FALSE(r.error()) << *r.first_text();
    if (r.error() || !r.structured) return 0;
    const auto pid = static_cast<std::uint32_t>(r.structured->at("pid").to_number<std::uint64_t>());
    started.push_back(static_cast<pid_t>(pid));
    return pid;
  }
  // A terminal in front, as the user's window.
  std::pair<pid_t, desktop::WindowId> front_terminal(const std::string& title) {
    auto pid = session().launch({"/usr/bin/xterm", "-T", title});
    EXPECT_TRUE(pid);
    const auto window = session().wait_for_window(*pid, title).value_or(0);
    EXPECT_TRUE(velmoran::time::poll_until(
        [&] {
          port->request_foreground(window);
          return port->foreground_window() == window;
        },
        10s, 100ms));
    return {*pid, window};
  }
  static std::string status_line(std::uint32_t pid, std::string_view key) {
    std::istringstream lines(read_file(fmt::format("/proc/{}/status", pid)));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(key)) return std::string(velmoran::text::trim(line.substr(key.size())));
    }
    return "";
  }
  static std::string command_line(std::uint32_t pid) {
    std::string cmd = read_file(fmt::format("/proc/{}/cmdline", pid));
    std::ranges::replace(cmd, '\0', ' ');
    return cmd;
  }
  std::string xprop_state(desktop::WindowId window) {
    auto out = session().run({"xprop", "-id", std::to_string(window), "_NET_WM_STATE"});
    return out ? *out : "";
  }
};

TEST_F(AppTools, ANameLaunchesItsDesktopEntryBehindTheWindowInFront) {
  const auto [term, front] = front_terminal("Front Terminal");
  const auto r = call(*launch, R"({"name":"quv fixture"})");
  const auto pid = launched(r);
  ASSERT_NE(pid, 0u);
  const std::string& text = *r.first_text();
  EXPECT_TRUE(text.starts_with(fmt::format("\u2705 Launched quv-fixture.desktop (pid {}) in background.", pid))) << text;
  EXPECT_NE(text.find("\n- \"Quv Fixture\" [window_id: "), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("get_window_state(pid: {}, window_id)", pid)), std::string::npos);
  EXPECT_TRUE(fs::read_symlink(fmt::format("/proc/{}/exe", pid)).filename().string().starts_with("python3"));
  EXPECT_NE(command_line(pid).find("quv_fixture.py"), std::string::npos);
  EXPECT_EQ(r.structured->at("windows").as_array().size(), 1u);
  EXPECT_EQ(r.structured->at("bundle_id"), nullptr);
  EXPECT_TRUE(velmoran::time::poll_until([&] { return port->foreground_window() == front; }, 30s, 50ms));
  session().stop(term);
}

TEST_F(AppTools, ALauncherReportsTheChildThatOwnsTheWindow) {
  const auto r = call(*launch, value{{"path", "/usr/bin/python3"},
                                     {"additional_arguments", {kFixture, "--launcher", "--title", "Quv Launcher"}}});
  const auto pid = launched(r);
  ASSERT_NE(pid, 0u);
  const auto parent = static_cast<std::uint32_t>(std::stoul(status_line(pid, "PPid:")));
  started.push_back(static_cast<pid_t>(parent));
  EXPECT_EQ(command_line(pid).find("--launcher"), std::string::npos) << command_line(pid);
  EXPECT_NE(command_line(parent).find("--launcher"), std::string::npos) << command_line(parent);
  EXPECT_NE(r.first_text()->find("\"Quv Launcher\""), std::string::npos) << *r.first_text();
}

TEST_F(AppTools, AMinimisedLaunchIconifiesTheSplashAndTheMainWindow) {
  const auto r = call(*launch, value{{"path", "/usr/bin/python3"},
                                     {"additional_arguments", {kFixture, "--splash", "--title", "Quv Splash"}},
                                     {"start_minimized", true}});
  const auto pid = launched(r);
  ASSERT_NE(pid, 0u);
  std::vector<desktop::WindowId> windows;
  for (const auto& w : desktop::list_top_level_windows(*port)) {
    if (w.pid == pid) windows.push_back(w.window);
  }
  ASSERT_EQ(windows.size(), 2u);
  for (auto w : windows) {
    EXPECT_TRUE(velmoran::time::poll_until(
        [&] { return xprop_state(w).find("_NET_WM_STATE_HIDDEN") != std::string::npos; }, 30s, 100ms))
        << xprop_state(w);
  }
}

TEST_F(AppTools, UrlsOpenInTheBrowserOnlyOverHttp) {
  auto r = call(*launch, R"({"urls":["https://example.com/a?b=1","file:///etc/passwd"]})");
  EXPECT_FALSE(r.error()) << *r.first_text();
  EXPECT_TRUE(r.first_text()->starts_with("\u2705 Launched https://example.com/a?b=1, file:///etc/passwd (pid "));
  EXPECT_TRUE(velmoran::time::poll_until(
      [&] { return read_file(environment().browser_log).find("https://example.com/a?b=1\n") != std::string::npos; },
      10s));
  r = call(*launch, R"({"urls":["file:///etc/passwd"]})");
  EXPECT_TRUE(r.error());
  EXPECT_EQ(*r.first_text(), "Failed to launch: only http and https addresses open, not file:");
  EXPECT_EQ(read_file(environment().browser_log).find("file:"), std::string::npos);
}

TEST_F(AppTools, RefusalsComeBeforeAnythingStarts) {
  struct Case {
    std::string_view arguments;
    std::string_view text;
  };
  const Case cases[] = {
      {R"({"cdp_debugging_port":9222,"path":"/usr/bin/xterm"})",
       "cdp_debugging_port moved to browser_prepare so DevTools is never enabled on an unproven user profile"},
      {R"({"path":"/usr/bin/xterm","additional_arguments":["--Remote-Debugging-Port=1"]})",
       "Chromium remote-debugging flags moved to browser_prepare so DevTools is never enabled on an unproven user "
       "profile"},
      {R"({"urls":[]})", "Provide one of: bundle_id, name, aumid, path, launch_path, or urls to identify the app to "
                         "launch."},
      {R"({"aumid":"Pkg!App","name":"x"})",
       "Failed to activate packaged app \"Pkg!App\": packaged apps are not available on Linux"},
      {R"({"bundle_id":"Pkg!App"})",
       "Failed to activate packaged app \"Pkg!App\": packaged apps are not available on Linux"},
      {R"({"name":"no such app anywhere"})",
       "App \"no such app anywhere\" was not found among the desktop entries or on PATH: \"no such app anywhere\" is "
       "neither a program on PATH nor a file"},
      {R"({"name":"/no/such/quv-program"})",
       "Failed to launch: \"/no/such/quv-program\" is neither a program on PATH nor a file"},
      {R"({"launch_path":"/usr/bin/xterm -T \"open"})",
       "Failed to launch: the argument list has a quote that is not closed"},
  };
  for (const auto& c : cases) {
    const auto r = call(*launch, c.arguments.data());
    EXPECT_TRUE(r.error()) << c.arguments;
    EXPECT_EQ(*r.first_text(), c.text) << c.arguments;
  }
}

TEST_F(AppTools, AFailedNameLookupIsAnErrorAndLeavesTheLookupOpen) {
  AppToolParts failing = parts;
  failing.application_folders = []() -> std::vector<fs::path> { throw std::runtime_error("no folders today"); };
  const auto tool = make_launch_app_tool(failing);
  // Twice: the first failure gave the lookup's gate back.
  for (int i = 0; i < 2; ++i) {
    const auto r = call(*tool, R"({"name":"Quv Fixture"})");
    EXPECT_TRUE(r.error());
    EXPECT_EQ(*r.first_text(),
              "App name lookup for \"Quv Fixture\" is unavailable because the desktop-entry lookup worker failed. No "
              "app was launched; pass an explicit path.");
  }
}

TEST_F(AppTools, AnElevatedDriverLaunchesAsTheInvokingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ::setenv("SUDO_UID", "65534", 1);
  ::setenv("SUDO_GID", "65534", 1);
  const auto r = call(*launch, R"({"launch_path":"/usr/bin/xterm -T \"Nobody Term\""})");
  ::unsetenv("SUDO_UID");
  ::unsetenv("SUDO_GID");
  const auto pid = launched(r);
  ASSERT_NE(pid, 0u);
  EXPECT_NE(r.first_text()->find("\"Nobody Term\""), std::string::npos) << *r.first_text();
  EXPECT_EQ(status_line(pid, "Uid:"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(status_line(pid, "Gid:"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(status_line(pid, "Groups:"), "");
}

TEST_F(AppTools, AnElevatedLaunchOfNothingIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ::setenv("SUDO_UID", "65534", 1);
  ::setenv("SUDO_GID", "65534", 1);
  const auto r = call(*launch, R"({"launch_path":"   "})");
  ::unsetenv("SUDO_UID");
  ::unsetenv("SUDO_GID");
  EXPECT_TRUE(r.error());
  EXPECT_EQ(*r.first_text(), "Failed to launch: nothing names a program or file to open");
}

TEST_F(AppTools, ListAppsFoldsRunningProgramsIntoTheirEntries) {
  const auto [term, front] = front_terminal("Listed Terminal");
  const auto fixture = launched(call(*launch, value{{"path", "/usr/bin/python3"},
                                                    {"additional_arguments", {kFixture, "--title", "Listed"}}}));
  ASSERT_NE(fixture, 0u);
  // The focus guard's request brings the terminal back a moment later.
  EXPECT_TRUE(velmoran::time::poll_until([&] { return port->foreground_window() == front; }, 30s, 50ms));
  velmoran::log::Capture logged;
  const auto r = call(*list, "{}");
  ASSERT_FALSE(r.error());
  // Each step of the listing leaves its count and time, in order.
  std::vector<std::string> steps;
  for (const auto& m : logged.messages()) {
    if (m.starts_with("step ")) steps.push_back(m);
  }
  ASSERT_EQ(steps.size(), 4u) << ::testing::PrintToString(logged.messages());
  EXPECT_THAT(steps[0], ::testing::MatchesRegex(R"(step 1 list_windows: [0-9]+ wins \([0-9]+ms\))"));
  EXPECT_THAT(steps[1], ::testing::MatchesRegex(R"(step 2 fg-window: pid=[0-9]+ \([0-9]+ms\))"));
  EXPECT_THAT(steps[2], ::testing::MatchesRegex(R"(step 3 list_processes: [0-9]+ procs \([0-9]+ms\))"));
  EXPECT_THAT(steps[3], ::testing::MatchesRegex(R"(step 4 list_installed_apps: [0-9]+ installed \([0-9]+ms\))"));
  const auto& apps = r.structured->at("apps").as_array();
  const value* terminal = nullptr;
  const value* python = nullptr;
  const value* entry = nullptr;
  for (const auto& app : apps) {
    if (app.at("pid") == term) terminal = &app;
    if (app.at("pid") == fixture) python = &app;
    if (app.at("name") == "Quv Fixture") entry = &app;
  }
  ASSERT_TRUE(terminal && python && entry) << boost::json::serialize(r.structured->at("apps"));
  EXPECT_EQ(terminal->at("name"), "XTerm Test");
  EXPECT_EQ(terminal->at("bundle_id"), "/usr/bin/xterm");
  EXPECT_EQ(terminal->at("launch_path"), "/usr/bin/xterm");
  EXPECT_EQ(terminal->at("active"), true) << port->foreground_window().value_or(0) << " front " << front << " "
                                          << boost::json::serialize(r.structured->at("apps"));
  EXPECT_EQ(python->at("bundle_id"), nullptr);
  EXPECT_TRUE(python->at("name").as_string().starts_with("python3"));
  EXPECT_EQ(entry->at("running"), false);
  EXPECT_EQ(entry->at("pid"), 0);
  for (const auto& app : apps) {
    if (app.at("running") == false) {
      EXPECT_NE(app.at("name"), "XTerm Test") << "listed again as not running";
    }
  }
  EXPECT_TRUE(r.first_text()->starts_with("\u2705 Found ")) << *r.first_text();
  EXPECT_NE(r.first_text()->find(fmt::format("\n- XTerm Test (pid {})", term)), std::string::npos);
  session().stop(term);
}

TEST_F(AppTools, KillAppSignalsOnlyTheProcessItWasBoundTo) {
  const auto pid = launched(call(*launch, value{{"path", "/usr/bin/python3"},
                                                {"additional_arguments", {kFixture, "--title", "Doomed"}}}));
  ASSERT_NE(pid, 0u);
  auto fingerprint = engine::read_process_fingerprint(pid);
  ASSERT_TRUE(fingerprint);
  auto stale = *fingerprint;
  stale.start_time = *stale.start_time + 1;
  const value stale_print = engine::serialize_process_fingerprint(stale);
  auto r = call(*kill, value{{"pid", pid}}, &stale_print);
  EXPECT_EQ(r.refusal_code(), "protected_resource_scope_stale");
  EXPECT_EQ(*r.first_text(), "the process identity changed at the termination boundary");
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);

  const value print = engine::serialize_process_fingerprint(*fingerprint);
  r = call(*kill, value{{"pid", pid}}, &print);
  EXPECT_FALSE(r.error()) << *r.first_text();
  EXPECT_EQ(*r.first_text(), fmt::format("\u2705 Terminated pid {}.", pid));
  EXPECT_TRUE(velmoran::time::poll_until([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 30s));

  struct Case {
    std::string_view arguments;
    std::string_view text;
  };
  const Case cases[] = {
      {R"({"pid":0})", "kill_app: `pid` must be a positive integer"},
      {R"({"pid":4294967296})", "kill_app: `pid` must be a positive integer"},
      {R"({"pid":-3})", "kill_app: missing required integer field `pid`"},
      {R"({"pid":3.5})", "kill_app: missing required integer field `pid`"},
      {R"({})", "kill_app: missing required integer field `pid`"},
  };
  for (const auto& c : cases) {
    r = call(*kill, c.arguments.data());
    EXPECT_TRUE(r.error());
    EXPECT_EQ(*r.first_text(), c.text) << c.arguments;
  }
  const value bound = value{{"pid", 1}};
  r = call(*kill, value(boost::json::object{}), &bound);
  EXPECT_EQ(*r.first_text(), "kill_app requires a positive integer pid") << "a bound call without a pid";
  const value gone = value{{"pid", 999999999}};
  r = call(*kill, value{{"pid", 999999999}}, &gone);
  EXPECT_EQ(r.refusal_code(), "protected_resource_scope_stale");
  EXPECT_EQ(*r.first_text(), "browser process 999999999 is no longer available") << "a bound call to a gone process";
  r = call(*kill, value{{"pid", pid}, {"_protected_process_fingerprint", print}});
  EXPECT_NE(r.refusal_code(), "protected_resource_scope_stale") << "only the call's scope binds a process";
  r = call(*kill, value{{"pid", 999999999}});
  EXPECT_TRUE(r.first_text()->starts_with("kill_app: pidfd_open(pid=999999999) failed: No such process (errno 3)."))
      << *r.first_text();
}

// kill_app names a process instance for process_control alone, and re-proves
// the consented identity through that same naming: no desktop is asked.
TEST(KillAppIdentity, OnlyProcessControlNamesTheProcessAndTheReproofComparesIt) {
  velmoran::async::WorkerPool pool{1};
  const auto kill = make_kill_app_tool({[] { return std::shared_ptr<desktop::DesktopPort>(); }, pool.executor(), {}});
  const value self{{"pid", ::getpid()}};
  engine::testing::run([&](boost::asio::io_context&) -> boost::asio::awaitable<void> {
    auto other = co_await kill->attest_resource("private_observation", self);
    EXPECT_TRUE(other && !*other) << "no identity outside process_control";
    EXPECT_FALSE(co_await kill->is_exempt("process_control", self));
    auto named = co_await kill->attest_resource("process_control", self);
    EXPECT_TRUE(named && *named);
    if (!named || !*named) co_return;
    EXPECT_EQ((**named).at("kind"), "process_instance");
    EXPECT_TRUE(co_await kill->reattest_resource("process_control", self, **named));
    value changed = **named;
    changed.at("fingerprint").as_object()["start_time"] = 1;
    const auto refusal = [](const engine::ToolOutcome<void>& r) { return r ? std::string() : r.error().message; };
    EXPECT_EQ(refusal(co_await kill->reattest_resource("process_control", self, changed)),
              "the protected resource identity changed before dispatch");
    EXPECT_EQ(refusal(co_await kill->reattest_resource("private_observation", self, **named)),
              "the protected resource identity cannot be re-proven");
  });
}

// The report of this process; run again below under another user.
TEST_F(AppTools, PermissionsOfThisProcess) {
  auto tool = make_check_permissions_tool(parts);
  const auto r = call(*tool, R"({"prompt":false})");
  EXPECT_FALSE(r.error());
  const bool root = ::geteuid() == 0;
  EXPECT_EQ(r.structured->at("integrity_level"), root ? "High" : "Medium");
  EXPECT_EQ(r.structured->at("integrity_level_rid"), root ? 0x3000 : 0x2000);
  EXPECT_EQ(r.structured->at("elevated"), root);
  EXPECT_EQ(r.structured->at("uia"), true);
  EXPECT_EQ(r.structured->at("post_message"), true);
  EXPECT_EQ(r.structured->at("accessibility"), true);
  EXPECT_EQ(r.structured->at("screen_recording"), true);
  EXPECT_TRUE(r.first_text()->starts_with(root ? "Process integrity level: High (RID 0x3000, elevated)\n"
                                               : "Process integrity level: Medium (RID 0x2000, non-elevated)\n"))
      << *r.first_text();
}

TEST_F(AppTools, PermissionsOfAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change users";
  const auto self = fs::read_symlink("/proc/self/exe").string();
  // Our TMPDIR lies in the session's folder, which only we may enter: the
  // other user's run takes the system's and removes what it makes there.
  // setpriv itself starts the program: the checkout may lie in a folder
  // only we may enter, which the other user could not run it from.
  velmoran::proc::SpawnOptions options;
  options.env = velmoran::proc::current_environment();
  std::erase_if(*options.env, [](const std::string& entry) { return entry.starts_with("TMPDIR="); });
  auto out = velmoran::proc::run_capture(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
       "--gtest_filter=AppTools.PermissionsOfThisProcess"},
      60s, options);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(out->exit_code, 0) << out->output;
  EXPECT_NE(out->output.find("[  PASSED  ] 1 test"), std::string::npos) << out->output;
}

}  // namespace
}  // namespace quv::apps
