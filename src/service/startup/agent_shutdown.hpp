#pragma once

// The agent engine and the runtime that runs it, kept so that a stop can
// shut the engine down from outside the runtime's workers.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "agent/agent.hpp"

namespace velmoran::service::startup {

// Replaces what the slot held.
void fill_agent_shutdown_slot(std::shared_ptr<agent::Agent> agent, boost::asio::any_io_executor runtime);

inline constexpr std::chrono::milliseconds kAgentShutdownLimit{3000};

// Empties the slot and waits at most `limit` for the engine's shutdown.
// Blocks: call it on a blocking thread. Does nothing when the slot is empty.
void shutdown_agent(std::chrono::milliseconds limit = kAgentShutdownLimit);

}  // namespace velmoran::service::startup
