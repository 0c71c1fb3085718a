#pragma once

// The agent engine and the model proxy as the service drives them, behind
// the service's own interfaces.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "agent/agent.hpp"
#include "service/state/engine.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::agent::proxy {
struct ProxyClient;
}

namespace velmoran::service {

// `executor` runs the engine's shutdown.
std::shared_ptr<Engine> engine_of(std::shared_ptr<agent::Agent> agent, boost::asio::any_io_executor executor);

// Models looked up in the proxy's catalogue; the failures are its texts.
std::shared_ptr<ModelProvider> provider_of(std::shared_ptr<agent::proxy::ProxyClient> client);

// The engine's parts: each run is the turn loop against `client`, images
// are kept as they came, and a session has nothing of its own to close.
std::shared_ptr<agent::session::EngineParts> turn_loop_parts(std::shared_ptr<agent::proxy::ProxyClient> client);

}  // namespace velmoran::service
