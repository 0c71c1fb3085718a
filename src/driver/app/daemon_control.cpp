#include "driver/app/daemon_control.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <boost/json/object.hpp>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "driver/app/autostart.hpp"
#include "driver/cli/call_command.hpp"
#include "driver/engine/runtime.hpp"
#include "driver/history/root.hpp"
#include "driver/pipe/endpoint.hpp"
#include "driver/runtime/direct_runtime.hpp"

namespace quv::app {

namespace {

using Steady = std::chrono::steady_clock;

bool autostart_registered() {
  auto query = query_autostart_task();
  return query && query->state == AutostartTaskState::registered;
}

}  // namespace

bool launches_plain(const ServeLaunchOptions& o) {
  return o.grants.empty() && !o.permission_mode && !o.capability_manifest && !o.dangerously_bypass_approvals &&
         !o.approve_capability_manifest && !o.no_permissions_gate && !o.no_automation_prompts;
}

std::vector<std::string> serve_arguments(const std::string& socket, const ServeLaunchOptions& o,
                                         bool experimental_history) {
  std::vector<std::string> args{"serve"};
  if (!pipe::is_default_socket(socket)) args.insert(args.end(), {"--socket", socket});
  if (o.permission_mode) args.insert(args.end(), {"--permission-mode", *o.permission_mode});
  if (o.dangerously_bypass_approvals) args.emplace_back("--dangerously-bypass-approvals");
  if (o.capability_manifest) args.insert(args.end(), {"--capability-manifest", *o.capability_manifest});
  if (o.approve_capability_manifest) args.emplace_back("--approve-capability-manifest");
  if (o.no_permissions_gate) args.emplace_back("--no-permissions-gate");
  if (o.no_automation_prompts) args.emplace_back("--no-automation-prompts");
  if (experimental_history) args.emplace_back("--experimental-history");
  for (const auto& grant : o.grants) args.insert(args.end(), {"--grant", grant});
  return args;
}

std::optional<sdk::LaunchDaemonError> launch_daemon(const std::string& socket, std::uint64_t timeout_secs,
                                                   const ServeLaunchOptions& options, bool experimental_history,
                                                   bool try_autostart) {
  using Kind = sdk::LaunchDaemonError::Kind;
  auto exe = current_executable();
  if (!exe) {
    return sdk::LaunchDaemonError{Kind::Failed, "current Quv Driver executable is unavailable: " + exe.error().message};
  }
  // The log-on entry starts a plain `serve`: it would drop any option, but
  // it admits the history preview when the user's preference does.
  bool kicked = false;
  if (try_autostart && pipe::is_default_socket(socket) && launches_plain(options) &&
      (!experimental_history || history::history_preview_admitted()) &&
      autostart_registered()) {
    auto child = velmoran::proc::Child::spawn({exe->string(), "autostart", "kick"});
    kicked = child && child->wait() == 0;
  }
  if (!kicked) {
    // Started here, it has this environment: when that has no desktop for
    // it, it would end at once with this sentence, unseen, and the wait
    // below would only time out.
    if (auto refused = engine::not_interactive_refusal(&runtime::desktop_unavailable_reason)) {
      return sdk::LaunchDaemonError{Kind::Failed, std::move(*refused)};
    }
    std::vector<std::string> argv{exe->string()};
    auto rest = serve_arguments(socket, options, experimental_history);
    argv.insert(argv.end(), rest.begin(), rest.end());
    auto started = velmoran::proc::spawn_detached(argv);
    if (!started) {
      return sdk::LaunchDaemonError{Kind::Failed,
                                    "failed to launch " + exe->string() + " serve: " + started.error().innermost()};
    }
  }
  const auto deadline = Steady::now() + std::chrono::seconds(timeout_secs);
  for (;;) {
    if (Steady::now() >= deadline) {
      return sdk::LaunchDaemonError{
          Kind::Timeout, "daemon did not appear on " + socket + " within " + std::to_string(timeout_secs) + "s"};
    }
    if (pipe::pipe_exists(socket)) return std::nullopt;
    velmoran::time::pause(std::chrono::milliseconds(100));
  }
}

std::optional<sdk::LaunchDaemonError> launch_daemon_with_grants(const std::string& socket, std::uint64_t timeout_secs,
                                                               std::vector<std::string> grants,
                                                               bool experimental_history) {
  ServeLaunchOptions options;
  options.grants = std::move(grants);
  return launch_daemon(socket, timeout_secs, options, experimental_history, true);
}

velmoran::Result<void> shutdown_daemon(const std::string& socket) {
  if (!pipe::pipe_exists(socket)) return {};
  auto reply = pipe::send_daemon_request(socket, pipe::DaemonRequest{"shutdown"});
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->ok) return velmoran::fail(reply->error.value_or("daemon refused shutdown"));
  const auto deadline = Steady::now() + std::chrono::seconds(2);
  for (;;) {
    if (Steady::now() >= deadline) return velmoran::fail("daemon did not stop within 2 seconds");
    if (!pipe::pipe_exists(socket)) return {};
    velmoran::time::pause(std::chrono::milliseconds(50));
  }
}

void restore_daemon(const std::string& socket, bool was_running, const ServeLaunchOptions& options,
                    bool history_enabled) {
  if (auto root = history::history_root_dir(history::history_product())) {
    (void)history::write_history_admission(*root, history_enabled);
  }
  (void)shutdown_daemon(socket);
  if (was_running && !pipe::pipe_exists(socket)) (void)launch_daemon(socket, 15, options, false, false);
}

velmoran::Error open_lock_error(const std::filesystem::path& lock_path, const velmoran::Error& cause) {
  return velmoran::Error("open daemon lock " + lock_path.string() + ": " + cause.full());
}

}  // namespace quv::app
