// The doctor's report, the permission checklist and the self-test's steps,
// each over the facts a run would have read.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/loops.hpp"
#include "base/time.hpp"
#include "driver/app/doctor.hpp"
#include "driver/app/permissions_command.hpp"
#include "driver/app/selftest.hpp"
#include "driver/desktop/testing/sim_desktop.hpp"

namespace quv::app {
namespace {

using boost::json::parse;
using boost::json::value;

TEST(ProbeReport, AlignsStatusesAndIndentsDetails) {
  const std::vector<DoctorProbe> probes{{"a", "fine", std::nullopt, ProbeStatus::ok},
                                        {"b", "hmm", "one\r\ntwo\n\nfour\n", ProbeStatus::warn},
                                        {"c", "bad", "", ProbeStatus::err}};
  EXPECT_EQ(render_probe_report(probes),
            "[ok  ] a: fine\n[warn] b: hmm\n         one\n         two\n         \n         four\n[err ] c: bad\n");
  EXPECT_EQ(render_probe_report({}), "");
  const auto json = doctor_json(probes);
  EXPECT_EQ(json.at("ok"), false);
  EXPECT_FALSE(json.at("probes").as_array()[0].as_object().contains("detail"));
  EXPECT_EQ(json.at("build").at("version"), "0.62.1");
  EXPECT_EQ(doctor_json({probes[0], probes[1]}).at("ok"), true);
}

struct SimChecks : ::testing::Test {
  std::shared_ptr<desktop::testing::SimDesktop> sim = std::make_shared<desktop::testing::SimDesktop>();
  velmoran::async::LoopPool timers{1};
  desktop::DesktopServices desktop{sim, velmoran::time::steady_clock(timers.next())};
};

TEST_F(SimChecks, KeepTheWindowsTexts) {
  sim->interactive.foreground_window = 0x42;
  auto checks = desktop_checks(desktop);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].message,
            "session 1 has an attached interactive desktop (session=1; window_station=ok; thread_desktop=Default; "
            "input_desktop=Default; foreground_hwnd=0x42)");
  EXPECT_EQ(checks[1].label, "UI Automation");
  EXPECT_EQ(checks[1].message, "CoCreateInstance(CUIAutomation) succeeded");
  EXPECT_EQ(checks[2].label, "EnumWindows visible");
  EXPECT_EQ(checks[2].message, "0 windows");
  EXPECT_EQ(checks[2].detail, std::nullopt);

  sim->interactive.session_id = 0;
  sim->accessibility_error = "class not registered";
  checks = desktop_checks(desktop);
  EXPECT_TRUE(checks[0].message.starts_with("running in Session 0 (services);"));
  EXPECT_EQ(checks[1].status, ProbeStatus::err);
  EXPECT_EQ(checks[1].message, "CoCreateInstance(CUIAutomation) failed: class not registered");
  EXPECT_EQ(checks[2].detail,
            "consistent with the Session 0 warning above — EnumWindows is scoped to the calling session's desktop.");

  // A hung or busy provider is a warning that quotes the probe's own text.
  for (const std::string busy : {"UI Automation desktop enumeration exceeded 5000 ms",
                                 "UI Automation is busy with an earlier timed-out provider call; retry later"}) {
    sim->accessibility_error = busy;
    const auto check = desktop_checks(desktop)[1];
    EXPECT_EQ(check.status, ProbeStatus::warn) << busy;
    EXPECT_EQ(check.message, busy);
  }

  sim->interactive = {std::nullopt, 2, true, std::nullopt, "Winlogon", std::nullopt, "Winlogon", std::nullopt};
  EXPECT_TRUE(desktop_checks(desktop)[0].message.starts_with("session 2: input desktop is not the user Default desktop"));
  sim->interactive.input_desktop_name = "default";
  EXPECT_TRUE(desktop_checks(desktop)[0].message.starts_with("session 2: Default input desktop is reachable"));
}

value report(std::string_view extra) {
  return parse(R"({"accessibility":true,"screen_recording":true)" + std::string(extra) + "}");
}

