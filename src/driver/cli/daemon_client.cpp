#include "driver/cli/daemon_client.hpp"

#include <cstdio>

#include <boost/json/object.hpp>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "driver/cli/call_command.hpp"
#include "driver/cli/options.hpp"
#include "driver/pipe/endpoint.hpp"

namespace quv::cli {

namespace {

using boost::json::object;
using boost::json::value;
using Steady = std::chrono::steady_clock;

// Waits up to two seconds for the daemon to let its socket go.
int wait_for_socket_release(const std::string& socket) {
  const auto deadline = Steady::now() + std::chrono::seconds(2);
  for (;;) {
    if (!std::holds_alternative<pipe::Running>(pipe::probe_daemon(socket)) && !pipe::pipe_endpoint_exists(socket)) {
      return 0;
    }
    if (Steady::now() >= deadline) {
      print_err("Quv Driver daemon did not release socket within 2s\n");
      return 1;
    }
    velmoran::time::pause(std::chrono::milliseconds(50));
  }
}

std::optional<std::uint32_t> read_pid_file(const std::string& path) {
  auto text = velmoran::fs::read_file(path);
  if (!text || !*text) return std::nullopt;
  auto pid = velmoran::text::plus_decimal(velmoran::text::trim(**text));
  if (!pid || *pid > 0xFFFFFFFFULL) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

bool flag_of(const value& result, std::string_view key) {
  const object* o = result.if_object();
  const value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_bool() && v->get_bool();
}

std::string text_of(const value& result, std::string_view key, std::string_view fallback) {
  const object* o = result.if_object();
  const value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->get_string()) : std::string(fallback);
}

std::string yes_no(bool b) { return b ? "true" : "false"; }

// What a revoke --all leaves behind, which only a new daemon lifts.
constexpr std::string_view kUntilRestart =
    "until the daemon restarts: run `quv-driver stop`, then start it again with `quv-driver serve`";

}  // namespace

void print_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::optional<int> require_daemon(const std::string& socket, const std::string& not_running) {
  if (!pipe::pipe_exists(socket)) {
    print_err(not_running + "\n" + pipe::daemon_start_hint(socket) + "\n");
    return 1;
  }
  if (auto reason = check_daemon_compatibility(socket)) {
    print_err("Quv Driver daemon on " + socket + " is incompatible: " + *reason + "\n");
    return 1;
  }
  return std::nullopt;
}

std::string command_socket(const CliCommand& command) { return command.socket.value_or(pipe::default_socket_path()); }

void report_daemon_unavailable(const std::string& socket, const pipe::DaemonProbe& probe) {
  if (const auto* starting = std::get_if<pipe::Starting>(&probe)) {
    print_err("Quv Driver daemon is starting\n  socket: " + socket + "\n  lock held: " + starting->lock_path.string() + "\n");
  } else if (pipe::pipe_endpoint_exists(socket)) {
    print_err("Quv Driver daemon endpoint exists but is not answering\n  socket: " + socket + "\n");
  } else {
    print_err("Quv Driver daemon is not running\n");
  }
}

int run_status(const CliCommand& command) {
  const std::string socket = command_socket(command);
  const auto probe = pipe::probe_daemon(socket);
  const auto* running = std::get_if<pipe::Running>(&probe);
  if (!running) {
    report_daemon_unavailable(socket, probe);
    return 1;
  }
  pipe::DaemonRequest request{"authorization_status"};
  request.observation_origin = pipe::ObservationOrigin::direct;
  auto reply = pipe::send_daemon_request(socket, request);
  if (!reply) {
    print_err("Quv Driver daemon endpoint exists but is not reachable\n  socket: " + socket + "\n  error: " +
        reply.error().message +
        "\n  hint: the socket accepts only the user that owns the daemon. Compare `id -u` in this shell with the "
        "socket's owner (`stat -c %u " + velmoran::text::shell_quote(socket) + "`); they must match.\n");
    return 1;
  }
  std::string text = "Quv Driver daemon is running\n  socket: " + socket + "\n";
  if (command.pid_file) {
    auto pid = read_pid_file(*command.pid_file);
    text += pid ? "  pid: " + std::to_string(*pid) + "\n" : "  pid: unknown (no pid file)\n";
  } else {
    text += "  pid: " + std::to_string(running->pid) + "\n";
  }
  if (running->permissions_pending) {
    text += "  tool calls: waiting for permissions (every tool call returns permissions_pending; run `quv-driver "
            "permissions grant`)\n";
  } else if (reply->result && flag_of(*reply->result, "authorization_suspended")) {
    text += "  tool calls: refused since `revoke --all` (every call, new sessions' too, " + std::string(kUntilRestart) +
            ")\n";
  } else {
    text += "  tool calls: open\n";
  }
  if (reply->result) {
    const value& r = *reply->result;
    const object* o = r.if_object();
    text += "  permission mode: " + text_of(r, "permission_mode", "invalid") + " (" +
            text_of(r, "permission_mode_source", "unknown source") + ")\n";
    text += "  user policy: configured=" + yes_no(flag_of(r, "user_policy_configured")) +
            ", active=" + yes_no(flag_of(r, "user_policy_active")) + ", valid=" + yes_no(flag_of(r, "user_policy_valid")) +
            "\n";
    if (const value* d = o ? o->if_contains("user_policy_sha256") : nullptr; d && d->is_string()) {
      text += "  user policy sha256: " + std::string(d->get_string()) + "\n";
    }
    text += "  managed policy: configured=" + yes_no(flag_of(r, "managed_policy_configured")) +
            ", active=" + yes_no(flag_of(r, "managed_policy_active")) +
            ", valid=" + yes_no(flag_of(r, "managed_policy_valid")) + "\n";
    if (const value* d = o ? o->if_contains("managed_policy_sha256") : nullptr; d && d->is_string()) {
      text += "  managed policy sha256: " + std::string(d->get_string()) + "\n";
    }
    text += "  authorization host: " + text_of(r, "authorization_host", "unavailable") + " (" +
            text_of(r, "authorization_host_assurance", "unavailable") + ")\n";
    text += "  capability manifest: configured=" + yes_no(flag_of(r, "capability_manifest_configured")) +
            ", approved_at_startup=" + yes_no(flag_of(r, "capability_manifest_approved_at_startup")) +
            ", valid=" + yes_no(flag_of(r, "capability_manifest_valid")) + "\n";
    if (const value* m = o ? o->if_contains("capability_manifest") : nullptr; m && m->is_object()) {
      text += "  capability manifest sha256: " + text_of(*m, "sha256", "unknown") + "\n";
    }
  }
  print_out(text);
  return 0;
}

int run_stop_expected_pid(const std::string& socket, std::uint32_t expected_pid) {
  pipe::DaemonRequest request{"shutdown_if_pid"};
  request.args = object{{"expected_pid", expected_pid}};
  auto reply = pipe::send_daemon_request(socket, request);
  if (!reply) {
    print_err("stop: " + reply.error().message + "\n");
    return 1;
  }
  if (!reply->ok) {
    print_err("stop: " + reply->error.value_or("daemon shutdown request failed") + "\n");
    return 1;
  }
  return wait_for_socket_release(socket);
}

int run_stop(const std::string& socket) {
  const auto started = Steady::now();
  for (;;) {
    const auto elapsed = Steady::now() - started;
    const auto probe = pipe::probe_daemon(socket);
    if (std::holds_alternative<pipe::Running>(probe)) {
      auto reply = pipe::send_daemon_request(socket, pipe::DaemonRequest{"shutdown"});
      if (!reply) {
        print_err("stop: " + reply.error().message + "\n");
        return 1;
      }
      return wait_for_socket_release(socket);
    }
    if (std::holds_alternative<pipe::Starting>(probe) || pipe::pipe_endpoint_exists(socket)) {
      if (elapsed >= std::chrono::seconds(10)) {
        print_err("Quv Driver daemon on " + socket + " is still starting after 10s; run `quv-driver stop` again\n");
        return 1;
      }
    } else if (elapsed >= std::chrono::milliseconds(500)) {
      report_daemon_unavailable(socket, probe);
      return 1;
    }
    velmoran::time::pause(std::chrono::milliseconds(50));
  }
}

int run_revoke(const CliCommand& command) {
  pipe::DaemonRequest request{"revoke_authorization"};
  request.observation_origin = pipe::ObservationOrigin::direct;
  request.args = command.all ? object{{"all", true}} : object{{"session", command.session.value_or("")}};
  auto reply = pipe::send_daemon_request(command_socket(command), request);
  if (!reply) {
    print_err(std::string(revocation_failure_text()) + ": " + reply.error().message + "\n");
    return 1;
  }
  if (!reply->ok) {
    print_err(reply->error.value_or(std::string(revocation_failure_text())) + "\n");
    const int code = reply->exit_code.value_or(1);
    return code >= 1 && code <= 255 ? code : 1;
  }
  std::uint64_t revoked = 0;
  if (const object* o = reply->result ? reply->result->if_object() : nullptr) {
    if (const value* n = o->if_contains("revoked")) {
      if (n->is_uint64()) revoked = n->get_uint64();
      if (n->is_int64() && n->get_int64() >= 0) revoked = static_cast<std::uint64_t>(n->get_int64());
    }
  }
  std::string text = "Revoked " + std::to_string(revoked) + " authorization scope(s).\n";
  if (command.all) {
    text += "Every later tool call of this daemon, in new sessions too, is refused " + std::string(kUntilRestart) +
            ".\n";
  }
  print_out(text);
  return 0;
}

}  // namespace quv::cli
