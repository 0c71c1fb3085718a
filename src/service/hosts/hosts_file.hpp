#pragma once

// The other hosts a user set up, from hosts.toml in the configuration
// folder: each by its name, with the address to connect to and the API key
// of that host, when one is given.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace velmoran::service::hosts {

struct RemoteHost {
  std::string url;
  std::optional<std::string> key;
  friend bool operator==(const RemoteHost&, const RemoteHost&) = default;
};

// By name in byte order. "local" always means this host, so an entry of
// that name is skipped.
using HostTable = std::map<std::string, RemoteHost>;

inline constexpr std::string_view kLocalHost = "local";

// Reads `hosts.toml` in `config_dir` afresh; a missing file is no hosts.
// Blocking.
Result<HostTable> load_hosts(const std::filesystem::path& config_dir);

}  // namespace velmoran::service::hosts
