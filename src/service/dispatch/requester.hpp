#pragma once

// The requesting connection as the dispatcher sees it.

#include <cstdint>
#include <limits>
#include <memory>

#include "service/dispatch/sign_ins.hpp"

namespace velmoran::service {

struct Requester {
  std::uint64_t connection = 0;
  // Queues a text for this connection alone; none for the service's own
  // requests.
  ClientPush push;
  // Where the connections' MCP sign-ins run; none for the service's own
  // requests.
  std::shared_ptr<LoginRegistry> sign_ins;
};

// The connection number of requests the service makes of itself.
inline constexpr std::uint64_t kInProcessConnection = std::numeric_limits<std::uint64_t>::max();

}  // namespace velmoran::service
