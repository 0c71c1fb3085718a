#include "driver/app/diagnose.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "driver/app/commands.hpp"
#include "driver/app/doctor.hpp"
#include "driver/authorization/permission.hpp"
#include "driver/contract/health_check.hpp"
#include "driver/cli/daemon_client.hpp"
#include "driver/engine/driver_config.hpp"
#include "driver/history/root.hpp"
#include "driver/pipe/client.hpp"
#include "driver/pipe/endpoint.hpp"
#include "driver/telemetry/consent.hpp"

namespace quv::app {

namespace {

namespace fs = std::filesystem;
using boost::json::object;
using boost::json::value;

void line(std::string& out, std::string_view label, std::string_view text) {
  out += fmt::format("{:<21} {}\n", std::string(label) + ":", text);
}

std::string exists_note(const fs::path& path) {
  std::error_code ec;
  return path.string() + (fs::exists(path, ec) ? "" : " (missing)");
}

// Names the variable's value only where it is a path or a word: nothing
// here may carry a secret.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return "unset";
  if (!velmoran::text::is_valid_utf8(v)) return "set (not UTF-8)";
  return *v ? std::string(v) : std::string("set, empty");
}

std::string text_at(const value& v, std::string_view key) {
  const object* o = v.if_object();
  const value* found = o ? o->if_contains(key) : nullptr;
  if (!found || found->is_null()) return "none";
  if (found->is_string()) return std::string(found->get_string());
  if (found->is_bool()) return found->get_bool() ? "yes" : "no";
  return boost::json::serialize(*found);
}

void program_section(std::string& out) {
  out += "## program\n";
  const contract::BuildInfo build = contract::build_info();
  line(out, "version", binary_label(build.version));
  line(out, "git", build.git_sha.empty() ? std::string("unknown") : build.git_sha);
  line(out, "sha256", build.exe_sha256.value_or("unreadable"));
  const fs::path program = velmoran::platform::program_path();
  if (program.empty()) {
    line(out, "program", "unknown (the kernel names no executable)");
  } else {
    const fs::path folder = program.parent_path();
    line(out, "program", program.string());
    line(out, "full program", exists_note(folder / (program.filename().string() + std::string(velmoran::platform::kFullProgramSuffix))));
    line(out, "cursor-theme sidecar", exists_note(folder / "quv-cursor-theme"));
  }
  line(out, "pid", std::to_string(::getpid()));
  line(out, "user", fmt::format("uid {}, euid {}", ::getuid(), ::geteuid()));
  const auto& mode = authorization::permission_mode_from_env();
  line(out, "permission mode", mode ? std::string(authorization::permission_mode_name(*mode)) +
                                          (std::getenv("QUV_DRIVER_PERMISSION_MODE") ? " (QUV_DRIVER_PERMISSION_MODE)"
                                                                                     : " (built-in default)")
                                    : "invalid: " + mode.error().message);
  for (const char* name : {"QUV_DRIVER_POLICY_FILE", "QUV_DRIVER_MANAGED_POLICY_FILE",
                           "QUV_DRIVER_CAPABILITY_MANIFEST_FILE", "QUV_DRIVER_EMBEDDED", "DISPLAY", "WAYLAND_DISPLAY",
                           "XDG_SESSION_TYPE"}) {
    line(out, name, env_text(name));
  }
}

void layout_section(std::string& out) {
  out += "\n## files\n";
  const auto home = telemetry::driver_home();
  line(out, "driver home", home ? exists_note(*home) : std::string("unknown (neither HOME nor USERPROFILE is set)"));
  if (auto config = engine::driver_config_path()) line(out, "config", exists_note(*config));
  const std::string_view product = history::history_product();
  if (auto installed = history::installed_executable_path(product)) {
    std::error_code ec;
    const char* which = history::verify_installed_executable(product) ? "this program"
                        : fs::exists(*installed, ec)                  ? "another program"
                                                                      : "missing";
    line(out, "installed program", fmt::format("{} ({})", installed->string(), which));
  } else {
    line(out, "installed program", installed.error().message);
  }
  if (auto root = history::history_root_dir(product)) {
    line(out, "history", fmt::format("{} ({})", root->string(),
                                     history::history_admission(*root) ? "admitted" : "not admitted"));
  } else {
    line(out, "history", root.error().message);
  }
  line(out, "socket", pipe::default_socket_path());
}

void daemon_section(std::string& out) {
  out += "\n## daemon\n";
  const std::string socket = pipe::default_socket_path();
  auto metadata = pipe::query_daemon_metadata(socket);
  if (!metadata) {
    line(out, "state", pipe::pipe_exists(socket) ? "not answering: " + metadata.error().message : "not running");
    return;
  }
  line(out, "state", fmt::format("running (pid {})", metadata->pid));
  line(out, "driver version", metadata->driver_version);
  line(out, "contract version", metadata->contract_version);
  line(out, "MCP protocol", metadata->mcp_protocol_version);
  line(out, "embedded", metadata->embedded ? "yes" : "no");
  line(out, "permissions pending", metadata->permissions_pending ? "yes" : "no");
  if (auto mismatch = pipe::metadata_mismatch(*metadata)) line(out, "compatibility", *mismatch);
  pipe::DaemonRequest request{"authorization_status"};
  request.observation_origin = pipe::ObservationOrigin::direct;
  auto status = pipe::send_daemon_request(socket, request);
  if (status && status->ok && status->result) {
    line(out, "permission mode", text_at(*status->result, "permission_mode") + " (" +
                                     text_at(*status->result, "permission_mode_source") + ")");
  } else {
    line(out, "permission mode", "unknown: " + (status ? status->error.value_or("no answer") : status.error().message));
  }
  pipe::DaemonRequest listing{"sessions_list"};
  listing.observation_origin = pipe::ObservationOrigin::direct;
  const auto sessions = sessions_output(pipe::send_daemon_request(socket, listing), false);
  out += "\n## live sessions\n" + (sessions.status == 0 ? sessions.out : sessions.err);
}

}  // namespace

std::string diagnose_report() {
  std::string out;
  program_section(out);
  layout_section(out);
  daemon_section(out);
  return out;
}

int run_diagnose() {
  cli::print_out(diagnose_report());
  return 0;
}

}  // namespace quv::app
