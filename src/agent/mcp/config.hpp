#pragma once

// The agent's settings file, agent.toml, and the MCP server entries in it:
// the records with their TOML and JSON forms, the checks that decide
// whether an entry is usable and how its server is reached, and the file's
// reader and writers. The whole document is written in one fixed layout;
// a save or removal of one entry edits only that entry's lines, so the
// user's comments and other keys stay.

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "agent/settings/files.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"

namespace velmoran::agent::mcp {

using settings::Directories;

enum class Exposure : std::uint8_t { codemode, direct };
constexpr auto json_enum(Exposure) { return json::EnumSpec<Exposure, 2>{{"codemode", "direct"}}; }

struct OAuth {
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::uint16_t> callback_port;
  std::optional<std::string> callback_url;
  std::optional<std::string> scope;
  std::optional<std::string> client_name;
  std::optional<std::string> auth_server_metadata_url;

  static constexpr std::string_view json_name = "OAuth";
  static constexpr auto json_fields =
      std::tuple{json::omittable("clientId", &OAuth::client_id),
                 json::omittable("clientSecret", &OAuth::client_secret),
                 json::omittable("callbackPort", &OAuth::callback_port),
                 json::omittable("callbackUrl", &OAuth::callback_url),
                 json::omittable("scope", &OAuth::scope),
                 json::omittable("clientName", &OAuth::client_name),
                 json::omittable("authServerMetadataUrl", &OAuth::auth_server_metadata_url)};
  friend bool operator==(const OAuth&, const OAuth&) = default;
};

namespace detail {
inline bool enabled_default() { return true; }
inline bool left_out_when_true(const bool& v) { return v; }
inline Exposure exposure_default() { return Exposure::codemode; }
inline bool left_out_when_codemode(const Exposure& v) { return v == Exposure::codemode; }
// A name, or a map whose one key is the name (whatever its value).
bool read_exposure(json::View v, Exposure& out, std::string& err);
}  // namespace detail

// One MCP server entry: the table mcp.NAME, or the `config` of a request.
struct Server {
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  std::optional<OAuth> oauth;
  std::optional<std::string> type;
  bool enabled = true;
  std::optional<std::string> description;
  std::optional<std::uint64_t> timeout;  // whole seconds
  Exposure exposure = Exposure::codemode;

  static constexpr std::string_view json_name = "Server";
  static constexpr auto json_fields =
      std::tuple{json::omittable("command", &Server::command),
                 json::omittable("args", &Server::args),
                 json::omittable("env", &Server::env),
                 json::omittable("cwd", &Server::cwd),
                 json::omittable("url", &Server::url),
                 json::omittable("headers", &Server::headers),
                 json::omittable("oauth", &Server::oauth),
                 json::omittable("type", &Server::type),
                 json::Field<Server, bool>{"enabled", &Server::enabled, json::Presence::defaulted,
                                           &detail::enabled_default, &detail::left_out_when_true},
                 json::omittable("description", &Server::description),
                 json::omittable("timeout", &Server::timeout),
                 json::Field<Server, Exposure>{"exposure", &Server::exposure, json::Presence::defaulted,
                                               &detail::exposure_default, &detail::left_out_when_codemode}
                     .read_with(&detail::read_exposure)};
  friend bool operator==(const Server&, const Server&) = default;
};

// How a usable entry is reached: a child process, or streamable HTTP at
// the URL in its normalised form.
struct Stdio {
  std::string command;  // as written
  friend bool operator==(const Stdio&, const Stdio&) = default;
};
struct Http {
  std::string url;  // normalised
  friend bool operator==(const Http&, const Http&) = default;
};
using ServerTransport = std::variant<Stdio, Http>;

// Reading and writing the JSON form; the reader's errors are the JSON
// toolkit's type and value texts.
Result<Server> server_from_json(const boost::json::value& config);
boost::json::value server_to_json(const Server& entry);

// Shown in place of a secret value; saved back, it keeps the stored value.
inline constexpr std::string_view kMaskedValue = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
// The entry as the settings list sends it: env, header and client-secret
// values that are not plain references to variables are masked.
boost::json::value masked_config(const Server& entry);
// Masked values of a saved entry take the stored entry's values back; a
// masked value with nothing stored under its key is refused.
Result<void> restore_masked(std::string_view name, Server& entry, const std::optional<Server>& stored);

// Whether the entry is usable and how; the error is the sentence users read.
Result<ServerTransport> validate_server(std::string_view name, const Server& entry);
Result<void> validate_oauth_settings(const OAuth& oauth);

// "mcp__" and the name with every "-" made "_".
std::string tool_namespace(std::string_view name);
// An http(s) URL with its scheme and host in lower case, a default port
// dropped and an empty path made "/"; none when it is not one.
std::optional<std::string> normalized_http_url(std::string_view url);
// An HTTP entry that sends no Authorization header of its own signs in.
bool signs_in_with_oauth(const Server& entry);

struct Compaction {
  std::uint64_t reserve = 16384;
  std::uint64_t keep_recent = 20000;
  friend bool operator==(const Compaction&, const Compaction&) = default;
};

struct ModelConfig {
  std::optional<std::uint64_t> reserve;
  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

// The whole agent.toml; keys it does not name are not kept.
struct Config {
  Compaction compaction;
  std::map<std::string, ModelConfig> models;
  std::map<std::string, Server> mcp;
  friend bool operator==(const Config&, const Config&) = default;
};

// The reserve held back below a model's context window.
std::uint64_t compaction_reserve(const Config& config, std::string_view model_id);

// A missing file reads as the defaults.
Result<Config> load_agent_config(const Directories& dirs);
Result<Config> parse_agent_config(const std::filesystem::path& path, std::string_view text);

// The file's whole text in its one layout, the comment line first.
std::string agent_toml_text(const Config& config);
// Writes the whole document (0600, beside the file, then renamed over it).
Result<void> write_agent_toml(const Config& config, const Directories& dirs);

// One change of one entry, under the settings lock after moving an older
// proxy table out: the entry put under the name (refused when the name's
// namespace belongs to another entry), or taken out. Only the entry's own
// lines are rewritten when the file allows it, else the whole document.
// The replaced or removed entry, if any.
Result<std::optional<Server>> store_server_entry(const Directories& dirs, const std::string& name, Server entry);
Result<std::optional<Server>> drop_server_entry(const Directories& dirs, const std::string& name);

}  // namespace velmoran::agent::mcp
