#pragma once

// The service's request handling as the network edge calls it: each reply
// written out on the lane of its kind, get_screen answered from the
// connection's own slices.

#include <memory>

#include "service/edge/connection.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service::startup {

// `logins` runs the connections' MCP sign-ins; without it none can start.
std::shared_ptr<edge::Dispatcher> service_dispatcher(std::shared_ptr<ServiceState> state,
                                                     std::shared_ptr<edge::LoginRegistry> logins = {});

}  // namespace velmoran::service::startup