TEST(PermissionChecklist, NamesEachPermissionAndTheNextStep) {
  struct Case {
    value report;
    std::string_view text;
  } cases[] = {
      {report(R"(,"screen_recording_capturable":true)"),
       "Accessibility (use your mouse and keyboard): ✅ on\nScreen Recording (see your screen):          ✅ on\n"
       "Test screenshot:                             ✅ works\n"},
      {report(R"(,"direct_capture_status":"not_checked")"),
       "Accessibility (use your mouse and keyboard): ✅ on\nScreen Recording (see your screen):          ✅ on\n"
       "Test screenshot:                             not checked yet\nNext: run `quv-driver doctor`, which shows what Quv Driver needs.\n"},
      {report(R"(,"direct_capture_verification":{"verified_at":"2026-01-02T10:00:00Z"})"),
       "Accessibility (use your mouse and keyboard): ✅ on\nScreen Recording (see your screen):          ✅ on\n"
       "Test screenshot:                             ✅ worked on 2026-01-02 (checked by `quv-driver permissions "
       "grant`)\n"},
      {parse(R"({"accessibility":false,"screen_recording":true,"screen_recording_capturable":false,
                 "source":{"attribution":"caller","responsible_executable":"/opt/agent"}})"),
       "Accessibility (use your mouse and keyboard): ❌ off\nScreen Recording (see your screen):          ✅ on\n"
       "Test screenshot:                             ❌ failed\n"
       "  Screen Recording is on, but a test screenshot still failed.\n"
       "These are the permissions of /opt/agent, not the Quv Driver app. Quv Driver uses them for as long as it "
       "runs this way.\n"
       "Next: turn them on for /opt/agent, or run `quv-driver stop` and then `quv-driver permissions grant` to use "
       "Quv Driver's own permissions.\n"},
      {parse(R"({"accessibility":true,"screen_recording":true,"screen_recording_capturable":true,
                 "source":{"attribution":"caller","responsible_executable":"C:\\Tools\\agent.exe"}})"),
       "Accessibility (use your mouse and keyboard): ✅ on\nScreen Recording (see your screen):          ✅ on\n"
       "Test screenshot:                             ✅ works\n"
       "These are the permissions of C:\\Tools\\agent.exe, not the Quv Driver app. Quv Driver uses them for as long "
       "as it runs this way.\n"},
      {parse(R"({"accessibility":true,"screen_recording":false,"source":{"attribution":"caller"}})"),
       "Accessibility (use your mouse and keyboard): ✅ on\nScreen Recording (see your screen):          ❌ off\n"
       "These are the permissions of the app that started Quv Driver, not the Quv Driver app. Quv Driver uses them "
       "for as long as it runs this way.\n"
       "Next: turn them on for the app that started Quv Driver, or run `quv-driver stop` and then `quv-driver "
       "permissions grant` to use Quv Driver's own permissions.\n"},
      {parse(R"({"accessibility":true,"screen_recording":"yes","source":{"attribution":"host"}})"),
       "Accessibility (use your mouse and keyboard): ✅ on\nScreen Recording (see your screen):          ❌ off\n"
       "These are the permissions of the app Quv Driver runs inside.\n"
       "Next: turn them on for the app Quv Driver runs inside.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(permission_checklist(c.report.as_object(), "quv-driver"), c.text);
}

