#pragma once

// The other hosts a user set up, from hosts.toml in the configuration
// folder: each by its name, with the address to connect to and how this
// host proves itself there.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace velmoran::service::hosts {

// How this host proves itself to another: no bearer, an API key of that
// host, or a token of this host's forge sign-in.
struct NoAuth {
  friend bool operator==(const NoAuth&, const NoAuth&) = default;
};
struct KeyAuth {
  std::string key;
  friend bool operator==(const KeyAuth&, const KeyAuth&) = default;
};
struct ForgeAuth {
  friend bool operator==(const ForgeAuth&, const ForgeAuth&) = default;
};
using HostAuth = std::variant<NoAuth, KeyAuth, ForgeAuth>;

struct RemoteHost {
  // A ws:// or wss:// address, or the canonical form of an ssh address,
  // which is also the key of the host's tunnel.
  std::string url;
  HostAuth auth;
  friend bool operator==(const RemoteHost&, const RemoteHost&) = default;
};

// By name in byte order. "local" always means this host, so an entry of
// that name is skipped.
using HostTable = std::map<std::string, RemoteHost>;
// The same hosts in the order the file lists them.
using HostList = std::vector<std::pair<std::string, RemoteHost>>;

inline constexpr std::string_view kLocalHost = "local";
inline constexpr std::uint16_t kDefaultServicePort = 7777;

// An ssh address: ssh://[user@]host[:ssh port][/service port].
struct SshTarget {
  std::string host;  // never empty, never starting with "-", no white space
  std::optional<std::string> user;
  std::optional<std::uint16_t> ssh_port;  // passed to ssh only when given
  std::uint16_t port = kDefaultServicePort;  // the remote service's port
  friend bool operator==(const SshTarget&, const SshTarget&) = default;
};

// The canonical form: "ssh://", "user@", the host (in brackets when it holds
// a ":"), ":ssh port", and "/port" only when it is not the default.
std::string to_string(const SshTarget& target);

Result<SshTarget> parse_ssh_target(std::string_view address);

// The address this host connects to: ws:// or wss:// with the default port
// filled in and "/ws" as the default path, or the canonical ssh form.
Result<std::string> host_url(std::string_view address);

// Reads `hosts.toml` in `config_dir` afresh; a missing file is no hosts.
// Blocking.
Result<HostTable> load_hosts(const std::filesystem::path& config_dir);
Result<HostList> load_host_list(const std::filesystem::path& config_dir);

// The whole file for these hosts: the header, "[hosts]" and one line per
// host in name order ("local" is never written).
std::string hosts_toml_text(const HostTable& hosts);
// Replaces hosts.toml with that text, owner-only, through a temporary
// renamed over it (links followed). Fails as "write <path>".
Result<void> write_hosts_toml(const std::filesystem::path& config_dir, const HostTable& hosts);

}  // namespace velmoran::service::hosts
