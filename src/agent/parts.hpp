#pragma once

// What the service runs its agents with: each run is the turn loop against
// the user's model proxy, models are looked up in the proxy's catalogue,
// images are made fit to send inline, every session has the codemode tool,
// and a session has no servers or screens of its own to close yet.

#include <memory>

#include "agent/proxy/client.hpp"
#include "agent/session/host.hpp"

namespace velmoran::agent {

std::shared_ptr<session::EngineParts> turn_loop_parts(std::shared_ptr<proxy::ProxyClient> client);

// Succeeds for a model the catalogue has; the failures are its texts.
std::shared_ptr<session::Provider> catalogue_provider(std::shared_ptr<proxy::ProxyClient> client);

}  // namespace velmoran::agent