TEST(PermissionStatus, ReportsTextsOrTheAbsentDaemon) {
  pipe::DaemonResponse texts = pipe::DaemonResponse::success(
      parse(R"({"content":[{"type":"text","text":"one"},{"type":"image"},{"type":"text","text":"two"}]})"));
  EXPECT_EQ(permissions_status_output(velmoran::Result<pipe::DaemonResponse>(texts), true, false, "quv-driver").out,
            "one\ntwo\n");
  const auto json = parse(permissions_status_output(velmoran::Result<pipe::DaemonResponse>(texts), true, true,
                                                    "quv-driver-local").out);
  EXPECT_EQ(json, parse(R"({"daemon_running":true,"next_step":"start it with `quv-driver-local serve`, then run this again.","reason":"Couldn't read Quv Driver's permissions: Quv Driver isn't running.","status":"unknown"})"));
  // No daemon, or one that refused: the same "isn't running" report.
  for (const auto& reply : {std::optional<velmoran::Result<pipe::DaemonResponse>>(),
                            std::optional<velmoran::Result<pipe::DaemonResponse>>(velmoran::fail("broken pipe"))}) {
    EXPECT_EQ(permissions_status_output(reply, false, false, "quv-driver").out,
              "Couldn't read Quv Driver's permissions: Quv Driver isn't running.\n"
              "Next: start it with `quv-driver serve`, then run this again.\n");
  }
  EXPECT_EQ(parse(permissions_status_output(std::nullopt, false, true, "quv-driver").out).at("daemon_running"), false);
  pipe::DaemonResponse good = pipe::DaemonResponse::success(
      parse(R"({"structuredContent":{"accessibility":true,"uia":true}})"));
  EXPECT_EQ(parse(permissions_status_output(velmoran::Result<pipe::DaemonResponse>(good), true, true, "quv-driver").out),
            parse(R"({"accessibility":true,"daemon_running":true,"uia":true})"));
  // A result that is the report itself, without a structured part.
  pipe::DaemonResponse bare = pipe::DaemonResponse::success(parse(R"({"accessibility":false})"));
  EXPECT_EQ(parse(permissions_status_output(velmoran::Result<pipe::DaemonResponse>(bare), false, true, "quv-driver").out),
            parse(R"({"accessibility":false,"daemon_running":false})"));
}

struct FakeDaemon {
  std::optional<std::string> start_error;
  std::optional<value> permissions = parse(R"({"accessibility":true,"screen_recording":true})");
  std::map<std::string, velmoran::Result<value>> answers;
  std::vector<std::string> called;
  std::vector<value> arguments;

  SelfTestDaemon hooks() {
    return {[this] { return start_error; }, [this] { return permissions; },
            [this](const std::string& tool, value args) -> velmoran::Result<value> {
              called.push_back(tool);
              arguments.push_back(std::move(args));
              auto it = answers.find(tool);
              return it == answers.end() ? velmoran::Result<value>(parse("{}")) : it->second;
            }};
  }
};

const value kGoodShot = parse(R"({"content":[{"type":"text","text":"x"},{"type":"image","data":")" +
                              std::string(201, 'A') + R"("}]})");

TEST(SelfTest, PassesEveryStepAndEndsItsSession) {
  FakeDaemon daemon;
  daemon.answers.emplace("get_desktop_state", kGoodShot);
  const auto r = run_selftest_steps(daemon.hooks(), "quv-driver-test-1");
  EXPECT_EQ(selftest_text(r),
            "✓ Quv Driver can use your mouse and keyboard\n✓ Quv Driver can see your screen\n"
            "✓ Quv Driver read your screen\n✓ Quv Driver moved its own pointer\n"
            "Typing in a document is only checked on a Mac for now.\n"
            "Quv Driver works. Ask your agent: \"Use Quv Driver to open Calculator and work out 17 times 23.\"\n");
  EXPECT_EQ(daemon.called, (std::vector<std::string>{"get_desktop_state", "move_cursor", "end_session"}));
  EXPECT_EQ(daemon.arguments, (std::vector<value>{parse(R"({"max_image_dimension":640,"session":"quv-driver-test-1"})"),
                                                  parse(R"({"session":"quv-driver-test-1","x":320,"y":240})"),
                                                  parse(R"({"session":"quv-driver-test-1"})")}));
  const auto json = selftest_json(r);
  EXPECT_EQ(json.at("ok"), true);
  EXPECT_EQ(json.at("fixes"), parse("[]"));
  EXPECT_TRUE(json.at("example_prompt").is_string());
}

