#pragma once

// The agent engine as the service drives it: the engine's registry and
// sessions behind the service's own interface.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "agent/agent.hpp"
#include "service/state/engine.hpp"

namespace velmoran::service {

// `executor` runs the engine's shutdown.
std::shared_ptr<Engine> engine_of(std::shared_ptr<agent::Agent> agent, boost::asio::any_io_executor executor);

}  // namespace velmoran::service
