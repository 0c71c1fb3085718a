#pragma once

// The records that only service messages carry: projects, directory
// entries, hosts, models, MCP servers and their check results, search hits,
// the steps of a sign-in, and the version control of a directory.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/json_record.hpp"

namespace velmoran::protocol {

struct Project {
  std::string id;
  std::string path;
  std::optional<std::string> origin;  // the normalised "origin" remote, when there is one
  std::int64_t created_at = 0;        // ms since the Unix epoch

  static constexpr std::string_view json_name = "Project";
  static constexpr auto json_fields =
      std::tuple{json::required("id", &Project::id), json::required("path", &Project::path),
                 json::optional("origin", &Project::origin),
                 json::required("created_at", &Project::created_at)};
  friend bool operator==(const Project&, const Project&) = default;
};

// A subdirectory of a listed directory.
struct Dir {
  std::string name;
  bool repo = false;  // holds a ".git" or ".jj" entry

  static constexpr std::string_view json_name = "Dir";
  static constexpr auto json_fields =
      std::tuple{json::required("name", &Dir::name), json::required("repo", &Dir::repo)};
  friend bool operator==(const Dir&, const Dir&) = default;
};

// A remote host as a client needs it to connect. `bearer` is handed on as it
// came, never checked or changed here.
struct HostInfo {
  std::string name;
  std::string url;
  std::optional<std::string> bearer;
  std::optional<std::string> error;  // why the host can't be reached as configured

  static constexpr std::string_view json_name = "HostInfo";
  static constexpr auto json_fields =
      std::tuple{json::required("name", &HostInfo::name), json::required("url", &HostInfo::url),
                 json::defaulted("bearer", &HostInfo::bearer),
                 json::defaulted("error", &HostInfo::error)};
  friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

struct ModelInfo {
  std::string id;
  std::string name;
  std::string owner;
  std::uint64_t context_window = 0;  // tokens
  std::vector<std::string> efforts;  // possibly none

  static constexpr std::string_view json_name = "ModelInfo";
  static constexpr auto json_fields =
      std::tuple{json::required("id", &ModelInfo::id), json::required("name", &ModelInfo::name),
                 json::required("owner", &ModelInfo::owner),
                 json::required("context_window", &ModelInfo::context_window),
                 json::required("efforts", &ModelInfo::efforts)};
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// An MCP server entry of the host's agent configuration.
struct McpServer {
  std::string name;
  boost::json::value config;  // the entry as free JSON; null when it could not be expressed
  std::optional<std::string> error;  // what the configuration's check found wrong
  bool signed_in = false;

  static constexpr std::string_view json_name = "McpServer";
  static constexpr auto json_fields = std::tuple{
      json::required("name", &McpServer::name), json::required("config", &McpServer::config),
      json::defaulted("error", &McpServer::error),
      json::defaulted("signed_in", &McpServer::signed_in)};
  friend bool operator==(const McpServer&, const McpServer&) = default;
};

// How a check of an MCP server ended; a state this version does not know
// reads as `other`, so a newer host never fails a message with it.
enum class McpState : std::uint8_t { connected, needs_auth, failed, other };
constexpr auto json_enum(McpState) {
  return json::EnumSpec<McpState, 4>{{"connected", "needs_auth", "failed", "other"},
                                     McpState::other};
}

struct McpTool {
  std::string name;
  std::optional<std::string> description;

  static constexpr std::string_view json_name = "McpTool";
  static constexpr auto json_fields = std::tuple{
      json::required("name", &McpTool::name), json::defaulted("description", &McpTool::description)};
  friend bool operator==(const McpTool&, const McpTool&) = default;
};

struct McpServerStatus {
  McpState state = McpState::other;
  std::vector<McpTool> tools;
  std::optional<std::string> error;  // the failure's text when the check failed

  static constexpr std::string_view json_name = "McpServerStatus";
  static constexpr auto json_fields = std::tuple{
      json::required("state", &McpServerStatus::state),
      json::defaulted("tools", &McpServerStatus::tools),
      json::defaulted("error", &McpServerStatus::error)};
  friend bool operator==(const McpServerStatus&, const McpServerStatus&) = default;
};

struct SearchHit {
  std::string thread_id;
  std::string snippet;  // plain text, "…" where it was cut

  static constexpr std::string_view json_name = "SearchHit";
  static constexpr auto json_fields = std::tuple{json::required("thread_id", &SearchHit::thread_id),
                                                 json::required("snippet", &SearchHit::snippet)};
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

enum class Vcs : std::uint8_t { git, jj };
constexpr auto json_enum(Vcs) { return json::EnumSpec<Vcs, 2>{{"git", "jj"}}; }

namespace login_step {

// An address for the user to open in a browser.
struct AuthUrl {
  static constexpr std::string_view json_tag = "auth_url";
  std::string url;

  static constexpr auto json_fields = std::tuple{json::required("url", &AuthUrl::url)};
  friend bool operator==(const AuthUrl&, const AuthUrl&) = default;
};

struct Progress {
  static constexpr std::string_view json_tag = "progress";
  std::string message;

  static constexpr auto json_fields = std::tuple{json::required("message", &Progress::message)};
  friend bool operator==(const Progress&, const Progress&) = default;
};

// Asks the user for a value; the answer names the prompt by `n`.
struct Prompt {
  static constexpr std::string_view json_tag = "prompt";
  std::uint32_t n = 0;
  std::string message;
  std::optional<std::string> placeholder;  // an example for the empty input field

  static constexpr auto json_fields =
      std::tuple{json::required("n", &Prompt::n), json::required("message", &Prompt::message),
                 json::defaulted("placeholder", &Prompt::placeholder)};
  friend bool operator==(const Prompt&, const Prompt&) = default;
};

// Prompt `n` no longer needs an answer.
struct PromptClosed {
  static constexpr std::string_view json_tag = "prompt_closed";
  std::uint32_t n = 0;

  static constexpr auto json_fields = std::tuple{json::required("n", &PromptClosed::n)};
  friend bool operator==(const PromptClosed&, const PromptClosed&) = default;
};

// A step of a type this version does not know; what it held is dropped.
struct Unknown {
  static constexpr std::string_view json_tag = "unknown";
  static constexpr auto json_fields = std::tuple{};
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

}  // namespace login_step

// One step of a sign-in that the host runs for a client.
struct LoginStep : std::variant<login_step::AuthUrl, login_step::Progress, login_step::Prompt,
                                login_step::PromptClosed, login_step::Unknown> {
  using variant::variant;
  using AuthUrl = login_step::AuthUrl;
  using Progress = login_step::Progress;
  using Prompt = login_step::Prompt;
  using PromptClosed = login_step::PromptClosed;
  using Unknown = login_step::Unknown;
  static constexpr std::string_view json_name = "LoginStep";
  static constexpr std::string_view json_tag_key = "type";
  static constexpr bool json_catch_all = true;
};

}  // namespace velmoran::protocol
