#pragma once

// The service's request handling as the network edge calls it: each reply
// written out on the lane of its kind, the connections' MCP sign-ins run
// beside them.

#include <memory>

#include "protocol/server_message.hpp"
#include "service/edge/connection.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service::startup {

std::shared_ptr<edge::Dispatcher> service_dispatcher(std::shared_ptr<ServiceState> state);

// A reply as the edge writes it: blobs and screen pictures on lanes of
// their own, everything else on the reply lane.
edge::Reply on_lane(const protocol::ServerMessage& reply);

}  // namespace velmoran::service::startup
