#include "driver/app/config_command.hpp"

#include <cstdio>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/json_indent.hpp"
#include "base/json_tree.hpp"
#include "driver/app/daemon_control.hpp"
#include "driver/cli/call_command.hpp"
#include "driver/pipe/client.hpp"
#include "driver/pipe/endpoint.hpp"

namespace quv::app {

using cli::print_err;
using cli::print_out;
using cli::require_daemon;
using cli::exit_on_tool_error;

namespace {

using boost::json::object;
using boost::json::value;

constexpr std::string_view kKeysLine =
    "Keys: capture_mode, max_image_dimension, version, platform, cursor.motion.style, cursor.motion.timing, "
    "cursor.badges, cursor.float, cursor.halo, cursor.rotate\n";
constexpr std::string_view kAvailableKeys =
    "Available keys: capture_mode, max_image_dimension, version, platform, agent_cursor.enabled, cursor.motion.style, "
    "cursor.motion.timing, cursor.motion.effects, cursor.badges, cursor.float, cursor.halo, cursor.rotate\n";
constexpr std::string_view kRetired =
    "config key 'capture_scope' is retired; select a window or desktop target on each action\n";

// The tool's result, or the exit status of its failure (already reported).
std::variant<value, int> call_daemon_tool(const std::string& socket, const std::string& tool, value arguments) {
  pipe::DaemonRequest request{"call"};
  request.name = tool;
  request.args = std::move(arguments);
  request.observation_origin = pipe::ObservationOrigin::direct;
  request.client_kind = pipe::ClientKind::cli;
  auto reply = pipe::send_daemon_request(socket, request);
  if (!reply) {
    print_err("Quv Driver daemon request on " + socket + " failed: " + reply.error().message + "\n");
    return 1;
  }
  if (!reply->ok) {
    print_err(reply->error.value_or("daemon rejected " + tool) + "\n");
    const int code = reply->exit_code.value_or(1);
    return code >= 1 && code <= 255 ? code : 1;
  }
  if (!reply->result) {
    print_err(tool + ": daemon returned no result\n");
    return 1;
  }
  return std::move(*reply->result);
}

std::variant<value, int> fetch_config(const std::string& socket) {
  auto result = call_daemon_tool(socket, "get_config", object{});
  if (auto* status = std::get_if<int>(&result)) return *status;
  const object* o = std::get<value>(result).if_object();
  const value* content = o ? o->if_contains("structuredContent") : nullptr;
  if (!content) {
    print_err("get_config: no structured content returned\n");
    return 1;
  }
  return *content;
}

int show(const std::string& socket) {
  auto config = fetch_config(socket);
  if (auto* status = std::get_if<int>(&config)) return *status;
  print_out(velmoran::json::write_indented(std::get<value>(config)) + "\n");
  return 0;
}

}  // namespace

int run_config_command(const std::optional<std::string>& action, const std::optional<std::string>& key,
                       const std::optional<std::string>& setting, const std::optional<std::string>& socket_option) {
  const std::string socket = socket_option.value_or(pipe::default_socket_path());
  if (auto status = require_daemon(socket, "Quv Driver daemon is not running on " + socket + ".")) return *status;
  const std::string word = action.value_or("show");
  if (word == "show") return show(socket);
  if (word == "get") {
    if (!key) {
      print_err("Usage: quv-driver config get <key>\n" + std::string(kKeysLine));
      return 64;
    }
    if (*key == "capture_scope") {
      print_err(kRetired);
      return 64;
    }
    auto config = fetch_config(socket);
    if (auto* status = std::get_if<int>(&config)) return *status;
    const value* at = &std::get<value>(config);
    std::string_view rest = *key;
    while (at) {
      const auto dot = rest.find('.');
      const object* o = at->if_object();
      at = o ? o->if_contains(rest.substr(0, dot)) : nullptr;
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    if (!at) {
      print_err("Unknown config key: " + *key + "\n" + std::string(kAvailableKeys));
      return 64;
    }
    print_out((at->is_string() ? std::string(at->get_string()) : boost::json::serialize(*at)) + "\n");
    return 0;
  }
  if (word == "set") {
    if (!key) {
      print_err("Usage: quv-driver config set <key> <value>\n");
      return 64;
    }
    if (*key == "capture_scope") {
      print_err(kRetired);
      return 64;
    }
    if (!setting) {
      print_err("Usage: quv-driver config set " + *key + " <value>\n");
      return 64;
    }
    auto parsed = velmoran::json::parse_tree(*setting);
    value v = parsed ? std::move(*parsed) : value(*setting);
    auto result = call_daemon_tool(socket, "set_config", object{{*key, std::move(v)}});
    if (auto* status = std::get_if<int>(&result)) return *status;
    if (int failed = exit_on_tool_error(std::get<value>(result))) return failed;
    print_out("Config updated.\n");
    if (int status = show(socket)) return status;
    // The daemon runs with the value, but its next start will not.
    const auto* answer = std::get<value>(result).if_object();
    const auto* content = answer && answer->contains("structuredContent") ? answer->at("structuredContent").if_object()
                                                                         : nullptr;
    const value* not_saved = content ? content->if_contains("not_saved") : nullptr;
    if (!not_saved || !not_saved->is_string()) return 0;
    print_err(std::string(not_saved->get_string()) + "\n");
    return 1;
  }
  if (word == "reset") {
    auto first = call_daemon_tool(socket, "set_config", object{{"capture_mode", "ax"}, {"max_image_dimension", 0}});
    if (auto* status = std::get_if<int>(&first)) return *status;
    auto second = call_daemon_tool(socket, "set_config",
                                   object{{"cursor.motion", "default"}, {"cursor.badges", "default"},
                                          {"cursor.float", "default"}, {"cursor.halo", "default"},
                                          {"cursor.rotate", "default"}});
    if (auto* status = std::get_if<int>(&second)) return *status;
    if (int failed = exit_on_tool_error(std::get<value>(second))) return failed;
    print_out("Config reset to defaults.\n");
    return show(socket);
  }
  print_err("Unknown config subcommand '" + word + "'. Valid: show, get <key>, set <key> <value>, reset\n");
  return 64;
}

}  // namespace quv::app
