#include "service/hosts/host_list.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/async_group.hpp"
#include "base/net/http.hpp"
#include "service/hosts/forge_bearer.hpp"
#include "service/hosts/tunnel.hpp"

namespace velmoran::service::hosts {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSsh = "ssh://";
constexpr std::string_view kPlain = "ws://";

asio::awaitable<Result<std::string>> tunnel_url(const std::string& address,
                                                std::chrono::steady_clock::duration wait) {
  auto tunnel = tunnel_for(address);
  if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  auto settled = co_await tunnel->settled(wait);
  if (auto* up = std::get_if<TunnelUp>(&settled.status)) {
    co_return "ws://127.0.0.1:" + std::to_string(up->port) + "/ws";
  }
  if (auto* down = std::get_if<TunnelDown>(&settled.status)) co_return fail(down->reason);
  if (settled.finished) co_return fail("ssh tunnel gone");
  drop_tunnel(address, *tunnel);
  co_return fail("ssh: no tunnel in " + std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()) +
                 " s");
}

// The host of a ws:// address, without brackets.
std::string_view plain_host(std::string_view url) {
  auto authority = url.substr(kPlain.size());
  authority = authority.substr(0, authority.find('/'));
  if (authority.starts_with('[')) return authority.substr(1, authority.find(']') - 1);
  return authority.substr(0, authority.rfind(':'));
}

asio::awaitable<protocol::HostInfo> row(std::string name, RemoteHost host, HostListOptions options) {
  auto resolved = co_await reach_host(name, host, std::move(options));
  if (resolved) co_return std::move(*resolved);
  co_return protocol::HostInfo{std::move(name), std::move(host.url), std::nullopt, resolved.error().full()};
}

}  // namespace

asio::awaitable<Result<protocol::HostInfo>> reach_host(std::string name, RemoteHost host, HostListOptions options) {
  std::string url = host.url;
  if (url.starts_with(kSsh)) {
    auto local = co_await tunnel_url(host.url, options.tunnel_wait);
    if (!local) co_return std::unexpected(std::move(local.error()));
    url = std::move(*local);
  }
  if (std::holds_alternative<NoAuth>(host.auth)) co_return protocol::HostInfo{name, url, std::nullopt, std::nullopt};
  // Anyone on the path would read a bearer sent in the clear.
  if (url.starts_with(kPlain) && !http::secure_or_loopback(url)) {
    co_return fail("not sending a bearer over plain ws:// to " + std::string(plain_host(url)) +
                   ": use a wss:// or an ssh:// address");
  }
  if (auto* key = std::get_if<KeyAuth>(&host.auth)) co_return protocol::HostInfo{name, url, key->key, std::nullopt};
  auto ask = [data_dir = options.data_dir, resource = host.url] { return forge_bearer(data_dir, resource); };
  auto token = co_await async::run_blocking(options.blocking, std::move(ask));
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return protocol::HostInfo{name, url, std::move(*token), std::nullopt};
}

asio::awaitable<std::vector<protocol::HostInfo>> host_rows(const HostTable& hosts, HostListOptions options) {
  std::vector<std::string> addresses;
  for (const auto& [name, host] : hosts) addresses.push_back(host.url);
  prune_tunnels(addresses);
  if (hosts.empty()) co_return std::vector<protocol::HostInfo>{};

  auto executor = co_await asio::this_coro::executor;
  using Resolving = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<protocol::HostInfo>>(),
                                            asio::deferred));
  std::vector<Resolving> resolving;
  for (const auto& [name, host] : hosts) resolving.push_back(asio::co_spawn(executor, row(name, host, options), asio::deferred));
  auto [order, failures, rows] = co_await async::wait_group(asio::experimental::make_parallel_group(std::move(resolving)),
                                                             asio::experimental::wait_for_all());
  (void)order;
  // A resolution that threw gives its host's row an error, in place.
  auto name = hosts.begin();
  for (std::size_t i = 0; i < rows.size(); ++i, ++name) {
    if (!failures[i]) continue;
    rows[i] = protocol::HostInfo{name->first, name->second.url, std::nullopt, "the host's address was not resolved"};
  }
  co_return std::move(rows);
}

}  // namespace velmoran::service::hosts
