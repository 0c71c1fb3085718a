#pragma once

// The coding agents this library knows: names, programs, where each keeps
// its MCP servers and in which shape; finding an agent's program and asking
// it for its version.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/agent_setup/context.hpp"

namespace quv::agent_setup {

enum class EntryDialect : std::uint8_t { plain, typed, disabled_flag, local_tools, command_array, extension, none };
enum class ConfigFormat : std::uint8_t { json, toml, yaml };
enum class LocationBase : std::uint8_t { home = 0, config_home = 1, app_data = 2 };

struct AgentLocation {
  LocationBase base = LocationBase::home;
  std::string_view home_rel;
  std::string_view override_var;  // empty: none
  std::string_view override_rel;
  std::string_view local_rel;  // empty: none (Windows only)
};

struct AgentSpec {
  std::string_view id;
  std::string_view display_name;
  std::vector<std::string_view> aliases;
  std::vector<std::string_view> programs;
  EntryDialect dialect = EntryDialect::none;
  ConfigFormat format = ConfigFormat::json;
  std::vector<std::string_view> key_path;
  AgentLocation config;
  std::vector<AgentLocation> config_alternatives;
  bool prefer_program = false;
  // Facts about the agent's skills, presence, sign-in and limits, kept as
  // the table gives them; nothing reads them yet.
  std::string_view skills;
  std::string_view markers;
  std::string_view note;
  std::string_view sign_in;  // label; the program's arguments; credentials file
  std::string_view app_bundles;
  std::string_view extra_skills;
};

// The eighteen rows, in lookup order.
const std::vector<AgentSpec>& agent_table();

// By id or alias, after trimming and lower-casing ASCII letters.
const AgentSpec* find_agent(std::string_view text);

stdfs::path agent_config_dirs(const AgentLocation& location, const SetupContext& context);
stdfs::path resolve_config_path(const AgentSpec& spec, const SetupContext& context);

// The first regular file of that name in the search folders that we may
// run (links followed; on Windows ".exe", ".cmd" and ".bat" first).
std::optional<stdfs::path> find_program_in_path(const SetupContext& context, std::string_view name);

struct ProbeResult {
  int exit_code = 0;
  std::string output;
};
// `<program> --version` with the context's home, PATH and variables, given
// five seconds; none when it cannot start or takes longer.
std::optional<ProbeResult> probe_agent_version(const SetupContext& context, const stdfs::path& program);

// The first version-like token ("1.2.3", "v0.20") of the first line that has one.
std::optional<std::string> parse_version_output(std::string_view output);

}  // namespace quv::agent_setup
