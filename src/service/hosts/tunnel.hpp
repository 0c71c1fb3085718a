#pragma once

// Ssh tunnels to the hosts of hosts.toml that are reached through ssh: the
// system's ssh forwards a free loopback port here to the remote service's
// port there. Each tunnel runs on a thread of its own, publishes whether it
// is starting, up or down, and is kept in one process-wide table by its
// address, so that every host entry of that address shares it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "service/hosts/hosts_file.hpp"

namespace velmoran::service::hosts {

struct TunnelStarting {
  friend bool operator==(const TunnelStarting&, const TunnelStarting&) = default;
};
struct TunnelUp {
  std::uint16_t port;  // on 127.0.0.1
  friend bool operator==(const TunnelUp&, const TunnelUp&) = default;
};
struct TunnelDown {
  std::string reason;
  friend bool operator==(const TunnelDown&, const TunnelDown&) = default;
};
using TunnelStatus = std::variant<TunnelStarting, TunnelUp, TunnelDown>;

// The ssh command line of a tunnel from `local_port` here to the target.
std::vector<std::string> ssh_arguments(const SshTarget& target, std::uint16_t local_port);

// Why ssh ended, from what it wrote to its standard error: its first line
// that is not blank, else its exit code.
std::string ssh_reason(std::string_view error_output, int exit_code);

// A handle of one tunnel; copies see the same tunnel.
class Tunnel {
 public:
  struct Shared;
  explicit Tunnel(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  [[nodiscard]] TunnelStatus status() const;
  // Whether the tunnel's thread has ended: its status changes no more.
  [[nodiscard]] bool finished() const;
  // Starting or up, and its thread still running.
  [[nodiscard]] bool is_alive() const;
  // Kills ssh and returns at once; the tunnel goes down within a second.
  void stop() const;
  // The pid of the running ssh, for those that watch the process itself.
  [[nodiscard]] std::optional<int> ssh_pid() const;

  // The status once it is no longer starting, or the tunnel ended still
  // starting, or `limit` passed (then still starting, not finished).
  struct Settled {
    TunnelStatus status;
    bool finished;
  };
  boost::asio::awaitable<Settled> settled(std::chrono::steady_clock::duration limit) const;

  friend bool operator==(const Tunnel& a, const Tunnel& b) { return a.s_ == b.s_; }

 private:
  std::shared_ptr<Shared> s_;
};

// Starts ssh for the target on a thread of its own and returns at once.
Result<Tunnel> start_tunnel(SshTarget target);

// The live tunnel kept under the address, or a new one put there in place
// of a dead one. `address` is the canonical ssh form.
Result<Tunnel> tunnel_for(const std::string& address);
// Takes the tunnel out of the table when it is still the one kept under the
// address, and stops it.
void drop_tunnel(const std::string& address, const Tunnel& tunnel);
// Stops and takes out every tunnel whose address is not among `keep`.
void prune_tunnels(const std::vector<std::string>& keep);
void stop_all_tunnels();

}  // namespace velmoran::service::hosts
