#pragma once

// What the library knows of the user's computer, taken from the process
// environment once: nothing below reads the environment itself, so every
// decision can be tried on a made-up home.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quv::agent_setup {

namespace stdfs = std::filesystem;

enum class Platform : std::uint8_t { macos = 0, windows = 1, other = 2 };

using EnvMap = std::map<std::string, std::string>;

struct SetupContext {
  stdfs::path home;
  std::vector<stdfs::path> path_dirs;
  std::vector<stdfs::path> app_dirs;
  EnvMap env;
  bool prefer_agent_program = false;
  bool local_flavour = false;
  Platform platform = Platform::other;
  stdfs::path ledger_path;
};

// The process environment as a map (names and values as the system holds
// them), read once by a command's entry point.
EnvMap process_environment();

// The value of `name` when it is set and not empty.
std::optional<std::string> non_empty(const EnvMap& env, const std::string& name);

// PATH cut at ":" (an empty piece is the current folder, as the shell
// takes it); none when PATH is unset.
std::vector<stdfs::path> split_search_path(const EnvMap& env);

// $XDG_CONFIG_HOME when set and not empty, else <home>/.config.
stdfs::path config_home(const EnvMap& env, const stdfs::path& home);

}  // namespace quv::agent_setup
