#pragma once

// The edge of a running service: what all its listeners share (client
// numbers, sign-ins, pushes, the key check), made once at start-up.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>

#include "base/result.hpp"
#include "service/edge/bearer.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service::edge {
struct EdgeState;
}

namespace velmoran::service::startup {

class ServiceEdge {
 public:
  explicit ServiceEdge(std::shared_ptr<ServiceState> state);
  ~ServiceEdge();

  // Serves one bound listener until accepting fails; `public_auth` marks the
  // public listener, where every client must present a bearer token.
  boost::asio::awaitable<Result<void>> serve(boost::asio::ip::tcp::acceptor listener,
                                             std::optional<edge::ForgeCheckSettings> public_auth);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace velmoran::service::startup
