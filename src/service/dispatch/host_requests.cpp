// What this host tells of other hosts and of the models it serves.

#include "base/async.hpp"
#include "service/dispatch/handlers.hpp"
#include "service/hosts/hosts_file.hpp"

namespace velmoran::service::handlers {

using protocol::ServerMessage;

// A host's key is a secret of the user's: only the service's own tool gets
// it, never a client that asks, which may be any holder of this host's key.
Reply handle(ServiceState& state, rq::ListHosts request, const Requester& requester) {
  if (state.config_dir.empty()) co_return ServerMessage::Hosts{request.id, {}};
  auto read = [&state] { return hosts::load_hosts(state.config_dir); };
  auto table = co_await async::run_blocking(state.blocking, std::move(read));
  if (!table) co_return std::unexpected(std::move(table.error()));
  std::vector<protocol::HostInfo> rows;
  rows.reserve(table->size());
  const bool own = requester.connection == kInProcessConnection;
  for (auto& [name, host] : *table) {
    rows.push_back({name, std::move(host.url), own ? std::move(host.key) : std::nullopt, std::nullopt});
  }
  co_return ServerMessage::Hosts{request.id, std::move(rows)};
}

}  // namespace velmoran::service::handlers