TEST(SelfTest, StopsAtTheFirstFailureThatMakesTheRestMeaningless) {
  FakeDaemon down;
  down.start_error = "timed out after 30 s";
  auto r = run_selftest_steps(down.hooks(), "s");
  EXPECT_EQ(selftest_text(r), "✗ Quv Driver would not start (timed out after 30 s)\n\nWhat to fix:\n"
                              "1. Mend what stops Quv Driver from starting, then run `quv-driver test` again; "
                              "`quv-driver doctor` shows what it needs.\n");
  EXPECT_TRUE(down.called.empty());

  FakeDaemon off;
  off.permissions = parse(R"({"accessibility":"true","screen_recording":true})");
  r = run_selftest_steps(off.hooks(), "s");
  EXPECT_EQ(r.checks.size(), 2u);
  EXPECT_TRUE(r.checks[0].failed);
  EXPECT_FALSE(r.checks[1].failed);
  EXPECT_TRUE(off.called.empty());

  FakeDaemon blank;
  blank.answers.emplace("get_desktop_state",
                        parse(R"({"content":[{"type":"image","data":")" + std::string(200, 'A') + R"("}]})"));
  r = run_selftest_steps(blank.hooks(), "s");
  EXPECT_EQ(r.checks.back().summary, "Quv Driver got a blank picture of your screen");
  EXPECT_EQ(*r.checks.back().fix, "Check that Quv Driver can read your display, then run `quv-driver test` again; "
                                  "`quv-driver doctor` shows what it needs.");

  FakeDaemon stuck;
  stuck.answers.emplace("get_desktop_state", kGoodShot);
  stuck.answers.emplace("move_cursor", velmoran::fail("  first line  \r\nsecond\nthird"));
  r = run_selftest_steps(stuck.hooks(), "s");
  EXPECT_EQ(r.checks.back().summary, "Quv Driver couldn't move its pointer (first line)");
  EXPECT_EQ(stuck.called, (std::vector<std::string>{"get_desktop_state", "move_cursor"}));
  const auto json = selftest_json(r);
  EXPECT_EQ(json.at("example_prompt"), nullptr);
  EXPECT_EQ(json.at("note"), nullptr);
  EXPECT_EQ(json.at("steps").as_array()[0].at("fix"), nullptr);
  EXPECT_EQ(json.at("steps").as_array()[3].at("status"), "fail");
}

TEST(SelfTest, EachFailedCheckIsNumberedWithItsFix) {
  struct Case {
    std::optional<value> permissions;
    std::optional<velmoran::Result<value>> shot;
    std::string text;
  };
  // No fix sends a Linux user to the macOS-only `permissions grant`.
  const std::string hint = "then run `quv-driver test` again; `quv-driver doctor` shows what it needs.";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt,
       "\u2717 Quv Driver can't use your mouse and keyboard yet\n\u2717 Quv Driver can't see your screen yet\n\n"
       "What to fix:\n1. Run Quv Driver in a desktop session whose X server offers XTEST, which drives the mouse and "
       "keyboard, " + hint + "\n2. Run Quv Driver in a desktop session whose display it can read, " + hint + "\n"},
      {parse(R"({"accessibility":true,"screen_recording":1})"), std::nullopt,
       "\u2713 Quv Driver can use your mouse and keyboard\n\u2717 Quv Driver can't see your screen yet\n\n"
       "What to fix:\n1. Run Quv Driver in a desktop session whose display it can read, " + hint + "\n"},
      {parse(R"({"accessibility":true,"screen_recording":true})"),
       velmoran::Result<value>(velmoran::fail(" capture failed\nat the compositor")),
       "\u2713 Quv Driver can use your mouse and keyboard\n\u2713 Quv Driver can see your screen\n"
       "\u2717 Quv Driver couldn't read your screen (capture failed)\n\n"
       "What to fix:\n1. Check that Quv Driver can read your display, " + hint + "\n"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon;
    daemon.permissions = c.permissions;
    if (c.shot) daemon.answers.emplace("get_desktop_state", *c.shot);
    const auto r = run_selftest_steps(daemon.hooks(), "s");
    EXPECT_EQ(selftest_text(r), c.text);
    EXPECT_EQ(daemon.called.size(), c.shot ? 1u : 0u) << c.text;
  }
}

TEST(SelfTest, FirstLineSummaryCountsCharacters) {
  EXPECT_EQ(first_line_summary(""), "");
  EXPECT_EQ(first_line_summary(std::string(120, 'x')), std::string(120, 'x'));
  EXPECT_EQ(first_line_summary(std::string(130, 'x')), std::string(117, 'x') + "...");
  std::string wide;
  for (int i = 0; i < 121; ++i) wide += "é";
  std::string cut;
  for (int i = 0; i < 117; ++i) cut += "é";
  EXPECT_EQ(first_line_summary(wide), cut + "...");
}

}  // namespace
}  // namespace quv::app
