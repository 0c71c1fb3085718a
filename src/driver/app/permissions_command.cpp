/*
 * Turns a daemon's permission report into terminal text or sorted JSON. run_permissions picks the
 * action, sends one request when the pipe exists and hands the optional reply to
 * permissions_status_output, which only builds the output and its exit status. A reply with a
 * report becomes the checklist or a JSON copy; otherwise the result's own texts or a fixed
 * explanation is returned. Report fields are read through helpers that treat a missing key and a
 * value of the wrong kind alike.
 */
#include "driver/app/permissions_command.hpp"

#include <boost/json/object.hpp>

#include "base/json_indent.hpp"
#include "driver/app/daemon_control.hpp"
#include "driver/pipe/client.hpp"
#include "driver/pipe/endpoint.hpp"

namespace quv::app {

using cli::print_err;
using cli::print_out;

namespace {

using boost::json::object;
using boost::json::value;

// A missing key or a non-boolean such as 1 or "yes" counts as false: a permission shows as on only
// for an exact true.
bool flag(const object& o, std::string_view key) {
  const value* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// Null means a missing key or another kind, so callers can use get_object or get_bool without a
// further check. The pointer reaches into o and must not outlive it.
const value* typed(const object& o, std::string_view key, boost::json::kind kind) {
  const value* v = o.if_contains(key);
  return v && v->kind() == kind ? v : nullptr;
}

std::optional<std::string> text(const object* o, std::string_view key) {
  const value* v = o ? typed(*o, key, boost::json::kind::string) : nullptr;
  if (!v) return std::nullopt;
  return std::string(v->get_string());
}

// The date a test capture last worked: the first ten characters of its time stamp.
std::optional<std::string> verified_on(const object& report) {
  const value* v = typed(report, "direct_capture_verification", boost::json::kind::object);
  auto at = text(v ? &v->get_object() : nullptr, "verified_at");
  // Text under ten characters counts as no date; a stamp shaped YYYY-MM-DDThh:mm:ssZ is cut to
  // YYYY-MM-DD.
  if (!at || at->size() < 10) return std::nullopt;
  return at->substr(0, 10);
}

std::string indented(const value& v) {
  return velmoran::json::write_indented(v, velmoran::json::KeyOrder::sorted) + "\n";
}

// The report in a daemon's answer: its structured content (the result's
// "structuredContent" where it has one, else the result itself) when that
// is an object holding "accessibility".
const object* report_of(const pipe::DaemonResponse& reply) {
  const auto* result = reply.result ? reply.result->if_object() : nullptr;
  const value* content = result ? result->if_contains("structuredContent") : nullptr;
  // Dereferences reply.result without a test, so the caller must already know it is set, as
  // permissions_status_output does through answered.
  if (!content) content = &*reply.result;
  const auto* report = content->if_object();
  return report && report->contains("accessibility") ? report : nullptr;
}

}  // namespace

std::string permission_checklist(const object& report, std::string_view command) {
  const bool accessibility = flag(report, "accessibility");
  const bool screen = flag(report, "screen_recording");
  const bool both = accessibility && screen;
  const auto on_off = [](bool on) { return on ? "✅ on" : "❌ off"; };
  std::string out = "Accessibility (use your mouse and keyboard): " + std::string(on_off(accessibility)) + "\n";
  out += "Screen Recording (see your screen):          " + std::string(on_off(screen)) + "\n";
  const std::string shot = "Test screenshot:                             ";
  // True, false and absent (null) are three different cases below. A fresh test result wins over
  // the remembered date, and the date over "not checked yet"; with neither and Screen Recording
  // off, no screenshot line is printed.
  const value* capturable = typed(report, "screen_recording_capturable", boost::json::kind::bool_);
  const auto verified = verified_on(report);
  if (capturable && capturable->get_bool()) {
    out += shot + "✅ works\n";
  } else if (capturable) {
    out += shot + "❌ failed\n";
    if (screen) out += "  Screen Recording is on, but a test screenshot still failed.\n";
  } else if (verified) {
    out += shot + "✅ worked on " + *verified + " (checked by `" + std::string(command) + " permissions grant`)\n";
  } else if (screen) {
    out += shot + "not checked yet\n";
  }
  const value* source = typed(report, "source", boost::json::kind::object);
  const object* s = source ? &source->get_object() : nullptr;
  const auto attribution = text(s, "attribution");
  if (attribution == "caller") {
    const std::string name = text(s, "responsible_bundle_id")
                                 .value_or(text(s, "responsible_executable").value_or("the app that started Quv Driver"));
    out += "These are the permissions of " + name +
           ", not the Quv Driver app. Quv Driver uses them for as long as it runs this way.\n";
    if (!both) {
      out += "Next: turn them on for " + name + ", or run `" + std::string(command) + " stop` and then `" +
             std::string(command) + " permissions grant` to use Quv Driver's own permissions.\n";
    }
    return out;
  }
  if (attribution == "host") {
    out += "These are the permissions of the app Quv Driver runs inside.\n";
    if (!both) out += "Next: turn them on for the app Quv Driver runs inside.\n";
    return out;
  }
  const auto status = text(&report, "direct_capture_status");
  // With "not_checked", two granted permissions are not enough: without a verified date the next
  // step is still printed. For another status, or none (an empty optional equals no literal), only
  // the two permissions count.
  const bool next = status == "not_checked" ? !(verified && both) : !both;
  // Nothing is granted to a program here (`permissions grant` is macOS-only):
  // what is missing is the desktop session's, which the doctor names.
  if (next) out += "Next: run `" + std::string(command) + " doctor`, which shows what Quv Driver needs.\n";
  return out;
}

CommandOutput permissions_status_output(const std::optional<velmoran::Result<pipe::DaemonResponse>>& reply,
                                        bool pipe_existed, bool json, std::string_view command) {
  // The order of these tests matters: each one makes the next dereference valid. Null stands for
  // no reply, a failed request, a refusal and an answer without a result.
  const pipe::DaemonResponse* answered = reply && *reply && (*reply)->ok && (*reply)->result ? &**reply : nullptr;
  if (answered) {
    if (const object* report = report_of(*answered)) {
      if (!json) return {permission_checklist(*report, command), "", 0};
      object out = *report;
      out["daemon_running"] = pipe_existed;
      return {indented(out), "", 0};
    }
    if (!json) {
      // Not a report: the result's own texts.
      std::string out;
      const auto* result = answered->result->if_object();
      const value* content = result ? result->if_contains("content") : nullptr;
      if (content && content->is_array()) {
        for (const auto& item : content->get_array()) {
          const auto* o = item.if_object();
          // An item that is not an object arrives here as null, which text accepts, so it is
          // passed over like an object without a string "text".
          if (auto t = text(o, "text")) out += *t + "\n";
        }
      }
      return {std::move(out), "", 0};
    }
  }
  // Reached without a usable answer, and in JSON mode also for an answer that holds no report. The
  // exit status is still 0; scripts can tell the case by the status "unknown".
  const std::string reason = "Couldn't read Quv Driver's permissions: Quv Driver isn't running.";
  const std::string next = "start it with `" + std::string(command) + " serve`, then run this again.";
  if (json) {
    return {indented(object{{"daemon_running", pipe_existed}, {"next_step", next}, {"reason", reason},
                            {"status", "unknown"}}),
            "", 0};
  }
  return {reason + "\nNext: " + next + "\n", "", 0};
}

int run_permissions(std::string_view action, bool json) {
  if (action == "grant") {
    print_err("`quv-driver permissions grant` is macOS-only.\n");
    return 1;
  }
  if (action != "status") {
    print_err("unknown permissions subcommand '" + std::string(action) + "'. Valid: status, grant, vnc.\n");
    return 64;
  }
  const std::string socket = pipe::default_socket_path();
  const bool exists = pipe::pipe_exists(socket);
  // Stays empty when there is no pipe. The pipe is tested once and that result is passed on, so
  // daemon_running tells what was found before the request, even if the request then failed.
  std::optional<velmoran::Result<pipe::DaemonResponse>> reply;
  if (exists) {
    pipe::DaemonRequest request{"call"};
    request.name = "check_permissions";
    request.args = object{{"prompt", false}};
    request.observation_origin = pipe::ObservationOrigin::direct;
    request.client_kind = pipe::ClientKind::cli;
    reply = pipe::send_daemon_request(socket, request);
  }
  const auto printed = permissions_status_output(reply, exists, json, pipe::product_name());
  print_out(printed.out);
  return printed.status;
}

}  // namespace quv::app
