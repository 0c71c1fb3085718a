// What this host tells of other hosts.

#include "base/async.hpp"
#include "service/dispatch/handlers.hpp"
#include "service/hosts/host_list.hpp"

namespace velmoran::service::handlers {

using protocol::ServerMessage;

// Bearers are secrets of the user's: only the service's own tool gets them,
// never a client that asks, which may be any holder of this host's key.
Reply handle(ServiceState& state, rq::ListHosts request, const Requester& requester) {
  if (state.config_dir.empty()) co_return ServerMessage::Hosts{request.id, {}};
  auto read = [&state] { return hosts::load_hosts(state.config_dir); };
  auto table = co_await async::run_blocking(state.blocking, std::move(read));
  if (!table) co_return std::unexpected(std::move(table.error()));
  auto rows = co_await hosts::host_rows(*table, {state.blocking});
  if (requester.connection != kInProcessConnection) {
    for (auto& row : rows) row.bearer.reset();
  }
  co_return ServerMessage::Hosts{request.id, std::move(rows)};
}

}  // namespace velmoran::service::handlers
