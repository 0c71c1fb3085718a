#pragma once

// The requesting connection as the dispatcher sees it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <limits>

#include "agent/mcp/sign_in.hpp"
#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service {

// The MCP sign-ins that run for one connection: a login is the id of its
// mcp_login request.
class SignIns {
 public:
  virtual ~SignIns() = default;
  struct Running {
    std::shared_ptr<agent::mcp::SignInSteps> steps;
    async::Signal cancel;
  };
  // Enters a sign-in before it runs; none when it was cancelled already.
  virtual std::optional<Running> enter(std::uint64_t login) = 0;
  virtual void leave(std::uint64_t login) = 0;
  // "no such login" unless that sign-in runs.
  virtual Result<void> answer(std::uint64_t login, std::uint32_t prompt, std::string value) = 0;
  virtual void cancel(std::uint64_t login) = 0;
};

struct Requester {
  // Queues one message for the connection; false once it is gone.
  using Queue = std::function<bool(ServerMessagePtr)>;
  Queue replies;
  Queue blobs;    // blob replies travel apart from the others
  Queue screens;  // and so do screen replies
  std::uint64_t connection = 0;
  // Answers a get_screen from what the connection holds between the slices
  // of a screen picture; none for the service's own requests.
  std::function<boost::asio::awaitable<protocol::ServerMessage::Screen>(protocol::request::GetScreen)> screen_slice;
  // The connection's MCP sign-ins; none for the service's own requests.
  std::shared_ptr<SignIns> sign_ins;
};

// The connection number of requests the service makes of itself.
inline constexpr std::uint64_t kInProcessConnection = std::numeric_limits<std::uint64_t>::max();

}  // namespace velmoran::service
