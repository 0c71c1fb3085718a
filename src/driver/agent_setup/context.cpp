/*
 * Copies the process environment into a map once, then answers questions about PATH and the
 * configuration folder from that map alone.
 */
#include "driver/agent_setup/context.hpp"

#include <unistd.h>

#include <string_view>

extern char** environ;

namespace quv::agent_setup {

EnvMap process_environment() {
  EnvMap env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    // An entry without "=" or with nothing before it has no usable name and is skipped. The cut is
    // at the first "=", so "A=b=c" gives A the value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string> non_empty(const EnvMap& env, const std::string& name) {
  const auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::vector<stdfs::path> split_search_path(const EnvMap& env) {
  std::vector<stdfs::path> out;
  const auto it = env.find("PATH");
  if (it == env.end()) return out;
  std::string_view rest = it->second;
  while (true) {
    const auto colon = rest.find(':');
    // When no colon is left, substr takes the whole rest, so the last piece is stored before the
    // loop ends: "/a::/b" gives "/a", "" and "/b".
    out.emplace_back(std::string(rest.substr(0, colon)));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

stdfs::path config_home(const EnvMap& env, const stdfs::path& home) {
  if (auto xdg = non_empty(env, "XDG_CONFIG_HOME")) return stdfs::path(*xdg);
  return home / ".config";
}

}  // namespace quv::agent_setup
