#include "driver/app/selftest.hpp"

#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json_indent.hpp"
#include "base/text.hpp"
#include "driver/app/daemon_control.hpp"
#include "driver/cli/call_command.hpp"
#include "driver/history/control.hpp"
#include "driver/history/root.hpp"
#include "driver/pipe/client.hpp"
#include "driver/pipe/endpoint.hpp"

namespace quv::app {

using cli::call_tool_once;
using cli::print_out;

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Nothing is granted to a program on this system: what a check needs is the
// desktop session's, which the doctor names.
constexpr std::string_view kDoctorHint = "then run `quv-driver test` again; `quv-driver doctor` shows what it needs.";
constexpr std::string_view kTypingNote = "Typing in a document is only checked on a Mac for now.";
constexpr std::string_view kExamplePrompt = "Use Quv Driver to open Calculator and work out 17 times 23.";

SelfTestCheck passed(std::string id, std::string summary) { return {std::move(id), std::move(summary), {}, false}; }
SelfTestCheck failed(std::string id, std::string summary, std::string fix) {
  return {std::move(id), std::move(summary), std::move(fix), true};
}

bool granted(const std::optional<value>& answer, std::string_view key) {
  const auto* o = answer ? answer->if_object() : nullptr;
  const value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_bool() && v->get_bool();
}

// An image item whose data is longer than 200 bytes: a blank or missing
// capture has no such item.
bool has_picture(const value& result) {
  const auto* o = result.if_object();
  const value* content = o ? o->if_contains("content") : nullptr;
  if (!content || !content->is_array()) return false;
  for (const auto& item : content->get_array()) {
    const auto* i = item.if_object();
    const value* type = i ? i->if_contains("type") : nullptr;
    const value* data = i ? i->if_contains("data") : nullptr;
    if (type && type->is_string() && type->get_string() == "image" && data && data->is_string() &&
        data->get_string().size() > 200) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool SelfTestReport::failed() const {
  for (const auto& c : checks) {
    if (c.failed) return true;
  }
  return false;
}

std::string first_line_summary(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = velmoran::text::trim(line);
  if (velmoran::text::code_points(line) <= 120) return std::string(line);
  std::size_t at = 0;
  for (int n = 0; n < 117; ++n) velmoran::text::next_code_point(line, at);
  return std::string(line.substr(0, at)) + "...";
}

SelfTestReport run_selftest_steps(const SelfTestDaemon& daemon, std::string_view session) {
  SelfTestReport report;
  auto& checks = report.checks;
  const std::string hint(kDoctorHint);
  if (auto start_error = daemon.ensure_running()) {
    // On this system nothing is granted before a start: what stops it is
    // its environment, which the summary names.
    checks.push_back(failed("permissions", "Quv Driver would not start (" + *start_error + ")",
                            "Mend what stops Quv Driver from starting, " + hint));
    return report;
  }
  const auto answer = daemon.permissions();
  const bool input = granted(answer, "accessibility");
  const bool screen = granted(answer, "screen_recording");
  checks.push_back(input ? passed("accessibility", "Quv Driver can use your mouse and keyboard")
                         : failed("accessibility", "Quv Driver can't use your mouse and keyboard yet",
                                  "Run Quv Driver in a desktop session whose X server offers XTEST, which drives the mouse "
                                  "and keyboard, " + hint));
  checks.push_back(screen ? passed("screen_recording", "Quv Driver can see your screen")
                          : failed("screen_recording", "Quv Driver can't see your screen yet",
                                   "Run Quv Driver in a desktop session whose display it can read, " + hint));
  if (!input || !screen) return report;
  auto shot = daemon.call("get_desktop_state", object{{"max_image_dimension", 640}, {"session", session}});
  if (!shot) {
    checks.push_back(failed("screen_read",
                            "Quv Driver couldn't read your screen (" + first_line_summary(shot.error().message) + ")",
                            "Check that Quv Driver can read your display, " + hint));
    return report;
  }
  if (!has_picture(*shot)) {
    checks.push_back(failed("screen_read", "Quv Driver got a blank picture of your screen",
                            "Check that Quv Driver can read your display, " + hint));
    return report;
  }
  checks.push_back(passed("screen_read", "Quv Driver read your screen"));
  auto moved = daemon.call("move_cursor", object{{"session", session}, {"x", 320}, {"y", 240}});
  if (!moved) {
    checks.push_back(failed("pointer",
                            "Quv Driver couldn't move its pointer (" + first_line_summary(moved.error().message) + ")",
                            "Run `quv-driver doctor` and send us what it prints."));
    return report;
  }
  checks.push_back(passed("pointer", "Quv Driver moved its own pointer"));
  report.note = std::string(kTypingNote);
  (void)daemon.call("end_session", object{{"session", session}});
  return report;
}

std::string selftest_text(const SelfTestReport& report) {
  std::string out;
  for (const auto& c : report.checks) out += std::string(c.failed ? "✗" : "✓") + " " + c.summary + "\n";
  if (report.note) out += *report.note + "\n";
  if (report.failed()) {
    out += "\nWhat to fix:\n";
    int n = 0;
    for (const auto& c : report.checks) {
      if (c.failed && c.fix) out += std::to_string(++n) + ". " + *c.fix + "\n";
    }
  } else {
    out += "Quv Driver works. Ask your agent: \"" + std::string(kExamplePrompt) + "\"\n";
  }
  return out;
}

value selftest_json(const SelfTestReport& report) {
  array fixes;
  array steps;
  for (const auto& c : report.checks) {
    if (c.failed && c.fix) fixes.emplace_back(*c.fix);
    steps.push_back(object{{"fix", c.fix ? value(*c.fix) : value(nullptr)},
                           {"id", c.id},
                           {"message", c.summary},
                           {"status", c.failed ? "fail" : "pass"}});
  }
  const bool ok = !report.failed();
  return object{{"example_prompt", ok ? value(kExamplePrompt) : value(nullptr)},
                {"fixes", std::move(fixes)},
                {"note", report.note ? value(*report.note) : value(nullptr)},
                {"ok", ok},
                {"steps", std::move(steps)}};
}

int run_selftest(bool json) {
  const std::string socket = pipe::default_socket_path();
  SelfTestDaemon daemon;
  daemon.ensure_running = [&socket]() -> std::optional<std::string> {
    if (pipe::pipe_exists(socket)) return std::nullopt;
    if (auto launch = launch_daemon_with_grants(socket, 30, {}, history::history_preview_admitted())) return launch->message;
    return std::nullopt;
  };
  daemon.permissions = [&socket]() -> std::optional<value> {
    pipe::DaemonRequest request{"call"};
    request.name = "check_permissions";
    // Only "prompt": this system's check_permissions takes no capture probe.
    request.args = object{{"prompt", false}};
    request.observation_origin = pipe::ObservationOrigin::direct;
    request.client_kind = pipe::ClientKind::cli;
    auto reply = pipe::send_daemon_request(socket, request);
    const auto* result = reply && reply->ok && reply->result ? reply->result->if_object() : nullptr;
    const value* content = result ? result->if_contains("structuredContent") : nullptr;
    if (!content) return std::nullopt;
    return *content;
  };
  daemon.call = [&socket](const std::string& tool, value arguments) {
    return call_tool_once(socket, tool, std::move(arguments));
  };
  const auto report = run_selftest_steps(daemon, "quv-driver-test-" + std::to_string(::getpid()));
  print_out(json ? velmoran::json::write_indented(selftest_json(report), velmoran::json::KeyOrder::sorted) + "\n"
                 : selftest_text(report));
  return report.failed() ? 1 : 0;
}

}  // namespace quv::app
