#pragma once

// The rows of list_hosts: for each host of hosts.toml the address to connect
// to now (an ssh host's tunnel brought up first), the bearer to present, or
// why the host cannot be reached.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <vector>

#include "protocol/service_records.hpp"
#include "service/hosts/hosts_file.hpp"

namespace velmoran::service::hosts {

inline constexpr std::chrono::seconds kTunnelWait{60};

struct HostListOptions {
  // Where the forge is asked for tokens: blocking work.
  boost::asio::any_io_executor blocking;
  std::chrono::steady_clock::duration tunnel_wait = kTunnelWait;
  // Where forge.json lies: the sign-in that forge tokens come from.
  std::filesystem::path data_dir;
};

// The address to connect to the host at now (an ssh host's tunnel brought up
// first) and the bearer to present there, or why the host cannot be
// reached: a tunnel that failed, a forge token not to be had, or a bearer
// that would travel in the clear.
boost::asio::awaitable<Result<protocol::HostInfo>> reach_host(std::string name, RemoteHost host,
                                                              HostListOptions options);

// One row per host, in name order, resolved all at once; a host that cannot
// be reached has its configured address, no bearer and an error. Tunnels of
// addresses that are no longer in the table are stopped first.
boost::asio::awaitable<std::vector<protocol::HostInfo>> host_rows(const HostTable& hosts, HostListOptions options);

}  // namespace velmoran::service::hosts
