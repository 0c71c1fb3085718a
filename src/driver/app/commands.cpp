#include "driver/app/commands.hpp"

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/fs.hpp"
#include "base/json_indent.hpp"
#include "base/text.hpp"
#include "driver/app/daemon_control.hpp"
#include "driver/app/runtime_options.hpp"
#include "driver/apps/list_apps.hpp"
#include "driver/authorization/ceiling.hpp"
#include "driver/authorization/permission.hpp"
#include "driver/cli/call_command.hpp"
#include "driver/cli/options.hpp"
#include "driver/daemon/serve.hpp"
#include "driver/frontends/direct.hpp"
#include "driver/frontends/proxy.hpp"
#include "driver/history/control.hpp"
#include "driver/history/root.hpp"
#include "driver/pipe/client.hpp"
#include "driver/pipe/endpoint.hpp"
#include "driver/runtime/direct_runtime.hpp"
#include "driver/sessions/registry.hpp"
#include "driver/telemetry/events.hpp"
#include "driver/telemetry/sessions.hpp"
#include "driver/update/check.hpp"

namespace quv::app {

using cli::check_daemon_compatibility;
using cli::command_socket;
using cli::CliCommand;

namespace {

constexpr auto kLockWait = std::chrono::seconds(2);

int say(int status, const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return status;
}

std::optional<std::string> host_bundle_id() {
  const char* v = std::getenv("QUV_DRIVER_HOST_BUNDLE_ID");
  if (!v || !velmoran::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string text_or(const boost::json::object* row, std::string_view key, std::string_view fallback) {
  const boost::json::value* v = row ? row->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->get_string()) : std::string(fallback);
}

std::uint64_t idle_of(const boost::json::object* row) {
  const boost::json::value* v = row ? row->if_contains("idle_seconds") : nullptr;
  if (!v) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

// The ceiling of a runtime configured by its startup mode alone: trusted
// sessions (the embedding host's, the envelope connections') are bound in
// it.
velmoran::Result<std::shared_ptr<authorization::DaemonAuthorizationCeiling>> startup_ceiling() {
  const auto& mode = authorization::permission_mode_from_env();
  if (!mode) return std::unexpected(mode.error());
  auto ceiling =
      authorization::default_authorization_ceiling(*mode, *mode == authorization::PermissionMode::unrestricted);
  if (!ceiling) return velmoran::fail("authorization configuration is invalid: " + ceiling.error().message);
  return ceiling;
}

}  // namespace

CommandOutput sessions_output(const velmoran::Result<pipe::DaemonResponse>& reply, bool json) {
  if (!reply) return {"", "session listing failed: " + reply.error().message + "\n", 1};
  if (!reply->ok) {
    // A refusal that asks for 0 or for more than a status can hold would read as success.
    const int code = reply->exit_code.value_or(1);
    return {"", reply->error.value_or("session listing failed") + "\n", code >= 1 && code <= 255 ? code : 1};
  }
  const boost::json::value result =
      reply->result ? *reply->result : boost::json::object{{"count", 0}, {"sessions", boost::json::array()}};
  if (json) return {velmoran::json::write_indented(result, velmoran::json::KeyOrder::sorted) + "\n", "", 0};
  const auto* o = result.if_object();
  const boost::json::value* listed = o ? o->if_contains("sessions") : nullptr;
  if (!listed || !listed->is_array() || listed->get_array().empty()) return {"No live sessions.\n", "", 0};
  std::string out = "STATE\tTRANSPORT\tCLIENT\tSESSION\tOWNER\tIDLE\n";
  for (const auto& element : listed->get_array()) {
    const auto* row = element.if_object();
    out += text_or(row, "state", "unknown") + "\t" + text_or(row, "transport", "unknown") + "\t" +
           text_or(row, "client_kind", "unknown") + "\t" + text_or(row, "session", "(implicit)") + "\t" +
           text_or(row, "owner_short_id", "unknown") + "\t" + std::to_string(idle_of(row)) + "s\n";
  }
  return {std::move(out), "", 0};
}

int sessions_command(const CliCommand& command) {
  pipe::DaemonRequest request;
  request.method = "sessions_list";
  request.observation_origin = pipe::ObservationOrigin::direct;
  const auto printed =
      sessions_output(pipe::send_daemon_request(command.socket.value_or(pipe::default_socket_path()), request),
                      command.json);
  std::fwrite(printed.out.data(), 1, printed.out.size(), stdout);
  std::fwrite(printed.err.data(), 1, printed.err.size(), stderr);
  std::fflush(nullptr);
  return printed.status;
}

velmoran::Result<ServeLaunchOptions> read_launch_state(const boost::json::value& v) {
  using boost::json::value;
  const auto text = [](const value* m, std::string_view key) -> velmoran::Result<std::optional<std::string>> {
    if (!m || m->is_null()) return std::optional<std::string>();
    if (!m->is_string()) return velmoran::fail(std::string(key) + " must be a string or null");
    return std::optional<std::string>(std::string(m->get_string()));
  };
  const auto flag = [](const value* m, std::string_view key, bool required) -> velmoran::Result<bool> {
    if (!m) return required ? velmoran::fail("missing field `" + std::string(key) + "`") : velmoran::Result<bool>(false);
    if (!m->is_bool()) return velmoran::fail(std::string(key) + " must be a boolean");
    return m->get_bool();
  };
  static constexpr std::string_view kKeys[] = {"permission_mode",     "dangerously_bypass_approvals",
                                               "capability_manifest", "approve_capability_manifest",
                                               "no_permissions_gate", "no_automation_prompts",
                                               "grants"};
  std::array<const value*, 7> at{};
  if (const auto* o = v.if_object()) {
    for (std::size_t i = 0; i < at.size(); ++i) at[i] = o->if_contains(kKeys[i]);
  } else if (const auto* a = v.if_array(); a && a->size() == at.size()) {
    for (std::size_t i = 0; i < at.size(); ++i) at[i] = &(*a)[i];
  } else {
    return velmoran::fail("expected an object or an array of 7 values");
  }
  ServeLaunchOptions out;
  auto mode = text(at[0], kKeys[0]);
  auto manifest = text(at[2], kKeys[2]);
  auto bypass = flag(at[1], kKeys[1], true);
  auto approve = flag(at[3], kKeys[3], true);
  auto gate = flag(at[4], kKeys[4], true);
  auto prompts = flag(at[5], kKeys[5], false);
  for (const auto* failed : {mode ? nullptr : &mode.error(), manifest ? nullptr : &manifest.error(),
                             bypass ? nullptr : &bypass.error(), approve ? nullptr : &approve.error(),
                             gate ? nullptr : &gate.error(), prompts ? nullptr : &prompts.error()}) {
    if (failed) return std::unexpected(*failed);
  }
  if (!at[6]) return velmoran::fail("missing field `grants`");
  if (!at[6]->is_array()) return velmoran::fail("grants must be an array of strings");
  for (const auto& g : at[6]->get_array()) {
    if (!g.is_string()) return velmoran::fail("grants must be an array of strings");
    out.grants.emplace_back(g.get_string());
  }
  out.permission_mode = std::move(*mode);
  out.capability_manifest = std::move(*manifest);
  out.dangerously_bypass_approvals = *bypass;
  out.approve_capability_manifest = *approve;
  out.no_permissions_gate = *gate;
  out.no_automation_prompts = *prompts;
  return out;
}

namespace {

constexpr std::string_view kHistoryNotice =
    "notice: Computer History is deprecated and will be removed in the release after 26 Nov 2026. Use `quv-driver "
    "history delete --yes` to remove stored history.\n";

velmoran::Result<pipe::DaemonResponse> history_request(const std::string& socket, std::string method,
                                                       std::optional<boost::json::value> args) {
  pipe::DaemonRequest request{std::move(method)};
  request.args = std::move(args);
  request.observation_origin = pipe::ObservationOrigin::direct;
  request.client_kind = pipe::ClientKind::cli;
  return pipe::send_daemon_request(socket, request);
}

std::optional<std::uint64_t> unsigned_member(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const boost::json::value* m = o ? o->if_contains(key) : nullptr;
  if (m && m->is_uint64()) return m->get_uint64();
  if (m && m->is_int64() && m->get_int64() >= 0) return static_cast<std::uint64_t>(m->get_int64());
  return std::nullopt;
}

}  // namespace

int run_history_command(const CliCommand& command) {
  const std::string operation = command.action.empty() ? "status" : command.action;
  const std::string socket = command_socket(command);
  const std::string product(pipe::product_name());
  auto root = history::history_root_dir(history::history_product());
  const auto admitted_now = [&] { return root && history::history_admission(*root); };
  const bool admitted_before = admitted_now();
  if (operation == "enable") std::fwrite(kHistoryNotice.data(), 1, kHistoryNotice.size(), stderr);
  if (operation == "delete" && !command.yes) {
    return say(64, "history delete destroys the encrypted files and their native credential-store key. Re-run with --yes.");
  }

  // enable: the preview is admitted, and the daemon restarted with it in the mode it ran in.
  bool restarted = false;
  bool was_running = false;
  ServeLaunchOptions launch_state;
  const auto restore = [&] {
    if (restarted) restore_daemon(socket, was_running, launch_state, admitted_before);
  };
  if (operation == "enable") {
    bool already = false;
    if (pipe::pipe_exists(socket)) {
      auto status = history_request(socket, "history_control", boost::json::object{{"operation", "status"}});
      already = status && status->ok && status->result && status->result->is_object() &&
                status->result->get_object().if_contains("admitted") &&
                status->result->get_object().at("admitted") == true;
    }
    if (!already) {
      if (auto installed = history::verify_installed_executable(history::history_product()); !installed) {
        return say(1, "history enable: installed product verification failed: " + installed.error().message + "\n" +
                          history::installed_executable_next_step(history::history_product()));
      }
      was_running = pipe::pipe_exists(socket);
      if (was_running) {
        auto reply = history_request(socket, "history_relaunch_state", std::nullopt);
        std::optional<std::string> why;
        if (!reply) {
          why = reply.error().message;
        } else if (!reply->ok) {
          why = reply->error.value_or("daemon refused relaunch-state inspection");
        } else if (!reply->result) {
          why = "daemon omitted relaunch-state metadata";
        } else if (auto read = read_launch_state(*reply->result); !read) {
          why = "invalid relaunch-state metadata: " + read.error().message;
        } else {
          launch_state = std::move(*read);
        }
        if (why) return say(1, "history enable: cannot preserve the running daemon mode: " + *why + ". Stop the daemon and retry.");
      }
      if (!root) return say(1, "history enable: could not persist preview admission: " + root.error().message);
      if (auto written = history::write_history_admission(*root, true); !written) {
        return say(1, "history enable: could not persist preview admission: " + written.error().full());
      }
      if (was_running) {
        if (auto stopped = shutdown_daemon(socket); !stopped) {
          (void)history::write_history_admission(*root, false);
          return say(1, "history enable: could not stop the existing daemon for preview admission: " +
                            stopped.error().message);
        }
      }
      if (auto failed = launch_daemon(socket, 15, launch_state, true, false)) {
        restarted = true;
        restore();
        return say(1, "history enable: could not relaunch the installed daemon with preview admission: " + failed->message);
      }
      restarted = true;
    }
  }

  if (!pipe::pipe_exists(socket)) {
    return say(1, "Quv Driver daemon is not running. Start it with: " + product + " serve" +
                      (admitted_now() ? " --experimental-history" : ""));
  }
  if (auto reason = check_daemon_compatibility(socket)) {
    restore();
    return say(1, "Quv Driver daemon on " + socket + " is incompatible: " + *reason);
  }
  boost::json::object args{{"operation", operation}};
  std::optional<std::uint64_t> number;
  if (!command.rest.empty()) number = velmoran::text::plus_decimal(command.rest.front());
  if (operation == "list" && number) args["limit"] = number.value();
  if (operation == "show") {
    if (!number) return say(64, "Usage: " + product + " history show <sequence>");
    args["sequence"] = number.value();
  }
  auto reply = history_request(socket, "history_control", std::move(args));
  if (!reply) {
    restore();
    return say(1, "history " + operation + ": " + reply.error().message);
  }
  if (!reply->ok) {
    restore();
    const int code = reply->exit_code.value_or(1);
    const std::string why = reply->error.value_or(std::string(cli::default_operation_error()));
    // The daemon answers history controls only from the installed program.
    const std::string next = why == "history_control_requires_local_cli"
                                 ? "\n" + history::installed_executable_next_step(history::history_product())
                                 : std::string();
    return say(code >= 1 && code <= 255 ? code : 1, "history " + operation + ": " + why + next);
  }
  const boost::json::value result = reply->result.value_or(boost::json::object{});
  std::string out;
  if (operation == "enable" && !command.json) {
    out = "Computer History preview enabled.\n"
          "Stored fields: time, opaque session/action ids, fixed capability, app name/bundle id, and fixed action "
          "outcome metadata.\n"
          "Never stored: screenshots, typed text, clipboard contents, raw arguments/results, accessibility trees, "
          "paths, titles, URLs, or free-form diagnostics.\n"
          "Encryption: CBOR Sequence + COSE_Encrypt0 (ChaCha20-Poly1305), with the key protected by the Secret "
          "Service.\n"
          "Retention: " + std::to_string(unsigned_member(result, "retention_days").value_or(7)) + " days. Quota: " +
          std::to_string(unsigned_member(result, "quota_bytes").value_or(0) / 1048576) + " MiB.\n"
          "Controls: history pause | resume | status | list | disable | delete --yes\n"
          "Reconnect any agent session that was already connected: sessions started before now do not record "
          "actions.\n";
  } else {
    out = velmoran::json::write_indented(result, velmoran::json::KeyOrder::sorted) + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

std::string no_daemon_message(std::string_view socket) {
  std::string serve = "quv-driver serve";
  if (!pipe::is_default_socket(socket)) serve += " --socket " + velmoran::text::shell_quote(socket);
  return "no Quv Driver daemon listening on " + std::string(socket) +
         ". Start one in your interactive session — on Windows run `quv-driver autostart enable && quv-driver "
         "autostart kick`; on Linux run `" + serve + " &` in the user's session. Then re-run `quv-driver mcp`.";
}

int run_serve_command(const CliCommand& command) {
  auto home = pipe::ensure_private_directory();
  if (!home) return say(1, "Error: " + home.error().message);
  const std::string socket = command.socket.value_or(pipe::default_socket_path());
  if (auto running = pipe::query_daemon_metadata(socket)) {
    return say(1, daemon::already_running_message(socket, running->pid));
  }
  if (pipe::pipe_endpoint_exists(socket)) return say(1, daemon::already_running_message(socket, std::nullopt));

  daemon::ServeOptions options;
  options.socket = socket;
  if (command.pid_file) options.pid_file = *command.pid_file;
  const bool embedded = pipe::is_embedded_mode();
  if (!embedded) {
    const auto lock_path = pipe::pipe_lock_path(socket);
    auto lock = velmoran::fs::open_private_file(lock_path, velmoran::fs::PrivateAccess::read_write);
    if (!lock) return say(1, open_lock_error(lock_path, lock.error()).message);
    auto taken = velmoran::fs::lock_descriptor(lock->get(), kLockWait);
    if (!taken) return say(1, "lock daemon " + lock_path.string() + ": " + taken.error().full());
    if (!*taken) return say(1, daemon::already_running_message(socket, std::nullopt));
    options.lock.emplace(std::move(*lock));
  }

  RuntimeFlags flags{command.permission_mode, command.dangerously_bypass_approvals, command.capability_manifest,
                     command.approve_capability_manifest, command.grants};
  if (auto applied = apply_runtime_options(flags); !applied) return say(1, "Error: " + applied.error().message);
  // The history preview: admitted by the flag or the user's preference, and
  // only for the installed driver.
  const std::string_view product = history::history_product();
  auto history_root = history::history_root_dir(product);
  const bool admitted =
      command.experimental_history || (history_root && history::history_admission(*history_root));
  velmoran::async::WorkerPool history_timers(1);
  std::shared_ptr<history::HistoryStore> history_store;
  if (admitted) {
    if (auto installed = history::verify_installed_executable(product); !installed) {
      return say(1, "Error: " + installed.error().message + "\n" + history::installed_executable_next_step(product));
    }
    if (!history_root) return say(1, "Error: " + history_root.error().message);
    history::HistoryStoreOptions history_options;
    history_options.root = *history_root;
    history_options.product = std::string(product);
    history_options.secrets = history::secret_service_backend();
    history_options.clock = velmoran::time::steady_clock(history_timers.executor());
    history_options.resolver = [](std::optional<std::int64_t> pid, std::optional<std::uint64_t>) {
      std::optional<history::ApplicationIdentity> identity;
      if (!pid || *pid <= 0 || *pid > std::numeric_limits<std::uint32_t>::max()) return identity;
      if (auto app = apps::process_app(static_cast<std::uint32_t>(*pid), apps::application_folders())) {
        identity = history::ApplicationIdentity{std::move(app->bundle_id), std::move(app->display_name)};
      }
      return identity;
    };
    history_store = history::HistoryStore::open(std::move(history_options));
  }
  history::record_daemon_launch_state({command.permission_mode, command.dangerously_bypass_approvals,
                                       command.capability_manifest, command.approve_capability_manifest,
                                       command.no_permissions_gate, command.no_automation_prompts, command.grants});
  // Reported once the start is past its refusals: a second daemon refused
  // on the same socket is no start.
  telemetry::spawn_telemetry_sender("quv_driver_serve", {}, telemetry::EntryTransport::daemon);
  update::start_background_update_check();
  // The daemon serves from empty session tables, before its runtime registers its hooks.
  sessions::process_registry().reset();
  runtime::DirectRuntimeOptions runtime_options;
  runtime_options.embedded = embedded;
  runtime_options.host_bundle_id = host_bundle_id();
  runtime_options.overlay = cursor::overlay::apply_startup_cursor_options();
  runtime_options.history = std::move(history_store);
  auto ceiling = startup_ceiling();
  if (!ceiling) return say(1, "Error: " + ceiling.error().message);
  runtime_options.ceiling = std::move(*ceiling);
  auto runtime = runtime::create_direct_runtime(std::move(runtime_options));
  if (!runtime) return say(1, "Error: " + runtime.error().message);
  return daemon::run_serve(std::move(*runtime), std::move(options));
}

int run_mcp_command(const CliCommand& command) {
  const auto started = std::chrono::steady_clock::now();
  const auto failed = [](const std::string& why) { return say(1, "quv-driver-rs: " + why); };
  // One start-up report per start, timed up to the report: a failure is
  // reported before its error, a success before the session begins.
  const auto report = [started](std::string_view path, std::string_view outcome, bool success) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    telemetry::mcp_startup_telemetry(path, outcome, success, std::max(elapsed, std::chrono::milliseconds(0)));
  };
  auto direct = configure_mcp_transport(command.socket, command.direct);
  if (!direct) return failed(direct.error().message);
  if (!*direct) {
    constexpr std::string_view kProxy = "daemon_proxy";
    const std::string socket = command.socket.value_or(pipe::default_socket_path());
    std::string_view outcome = "already_running";
    if (pipe::pipe_exists(socket)) {
      if (!command.grants.empty()) {
        report(kProxy, outcome, false);
        return failed("--grant configures a newly launched runtime and cannot modify the daemon already listening on " +
                      socket + "; restart it with the same --grant option");
      }
    } else if (pipe::is_embedded_mode()) {
      report(kProxy, "unreachable", false);
      return failed("no Quv Driver daemon listening on " + socket + ". Start one with `quv-driver serve --socket " +
                    velmoran::text::shell_quote(socket) + "` and retry. Embedded hosts must spawn `quv-driver serve "
                    "--embedded` before starting the MCP proxy.");
    } else if (history::history_preview_admitted()) {
      // An admitted preview needs the daemon's history: it is started here.
      if (auto launch = launch_daemon_with_grants(socket, 10, command.grants, true)) {
        const bool timed_out = launch->kind == sdk::LaunchDaemonError::Kind::Timeout;
        report(kProxy, timed_out ? "launch_timeout" : "launch_failed", false);
        return failed(launch->message);
      }
      outcome = "launched";
    } else {
      report(kProxy, "unsupported_relaunch", false);
      return failed(no_daemon_message(socket));
    }
    report(kProxy, outcome, true);
    auto served = frontends::mcp_control_session(socket);
    if (!served) return failed(served.error().message);
    return 0;
  }
  RuntimeFlags flags;
  flags.grants = command.grants;
  // A grant that cannot be applied is main's own error, printed as main prints errors.
  if (auto applied = apply_runtime_options(flags); !applied) return say(1, "Error: " + applied.error().message);
  report("sdk_owned_runtime", "not_applicable", true);
  runtime::DirectRuntimeOptions runtime_options;
  runtime_options.embedded = true;
  runtime_options.host_bundle_id = host_bundle_id();
  runtime_options.overlay = cursor::overlay::apply_startup_cursor_options();
  // The envelope stream's driver connections bind trusted sessions in it.
  auto ceiling = startup_ceiling();
  if (!ceiling) return failed(ceiling.error().message);
  runtime_options.ceiling = std::move(*ceiling);
  auto runtime = runtime::create_direct_runtime(std::move(runtime_options));
  if (!runtime) return failed(runtime.error().message);
  auto served = frontends::run_direct_mcp_server(std::move(*runtime));
  if (!served) return failed(served.error().message);
  return 0;
}

}  // namespace quv::app
